#include "db/engine.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "base/cores.h"
#include "db/open_checks.h"
#include "graph/edges.h"
#include "graph/metadata.h"
#include "graph/node.h"
#include "graph/tombstone.h"
#include "index/insert.h"
#include "index/levels.h"
#include "index/query.h"
#include "index/reach.h"

namespace quarnel {

namespace {

void check_options(const OpenOptions& options) {
  if (options.max_links < kMinMaxLinks || options.max_links > kMaxMaxLinks) {
    throw std::invalid_argument("max_links must be between 2 and 128, not " +
                                std::to_string(options.max_links));
  }
  if (options.ef_construction < kMinEfConstruction ||
      options.ef_construction > kMaxEfConstruction) {
    throw std::invalid_argument("ef_construction must be between 1 and 4096, not " +
                                std::to_string(options.ef_construction));
  }
}

uint32_t draw_seed(const OpenOptions& options) {
  if (options.seed) return *options.seed;
  std::random_device device;
  return device();
}

void check_node_lengths(uint64_t values, uint64_t text) {
  check_length_fits(values, "Embedding too long: a node holds at most 4294967295 values");
  check_length_fits(text, "Text too long: a node holds at most 4294967295 bytes");
}

}  // namespace

// --- opening and closing ---------------------------------------------------------

Engine::Engine(const std::string& path, uint64_t size_bytes, DistanceMetric metric,
               OpenOptions options)
    : path_(path) {
  check_options(options);
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("path contains a NUL character");
  }
  if (size_bytes > 0 && size_bytes < kHeaderSize) {
    throw std::runtime_error(
        "size_bytes must be at least 4096: the database header alone takes 4096 bytes");
  }
  file_.open_locked(path);
  try {
    open_file(size_bytes, metric, options);
  } catch (...) {
    file_.abandon(path);
    throw;
  }
}

void Engine::open_file(uint64_t size_bytes, DistanceMetric metric, const OpenOptions& options) {
  // Everything is checked on the file as it is, mapped at its length; it is
  // resized and written only once nothing is refused.
  const uint64_t length = file_.length();
  if (length > 0) file_.map(length);
  const std::span<const uint8_t> found(file_.base(), length);
  const bool has_magic = classify(found, path_) == Found::kDatabase;
  uint64_t size = size_bytes;
  if (has_magic) {
    check_header_bounds(found);
    // Damage first: a damaged recovery point also misstates the bytes in use.
    refuse_damage(Region(file_.base(), length), path_);
    const DatabaseHeader& existing = *reinterpret_cast<const DatabaseHeader*>(found.data());
    check_size_covers_use(size_bytes, existing, path_);
    // An existing database is never cut: the larger size is kept.
    if (size_bytes != 0) size = std::max(size_bytes, existing.file_size);
  }
  if (size == 0) throw std::runtime_error("CreateFileMapping failed");
  if (size != length) {
    file_.unmap();
    file_.set_length(size);
    file_.map(size);
  }
  open_mapped(size, has_magic, metric, options);
}

Engine::Engine(std::span<uint8_t> buffer, DistanceMetric metric, OpenOptions options) {
  check_options(options);
  if (buffer.size() < kHeaderSize) {
    throw std::runtime_error(
        "size_bytes must be at least 4096: the database header alone takes 4096 bytes");
  }
  const bool has_magic = classify(buffer, "") == Found::kDatabase;
  if (has_magic) {
    check_header_bounds(buffer);
    refuse_damage(Region(buffer.data(), buffer.size()), "");
  }
  file_.over_buffer(buffer.data(), buffer.size());
  open_mapped(buffer.size(), has_magic, metric, options);
}

void Engine::open_mapped(uint64_t size, bool has_magic, DistanceMetric metric,
                         const OpenOptions& options) {
  region_ = Region(file_.base(), size, &lock_, &marks_);
  // Nothing else can reach the engine yet; the lock states what the
  // recovery below requires.
  ExclusiveLock guard(region_.lock());
  rng_.seed(draw_seed(options));
  marks_.reset(size, NodeMarks::kNoDimension);  // none until the file is sound
  DatabaseHeader& h = region_.header();
  if (has_magic) {
    if (needs_rollback(h)) {
      last_repair_ = roll_back_and_repair(region_, rng_);
      // The repaired records reach the disk before the header that covers them.
      file_.flush(0, size);
      take_recovery_point(h);
      store_checksum(h);
      flush_header();
    } else {
      // Closing takes the recovery point, so in a cleanly closed file it can
      // only equal the values it copies; a damaged copy is taken again, or a
      // later rollback would go back to it.
      take_recovery_point(h);
    }
    // A larger size given at reopening becomes allocatable space.
    if (atomic(h.file_size).load() < size) atomic(h.file_size).store(size);
  } else {
    create_header(h, size, static_cast<uint32_t>(metric),
                  static_cast<uint32_t>(options.max_links),
                  static_cast<uint32_t>(options.ef_construction));
    flush_header();
  }
  // sync() and close() flush the mapped size for it.
  assert(atomic(h.file_size).load() == size && "an open file's file_size is its mapped size");
  set_state_bits(h, 0, kCleanShutdown);
  store_checksum(h);
  flush_header();
  rebuild_node_marks(region_);
}

void Engine::close() {
  ExclusiveLock lock(region_.lock());
  if (closed_.load()) return;
  if (file_.owned_here()) {
    DatabaseHeader& h = region_.header();
    // The point first: a file whose write_in_progress is clear has every
    // node below its point (db/open_checks.h checks it).
    take_recovery_point(h);
    set_state_bits(h, kCleanShutdown, kWriteInProgress);
    store_checksum(h);
    file_.flush(0, file_.size());
  }
  file_.release();
  closed_.store(true);
}

Engine::~Engine() {
  // A forked child's copy shares the parent's mapping: the parent closes it.
  if (closed_.load() || !file_.owned_here()) return;
  DatabaseHeader& h = region_.header();
  take_recovery_point(h);
  set_state_bits(h, kCleanShutdown, kWriteInProgress);
  store_checksum(h);
  file_.flush(0, file_.size());
}

void Engine::ensure_open() const {
  if (closed_.load()) throw std::runtime_error("Database is closed");
}

void Engine::flush_header() const { file_.flush(0, kHeaderSize); }

void Engine::begin_write() {
  DatabaseHeader& h = region_.header();
  take_recovery_point(h);
  set_state_bits(h, kWriteInProgress, 0);
  flush_header();
}

void Engine::end_write() {
  DatabaseHeader& h = region_.header();
  // The point before the bit: a killed process must not leave the bit clear
  // with the insertion's nodes above the point.
  take_recovery_point(h);
  set_state_bits(h, 0, kWriteInProgress);
  store_checksum(h);
  flush_header();
}

// --- the database file --------------------------------------------------------------

void Engine::sync() {
  ensure_open();
  // The mapped size, which file_size equals once open: the header is not
  // read, so a close() under way, which remaps the pages, is not raced; the
  // flush itself waits for it (file/mapped_file.h).
  file_.flush(0, file_.size());
}

bool Engine::is_valid() const {
  ensure_open();
  return header_is_valid(region_.header());
}

uint32_t Engine::get_metric() const {
  ensure_open();
  return region_.header().metric;
}

uint32_t Engine::max_links() const {
  ensure_open();
  return region_.header().max_links;
}

uint32_t Engine::ef_construction() const {
  ensure_open();
  return region_.header().ef_construction;
}

EngineStats Engine::stats() const {
  ensure_open();
  const DatabaseHeader& h = region_.header();
  EngineStats s;
  s.file_size = atomic(const_cast<DatabaseHeader&>(h).file_size).load();
  const uint64_t write_offset = region_.write_offset();
  s.used_bytes = write_offset - kHeaderSize;
  s.free_bytes = s.file_size - write_offset;
  s.live = live_count(region_);
  s.deleted = atomic(const_cast<DatabaseHeader&>(h).deleted_count).load();
  s.max_links = h.max_links;
  s.ef_construction = h.ef_construction;
  s.metric = h.metric;
  s.repaired = last_repair_;
  return s;
}

// --- nodes ------------------------------------------------------------------------

uint64_t Engine::total_count() const {
  ensure_open();
  return atomic(region_.header().node_count).load();
}

uint64_t Engine::count() const {
  ensure_open();
  return live_count(region_);
}

uint64_t Engine::create_node(uint64_t id, std::span<const float> embedding,
                             std::string_view text) {
  ExclusiveLock lock(region_.lock());
  ensure_open();
  return quarnel::create_node(region_, id, embedding, text, before_publish());
}

std::span<float> Engine::vector_of(uint64_t offset) const {
  ensure_open();
  const Node node = find_node(region_, offset);
  if (!node) throw std::runtime_error("Node has no vector");
  return {node.values, node.dimension};
}

std::string_view Engine::get_text(uint64_t offset) const {
  ensure_open();
  const Node node = find_node(region_, offset);
  return node ? node_text(region_, node) : std::string_view();
}

uint64_t Engine::get_id(uint64_t offset) const {
  ensure_open();
  const Node node = find_node(region_, offset);
  if (!node) throw std::runtime_error("Invalid node offset");
  return atomic(node.record->id).load(std::memory_order_relaxed);
}

// --- edges and metadata ----------------------------------------------------------------

void Engine::add_edge(uint64_t source, uint64_t target, float weight) {
  ExclusiveLock lock(region_.lock());
  ensure_open();
  quarnel::add_edge(region_, source, target, weight, before_publish());
}

std::vector<std::pair<uint64_t, float>> Engine::get_edges(uint64_t offset) const {
  ensure_open();
  // Lock-free, as the context manager reads them: a published edge list is
  // never changed, and the field is loaded once.
  const Node node = find_node(region_, offset);
  if (!node) throw std::runtime_error("Invalid node offset");
  std::vector<std::pair<uint64_t, float>> out;
  for (const EdgeEntry& e : edge_entries(region_, node.edges())) out.emplace_back(e.target, e.weight);
  return out;
}

void Engine::set_metadata(uint64_t offset, std::string_view key, std::string_view value) {
  ExclusiveLock lock(region_.lock());
  ensure_open();
  quarnel::set_metadata(region_, offset, key, value, before_publish());
}

std::string Engine::get_metadata(uint64_t offset, std::string_view key) const {
  SharedLock lock(region_.lock());
  ensure_open();
  const Node node = find_node(region_, offset);
  if (!node) return {};
  return std::string(find_metadata(region_, node, key).value_or(std::string_view()));
}

std::vector<std::pair<std::string, std::string>> Engine::get_all_metadata(
    uint64_t offset) const {
  SharedLock lock(region_.lock());
  ensure_open();
  std::vector<std::pair<std::string, std::string>> out;
  const Node node = find_node(region_, offset);
  if (!node) return out;
  for (const auto& [k, v] : all_metadata(region_, node)) out.emplace_back(k, v);
  return out;
}

// --- tombstones and enumeration ------------------------------------------------------------

void Engine::delete_node(uint64_t offset) {
  ExclusiveLock lock(region_.lock());
  ensure_open();
  quarnel::delete_node(region_, offset);
}

bool Engine::is_deleted(uint64_t offset) const {
  ensure_open();
  return quarnel::is_deleted(region_, offset);
}

std::vector<uint64_t> Engine::get_all_node_offsets() const {
  SharedLock lock(region_.lock());
  ensure_open();
  return live_node_offsets(region_);
}

LiveNodes Engine::live_nodes() const {
  SharedLock lock(region_.lock());
  ensure_open();
  LiveNodes out;
  const size_t expected = static_cast<size_t>(std::min<uint64_t>(live_count(region_), 1u << 26));
  out.offsets.reserve(expected);
  out.ids.reserve(expected);
  out.dimensions.reserve(expected);
  out.texts.reserve(expected);
  for_each_node(region_, [&](const Node& node) {
    if (node.tombstoned()) return;
    out.offsets.push_back(node.offset);
    out.ids.push_back(atomic(node.record->id).load(std::memory_order_relaxed));
    out.dimensions.push_back(node.dimension);
    out.texts.push_back(node_text(region_, node));
  });
  // The chain runs newest first, each next below its record: reversed, ascending.
  std::reverse(out.offsets.begin(), out.offsets.end());
  std::reverse(out.ids.begin(), out.ids.end());
  std::reverse(out.dimensions.begin(), out.dimensions.end());
  std::reverse(out.texts.begin(), out.texts.end());
  return out;
}

// --- the vector index ---------------------------------------------------------------

void Engine::init_hnsw(uint64_t offset) {
  ExclusiveLock lock(region_.lock());
  ensure_open();
  quarnel::init_hnsw(region_, rng_, offset, before_publish());
  take_recovery_point(region_.header());  // the raised top, if any
}

void Engine::add_hnsw_link(uint64_t offset, int32_t level, uint64_t target, float distance) {
  ExclusiveLock lock(region_.lock());
  ensure_open();
  quarnel::add_hnsw_link(region_, offset, level, target, distance, before_publish());
}

SearchResult Engine::search_knn(const float* query, uint32_t dim, int32_t k,
                                int32_t ef_search) const {
  const int32_t breadth = check_search(SearchKind::kKnn, query, dim, k, ef_search);
  SharedLock lock(region_.lock());
  ensure_open();
  return quarnel::search_knn(region_, query, dim, k, breadth);
}

SearchResult Engine::search_knn_filtered(const float* query, uint32_t dim, int32_t k,
                                         int32_t ef_search,
                                         const std::vector<Filter>& filters) const {
  const int32_t breadth = check_search(SearchKind::kFiltered, query, dim, k, ef_search);
  SharedLock lock(region_.lock());
  ensure_open();
  return quarnel::search_knn_filtered(region_, query, dim, k, breadth, filters);
}

BatchResult Engine::search_batch(const float* queries, uint64_t n, uint32_t dim, int32_t k,
                                 int32_t ef_search, uint32_t num_threads) const {
  const int32_t breadth = check_search(SearchKind::kBatch, queries, n * dim, k, ef_search);
  // The result holds n x k entries of 12 bytes: refuse sizes that cannot be
  // meant, before trying to allocate them.
  if (n > 0 && static_cast<uint64_t>(k) > (uint64_t{1} << 28) / n) {
    throw std::invalid_argument("search_batch: n x k = " + std::to_string(n) + " x " +
                                std::to_string(k) + " results is more than 2^28");
  }
  BatchResult out;
  out.offsets.assign(n * static_cast<uint64_t>(k), 0);
  out.distances.assign(n * static_cast<uint64_t>(k), std::numeric_limits<float>::infinity());

  SharedLock lock(region_.lock());
  ensure_open();
  if (const uint32_t indexed = indexed_dimension(region_); n > 0 && indexed != dim &&
                                                          indexed != kNoDimension) {
    throw std::invalid_argument("queries have " + std::to_string(dim) +
                                " values per row; the indexed vectors have " +
                                std::to_string(indexed));
  }
  uint64_t threads = num_threads != 0 ? num_threads : usable_cores();
  threads = std::min<uint64_t>(threads, n);
  std::atomic<uint64_t> next_row{0};
  // The workers run while this thread holds the engine lock shared for them:
  // they must not take it themselves (a writer waiting in between would
  // block them behind this thread's hold).
  auto work = [&]() NO_THREAD_SAFETY_ANALYSIS {
    for (uint64_t r; (r = next_row.fetch_add(1)) < n;) {
      search_row(region_, queries + r * dim, dim, k, breadth, out.offsets.data() + r * k,
                 out.distances.data() + r * k);
    }
  };
  std::vector<std::thread> workers;
  for (uint64_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (std::thread& t : workers) t.join();
  return out;
}

SearchResult Engine::search_exact(const float* query, uint32_t dim,
                                  std::span<const uint64_t> candidates, int32_t k) const {
  check_search(SearchKind::kExact, query, dim, k, 0);
  SharedLock lock(region_.lock());
  ensure_open();
  return quarnel::search_exact(region_, query, dim, candidates, k);
}

SearchResult Engine::search_knn_allowed(const float* query, uint32_t dim, int32_t k,
                                        int32_t ef_search,
                                        std::span<const uint64_t> allowed) const {
  const int32_t breadth = check_search(SearchKind::kAllowed, query, dim, k, ef_search);
  SharedLock lock(region_.lock());
  ensure_open();
  return quarnel::search_knn_allowed(region_, query, dim, k, breadth, allowed);
}

// --- insertion -------------------------------------------------------------------------

uint64_t Engine::insert(uint64_t id, std::span<const float> embedding, std::string_view text) {
  check_node_lengths(embedding.size(), text.size());
  ExclusiveLock lock(region_.lock());
  ensure_open();
  begin_write();
  const uint64_t offset = insert_undoing_failure(id, embedding, text);
  end_write();
  return offset;
}

std::vector<uint64_t> Engine::insert_batch(const uint64_t* ids, uint64_t n_ids,
                                           const float* data, uint32_t n, uint32_t dim,
                                           const std::vector<std::string>& texts) {
  if (n_ids < n) {
    throw std::invalid_argument("insert_batch: ids holds " + std::to_string(n_ids) +
                                " values but data has " + std::to_string(n) + " rows");
  }
  for (size_t r = 0; r < texts.size() && r < n; ++r) check_node_lengths(dim, texts[r].size());
  std::vector<uint64_t> offsets;
  offsets.reserve(n);
  ExclusiveLock lock(region_.lock());
  ensure_open();
  begin_write();
  for (uint32_t r = 0; r < n; ++r) {
    const std::span<const float> row(data + uint64_t{r} * dim, dim);
    const std::string_view text = r < texts.size() ? std::string_view(texts[r]) : "";
    offsets.push_back(insert_undoing_failure(ids[r], row, text));
  }
  // On a full file the rewiring stops quietly: the rows are in.
  if (n >= kReachCheckRows) rewire_unreachable(region_);
  end_write();
  return offsets;
}

uint64_t Engine::insert_undoing_failure(uint64_t id, std::span<const float> embedding,
                                       std::string_view text) {
  const RecoveryPoint before = current_point(region_.header());
  try {
    return insert_node(region_, rng_, id, embedding, text);
  } catch (...) {
    // A failed insertion (a full file, exhausted memory) leaves no partial
    // node behind: the graph is as it was before the call.
    try {
      marks_.reset(region_.size(), NodeMarks::kNoDimension);  // the undone nodes go
      undo_since(region_, rng_, before);
      rebuild_node_marks(region_);
    } catch (...) {
    }
    throw;
  }
}

uint64_t Engine::update_node(uint64_t old_node, uint64_t new_id,
                             std::span<const float> embedding, std::string_view text) {
  check_node_lengths(embedding.size(), text.size());
  delete_node(old_node);
  return insert(new_id, embedding, text);
}

}  // namespace quarnel

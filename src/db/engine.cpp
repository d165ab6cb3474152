#include "db/engine.h"

#include <algorithm>
#include <stdexcept>

#include "graph/edges.h"
#include "graph/metadata.h"
#include "graph/node.h"
#include "graph/tombstone.h"
#include "index/insert.h"
#include "index/levels.h"
#include "index/query.h"

namespace quarnel {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw std::runtime_error("Not a usable database: " + why);
}

// A file that starts with the magic is opened only when its header can be a
// database; it is checked on a copy, before anything changes the file.
void check_existing_header(const DatabaseHeader& h, uint64_t file_length) {
  if (file_length < kHeaderSize) refuse("the file is shorter than its 4096-byte header");
  if (h.file_size < kHeaderSize || h.file_size > file_length) {
    refuse("the header's file_size does not fit the file");
  }
  const uint64_t write_offset = write_offset_after_recovery(h);
  if (write_offset < kHeaderSize || write_offset > h.file_size) {
    refuse("the header's write_offset lies outside [4096, file_size]");
  }
}

uint32_t draw_seed(const OpenOptions& options) {
  if (options.seed) return *options.seed;
  std::random_device device;
  return device();
}

}  // namespace

Engine::Engine(const std::string& path, uint64_t size_bytes, DistanceMetric metric,
               OpenOptions options)
    : path_(path) {
  if (size_bytes > 0 && size_bytes < kHeaderSize) {
    throw std::runtime_error(
        "size_bytes must be at least 4096: the database header alone takes 4096 bytes");
  }
  file_.open_locked(path);
  DatabaseHeader existing{};
  const uint64_t read = file_.read_prefix(&existing, sizeof(existing));
  const bool has_magic = read >= sizeof(uint32_t) && existing.magic == kMagic;
  uint64_t size = size_bytes;
  if (has_magic) {
    check_existing_header(existing, file_.length());
    // An existing database is never cut: the larger size is kept.
    if (size_bytes != 0) size = std::max(size_bytes, existing.file_size);
  }
  if (size == 0) {
    if (!has_magic) file_.set_length(0);
    throw std::runtime_error("CreateFileMapping failed");
  }
  file_.set_length(size);
  file_.map(size);
  open_mapped(size, has_magic, metric, options);
}

Engine::Engine(std::span<uint8_t> buffer, DistanceMetric metric, OpenOptions options) {
  if (buffer.size() < kHeaderSize) {
    throw std::runtime_error(
        "size_bytes must be at least 4096: the database header alone takes 4096 bytes");
  }
  const auto& existing = *reinterpret_cast<const DatabaseHeader*>(buffer.data());
  const bool has_magic = existing.magic == kMagic;
  if (has_magic) check_existing_header(existing, buffer.size());
  file_.over_buffer(buffer.data(), buffer.size());
  open_mapped(buffer.size(), has_magic, metric, options);
}

void Engine::open_mapped(uint64_t size, bool has_magic, DistanceMetric metric,
                         const OpenOptions& options) {
  region_ = Region(file_.base(), size, &lock_);
  // Nothing else can reach the engine yet; the lock states what the
  // recovery below requires.
  ExclusiveLock guard(region_.lock());
  rng_.seed(draw_seed(options));
  DatabaseHeader& h = region_.header();
  if (has_magic) {
    if (needs_rollback(h)) {
      last_repair_ = roll_back_and_repair(region_, rng_);
      // The repaired records reach the disk before the header that covers them.
      file_.flush(0, size);
      take_recovery_point(h);
      store_checksum(h);
      flush_header();
    }
    // A larger size given at reopening becomes allocatable space.
    if (atomic(h.file_size).load() < size) atomic(h.file_size).store(size);
  } else {
    create_header(h, size, static_cast<uint32_t>(metric));
    flush_header();
  }
  set_state_bits(h, 0, kCleanShutdown);
  store_checksum(h);
  flush_header();
}

Engine::~Engine() {
  // A forked child's copy shares the parent's mapping: the parent closes it.
  if (!file_.owned_here()) return;
  DatabaseHeader& h = region_.header();
  set_state_bits(h, kCleanShutdown, kWriteInProgress);
  take_recovery_point(h);
  store_checksum(h);
  file_.flush(0, file_.size());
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
  set_state_bits(h, 0, kWriteInProgress);
  take_recovery_point(h);
  store_checksum(h);
  flush_header();
}

void Engine::sync() { file_.flush(0, atomic(region_.header().file_size).load()); }

bool Engine::is_valid() const { return header_is_valid(region_.header()); }

uint32_t Engine::get_metric() const { return region_.header().metric; }

uint64_t Engine::total_count() const { return atomic(region_.header().node_count).load(); }

uint64_t Engine::count() const { return live_count(region_); }

uint64_t Engine::create_node(uint64_t id, std::span<const float> embedding,
                             std::string_view text) {
  ExclusiveLock lock(region_.lock());
  return quarnel::create_node(region_, id, embedding, text, before_publish());
}

std::span<float> Engine::vector_of(uint64_t offset) const {
  const Node node = find_node(region_, offset);
  if (!node) throw std::runtime_error("Node has no vector");
  return {node.values, node.dimension};
}

std::string_view Engine::get_text(uint64_t offset) const {
  const Node node = find_node(region_, offset);
  return node ? node_text(region_, node) : std::string_view();
}

void Engine::add_edge(uint64_t source, uint64_t target, float weight) {
  ExclusiveLock lock(region_.lock());
  quarnel::add_edge(region_, source, target, weight, before_publish());
}

void Engine::set_metadata(uint64_t offset, std::string_view key, std::string_view value) {
  ExclusiveLock lock(region_.lock());
  quarnel::set_metadata(region_, offset, key, value, before_publish());
}

std::string Engine::get_metadata(uint64_t offset, std::string_view key) const {
  SharedLock lock(region_.lock());
  const Node node = find_node(region_, offset);
  if (!node) return {};
  return std::string(find_metadata(region_, node, key).value_or(std::string_view()));
}

std::vector<std::pair<std::string, std::string>> Engine::get_all_metadata(
    uint64_t offset) const {
  SharedLock lock(region_.lock());
  std::vector<std::pair<std::string, std::string>> out;
  const Node node = find_node(region_, offset);
  if (!node) return out;
  for (const auto& [k, v] : all_metadata(region_, node)) out.emplace_back(k, v);
  return out;
}

void Engine::delete_node(uint64_t offset) {
  ExclusiveLock lock(region_.lock());
  quarnel::delete_node(region_, offset);
}

bool Engine::is_deleted(uint64_t offset) const { return quarnel::is_deleted(region_, offset); }

std::vector<uint64_t> Engine::get_all_node_offsets() const {
  SharedLock lock(region_.lock());
  return live_node_offsets(region_);
}

void Engine::init_hnsw(uint64_t offset) {
  ExclusiveLock lock(region_.lock());
  quarnel::init_hnsw(region_, rng_, offset, before_publish());
  take_recovery_point(region_.header());  // the raised top, if any
}

void Engine::add_hnsw_link(uint64_t offset, int32_t level, uint64_t target, float distance) {
  ExclusiveLock lock(region_.lock());
  quarnel::add_hnsw_link(region_, offset, level, target, distance, before_publish());
}

SearchResult Engine::search_knn(const float* query, uint32_t dim, int32_t k,
                                int32_t ef_search) const {
  SharedLock lock(region_.lock());
  return quarnel::search_knn(region_, query, dim, k, ef_search);
}

SearchResult Engine::search_knn_filtered(const float* query, uint32_t dim, int32_t k,
                                         int32_t ef_search,
                                         const std::vector<Filter>& filters) const {
  SharedLock lock(region_.lock());
  return quarnel::search_knn_filtered(region_, query, dim, k, ef_search, filters);
}

namespace {
void check_node_lengths(uint64_t values, uint64_t text) {
  check_length_fits(values, "Embedding too long: a node holds at most 4294967295 values");
  check_length_fits(text, "Text too long: a node holds at most 4294967295 bytes");
}
}  // namespace

uint64_t Engine::insert(uint64_t id, std::span<const float> embedding, std::string_view text) {
  check_node_lengths(embedding.size(), text.size());
  ExclusiveLock lock(region_.lock());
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
  begin_write();
  for (uint32_t r = 0; r < n; ++r) {
    const std::span<const float> row(data + uint64_t{r} * dim, dim);
    const std::string_view text = r < texts.size() ? std::string_view(texts[r]) : "";
    offsets.push_back(insert_undoing_failure(ids[r], row, text));
  }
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
      undo_since(region_, rng_, before);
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

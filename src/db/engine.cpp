#include "db/engine.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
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
  if (!(options.lock_timeout >= 0) || !std::isfinite(options.lock_timeout)) {
    throw std::invalid_argument("lock_timeout must be a finite number of seconds >= 0, not " +
                                std::to_string(options.lock_timeout));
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

// Seconds as the messages give them: "10 s", "0.5 s".
std::string seconds(double s) {
  char text[32];
  snprintf(text, sizeof(text), "%g s", s);
  return text;
}

// The node at offset for a reader of view: none at or above its committed
// end.
Node find_visible(const Region& view, uint64_t offset) {
  return view.committed(offset) ? find_node(view, offset) : Node{};
}

}  // namespace

// --- the write and read guards --------------------------------------------------------

// One write: the engine lock held exclusively, and in shared mode the write
// lock and a bracket of its own; or, in the thread inside a write scope,
// that scope's.
class SCOPED_CAPABILITY Engine::Writing {
 public:
  explicit Writing(Engine& engine) ACQUIRE(engine.region_.lock()) : engine_(engine) { enter(); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  ~Writing() RELEASE() { leave(); }

 private:
  void enter() NO_THREAD_SAFETY_ANALYSIS {
    if (engine_.scope_is_mine()) {
      joined_ = true;
      return;
    }
    engine_.lock_.lock();
    try {
      engine_.ensure_open();
      if (engine_.shared_) engine_.open_bracket();
    } catch (...) {
      engine_.lock_.unlock();
      throw;
    }
  }
  void leave() NO_THREAD_SAFETY_ANALYSIS {
    if (joined_) return;
    if (engine_.shared_) engine_.close_bracket();
    engine_.lock_.unlock();
  }

  Engine& engine_;
  bool joined_ = false;
};

// One read of view: the engine lock held shared in exclusive mode, nothing
// in shared mode or in the thread inside a write scope.
class SCOPED_CAPABILITY Engine::Reading {
 public:
  Reading(const Engine& engine, [[maybe_unused]] const Region& view)
      ACQUIRE_SHARED(view.lock())
      : engine_(engine) {
    enter();
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() RELEASE() { leave(); }

 private:
  void enter() NO_THREAD_SAFETY_ANALYSIS {
    locked_ = !engine_.shared_ && !engine_.scope_is_mine();
    if (locked_) engine_.lock_.lock_shared();
  }
  void leave() NO_THREAD_SAFETY_ANALYSIS {
    if (locked_) engine_.lock_.unlock_shared();
  }

  const Engine& engine_;
  bool locked_ = false;
};

bool Engine::scope_is_mine() const {
  return scope_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

Region Engine::read_view() const {
  if (!shared_) return region_;
  DatabaseHeader& h = region_.header();
  file_.follow_growth(atomic(h.file_size).load());
  if (scope_is_mine()) return region_;
  return region_.with_committed_end(atomic(h.checkpoint_write_offset).load());
}

// --- opening and closing ---------------------------------------------------------

Engine::Engine(const std::string& path, uint64_t size_bytes, DistanceMetric metric,
               OpenOptions options)
    : path_(path), shared_(options.shared), lock_timeout_(options.lock_timeout) {
  check_options(options);
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("path contains a NUL character");
  }
  if (size_bytes > 0 && size_bytes < kHeaderSize) {
    throw std::runtime_error(
        "size_bytes must be at least 4096: the database header alone takes 4096 bytes");
  }
  file_.open_locked(path, shared_);
  try {
    if (shared_) {
      open_shared(size_bytes, metric, options);
    } else {
      open_file(size_bytes, metric, options);
    }
  } catch (...) {
    file_.abandon(path);
    throw;
  }
}

void Engine::open_shared(uint64_t size_bytes, DistanceMetric metric,
                         const OpenOptions& options) {
  SharedFileLocks& locks = file_.locks();
  bool alone = locks.try_session_alone();
  if (!alone) {
    if (!locks.hold_session(lock_timeout_)) {
      throw LockTimeoutError("Session lock of " + path_ + " not taken within " +
                             seconds(lock_timeout_) +
                             ": another engine is opening or closing it");
    }
    // The others may have closed meanwhile: then this opener is alone.
    alone = locks.try_session_alone();
  }
  if (alone) {
    open_file(size_bytes, metric, options);
    (void)locks.hold_session(0);  // a conversion to reading: never refused
    return;
  }
  // Another engine has the file open: it is looked at and joined under the
  // write lock, so that no write is half done meanwhile.
  const uint64_t length = file_.length();
  if (length > 0) file_.map(length);
  uint32_t* wake = length >= kHeaderSize
                       ? &reinterpret_cast<DatabaseHeader*>(file_.base())->lock_seq
                       : nullptr;
  bool waited = false;
  if (!locks.take_write(wake, lock_timeout_, waited)) {
    throw LockTimeoutError("Write lock of " + path_ + " not taken within " +
                           seconds(lock_timeout_) + ": another engine holds it");
  }
  // From here a failure closes the lock descriptor (abandon), which
  // releases the lock.
  open_file(size_bytes, metric, options, /*joining=*/true);
}

void Engine::open_file(uint64_t size_bytes, DistanceMetric metric, const OpenOptions& options,
                       bool joining) {
  // Everything is checked on the file as it is, mapped at its length; it is
  // resized and written only once nothing is refused.
  const uint64_t length = file_.length();
  if (length > 0 && file_.base() == nullptr) file_.map(length);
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
  if (joining && !has_magic) {
    throw std::runtime_error("CreateFile failed: " + path_ + ": removed or replaced while opened");
  }
  if (joining) file_.follow_growth(length);  // grown since it was mapped
  if (size != length) {
    if (joining) {
      file_.grow_to(size);  // the others map it already: the base stays
    } else {
      file_.unmap();
      file_.set_length(size);
      file_.map(size);
    }
  }
  open_mapped(size, has_magic, metric, options, joining);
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
                         const OpenOptions& options, bool joining) {
  // A shared engine keeps no node marks: other processes change what they
  // would mirror.
  region_ = Region(file_.base(), file_.bound(), &lock_, shared_ ? nullptr : &marks_);
  // Nothing else can reach the engine yet; the lock states what the
  // recovery below requires.
  ExclusiveLock guard(region_.lock());
  rng_.seed(draw_seed(options));
  marks_.reset(size, NodeMarks::kNoDimension);  // none until the file is sound
  DatabaseHeader& h = region_.header();
  if (joining) {
    join_mapped(size);
    return;
  }
  if (has_magic) {
    if (needs_rollback(h)) {
      const uint64_t gen = atomic(h.repair_gen).load() | 1;  // odd while repairing
      atomic(h.repair_gen).store(gen);
      roll_back_deletions(region_, rollback_target(h).write_offset);
      last_repair_ = roll_back_and_repair(region_, rng_);
      atomic(h.repair_gen).store(gen + 1);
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
    // A version-4 file becomes version 5: its new fields start at 0. After
    // the recovery check, which the version's bytes are covered by.
    if (h.version < kVersion) h.version = kVersion;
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

void Engine::join_mapped(uint64_t size) {
  DatabaseHeader& h = region_.header();
  write_locked_ = true;
  // The previous holder of the write lock died inside its bracket.
  if ((atomic(h.state_bits).load() & kWriteInProgress) != 0) take_over();
  // All the others closed after this opener came: the file is open again.
  if ((atomic(h.state_bits).load() & kCleanShutdown) != 0) set_state_bits(h, 0, kCleanShutdown);
  if (atomic(h.file_size).load() < size) atomic(h.file_size).store(size);
  store_checksum(h);
  flush_header();
  release_write_lock();
}

void Engine::mark_clean_shutdown() {
  DatabaseHeader& h = region_.header();
  // The point first: a file whose write_in_progress is clear has every
  // node below its point (db/open_checks.h checks it).
  take_recovery_point(h);
  set_state_bits(h, kCleanShutdown, kWriteInProgress);
  store_checksum(h);
  file_.flush(0, file_.size());
}

void Engine::close_shared() {
  // Only the last closer marks the clean shutdown: while another engine has
  // the file open it stays marked as open. Two closers at once may both
  // miss being last; the next opening then repairs a sound file.
  if (file_.locks().try_session_last()) {
    mark_clean_shutdown();
  } else {
    file_.flush(0, file_.size());
  }
}

void Engine::close() {
  if (scope_is_mine()) throw std::runtime_error("close() inside the engine's write_lock() scope");
  ExclusiveLock lock(region_.lock());
  if (closed_.load()) return;
  if (file_.owned_here()) {
    if (shared_) {
      close_shared();
    } else {
      mark_clean_shutdown();
    }
  }
  file_.release();
  closed_.store(true);
}

Engine::~Engine() {
  // A forked child's copy shares the parent's mapping: the parent closes it.
  if (closed_.load() || !file_.owned_here()) return;
  if (shared_) {
    close_shared();
  } else {
    mark_clean_shutdown();
  }
}

void Engine::ensure_open() const {
  if (closed_.load()) throw std::runtime_error("Database is closed");
}

void Engine::flush_header() const { file_.flush(0, kHeaderSize); }

void Engine::begin_write(bool scoped) {
  DatabaseHeader& h = region_.header();
  take_recovery_point(h);
  if (scoped) atomic(h.share_bits).fetch_or(kScopeWrites);
  set_state_bits(h, kWriteInProgress, 0);
  flush_header();
}

void Engine::end_write() {
  DatabaseHeader& h = region_.header();
  // The point before the bit: a killed process must not leave the bit clear
  // with the insertion's nodes above the point.
  take_recovery_point(h);
  set_state_bits(h, 0, kWriteInProgress);
  atomic(h.share_bits).fetch_and(~kScopeWrites);
  store_checksum(h);
  // After the point: a reader that sees the new count sees the new end.
  atomic(h.commit_seq).fetch_add(1);
  flush_header();
}

// --- sharing -----------------------------------------------------------------------

void Engine::take_write_lock() {
  // A forked child holds its parent's engine without the lock descriptor.
  if (!file_.locks().is_open()) {
    throw std::runtime_error(path_ + ": an engine inherited from another process cannot write: "
                             "open the file again");
  }
  bool waited = false;
  const bool taken = file_.locks().take_write(&region_.header().lock_seq, lock_timeout_, waited);
  if (waited) lock_waits_.fetch_add(1, std::memory_order_relaxed);
  if (!taken) {
    throw LockTimeoutError("Write lock of " + path_ + " not taken within " +
                           seconds(lock_timeout_) + ": another engine holds it");
  }
  write_locked_ = true;
}

void Engine::release_write_lock() {
  write_locked_ = false;
  file_.locks().release_write(&region_.header().lock_seq);
}

void Engine::refuse_retired() const {
  throw std::runtime_error(path_ + " was replaced by a compaction: open it again");
}

void Engine::open_bracket(bool scoped) {
  take_write_lock();
  try {
    DatabaseHeader& h = region_.header();
    file_.follow_growth(atomic(h.file_size).load());
    if ((atomic(h.share_bits).load() & kRetired) != 0) {
      if (file_.replaced(path_)) refuse_retired();
      // The compaction that set the bit held this lock and died before its
      // rename: the file is still the one at path.
      atomic(h.share_bits).fetch_and(~kRetired);
    }
    if ((atomic(h.state_bits).load() & kWriteInProgress) != 0) take_over();
    begin_write(scoped);
    in_bracket_ = true;
  } catch (...) {
    release_write_lock();
    throw;
  }
}

void Engine::close_bracket() {
  in_bracket_ = false;
  end_write();
  release_write_lock();
}

void Engine::take_over() {
  DatabaseHeader& h = region_.header();
  const uint64_t gen = atomic(h.repair_gen).load() | 1;  // odd while repairing
  atomic(h.repair_gen).store(gen);
  roll_back_deletions(region_, rollback_target(h).write_offset);
  last_repair_ = roll_back_and_repair(region_, rng_);
  // The repaired records reach the disk before the header that covers them.
  file_.flush(0, file_.size());
  take_recovery_point(h);
  store_checksum(h);
  atomic(h.repair_gen).store(gen + 1);
  atomic(h.commit_seq).fetch_add(1);
  flush_header();
  if (!shared_) {
    marks_.reset(region_.size(), NodeMarks::kNoDimension);
    rebuild_node_marks(region_);
  }
  take_overs_.fetch_add(1, std::memory_order_relaxed);
}

void Engine::begin_scope() {
  if (scope_is_mine()) {
    ++scope_depth_;
    return;
  }
  lock_.lock();
  try {
    ensure_open();
    if (shared_) {
      open_bracket(/*scoped=*/true);
    } else {
      begin_write(/*scoped=*/true);
      in_bracket_ = true;
    }
    scope_depth_ = 1;
  } catch (...) {
    lock_.unlock();
    throw;
  }
  scope_owner_.store(std::this_thread::get_id());
}

void Engine::end_scope() {
  if (!scope_is_mine()) throw std::runtime_error("write_lock() scope not held by this thread");
  if (--scope_depth_ > 0) return;
  scope_owner_.store(std::thread::id());
  if (shared_) {
    close_bracket();
  } else {
    in_bracket_ = false;
    end_write();
  }
  lock_.unlock();
}

void Engine::commit_scope() {
  if (!scope_is_mine()) throw std::runtime_error("write_lock() scope not held by this thread");
  end_write();
  begin_write(/*scoped=*/true);
}

void Engine::grow(uint64_t size_bytes) {
  if (path_.empty()) throw std::runtime_error("SetEndOfFile failed");  // a caller's buffer
  Writing writing(*this);
  DatabaseHeader& h = region_.header();
  if (size_bytes <= atomic(h.file_size).load()) return;
  file_.grow_to(size_bytes);
  atomic(h.file_size).store(size_bytes);
  if (!in_bracket_) {
    store_checksum(h);
    flush_header();
  }
  if (!shared_) {
    marks_.reset(size_bytes, NodeMarks::kNoDimension);
    rebuild_node_marks(region_);
  }
}

void Engine::retire() {
  Writing writing(*this);
  DatabaseHeader& h = region_.header();
  atomic(h.share_bits).fetch_or(kRetired);
  flush_header();
}

bool Engine::retired() const {
  ensure_open();
  if ((atomic(region_.header().share_bits).load() & kRetired) == 0) return false;
  return file_.replaced(path_);
}

CommitToken Engine::commit_token() const {
  ensure_open();
  DatabaseHeader& h = region_.header();
  CommitToken t;
  t.file = file_.inode();
  t.repair_gen = atomic(h.repair_gen).load();
  t.commit_seq = atomic(h.commit_seq).load();
  t.committed_end = atomic(h.checkpoint_write_offset).load();
  t.deleted_count = atomic(h.deleted_count).load();
  return t;
}

Changes Engine::changes_since(const CommitToken& token) const {
  ensure_open();
  Changes out;
  const Region view = read_view();
  Reading reading(*this, view);
  DatabaseHeader& h = region_.header();
  const CommitToken now = commit_token();
  if (token.file != now.file || token.repair_gen != now.repair_gen || (now.repair_gen & 1) != 0 ||
      now.committed_end < token.committed_end) {
    return out;
  }
  // An exclusive engine logs no deletion: one since the token cannot be told.
  if (!shared_ && now.deleted_count != token.deleted_count) return out;
  out.next = now;
  if (now.commit_seq == token.commit_seq) return out;
  const Region committed = region_.with_committed_end(now.committed_end);
  for (uint64_t at = atomic(h.last_node).load(); at >= token.committed_end && at != 0;) {
    const Node node = find_node(committed, at);
    if (!node) break;
    if (committed.committed(at)) out.created.push_back(at);
    at = node.record->next;
  }
  std::reverse(out.created.begin(), out.created.end());
  for_each_deletion(committed, token.committed_end, now.committed_end,
                    [&](uint64_t node) { out.deleted.push_back(node); });
  // A repair that began meanwhile may have changed what was walked.
  if (atomic(h.repair_gen).load() != now.repair_gen) return Changes{};
  return out;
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
  s.shared = shared_;
  s.lock_waits = lock_waits_.load(std::memory_order_relaxed);
  s.take_overs = take_overs_.load(std::memory_order_relaxed);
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
  Writing writing(*this);
  return quarnel::create_node(region_, id, embedding, text, before_publish());
}

std::span<float> Engine::vector_of(uint64_t offset) const {
  ensure_open();
  const Node node = find_visible(read_view(), offset);
  if (!node) throw std::runtime_error("Node has no vector");
  return {node.values, node.dimension};
}

std::string_view Engine::get_text(uint64_t offset) const {
  ensure_open();
  const Region view = read_view();
  const Node node = find_visible(view, offset);
  return node ? node_text(view, node) : std::string_view();
}

uint64_t Engine::get_id(uint64_t offset) const {
  ensure_open();
  const Node node = find_visible(read_view(), offset);
  if (!node) throw std::runtime_error("Invalid node offset");
  return atomic(node.record->id).load(std::memory_order_relaxed);
}

// --- edges and metadata ----------------------------------------------------------------

void Engine::add_edge(uint64_t source, uint64_t target, float weight) {
  Writing writing(*this);
  quarnel::add_edge(region_, source, target, weight, before_publish());
}

std::vector<std::pair<uint64_t, float>> Engine::get_edges(uint64_t offset) const {
  ensure_open();
  // Lock-free, as the context manager reads them: a published edge list is
  // never changed, and the field is loaded once.
  const Region view = read_view();
  const Node node = find_visible(view, offset);
  if (!node) throw std::runtime_error("Invalid node offset");
  std::vector<std::pair<uint64_t, float>> out;
  for (const EdgeEntry& e : edge_entries(view, node.edges())) {
    if (view.committed(e.target)) out.emplace_back(e.target, e.weight);
  }
  return out;
}

void Engine::set_metadata(uint64_t offset, std::string_view key, std::string_view value) {
  Writing writing(*this);
  quarnel::set_metadata(region_, offset, key, value, before_publish());
}

std::string Engine::get_metadata(uint64_t offset, std::string_view key) const {
  ensure_open();
  const Region view = read_view();
  Reading reading(*this, view);
  ensure_open();
  const Node node = find_visible(view, offset);
  if (!node) return {};
  return std::string(find_metadata(view, node, key).value_or(std::string_view()));
}

std::vector<std::pair<std::string, std::string>> Engine::get_all_metadata(
    uint64_t offset) const {
  ensure_open();
  const Region view = read_view();
  Reading reading(*this, view);
  ensure_open();
  std::vector<std::pair<std::string, std::string>> out;
  const Node node = find_visible(view, offset);
  if (!node) return out;
  for (const auto& [k, v] : all_metadata(view, node)) out.emplace_back(k, v);
  return out;
}

// --- tombstones and enumeration ------------------------------------------------------------

void Engine::delete_node(uint64_t offset) {
  Writing writing(*this);
  quarnel::delete_node(region_, offset, /*log=*/shared_);
}

bool Engine::is_deleted(uint64_t offset) const {
  ensure_open();
  const Node node = find_visible(read_view(), offset);
  return !node || node.tombstoned();
}

std::vector<uint64_t> Engine::get_all_node_offsets() const {
  ensure_open();
  const Region view = read_view();
  Reading reading(*this, view);
  ensure_open();
  return live_node_offsets(view);
}

LiveNodes Engine::live_nodes() const {
  ensure_open();
  const Region view = read_view();
  Reading reading(*this, view);
  ensure_open();
  LiveNodes out;
  const size_t expected = static_cast<size_t>(std::min<uint64_t>(live_count(view), 1u << 26));
  out.offsets.reserve(expected);
  out.ids.reserve(expected);
  out.dimensions.reserve(expected);
  out.texts.reserve(expected);
  for_each_node(view, [&](const Node& node) {
    if (node.tombstoned() || !view.committed(node.offset)) return;  // gone, or in flight
    out.offsets.push_back(node.offset);
    out.ids.push_back(atomic(node.record->id).load(std::memory_order_relaxed));
    out.dimensions.push_back(node.dimension);
    out.texts.push_back(node_text(view, node));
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
  Writing writing(*this);
  quarnel::init_hnsw(region_, rng_, offset, before_publish());
  // The raised top, if any; a bracket takes it at its end.
  if (!in_bracket_) take_recovery_point(region_.header());
}

void Engine::add_hnsw_link(uint64_t offset, int32_t level, uint64_t target, float distance) {
  Writing writing(*this);
  quarnel::add_hnsw_link(region_, offset, level, target, distance, before_publish());
}

SearchResult Engine::search_knn(const float* query, uint32_t dim, int32_t k,
                                int32_t ef_search) const {
  const int32_t breadth = check_search(SearchKind::kKnn, query, dim, k, ef_search);
  ensure_open();
  const Region view = read_view();
  Reading reading(*this, view);
  ensure_open();
  return quarnel::search_knn(view, query, dim, k, breadth);
}

SearchResult Engine::search_knn_filtered(const float* query, uint32_t dim, int32_t k,
                                         int32_t ef_search,
                                         const std::vector<Filter>& filters) const {
  const int32_t breadth = check_search(SearchKind::kFiltered, query, dim, k, ef_search);
  ensure_open();
  const Region view = read_view();
  Reading reading(*this, view);
  ensure_open();
  return quarnel::search_knn_filtered(view, query, dim, k, breadth, filters);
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

  ensure_open();
  const Region view = read_view();
  Reading reading(*this, view);
  ensure_open();
  if (const uint32_t indexed = indexed_dimension(view); n > 0 && indexed != dim &&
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
      search_row(view, queries + r * dim, dim, k, breadth, out.offsets.data() + r * k,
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
  ensure_open();
  const Region view = read_view();
  Reading reading(*this, view);
  ensure_open();
  return quarnel::search_exact(view, query, dim, candidates, k);
}

SearchResult Engine::search_knn_allowed(const float* query, uint32_t dim, int32_t k,
                                        int32_t ef_search,
                                        std::span<const uint64_t> allowed) const {
  const int32_t breadth = check_search(SearchKind::kAllowed, query, dim, k, ef_search);
  ensure_open();
  const Region view = read_view();
  Reading reading(*this, view);
  ensure_open();
  return quarnel::search_knn_allowed(view, query, dim, k, breadth, allowed);
}

// --- insertion -------------------------------------------------------------------------

uint64_t Engine::insert(uint64_t id, std::span<const float> embedding, std::string_view text) {
  check_node_lengths(embedding.size(), text.size());
  Writing writing(*this);
  if (in_bracket_) return insert_undoing_failure(id, embedding, text);
  begin_write();
  const uint64_t offset = insert_undoing_failure(id, embedding, text);
  end_write();
  return offset;
}

std::vector<uint64_t> Engine::insert_batch(const uint64_t* ids, uint64_t n_ids,
                                           const float* data, uint32_t n, uint32_t dim,
                                           const std::vector<std::string>& texts,
                                           uint32_t num_threads) {
  if (n_ids < n) {
    throw std::invalid_argument("insert_batch: ids holds " + std::to_string(n_ids) +
                                " values but data has " + std::to_string(n) + " rows");
  }
  for (size_t r = 0; r < texts.size() && r < n; ++r) check_node_lengths(dim, texts[r].size());
  std::vector<uint64_t> offsets;
  offsets.reserve(n);
  Writing writing(*this);
  const bool own_bracket = !in_bracket_;
  if (own_bracket) begin_write();
  const unsigned threads = num_threads != 0 ? num_threads : usable_cores();
  auto row_at = [&](uint32_t r) { return std::span<const float>(data + uint64_t{r} * dim, dim); };
  auto text_at = [&](uint32_t r) { return r < texts.size() ? std::string_view(texts[r]) : ""; };
  // Rows linked at once can leave a row that no walk reaches (one thread's
  // reselection drops the link another thread just gave it); the reach pass
  // below wires such rows again, and it runs from kReachCheckRows rows: a
  // smaller batch is linked on one thread.
  if (threads <= 1 || n < kReachCheckRows) {
    for (uint32_t r = 0; r < n; ++r) {
      offsets.push_back(insert_undoing_failure(ids[r], row_at(r), text_at(r)));
    }
  } else {
    // Every row is created first, here, in row order; then they are linked
    // on the threads. When a row does not fit, the ones before it are
    // linked, then the failed row is undone (its space given back, the roots
    // kept as the linking left them) and the failure thrown.
    std::vector<PreparedRow> rows;
    rows.reserve(n);
    std::exception_ptr failure;
    uint64_t failed_at = 0;  // write_offset before the failed row
    for (uint32_t r = 0; r < n && !failure; ++r) {
      const uint64_t before = region_.write_offset();
      try {
        rows.push_back(prepare_row(region_, rng_, ids[r], row_at(r), text_at(r)));
      } catch (...) {
        failure = std::current_exception();
        failed_at = before;
      }
    }
    link_rows(region_, rows, threads);
    if (failure) {
      RecoveryPoint point = current_point(region_.header());
      point.write_offset = failed_at;
      undo_row(point);
      std::rethrow_exception(failure);
    }
    for (const PreparedRow& row : rows) offsets.push_back(row.offset);
  }
  // On a full file the rewiring stops quietly: the rows are in.
  if (n >= kReachCheckRows) rewire_unreachable(region_);
  if (own_bracket) end_write();
  return offsets;
}

uint64_t Engine::insert_undoing_failure(uint64_t id, std::span<const float> embedding,
                                       std::string_view text) {
  const RecoveryPoint before = current_point(region_.header());
  try {
    return insert_node(region_, rng_, id, embedding, text);
  } catch (...) {
    undo_row(before);
    throw;
  }
}

void Engine::undo_row(const RecoveryPoint& before) {
  // A failed insertion (a full file, exhausted memory) leaves no partial
  // node behind: the graph is as it was before the call.
  try {
    marks_.reset(region_.size(), NodeMarks::kNoDimension);  // the undone nodes go
    undo_since(region_, rng_, before);
    rebuild_node_marks(region_);
  } catch (...) {
  }
}

uint64_t Engine::update_node(uint64_t old_node, uint64_t new_id,
                             std::span<const float> embedding, std::string_view text) {
  check_node_lengths(embedding.size(), text.size());
  delete_node(old_node);
  return insert(new_id, embedding, text);
}

}  // namespace quarnel

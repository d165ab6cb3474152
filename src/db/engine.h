// The engine: one open database. It composes the mapped file, the region
// (header and allocator) and the layers below (graph, index), and owns the
// engine lock, the write brackets and the level generator. When it takes the
// recovery point is said once, in file/header.h.
//
// Opening refuses what is not a database and a damaged database with the
// file left byte for byte as it was (db/open_checks.h), and removes a file
// that a failed opening created. close() and the destructor mark a clean
// shutdown, take the recovery point and flush the whole mapping.
//
// Locking: the engine lock (base/rw_lock.h, named region_.lock() so that the
// REQUIRES of the layers below check against it) is never recursive and
// never upgraded. Exclusive: every operation that allocates or changes a
// record (nothing allocates between the blocks of one node, no two changes
// of one list interleave), the recovery at opening, and close(); update_node
// takes it twice, for its deletion and then for its insertion. Shared: the
// metadata readers, get_all_node_offsets, live_nodes and the five searches. None: the
// readers of fields that never change or are atomic (vector_of, get_text,
// get_id, get_edges, is_deleted, the counters, stats, is_valid, get_metric,
// the index options), sync() (its flush waits for a close under way
// instead, file/mapped_file.h) and the context manager.
//
// Shared mode (OpenOptions.shared): engines in any number of processes open
// the file at once (file/mapped_file.h, file/shared_lock.h). Every write is
// one write bracket under the engine lock and the cross-process write lock,
// and its end bumps commit_seq; the thread inside a write scope
// (begin_scope .. end_scope, reentrant for it) makes all its writes in one
// bracket. The holder of the write lock that finds write_in_progress set
// took over from a writer that died inside its bracket: it rolls back and
// repairs (take_over). Readers take no lock and make no system call but to
// follow growth: they walk through nodes at or above the committed end (the
// recovery point, file/region.h) and never return them, nor metadata of a
// write in flight. Deletions are logged (DeletionEntry) so that
// changes_since costs what changed. Only the first opener (session lock)
// runs the opening's recovery, only the last closer marks the clean
// shutdown. In exclusive mode nothing of this changes what an operation
// does, but that end_write bumps commit_seq and that a write scope makes its
// writes one bracket.
//
// Thread safety: every public operation may be called from any thread; the
// constructors and the destructor run alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/rw_lock.h"
#include "db/repair.h"
#include "file/header.h"
#include "file/mapped_file.h"
#include "file/region.h"
#include "index/distance.h"
#include "index/parallel_insert.h"
#include "index/query_types.h"

namespace quarnel {

struct OpenOptions {
  // Seed of the level generator; drawn from the random device when empty.
  std::optional<uint32_t> seed;
  // The index's width and construction breadth, written into the header
  // when the file is created (an existing database keeps its own). Wide
  // types, so that a caller's out-of-range value is refused as given.
  int64_t max_links = kDefaultMaxLinks;
  int64_t ef_construction = kDefaultEfConstruction;
  // Open the file with other engines, in this process or others.
  bool shared = false;
  // Seconds a shared engine waits for the write lock (and, opening, for the
  // session lock) before it throws LockTimeoutError.
  double lock_timeout = 10.0;
};

// A shared engine's wait for a lock of the file ran out; nothing was
// written. "Write lock of PATH not taken within 10 s: another engine holds
// it" (the figure is lock_timeout).
class LockTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a reader stood: changes_since(token) reports what was committed
// after it. Opaque to callers.
struct CommitToken {
  uint64_t file = 0;           // the file's inode
  uint64_t repair_gen = 0;
  uint64_t commit_seq = 0;
  uint64_t committed_end = 0;  // every node below it was committed
  uint64_t deleted_count = 0;
};

struct Changes {
  std::vector<uint64_t> created;  // ascending
  std::vector<uint64_t> deleted;
  // Empty when the changes cannot be told (a repair, another file, a
  // deletion in exclusive mode): the caller reloads in full.
  std::optional<CommitToken> next;
};

inline constexpr int64_t kMinMaxLinks = 2, kMaxMaxLinks = 128;
inline constexpr int64_t kMinEfConstruction = 1, kMaxEfConstruction = 4096;

// The figures of stats(): the file's space, the nodes, the index options.
struct EngineStats {
  uint64_t file_size = 0;
  uint64_t used_bytes = 0;  // write_offset - 4096
  uint64_t free_bytes = 0;  // file_size - write_offset
  uint64_t live = 0, deleted = 0;
  uint32_t max_links = 0, ef_construction = 0, metric = 0;
  RepairStats repaired;  // by the repair at this opening
  bool shared = false;
  uint64_t lock_waits = 0;  // write locks that were not free at once
  uint64_t take_overs = 0;  // repairs run for a writer that died in its bracket
};

// Every live node, oldest first: offsets ascending, each one's id, vector
// dimension and text bytes (views into the mapping, which stays until the
// engine is destroyed).
struct LiveNodes {
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> dimensions;
  std::vector<std::string_view> texts;
};

// k nearest neighbours of n queries, row-major n x k, rows with fewer
// results padded with offset 0 and distance +inf.
struct BatchResult {
  std::vector<uint64_t> offsets;
  std::vector<float> distances;
};

class Engine {
 public:
  // Opens the database at path, creating it with size_bytes and metric when
  // the file is new, empty or zeros only. Throws std::runtime_error (the
  // messages of db/open_checks.h and file/mapped_file.h).
  Engine(const std::string& path, uint64_t size_bytes, DistanceMetric metric,
         OpenOptions options = {});

  // Runs the engine over buffer, which holds the whole file; no file, no
  // flushes. A buffer of zeros only becomes a new database; other bytes are
  // refused as the file constructor refuses them. The buffer must outlive
  // the engine.
  Engine(std::span<uint8_t> buffer, DistanceMetric metric, OpenOptions options = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // --- database file ---
  // Marks a clean shutdown, takes the recovery point, flushes, and gives the
  // file and its lock up; the mapping stays, private and detached from the
  // file, until the engine is destroyed, so views into it never dangle.
  // Afterwards every operation throws "Database is closed". Waits for the
  // holders of the engine lock and for the syncs under way; closing twice
  // does nothing.
  void close();
  bool closed() const { return closed_.load(); }
  EngineStats stats() const;
  // Flushes the whole mapping and waits for the disk. Throws "Database is
  // closed" after close().
  void sync();
  bool is_valid() const;
  uint32_t get_metric() const;
  const Region& region() const { return region_; }
  // The region as lock-free readers see it: in shared mode with the
  // committed end (file/region.h), after following growth.
  Region visible_region() const { return read_view(); }
  // What the repair at this opening did; all 0 when the file was closed
  // cleanly.
  const RepairStats& last_repair() const { return last_repair_; }

  // --- nodes ---
  uint64_t create_node(uint64_t id, std::span<const float> embedding, std::string_view text);
  // The stored values of a node, in place. Throws "Node has no vector".
  std::span<float> vector_of(uint64_t node) const;
  // The node's text bytes, "" for a node without text or a non-node.
  std::string_view get_text(uint64_t node) const;
  uint64_t total_count() const;
  // The caller's id of a node (a deleted node keeps its id).
  // Throws "Invalid node offset" for an offset that is not a node's.
  uint64_t get_id(uint64_t node) const;

  // --- edges ---
  void add_edge(uint64_t source, uint64_t target, float weight);
  // The node's edges (target, weight), in the order they were added.
  // Throws "Invalid node offset" for an offset that is not a node's.
  std::vector<std::pair<uint64_t, float>> get_edges(uint64_t node) const;

  // --- metadata ---
  void set_metadata(uint64_t node, std::string_view key, std::string_view value);
  std::string get_metadata(uint64_t node, std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> get_all_metadata(uint64_t node) const;

  // --- tombstones and enumeration ---
  void delete_node(uint64_t node);
  bool is_deleted(uint64_t node) const;
  uint64_t count() const;
  std::vector<uint64_t> get_all_node_offsets() const;
  // The live nodes with their ids and texts, in one walk of the chain.
  LiveNodes live_nodes() const;

  // --- vector index ---
  void init_hnsw(uint64_t node);
  void add_hnsw_link(uint64_t node, int32_t level, uint64_t target, float distance);
  // The five searches (search_knn, search_knn_filtered, search_batch,
  // search_exact, search_knn_allowed) check their arguments with
  // check_search (index/query.h), which says the rules of each and its
  // breadth in one place: the first two take any ef_search and search_knn
  // uses it as given; the other three refuse k < 1, ef_search < 1 (where
  // they take one) and non-finite query values with std::invalid_argument,
  // and search with breadth max(ef_search, k).
  SearchResult search_knn(const float* query, uint32_t dim, int32_t k, int32_t ef_search) const;
  SearchResult search_knn_filtered(const float* query, uint32_t dim, int32_t k,
                                   int32_t ef_search, const std::vector<Filter>& filters) const;
  uint64_t insert(uint64_t id, std::span<const float> embedding, std::string_view text);
  // ids holds n_ids values, data n rows of dim values; texts[r] is row r's
  // text (empty beyond the list). Throws std::invalid_argument when n_ids < n.
  // num_threads > 1 (0: one per core the calling thread may run on) links
  // the rows on that many threads once they are all created (link_rows,
  // index/parallel_insert.h); 1 inserts them one after another.
  std::vector<uint64_t> insert_batch(const uint64_t* ids, uint64_t n_ids, const float* data,
                                     uint32_t n, uint32_t dim,
                                     const std::vector<std::string>& texts,
                                     uint32_t num_threads = 1);
  // delete_node(old_node), then insert(): two holds of the exclusive lock,
  // not one, so a search between them finds neither node, and a failed
  // insertion leaves old_node deleted.
  uint64_t update_node(uint64_t old_node, uint64_t new_id, std::span<const float> embedding,
                       std::string_view text);

  // n queries of dim values each, every row searched as search_knn does but
  // with breadth max(ef_search, k), on num_threads threads (0: one per core
  // the calling thread may run on, base/cores.h), under the shared engine
  // lock. Throws std::invalid_argument beyond check_search's refusals for
  // n x k above 2^28 and for rows whose length is not the indexed vectors'.
  BatchResult search_batch(const float* queries, uint64_t n, uint32_t dim, int32_t k,
                           int32_t ef_search, uint32_t num_threads) const;
  // The k nearest of the candidate nodes by exact distance (deleted nodes,
  // non-nodes and vectors of another length left out), ascending.
  SearchResult search_exact(const float* query, uint32_t dim,
                            std::span<const uint64_t> candidates, int32_t k) const;
  // search_knn returning only nodes in `allowed` (index/query.h says how
  // the others are walked), with breadth max(ef_search, k).
  SearchResult search_knn_allowed(const float* query, uint32_t dim, int32_t k, int32_t ef_search,
                                  std::span<const uint64_t> allowed) const;

  uint32_t max_links() const;
  uint32_t ef_construction() const;

  // --- sharing ---
  // Throws "Database is closed" after close(), as every operation does.
  bool shared() const {
    ensure_open();
    return shared_;
  }
  // The write scope: the calling thread's writes until end_scope() join one
  // write bracket (reentrant for that thread); end_scope() commits it and
  // releases the locks, also after a failed write. Throws LockTimeoutError,
  // "Database is closed", and on a retired file "PATH was replaced by a
  // compaction: open it again".
  // The scope holds the engine lock from one call to the other, which the
  // thread-safety analysis cannot follow: both are left out of it.
  void begin_scope() NO_THREAD_SAFETY_ANALYSIS;
  void end_scope() NO_THREAD_SAFETY_ANALYSIS;
  // Inside the calling thread's scope: commits what it wrote so far (a
  // recovery point, seen by other engines) and goes on in a new bracket,
  // the lock still held; a crash after it keeps what it committed.
  void commit_scope() NO_THREAD_SAFETY_ANALYSIS;
  // Grows the file to at least size_bytes (never shrinks); the base of the
  // mapping does not move. Throws "SetEndOfFile failed" (the file as it
  // was).
  void grow(uint64_t size_bytes);
  // Marks the file as replaced by a compaction. The compacting process calls
  // it inside its write scope, renames the copy over the path, and only then
  // leaves the scope: other engines then see retired() and refuse writes.
  void retire();
  // True when the file was replaced by a compaction (the retired bit is set
  // and the path names another file).
  bool retired() const;
  CommitToken commit_token() const;
  Changes changes_since(const CommitToken& token) const;

 private:
  class Writing;
  class Reading;
  void open_shared(uint64_t size_bytes, DistanceMetric metric, const OpenOptions& options);
  // The shared opener that is not alone: under the write lock, the file as
  // the others keep it (a take-over when its writer died), clean shutdown
  // cleared.
  void join_mapped(uint64_t size) REQUIRES(region_.lock());
  // The cross-process write lock, taken and released by the outermost
  // Writing of a shared engine; open_bracket also follows growth, refuses a
  // retired file, takes over from a dead writer and begins the bracket.
  void take_write_lock() REQUIRES(region_.lock());
  void release_write_lock() REQUIRES(region_.lock());
  void open_bracket(bool scoped = false) REQUIRES(region_.lock());
  void close_bracket() REQUIRES(region_.lock());
  void take_over() REQUIRES(region_.lock());
  void close_shared();
  void mark_clean_shutdown();
  // What readers read: the region with the committed end in shared mode
  // (the writer's own thread inside its scope sees its writes too), after
  // following growth.
  Region read_view() const;
  bool scope_is_mine() const;
  [[noreturn]] void refuse_retired() const;
  // The steps of opening the locked file: the checks of db/open_checks.h
  // on the file as found, then the resizing, then open_mapped.
  void open_file(uint64_t size_bytes, DistanceMetric metric, const OpenOptions& options,
                 bool joining = false);
  void open_mapped(uint64_t size_bytes, bool has_magic, DistanceMetric metric,
                   const OpenOptions& options, bool joining = false);
  // For writers outside insertions (docs/crash.md, point 3); empty inside a
  // bracket, which holds the point.
  BeforePublish before_publish() const REQUIRES(region_.lock()) {
    return in_bracket_ ? BeforePublish{} : BeforePublish{&region_.header()};
  }
  // scoped: a write_lock() scope's bracket (share_bits scope_writes).
  void begin_write(bool scoped = false) REQUIRES(region_.lock());
  void end_write() REQUIRES(region_.lock());
  // A batch of at least this many rows ends with rewire_unreachable
  // (index/reach.h), inside its write bracket.
  static constexpr uint32_t kReachCheckRows = 1000;
  // One row of insert or insert_batch; a failure undoes the row.
  // Inside a write bracket.
  uint64_t insert_undoing_failure(uint64_t id, std::span<const float> embedding,
                                  std::string_view text) REQUIRES(region_.lock());
  // Gives back everything allocated since before.write_offset and mends
  // what leads there, the roots set to before's (a failed row).
  void undo_row(const RecoveryPoint& before) REQUIRES(region_.lock());
  void flush_header() const;
  // Throws "Database is closed" after close().
  void ensure_open() const;

  MappedFile file_;
  mutable RwLock lock_;  // the engine lock; always named region_.lock()
  NodeMarks marks_;      // reached through region_.marks()
  Region region_;
  std::string path_;
  std::mt19937 rng_ GUARDED_BY(region_.lock());
  RepairStats last_repair_;
  std::atomic<bool> closed_{false};
  bool shared_ = false;
  double lock_timeout_ = 10.0;
  // The thread inside a write scope, and how deep.
  std::atomic<std::thread::id> scope_owner_{};
  uint32_t scope_depth_ GUARDED_BY(region_.lock()) = 0;
  bool in_bracket_ GUARDED_BY(region_.lock()) = false;
  bool write_locked_ GUARDED_BY(region_.lock()) = false;
  std::atomic<uint64_t> lock_waits_{0}, take_overs_{0};
};

}  // namespace quarnel

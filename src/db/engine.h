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
#include <utility>
#include <vector>

#include "base/rw_lock.h"
#include "db/repair.h"
#include "file/header.h"
#include "file/mapped_file.h"
#include "file/region.h"
#include "index/distance.h"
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
  std::vector<uint64_t> insert_batch(const uint64_t* ids, uint64_t n_ids, const float* data,
                                     uint32_t n, uint32_t dim,
                                     const std::vector<std::string>& texts);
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

 private:
  // The steps of opening the locked file: the checks of db/open_checks.h
  // on the file as found, then the resizing, then open_mapped.
  void open_file(uint64_t size_bytes, DistanceMetric metric, const OpenOptions& options);
  void open_mapped(uint64_t size_bytes, bool has_magic, DistanceMetric metric,
                   const OpenOptions& options);
  // For writers outside insertions (docs/crash.md, point 3).
  BeforePublish before_publish() const { return {&region_.header()}; }
  void begin_write() REQUIRES(region_.lock());
  void end_write() REQUIRES(region_.lock());
  // A batch of at least this many rows ends with rewire_unreachable
  // (index/reach.h), inside its write bracket.
  static constexpr uint32_t kReachCheckRows = 1000;
  // One row of insert or insert_batch; a failure undoes the row.
  // Inside a write bracket.
  uint64_t insert_undoing_failure(uint64_t id, std::span<const float> embedding,
                                  std::string_view text) REQUIRES(region_.lock());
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
};

}  // namespace quarnel

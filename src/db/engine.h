// The engine: one open database. It composes the mapped file, the region
// (header and allocator) and the layers below (graph, index), and owns the
// engine lock, the write brackets and the level generator. When it takes the
// recovery point is said once, in file/header.h.
//
// Lifecycle: the constructor opens or creates the file, sizes and maps it,
// then creates a header or runs the recovery check, and marks the database
// open; the destructor marks a clean shutdown, takes the recovery point,
// stores the checksum, flushes the whole mapping and releases the file.
//
// Locking: the engine lock (base/rw_lock.h, named region_.lock() so that
// the REQUIRES of the layers below check against it) is a reader-writer
// lock, never recursive and never upgraded. Every operation that allocates
// or changes a record takes it exclusively (so nothing else allocates
// between the blocks of one node, and no two changes of one list
// interleave); the metadata readers, the queries and the enumeration take it
// shared; the readers of immutable or atomic fields (get_text, get_vector,
// is_deleted, the counters, is_valid) and the context manager take none.
// The opening takes it exclusively around the recovery and repair.
//
// Thread safety: all public operations may be called from any thread; the
// constructor and destructor run alone.
#pragma once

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
};

class Engine {
 public:
  // Opens the database at path, creating it with size_bytes and metric when
  // the file does not start with the magic. Throws std::runtime_error.
  Engine(const std::string& path, uint64_t size_bytes, DistanceMetric metric,
         OpenOptions options = {});

  // Runs the engine over buffer, which holds the whole file; no file, no
  // flushes. The buffer must outlive the engine.
  Engine(std::span<uint8_t> buffer, DistanceMetric metric, OpenOptions options = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // --- database file ---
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

  // --- edges ---
  void add_edge(uint64_t source, uint64_t target, float weight);

  // --- metadata ---
  void set_metadata(uint64_t node, std::string_view key, std::string_view value);
  std::string get_metadata(uint64_t node, std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> get_all_metadata(uint64_t node) const;

  // --- tombstones and enumeration ---
  void delete_node(uint64_t node);
  bool is_deleted(uint64_t node) const;
  uint64_t count() const;
  std::vector<uint64_t> get_all_node_offsets() const;

  // --- vector index ---
  void init_hnsw(uint64_t node);
  void add_hnsw_link(uint64_t node, int32_t level, uint64_t target, float distance);
  SearchResult search_knn(const float* query, uint32_t dim, int32_t k, int32_t ef_search) const;
  SearchResult search_knn_filtered(const float* query, uint32_t dim, int32_t k,
                                   int32_t ef_search, const std::vector<Filter>& filters) const;
  uint64_t insert(uint64_t id, std::span<const float> embedding, std::string_view text);
  // ids holds n_ids values, data n rows of dim values; texts[r] is row r's
  // text (empty beyond the list). Throws std::invalid_argument when n_ids < n.
  std::vector<uint64_t> insert_batch(const uint64_t* ids, uint64_t n_ids, const float* data,
                                     uint32_t n, uint32_t dim,
                                     const std::vector<std::string>& texts);
  uint64_t update_node(uint64_t old_node, uint64_t new_id, std::span<const float> embedding,
                       std::string_view text);

 private:
  void open_mapped(uint64_t size_bytes, bool has_magic, DistanceMetric metric,
                   const OpenOptions& options);
  // For writers outside insertions (file/header.h, rule 3).
  BeforePublish before_publish() const { return {&region_.header()}; }
  void begin_write() REQUIRES(region_.lock());
  void end_write() REQUIRES(region_.lock());
  // One row of insert or insert_batch; a failure undoes the row.
  // Inside a write bracket.
  uint64_t insert_undoing_failure(uint64_t id, std::span<const float> embedding,
                                  std::string_view text) REQUIRES(region_.lock());
  void flush_header() const;

  MappedFile file_;
  mutable RwLock lock_;  // the engine lock; always named region_.lock()
  Region region_;
  std::string path_;
  std::mt19937 rng_ GUARDED_BY(region_.lock());
  RepairStats last_repair_;
};

}  // namespace quarnel

// KVEngine: one open database. Methods are registered in a fixed order; those
// that search, insert, enumerate or may wait for the engine lock run without
// the interpreter lock, so no thread ever waits for the engine lock while it
// holds the interpreter lock. Parameters that are positional only keep
// nanobind's unnamed arguments (a keyword is refused) and are named in the
// method's signature (nb::sig) for help() and the stub.
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "registration.h"
#include "db/engine.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarnel::bindings {

namespace {

// Writable host arrays; a non-contiguous one arrives as a contiguous copy.
using FloatVector = nb::ndarray<float, nb::ndim<1>, nb::device::cpu, nb::c_contig>;
using FloatMatrix = nb::ndarray<float, nb::ndim<2>, nb::device::cpu, nb::c_contig>;
using IdVector = nb::ndarray<uint64_t, nb::ndim<1>, nb::device::cpu, nb::c_contig>;
using Filters = std::vector<std::pair<std::string, std::string>>;

// Narrows a Python-side size to the 32-bit lengths passed to the engine. 4294967295 still passes;
// 4294967296 throws, where a bare cast would wrap it to 0 and the engine would see an empty row.
// `what` names the argument in the message, and nanobind turns std::length_error into ValueError.
uint32_t length32(size_t n, const char* what) {
  if (n > UINT32_MAX) throw std::length_error(std::string(what) + " is longer than 4294967295");
  return static_cast<uint32_t>(n);
}

// Copies the array's values so that the result no longer depends on the numpy buffer. Callers do
// this before they release the interpreter lock; after that, another Python thread could write
// into the array while the engine reads the values. An empty array gives an empty vector.
std::vector<float> copy_of(const FloatVector& a) {
  return std::vector<float>(a.data(), a.data() + a.size());
}

// A str, or an os.PathLike whose path is a str, as the engine's UTF-8 path.
std::string path_string(nb::handle path) {
  // Takes an owned reference, because p may be replaced below by the new object that os.fspath
  // returns, and the UTF-8 pointer read later is only valid while that str is alive.
  nb::object p = nb::borrow(path);
  if (!PyUnicode_Check(p.ptr())) {
    p = nb::module_::import_("os").attr("fspath")(p);  // TypeError for other objects
    // os.fspath also accepts bytes, and a PathLike may return bytes, so its result needs a second
    // check: b"a.db" passes through fspath unchanged and is refused here.
    if (!PyUnicode_Check(p.ptr())) {
      throw nb::type_error("path must be a str or an os.PathLike giving a str");
    }
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(p.ptr(), &size);
  if (utf8 == nullptr) {
    // The failed encoding, for example of a str with a lone surrogate, leaves a Python error
    // pending. It is cleared first so that the TypeError thrown next is the one error the caller
    // sees.
    PyErr_Clear();
    throw nb::type_error("path has no UTF-8 encoding");
  }
  // Built from pointer and size, not as a C string, so a NUL character inside the path does not
  // cut it short here.
  return std::string(utf8, static_cast<size_t>(size));
}

// A new numpy array of shape `shape` owning the values of v.
template <class T>
nb::ndarray<nb::numpy, T> array_of(std::vector<T>&& v, std::initializer_list<size_t> shape) {
  // The vector is moved to the heap, which hands over its buffer without copying the elements. The
  // capsule then owns it and the array holds a reference to the capsule, so the values are freed
  // when the last array using them is gone. The product of the shape must equal v.size(), since
  // nothing here compares them. Creates Python objects, so the interpreter lock must be held.
  auto* owned = new std::vector<T>(std::move(v));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T>(owned->data(), shape.size(), shape.begin(), owner);
}

// (offsets, distances) of a search as two arrays of shape (m,).
nb::tuple arrays_of(const SearchResult& r) {
  // Splits the pairs into two parallel columns, keeping their order: entry i of both arrays
  // belongs to the same result. An empty result gives two arrays of shape (0,).
  std::vector<uint64_t> offsets;
  std::vector<float> distances;
  offsets.reserve(r.size());
  distances.reserve(r.size());
  for (const auto& [o, d] : r) offsets.push_back(o), distances.push_back(d);
  const size_t m = r.size();
  return nb::make_tuple(array_of(std::move(offsets), {m}), array_of(std::move(distances), {m}));
}

// Turns the engine's figures into a dict, with the repair counters in a nested dict under
// "repaired". It builds Python objects, so it must run with the interpreter lock held. The keys
// are what Python callers look up, so renaming one breaks them.
nb::dict stats_dict(const EngineStats& s) {
  nb::dict d;
  d["file_size"] = s.file_size;
  d["used_bytes"] = s.used_bytes;
  d["free_bytes"] = s.free_bytes;
  d["live"] = s.live;
  d["deleted"] = s.deleted;
  d["max_links"] = s.max_links;
  d["ef_construction"] = s.ef_construction;
  d["metric"] = s.metric;
  nb::dict repaired;
  repaired["nodes_cut"] = s.repaired.nodes_cut;
  repaired["fields_fixed"] = s.repaired.fields_fixed;
  repaired["entries_dropped"] = s.repaired.entries_dropped;
  repaired["nodes_rewired"] = s.repaired.nodes_rewired;
  d["repaired"] = repaired;
  d["shared"] = s.shared;
  d["lock_waits"] = s.lock_waits;
  d["take_overs"] = s.take_overs;
  return d;
}

// The inverse of token_of: position alone gives the five numbers their meaning, so both functions
// must keep the same order and count.
nb::tuple token_tuple(const CommitToken& t) {
  return nb::make_tuple(t.file, t.repair_gen, t.commit_seq, t.committed_end, t.deleted_count);
}

// The token a caller passes back: a tuple of five ints (another shape asks
// for a full reload, as a token of another file does).
std::optional<CommitToken> token_of(nb::handle token) {
  // A malformed token does not raise: anything but a tuple, a wrong length, or an element that
  // does not fit uint64_t (such as -1) gives nullopt, which changes_since answers without asking
  // the engine.
  if (!nb::isinstance<nb::tuple>(token)) return std::nullopt;
  nb::tuple t = nb::borrow<nb::tuple>(token);
  if (t.size() != 5) return std::nullopt;
  uint64_t v[5];
  for (size_t i = 0; i < 5; ++i) {
    if (!nb::try_cast<uint64_t>(t[i], v[i])) return std::nullopt;
  }
  return CommitToken{v[0], v[1], v[2], v[3], v[4]};
}

// What write_lock() returns: entering it begins the engine's write scope,
// leaving it ends the scope (one commit), also on an exception.
struct WriteLockScope {
  // Not owned. The keep_alive on write_lock ties the engine object to the Python scope object, so
  // this pointer stays valid as long as the scope can be entered or left.
  Engine* engine;
};

}  // namespace

void register_kv_engine(nb::module_& m) {
  // A lock of a shared file not taken in time: the builtin TimeoutError.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      // Rethrowing is how the translator learns the type of the exception. One that is not a
      // LockTimeoutError leaves this function again, and nanobind offers it to the next
      // translator.
      std::rethrow_exception(p);
    } catch (const LockTimeoutError& e) {
      PyErr_SetString(PyExc_TimeoutError, e.what());
    }
  });

  nb::class_<WriteLockScope>(m, "_WriteLock")
      .def("__enter__",
           [](nb::handle self) {
             // The method takes the bare handle instead of a WriteLockScope& so that it can return
             // the same Python object for the `as` name. The cast uses Python state and so comes
             // before the lock is released.
             WriteLockScope& scope = nb::cast<WriteLockScope&>(self);
             {
               // begin_scope may wait for another writer, which may itself need the interpreter
               // lock to finish. The inner block ends before the return because borrow changes a
               // reference count, which needs the interpreter lock again; if begin_scope throws,
               // unwinding takes it back too.
               nb::gil_scoped_release unlocked;
               scope.engine->begin_scope();
             }
             return nb::borrow(self);
           })
      .def(
          "__exit__",
          [](WriteLockScope& scope, nb::handle, nb::handle, nb::handle) {
            // The three unnamed arguments describe the exception, if there was one. A with block
            // that ends normally passes None for each, which nanobind refuses unless they are
            // marked with none() as below.
            nb::gil_scoped_release unlocked;
            scope.engine->end_scope();
            // False tells Python not to swallow the exception that ended the block.
            return false;
          },
          "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none())
      .def(
          "commit",
          [](WriteLockScope& scope) {
            nb::gil_scoped_release unlocked;
            scope.engine->commit_scope();
          },
          "Commit what the scope wrote so far (other engines see it, a crash keeps it) and go "
          "on in a new bracket, the lock still held.");

  // The methods share one pattern: Python arguments are converted while the interpreter lock is
  // held, gil_scoped_release drops it around the engine call, and results become Python objects
  // once it is held again. A value returned while `unlocked` is still in scope is safe to return
  // this way, because nanobind converts it only after the lambda has ended and the lock is back.
  // New methods must not touch Python objects between release and reacquisition.
  nb::class_<Engine>(m, "KVEngine")
      .def(
          "__init__",
          [](Engine* self, nb::handle path, uint64_t size_bytes, DistanceMetric metric,
             int64_t max_links, int64_t ef_construction, std::optional<uint32_t> seed,
             bool shared, double lock_timeout) {
            // Must come before the release below, since path_string calls into Python and may
            // import os. The std::string it returns can then be used without the interpreter lock.
            const std::string p = path_string(path);
            OpenOptions options{.seed = seed,
                                .max_links = max_links,
                                .ef_construction = ef_construction,
                                .shared = shared,
                                .lock_timeout = lock_timeout};
            nb::gil_scoped_release unlocked;  // a shared opening may wait for a lock
            // nanobind has already allocated the storage for the instance, so the engine is
            // constructed in place there instead of being returned.
            new (self) Engine(p, size_bytes, metric, options);
          },
          "path"_a, "size_bytes"_a, "metric"_a = DistanceMetric::COSINE, nb::kw_only(),
          "max_links"_a = kDefaultMaxLinks, "ef_construction"_a = kDefaultEfConstruction,
          "seed"_a = nb::none(), "shared"_a = false, "lock_timeout"_a = 10.0,
          nb::sig("def __init__(self, path: str | os.PathLike[str], size_bytes: int, "
                  "metric: quarnel_core.DistanceMetric = quarnel_core.DistanceMetric.COSINE, *, "
                  "max_links: int = 16, ef_construction: int = 100, seed: int | None = None, "
                  "shared: bool = False, lock_timeout: float = 10.0) -> None"))
      .def_prop_ro("shared", &Engine::shared,
                   "True when the file is open with other engines (shared=True)")
      .def_prop_ro("retired", &Engine::retired,
                   "True when a compaction replaced the file (rename over its path): open the "
                   "path again and reload in full")
      .def(
          "write_lock",
          [](Engine& e) { return WriteLockScope{&e}; }, nb::keep_alive<0, 1>(),
          nb::sig("def write_lock(self) -> quarnel_core._WriteLock"),
          "A context manager: the writes the calling thread makes inside it are one write "
          "bracket and one commit (reentrant for that thread); in shared mode it holds the "
          "write lock of the file. Raises TimeoutError when the lock is not taken within "
          "lock_timeout.")
      .def(
          "commit_token",
          [](const Engine& e) { return token_tuple(e.commit_token()); },
          nb::sig("def commit_token(self) -> tuple[int, ...]"),
          "Where the file's commits stand now, for changes_since")
      .def(
          "changes_since",
          [](const Engine& e, nb::handle token) {
            // Reads Python objects, so the token is decoded into plain integers before the
            // interpreter lock is released.
            const std::optional<CommitToken> from = token_of(token);
            // Declared outside the unlocked block because the arrays are built from it afterwards.
            // Without a usable token the engine is not called, and this default value is what the
            // caller receives.
            Changes c;
            if (from) {
              nb::gil_scoped_release unlocked;
              c = e.changes_since(*from);
            }
            // Both sizes are read before array_of moves the vectors away, as they give the arrays
            // their shapes.
            const size_t created = c.created.size(), deleted = c.deleted.size();
            nb::object next = c.next ? nb::object(token_tuple(*c.next)) : nb::none();
            return nb::make_tuple(array_of(std::move(c.created), {created}),
                                  array_of(std::move(c.deleted), {deleted}), next);
          },
          "token"_a,
          nb::sig("def changes_since(self, token: tuple[int, ...]) -> tuple["
                  "Annotated[NDArray[numpy.uint64], dict(shape=(None,))], "
                  "Annotated[NDArray[numpy.uint64], dict(shape=(None,))], "
                  "tuple[int, ...] | None]"),
          "(new node offsets ascending, deleted node offsets, next token) committed since "
          "token; the token is None when a full reload is needed")
      .def(
          "grow",
          [](Engine& e, uint64_t size_bytes) {
            nb::gil_scoped_release unlocked;
            e.grow(size_bytes);
          },
          "size_bytes"_a, "Grow the file in place to at least size_bytes (never shrinks)")
      .def(
          "retire",
          [](Engine& e) {
            nb::gil_scoped_release unlocked;
            e.retire();
          },
          "Mark the file as replaced by a compaction. Call it inside write_lock(), rename the "
          "compacted copy over the path, then leave the scope.")
      .def(
          "create_node",
          [](Engine& e, uint64_t id, FloatVector embedding, const std::string& text) {
            // The copy must precede the release. `text` needs none, since nanobind has already
            // converted it to a C++ string that no Python code can reach.
            std::vector<float> values = copy_of(embedding);
            nb::gil_scoped_release unlocked;
            return e.create_node(id, values, text);
          },
          "id"_a, "embedding"_a, "text"_a = "",
          "Create a new node with vector embedding and optional text")
      .def(
          "create_node_list",
          [](Engine& e, uint64_t id, const std::vector<float>& embedding, const std::string& text) {
            // Same engine call as create_node, but nanobind has already built the vector from the
            // Python list, so the values are private to this call and can be used unlocked without
            // copy_of.
            nb::gil_scoped_release unlocked;
            return e.create_node(id, embedding, text);
          },
          "id"_a, "embedding"_a, "text"_a = "",
          "Create a new node with vector embedding (list) and optional text")
      .def(
          "add_edge",
          [](Engine& e, uint64_t source, uint64_t target, float weight) {
            nb::gil_scoped_release unlocked;
            e.add_edge(source, target, weight);
          },
          nb::sig("def add_edge(self, source: int, target: int, weight: float, /) -> None"),
          "Link two nodes (Directed)")
      .def(
          "get_vector",
          [](Engine& e, uint64_t node) {
            // The array is a view of the span and not a copy, and its element type is not const,
            // so writes from Python land in the memory the engine handed out. The
            // reference_internal policy below makes the array hold a reference to the engine
            // object.
            const std::span<float> values = e.vector_of(node);
            return nb::ndarray<float, nb::numpy, nb::ndim<1>>(values.data(), {values.size()});
          },
          nb::rv_policy::reference_internal,
          nb::sig("def get_vector(self, node_offset: int, /) -> "
                  "Annotated[NDArray[numpy.float32], dict(shape=(None,))]"))
      .def("get_text", &Engine::get_text,
           nb::sig("def get_text(self, node_offset: int, /) -> str"),
           "Get the text content of a node")
      .def(
          "search_knn",
          [](const Engine& e, FloatVector query, int32_t k, int32_t ef_search) {
            // The engine takes a 32-bit dimension, so the 64-bit size of the array is checked
            // before it is narrowed.
            const uint32_t dim = length32(query.size(), "query");
            // The query is read in place, unlike the embeddings of create_node and insert. The
            // argument keeps the array alive during the search, but callers must not change its
            // values from another thread until the call returns.
            nb::gil_scoped_release unlocked;
            return e.search_knn(query.data(), dim, k, ef_search);
          },
          "query"_a, "k"_a, "ef_search"_a = 50,
          "K-NN vector search. Returns list of (node_offset, distance)")
      .def(
          "search_knn_filtered",
          [](const Engine& e, FloatVector query, int32_t k, int32_t ef_search,
             const Filters& filters) {
            // The filters arrive already converted to C++ strings, so the engine can read them
            // unlocked; the query itself is used in place, as in search_knn.
            const uint32_t dim = length32(query.size(), "query");
            nb::gil_scoped_release unlocked;
            return e.search_knn_filtered(query.data(), dim, k, ef_search, filters);
          },
          "query"_a, "k"_a, "ef_search"_a = 50, "filters"_a = Filters(),
          "Filtered K-NN search. Filters: list of (key, value) pairs.")
      .def(
          "insert",
          [](Engine& e, uint64_t id, FloatVector embedding, const std::string& text) {
            // Copied while the interpreter lock is held, for the same reason as in create_node.
            std::vector<float> values = copy_of(embedding);
            nb::gil_scoped_release unlocked;
            return e.insert(id, values, text);
          },
          "id"_a, "embedding"_a, "text"_a = "", "Insert a node with automatic HNSW index wiring")
      .def(
          "insert_batch",
          [](Engine& e, IdVector ids, FloatMatrix data, const std::vector<std::string>& texts,
             int64_t num_threads) {
            // The parameter is a signed 64-bit integer so that -1 or 5000 reaches this check and
            // gets a ValueError naming the limits. After it the cast to uint32_t cannot lose
            // anything; 0 and 4096 are both accepted.
            if (num_threads < 0 || num_threads > 4096) {
              throw std::invalid_argument("num_threads must be 0 (every core) to 4096, not " +
                                          std::to_string(num_threads));
            }
            const uint32_t n = length32(data.shape(0), "data's row count");
            const uint32_t dim = length32(data.shape(1), "data's row length");
            nb::gil_scoped_release unlocked;
            // ids and data are passed in place, so other threads must leave both arrays alone
            // until the call returns. data is C-contiguous, so row i starts at data.data() + i *
            // dim: with dim 3, row 2 starts at element 6. The number of ids is passed beside n,
            // because nothing here compares the two.
            return e.insert_batch(ids.data(), ids.shape(0), data.data(), n, dim, texts,
                                  static_cast<uint32_t>(num_threads));
          },
          "ids"_a, "data"_a, "texts"_a, nb::kw_only(), "num_threads"_a = 1,
          "Batch insert N vectors. ids: (N,) uint64, data: (N,dim) float32, texts: list[str]")
      .def(
          "delete_node",
          [](Engine& e, uint64_t node) {
            nb::gil_scoped_release unlocked;
            e.delete_node(node);
          },
          nb::sig("def delete_node(self, node_offset: int, /) -> None"),
          "Tombstone a node (skipped in search and iteration)")
      .def("is_deleted", &Engine::is_deleted,
           nb::sig("def is_deleted(self, node_offset: int, /) -> bool"),
           "Check if a node has been deleted")
      .def(
          "update_node",
          [](Engine& e, uint64_t old_offset, uint64_t new_id, FloatVector embedding,
             const std::string& text) {
            // The new values are copied before the release, so they stay fixed while the engine
            // replaces the node.
            std::vector<float> values = copy_of(embedding);
            nb::gil_scoped_release unlocked;
            return e.update_node(old_offset, new_id, values, text);
          },
          "old_offset"_a, "new_id"_a, "embedding"_a, "text"_a = "",
          "Update = tombstone old + insert new. Returns new offset.")
      .def(
          "set_metadata",
          [](Engine& e, uint64_t node, const std::string& key, const std::string& value) {
            nb::gil_scoped_release unlocked;
            e.set_metadata(node, key, value);
          },
          "node_offset"_a, "key"_a, "value"_a, "Set a metadata key=value on a node")
      .def(
          "get_metadata",
          [](const Engine& e, uint64_t node, const std::string& key) {
            nb::gil_scoped_release unlocked;
            return e.get_metadata(node, key);
          },
          "node_offset"_a, "key"_a, "Get a metadata value by key")
      .def(
          "get_all_metadata",
          [](const Engine& e, uint64_t node) {
            // The pairs are plain C++ strings until the lambda returns; nanobind builds the Python
            // list from them after the interpreter lock is back.
            nb::gil_scoped_release unlocked;
            return e.get_all_metadata(node);
          },
          "node_offset"_a, "Get all metadata as list of (key, value) pairs")
      .def("count", &Engine::count, "Number of live (non-deleted) nodes")
      .def("total_count", &Engine::total_count, "Total nodes ever created (including deleted)")
      .def("get_all_node_offsets", &Engine::get_all_node_offsets,
           nb::call_guard<nb::gil_scoped_release>(), "Get offsets of all live nodes")
      .def("get_metric", &Engine::get_metric,
           "Get the distance metric (0=cosine, 1=L2, 2=inner_product)")
      .def("init_hnsw",
           [](Engine& e, uint64_t node) {
             nb::gil_scoped_release unlocked;
             e.init_hnsw(node);
           },
           nb::sig("def init_hnsw(self, node_offset: int, /) -> None"))
      .def("add_hnsw_link",
           [](Engine& e, uint64_t node, int32_t level, uint64_t target, float distance) {
             nb::gil_scoped_release unlocked;
             e.add_hnsw_link(node, level, target, distance);
           },
           nb::sig("def add_hnsw_link(self, node_offset: int, level: int, target: int, "
                   "distance: float, /) -> None"))
      .def("is_valid", &Engine::is_valid, "Check if the database header checksum is valid")
      .def("sync", &Engine::sync, "Force msync of the entire mmap to disk")
      // --- beside the methods above ---
      .def("get_id", &Engine::get_id, "offset"_a,
           "The id a node was created with (a deleted node keeps its id). Raises RuntimeError "
           "for an offset that is not a node's.")
      .def(
          "get_ids",
          [](const Engine& e, IdVector offsets) {
            std::vector<uint64_t> ids(offsets.size());
            // Output i answers input i, so order and duplicates are kept: offsets [a, b, a] give
            // the ids of a, b and a. One bad offset raises out of the loop and the caller gets no
            // partial array.
            for (size_t i = 0; i < offsets.size(); ++i) ids[i] = e.get_id(offsets.data()[i]);
            return array_of(std::move(ids), {offsets.size()});
          },
          "offsets"_a,
          "The ids of the nodes at offsets (uint64 array in, uint64 array out). Raises "
          "RuntimeError when an offset is not a node's.")
      .def(
          "live_nodes",
          [](nb::handle self) {
            // self is taken as a handle because the texts array below needs the Python object
            // itself as its owner.
            const Engine& e = nb::cast<const Engine&>(self);
            // Lives outside the unlocked block: the walk fills it without the interpreter lock,
            // and the arrays are made from it once the lock is held again.
            LiveNodes live;
            {
              nb::gil_scoped_release unlocked;
              live = e.live_nodes();
            }
            const size_t n = live.offsets.size();
            const char* low = nullptr;
            const char* high = nullptr;
            for (const std::string_view t : live.texts) {
              // An empty text has no bytes to cover, and its pointer says nothing useful, so it
              // must not widen the range from low to high.
              if (t.empty()) continue;
              // Finds the smallest range that covers every non-empty text, whatever order the
              // texts have in memory. If "abc" lies at address 1000 and "hello" at 1040, low is
              // 1000 and high is 1045; the bytes between the texts are part of the view too.
              if (low == nullptr || t.data() < low) low = t.data();
              if (high == nullptr || t.data() + t.size() > high) high = t.data() + t.size();
            }
            // The zeros remain for nodes with empty text, so their slice is 0 to 0, which is
            // empty.
            std::vector<uint64_t> starts(n, 0), ends(n, 0);
            for (size_t i = 0; i < n; ++i) {
              if (live.texts[i].empty()) continue;
              // Positions are relative to low, the first byte of the view. With "abc" at 1000 and
              // "hello" at 1040, the starts are 0 and 40 and the ends are 3 and 45.
              starts[i] = static_cast<uint64_t>(live.texts[i].data() - low);
              ends[i] = starts[i] + live.texts[i].size();
            }
            // A read-only view of the mapping that the engine object keeps alive.
            const size_t extent[1] = {static_cast<size_t>(high - low)};
            nb::ndarray<nb::numpy, const uint8_t> texts(low, 1, extent, self);
            // n was saved earlier because the vectors are moved from here, and the order in which
            // these arguments are evaluated is not fixed.
            return nb::make_tuple(array_of(std::move(live.offsets), {n}),
                                  array_of(std::move(live.ids), {n}),
                                  array_of(std::move(live.dimensions), {n}), texts,
                                  array_of(std::move(starts), {n}),
                                  array_of(std::move(ends), {n}));
          },
          nb::sig("def live_nodes(self) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray, "
                  "numpy.ndarray, numpy.ndarray, numpy.ndarray]"),
          "(offsets, ids, dimensions, texts, starts, ends) of every live node, offsets "
          "ascending: offsets and ids uint64 arrays, dimensions (of the vectors) uint32, texts "
          "a read-only uint8 array over the part of the file that holds the nodes' text bytes "
          "(UTF-8, undecoded; it keeps the engine alive), node i's text from starts[i] to "
          "ends[i]. One walk of the node chain under the shared engine lock, without the "
          "interpreter lock.")
      .def("get_edges", &Engine::get_edges, "offset"_a,
           "The node's directed edges as a list of (target_offset, weight), in the order they "
           "were added. Raises RuntimeError for an offset that is not a node's.")
      .def(
          "search_batch",
          [](const Engine& e, FloatMatrix queries, int32_t k, int32_t ef_search,
             int64_t num_threads) {
            // Same limits as insert_batch, and checked before the cast to uint32_t for the same
            // reason. Here the default is 0 instead of 1.
            if (num_threads < 0 || num_threads > 4096) {
              throw std::invalid_argument("num_threads must be 0 (every core) to 4096, not " +
                                          std::to_string(num_threads));
            }
            // The number of queries stays 64 bits wide; only the row length has to fit the
            // engine's 32-bit dimension.
            const uint64_t n = queries.shape(0);
            const uint32_t dim = length32(queries.shape(1), "queries' row length");
            BatchResult r;
            {
              nb::gil_scoped_release unlocked;
              r = e.search_batch(queries.data(), n, dim, k, ef_search,
                                 static_cast<uint32_t>(num_threads));
            }
            // The results are flat vectors in row order, which the shape (n, k) turns into a table
            // without moving anything: result j of query i is element i * k + j, so with k = 5,
            // result 3 of query 2 is element 13. Each vector must therefore hold exactly n * k
            // values, padding included.
            const size_t rows = n, cols = static_cast<size_t>(k);
            return nb::make_tuple(array_of(std::move(r.offsets), {rows, cols}),
                                  array_of(std::move(r.distances), {rows, cols}));
          },
          "queries"_a, "k"_a, "ef_search"_a = 50, "num_threads"_a = 0,
          nb::sig("def search_batch(self, queries: Annotated[NDArray[numpy.float32], "
                  "dict(shape=(None, None), order='C', device='cpu')], k: int, ef_search: int = 50, "
                  "num_threads: int = 0) -> tuple[NDArray[numpy.uint64], NDArray[numpy.float32]]"),
          "K-NN search of every row of queries (n, dim) float32, each as search_knn with "
          "breadth max(ef_search, k), on num_threads threads (0: one per core the calling "
          "thread may run on) without the interpreter lock. Returns (offsets uint64 (n, k), "
          "distances float32 (n, k)); rows with fewer than k results are padded with offset 0 "
          "and distance inf.")
      .def(
          "search_exact",
          [](const Engine& e, FloatVector query, IdVector candidates, int32_t k) {
            const uint32_t dim = length32(query.size(), "query");
            SearchResult r;
            {
              // Query and candidates are both read in place through pointers into the numpy
              // buffers, so neither array may be changed until the search returns.
              nb::gil_scoped_release unlocked;
              r = e.search_exact(query.data(), dim,
                                 std::span<const uint64_t>(candidates.data(), candidates.size()), k);
            }
            // Runs after the unlocked block has closed, because arrays_of creates Python objects.
            return arrays_of(r);
          },
          "query"_a, "candidates"_a, "k"_a,
          nb::sig("def search_exact(self, query: Annotated[NDArray[numpy.float32], "
                  "dict(shape=(None,), order='C', device='cpu')], candidates: "
                  "Annotated[NDArray[numpy.uint64], dict(shape=(None,), order='C', device='cpu')], "
                  "k: int) -> tuple[NDArray[numpy.uint64], NDArray[numpy.float32]]"),
          "Exact k nearest among the candidate offsets (deleted nodes, non-nodes and vectors of "
          "another length are left out). Returns (offsets uint64 (m,), distances float32 (m,)), "
          "ascending, m <= k.")
      .def(
          "search_knn_allowed",
          [](const Engine& e, FloatVector query, int32_t k, IdVector allowed, int32_t ef_search) {
            const uint32_t dim = length32(query.size(), "query");
            SearchResult r;
            {
              nb::gil_scoped_release unlocked;
              // The order differs from the Python signature: there allowed comes before ef_search,
              // here ef_search comes first and the span last.
              r = e.search_knn_allowed(query.data(), dim, k, ef_search,
                                       std::span<const uint64_t>(allowed.data(), allowed.size()));
            }
            return arrays_of(r);
          },
          "query"_a, "k"_a, "allowed"_a, "ef_search"_a = 50,
          nb::sig("def search_knn_allowed(self, query: Annotated[NDArray[numpy.float32], "
                  "dict(shape=(None,), order='C', device='cpu')], k: int, allowed: "
                  "Annotated[NDArray[numpy.uint64], dict(shape=(None,), order='C', device='cpu')], "
                  "ef_search: int = 50) -> tuple[NDArray[numpy.uint64], NDArray[numpy.float32]]"),
          "K-NN search that returns only nodes whose offsets are in allowed (the others are "
          "walked through), with breadth max(ef_search, k). Returns (offsets uint64 (m,), "
          "distances float32 (m,)), ascending, m <= k.")
      .def("get_max_links", &Engine::max_links,
           "Links per node and level of the index (fixed when the file was created)")
      .def("get_ef_construction", &Engine::ef_construction,
           "Breadth of the searches that wire a new node (fixed when the file was created)")
      .def("stats", [](const Engine& e) { return stats_dict(e.stats()); },
           nb::sig("def stats(self) -> dict[str, typing.Any]"),
           "The file's space and contents: file_size, used_bytes, free_bytes, live, deleted, "
           "max_links, ef_construction, metric, and what the repair at this opening did")
      .def(
          "close",
          [](Engine& e) {
            // Released because closing may have to wait for threads still inside the engine, and
            // those may need the interpreter lock to finish.
            nb::gil_scoped_release unlocked;
            e.close();
          },
          "Flush, mark a clean shutdown and release the file and its lock. Afterwards every "
          "method raises RuntimeError; arrays from get_vector stay readable but no longer "
          "reach the file. Closing twice does nothing.")
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
           nb::sig("def __enter__(self) -> KVEngine"))
      .def(
          "__exit__",
          [](Engine& e, nb::handle, nb::handle, nb::handle) {
            nb::gil_scoped_release unlocked;
            // Leaving the with block closes the engine on both normal exit and exception. An
            // earlier explicit close() inside the block does no harm, as a second close does
            // nothing.
            e.close();
            return false;
          },
          "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none());
}

}  // namespace quarnel::bindings

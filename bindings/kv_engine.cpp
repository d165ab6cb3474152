// KVEngine: one open database. Methods are registered in a fixed order; those
// that search, insert, enumerate or may wait for the engine lock run without
// the interpreter lock, so no thread ever waits for the engine lock while it
// holds the interpreter lock.
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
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

uint32_t length32(size_t n, const char* what) {
  if (n > UINT32_MAX) throw std::length_error(std::string(what) + " is longer than 4294967295");
  return static_cast<uint32_t>(n);
}

std::vector<float> copy_of(const FloatVector& a) {
  return std::vector<float>(a.data(), a.data() + a.size());
}

}  // namespace

void register_kv_engine(nb::module_& m) {
  nb::class_<Engine>(m, "KVEngine")
      .def(nb::init<const std::string&, uint64_t, DistanceMetric>(), "path"_a, "size_bytes"_a,
           "metric"_a = DistanceMetric::COSINE)
      .def(
          "create_node",
          [](Engine& e, uint64_t id, FloatVector embedding, const std::string& text) {
            std::vector<float> values = copy_of(embedding);
            nb::gil_scoped_release unlocked;
            return e.create_node(id, values, text);
          },
          "id"_a, "embedding"_a, "text"_a = "",
          "Create a new node with vector embedding and optional text")
      .def(
          "create_node_list",
          [](Engine& e, uint64_t id, const std::vector<float>& embedding, const std::string& text) {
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
          "Link two nodes (Directed)")
      .def(
          "get_vector",
          [](Engine& e, uint64_t node) {
            const std::span<float> values = e.vector_of(node);
            return nb::ndarray<float, nb::numpy, nb::ndim<1>>(values.data(), {values.size()});
          },
          nb::rv_policy::reference_internal)
      .def("get_text", &Engine::get_text, "Get the text content of a node")
      .def(
          "search_knn",
          [](const Engine& e, FloatVector query, int32_t k, int32_t ef_search) {
            const uint32_t dim = length32(query.size(), "query");
            nb::gil_scoped_release unlocked;
            return e.search_knn(query.data(), dim, k, ef_search);
          },
          "query"_a, "k"_a, "ef_search"_a = 50,
          "K-NN vector search. Returns list of (node_offset, distance)")
      .def(
          "search_knn_filtered",
          [](const Engine& e, FloatVector query, int32_t k, int32_t ef_search,
             const Filters& filters) {
            const uint32_t dim = length32(query.size(), "query");
            nb::gil_scoped_release unlocked;
            return e.search_knn_filtered(query.data(), dim, k, ef_search, filters);
          },
          "query"_a, "k"_a, "ef_search"_a = 50, "filters"_a = Filters(),
          "Filtered K-NN search. Filters: list of (key, value) pairs.")
      .def(
          "insert",
          [](Engine& e, uint64_t id, FloatVector embedding, const std::string& text) {
            std::vector<float> values = copy_of(embedding);
            nb::gil_scoped_release unlocked;
            return e.insert(id, values, text);
          },
          "id"_a, "embedding"_a, "text"_a = "", "Insert a node with automatic HNSW index wiring")
      .def(
          "insert_batch",
          [](Engine& e, IdVector ids, FloatMatrix data, const std::vector<std::string>& texts) {
            const uint32_t n = length32(data.shape(0), "data's row count");
            const uint32_t dim = length32(data.shape(1), "data's row length");
            nb::gil_scoped_release unlocked;
            return e.insert_batch(ids.data(), ids.shape(0), data.data(), n, dim, texts);
          },
          "ids"_a, "data"_a, "texts"_a,
          "Batch insert N vectors. ids: (N,) uint64, data: (N,dim) float32, texts: list[str]")
      .def(
          "delete_node",
          [](Engine& e, uint64_t node) {
            nb::gil_scoped_release unlocked;
            e.delete_node(node);
          },
          "Tombstone a node (skipped in search and iteration)")
      .def("is_deleted", &Engine::is_deleted, "Check if a node has been deleted")
      .def(
          "update_node",
          [](Engine& e, uint64_t old_offset, uint64_t new_id, FloatVector embedding,
             const std::string& text) {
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
           })
      .def("add_hnsw_link",
           [](Engine& e, uint64_t node, int32_t level, uint64_t target, float distance) {
             nb::gil_scoped_release unlocked;
             e.add_hnsw_link(node, level, target, distance);
           })
      .def("is_valid", &Engine::is_valid, "Check if the database header checksum is valid")
      .def("sync", &Engine::sync, "Force msync of the entire mmap to disk");
}

}  // namespace quarnel::bindings

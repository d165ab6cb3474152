// _read_envelopes and _scan_envelopes: the opening's reader of many memory
// envelopes at once (text/envelope.h), a private helper of quarnel.memory.
// It converts the scan's pieces into Python objects: keys as str, the texts
// as one str, metadata as dicts of str, int, float and bool, times as int64
// arrays; _scan_envelopes in two steps (_EnvelopeScan), the texts first.
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "registration.h"
#include "text/envelope.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarnel::bindings {

namespace {

using Bytes = nb::ndarray<const uint8_t, nb::ndim<1>, nb::device::cpu, nb::c_contig>;
using Offsets = nb::ndarray<const uint64_t, nb::ndim<1>, nb::device::cpu, nb::c_contig>;

template <class T>
nb::ndarray<nb::numpy, T> array_of(std::vector<T>&& v) {
  auto* owned = new std::vector<T>(std::move(v));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  const size_t shape[1] = {owned->size()};
  return nb::ndarray<nb::numpy, T>(owned->data(), 1, shape, owner);
}

// New references; nullptr with the Python error set when out of memory.
PyObject* str_of(const text::Piece& piece) {
  return PyUnicode_DecodeUTF8(piece.data, static_cast<Py_ssize_t>(piece.size), "strict");
}

PyObject* value_of(const text::MetadataEntry& entry) {
  switch (entry.kind) {
    case text::ValueKind::kString: return str_of(entry.string);
    case text::ValueKind::kInt: return PyLong_FromLongLong(entry.integer);
    case text::ValueKind::kFloat: return PyFloat_FromDouble(entry.number);
    case text::ValueKind::kTrue: return Py_NewRef(Py_True);
    default: return Py_NewRef(Py_False);
  }
}

PyObject* metadata_of(const text::EnvelopeScan& scan, size_t i) {
  nb::object meta = nb::steal(PyDict_New());
  if (!meta.is_valid()) return nullptr;
  for (uint64_t e = scan.entry_bounds[i]; e < scan.entry_bounds[i + 1]; ++e) {
    const text::MetadataEntry& entry = scan.entries[e];
    nb::object name = nb::steal(str_of(entry.name)), value = nb::steal(value_of(entry));
    if (!name.is_valid() || !value.is_valid() ||
        PyDict_SetItem(meta.ptr(), name.ptr(), value.ptr()) != 0) {
      return nullptr;
    }
  }
  return meta.release().ptr();
}

// The scan's texts in one str: ASCII copied straight into it.
nb::object joined_str(const text::EnvelopeScan& scan) {
  nb::object out;
  if (scan.all_ascii) {
    out = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(scan.texts.size()), 127));
    if (out.is_valid() && !scan.texts.empty()) {
      std::memcpy(PyUnicode_DATA(out.ptr()), scan.texts.data(), scan.texts.size());
    }
  } else {
    out = nb::steal(PyUnicode_DecodeUTF8(scan.texts.data(),
                                         static_cast<Py_ssize_t>(scan.texts.size()), "strict"));
  }
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// A list of n items, item(i) a new reference (nullptr: a Python error).
template <class Item>
nb::list list_of(size_t n, Item&& item) {
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = item(i);
    if (v == nullptr) throw nb::python_error();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v);
  }
  return out;
}

// One scan of many envelopes, kept between its two conversions into Python
// objects: the texts first (the keyword index starts on them), then the
// keys, metadata and times. It holds its source bytes: the metadata's
// pieces point into them.
struct Scan {
  text::EnvelopeScan scan;
  Bytes source;
};

Scan scan_of(Bytes texts, Offsets starts, Offsets ends) {
  const size_t n = starts.size();
  if (ends.size() != n) throw std::invalid_argument("starts and ends differ in length");
  for (size_t i = 0; i < n; ++i) {
    if (starts.data()[i] > ends.data()[i] || ends.data()[i] > texts.size()) {
      throw std::invalid_argument("text " + std::to_string(i) + " lies outside the bytes");
    }
  }
  Scan out;
  out.source = texts;
  {
    nb::gil_scoped_release unlocked;
    out.scan = text::scan_envelopes(reinterpret_cast<const char*>(texts.data()), starts.data(),
                                    ends.data(), n);
  }
  return out;
}

// (read, joined, text_bounds, ascii)
nb::tuple texts_of(const Scan& s) {
  const text::EnvelopeScan& scan = s.scan;
  return nb::make_tuple(array_of(std::vector<uint8_t>(scan.read)), joined_str(scan),
                        array_of(std::vector<int64_t>(scan.text_bounds)),
                        array_of(std::vector<uint8_t>(scan.ascii)));
}

// (keys, metadatas, created, updated, expires)
nb::tuple objects_of(const Scan& s) {
  const text::EnvelopeScan& scan = s.scan;
  const size_t n = scan.read.size();
  auto unread = [] { return Py_NewRef(Py_None); };
  nb::list keys = list_of(n, [&](size_t i) {
    const uint64_t at = scan.key_bounds[i];
    return scan.read[i] ? str_of({scan.keys.data() + at, scan.key_bounds[i + 1] - at})
                        : unread();
  });
  nb::list metas = list_of(n, [&](size_t i) {
    return scan.read[i] ? metadata_of(scan, i) : unread();
  });
  return nb::make_tuple(keys, metas,
                        array_of(std::vector<int64_t>(scan.created)),
                        array_of(std::vector<int64_t>(scan.updated)),
                        array_of(std::vector<int64_t>(scan.expires)));
}

}  // namespace

void register_envelope(nb::module_& m) {
  nb::class_<Scan>(m, "_EnvelopeScan",
                   "A scan of many memory envelopes (_scan_envelopes), converted in two steps.")
      .def("texts", &texts_of,
           "(read, joined, text_bounds, ascii): read a uint8 array, 1 where the envelope is "
           "in the encoder's own form and was read; the memories' texts in one str, text i "
           "from text_bounds[i] to text_bounds[i + 1] (int64, code points; empty where not "
           "read), ascii a uint8 array (1: text i is ASCII).")
      .def("objects", &objects_of,
           "(keys, metadatas, created, updated, expires): keys and metadatas lists, None "
           "where not read; the times int64 arrays of microseconds, -1 where none.");
  m.def("_scan_envelopes", &scan_of, "texts"_a, "starts"_a, "ends"_a,
        "The scan of the envelopes in texts (a uint8 array; node i's UTF-8 bytes from "
        "starts[i] to ends[i]), without the interpreter lock; its texts() and objects() "
        "convert it. Raises ValueError when a text lies outside the bytes.");
  m.def(
      "_read_envelopes",
      [](Bytes texts, Offsets starts, Offsets ends) {
        const Scan scan = scan_of(texts, starts, ends);
        nb::tuple bodies = texts_of(scan), rest = objects_of(scan);
        return nb::make_tuple(bodies[0], rest[0], bodies[1], bodies[2], bodies[3], rest[1],
                              rest[2], rest[3], rest[4]);
      },
      "texts"_a, "starts"_a, "ends"_a,
      "(read, keys, joined, text_bounds, ascii, metadatas, created, updated, expires) of the "
      "envelopes in texts (a uint8 array; node i's UTF-8 bytes from starts[i] to ends[i]): read a uint8 "
      "array, 1 where the envelope is in the encoder's own form and was read here; keys and "
      "metadatas lists, None where not read; the memories' texts in one str, text i from "
      "text_bounds[i] to text_bounds[i + 1] (int64, code points; empty where not read), ascii "
      "a uint8 array (1: text i is ASCII); the times int64 arrays of microseconds, -1 where "
      "none.");
}

}  // namespace quarnel::bindings

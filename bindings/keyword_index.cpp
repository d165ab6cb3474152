// _KeywordIndex and the tokeniser's functions (_term_keys, _tokenize,
// _set_char_classes): private helpers of quarnel.memory's keyword index,
// beside the engine's public types. A str reaches the C++ side as its own
// code points (no copy); builds and searches run without the interpreter
// lock, while the lists that hold the strs keep them alive.
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "registration.h"
#include "text/keyword_index.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarnel::bindings {

namespace {

using text::CodePoints;
using text::TextInput;
using IdArray = nb::ndarray<const int64_t, nb::ndim<1>, nb::device::cpu, nb::c_contig>;

// The result borrows the str's own buffer, so it is valid only while the caller keeps that str
// alive. The str's kind (1, 2 or 4) is stored as the width, the bytes per code point, which
// build_joined later uses for pointer steps. what names the argument in the TypeError.
CodePoints code_points(nb::handle s, const char* what) {
  if (!PyUnicode_Check(s.ptr())) throw nb::type_error((std::string(what) + " must be a str").c_str());
#if PY_VERSION_HEX < 0x030C0000
  // Before Python 3.12 a str may still be in the legacy form, without its compact buffer. This
  // call builds that buffer, so it must come before the data, length and kind are read below.
  if (PyUnicode_READY(s.ptr()) != 0) throw nb::python_error();
#endif
  return CodePoints{PyUnicode_DATA(s.ptr()), static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())),
                    static_cast<uint8_t>(PyUnicode_KIND(s.ptr()))};
}

// A fold of None leaves the fold at its default value, while anything else that is not a str
// raises TypeError.
TextInput text_input(nb::handle text, nb::handle fold) {
  TextInput in{code_points(text, "a text"), {}};
  if (!fold.is_none()) in.fold = code_points(fold, "a fold");
  return in;
}

// texts[i] with folds[i] ("" or None: fold ASCII); folds empty: all ASCII.
std::vector<TextInput> text_inputs(nb::list texts, nb::list folds) {
  const size_t n = nb::len(texts);
  // An empty folds list passes for any number of texts. Otherwise the lengths must match, since
  // the loop reads folds[i] for every text.
  if (nb::len(folds) != 0 && nb::len(folds) != n) {
    throw std::invalid_argument("folds must be empty or one per text");
  }
  std::vector<TextInput> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(text_input(texts[i], nb::len(folds) ? nb::handle(folds[i]) : nb::none()));
    // An empty str still has a non-null data pointer and a width. Resetting the view makes "" and
    // None look the same to the code that takes the inputs.
    if (out.back().fold.size == 0) out.back().fold = {};
  }
  return out;
}

// Hands a vector to numpy without copying its elements: the vector moves to the heap, and the
// capsule, as the array's owner, deletes it once nothing refers to the data any longer.
template <class T>
nb::ndarray<nb::numpy, T> array_of(std::vector<T>&& v) {
  auto* owned = new std::vector<T>(std::move(v));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  const size_t shape[1] = {owned->size()};
  return nb::ndarray<nb::numpy, T>(owned->data(), 1, shape, owner);
}

// For vectors that the index keeps using: array_of would take them away, so it gets a copy and the
// array never points into the index.
template <class T>
nb::ndarray<nb::numpy, T> copy_of(const std::vector<T>& v) {
  return array_of(std::vector<T>(v));
}

// The three values fill MergePolicy by position and share one type, so a swapped pair would still
// compile.
text::MergePolicy policy(int64_t min_additions, int64_t addition_share, int64_t dead_share) {
  return {min_additions, addition_share, dead_share};
}

}  // namespace

void register_keyword_index(nb::module_& m) {
  m.def(
      "_set_char_classes",
      [](const std::vector<uint32_t>& codes, nb::bytes classes) {
        // Checked before the loop, which reads one class byte for each code point.
        if (classes.size() != codes.size()) throw std::invalid_argument("one class per code point");
        const auto* bits = static_cast<const uint8_t*>(classes.data());
        for (size_t i = 0; i < codes.size(); ++i) text::CharClasses::shared().set(codes[i], bits[i]);
      },
      "codes"_a, "classes"_a, "Registers the tokeniser's classes of code points >= 128.");
  m.def(
      "_term_keys",
      [](nb::list texts, nb::list folds) {
        std::vector<TextInput> inputs = text_inputs(texts, folds);
        // Declared outside the block so that the result outlives it: the scan runs unlocked, but
        // the arrays below are Python objects and need the interpreter lock again.
        text::TermKeys found;
        {
          nb::gil_scoped_release unlocked;
          found = text::term_keys(inputs);
        }
        return nb::make_tuple(array_of(std::move(found.texts)), array_of(std::move(found.keys)));
      },
      "texts"_a, "folds"_a, "(text index int32, term key uint64) of every term of the texts.");
  m.def(
      "_tokenize",
      [](nb::handle text, nb::handle fold) {
        const TextInput in = text_input(text, fold);
        text::check_input(in);
        text::Scanner scanner;
        nb::list out;
        for (const std::u32string& term : scanner.terms(in)) {
          // Python narrows the four-byte term to the smallest width that fits. The call returns a
          // new reference, which steal takes over without adding another.
          out.append(nb::steal(
              PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, term.data(), term.size())));
        }
        return out;
      },
      "text"_a, "fold"_a.none(), "The terms of one text in reading order.");

  nb::class_<text::KeywordIndex>(m, "_KeywordIndex")
      .def(nb::init<double, double>(), "k1"_a, "b"_a)
      .def(
          "build",
          [](text::KeywordIndex& index, IdArray ids, nb::list texts, nb::list folds,
             size_t run_chars, size_t serial_chars) {
            // Inputs and ids are gathered while the interpreter lock is still held, because
            // reading the lists needs it. The ids are copied, so the unlocked build does not read
            // the numpy buffer.
            std::vector<TextInput> inputs = text_inputs(texts, folds);
            std::vector<int64_t> id_list(ids.data(), ids.data() + ids.size());
            nb::gil_scoped_release unlocked;
            index.build(id_list, inputs, 0, run_chars, serial_chars);
          },
          "ids"_a, "texts"_a, "folds"_a, "run_chars"_a, "serial_chars"_a)
      .def(
          "build_joined",
          [](text::KeywordIndex& index, IdArray ids, nb::handle joined, IdArray bounds,
             IdArray rows, nb::list texts, nb::list folds, size_t run_chars, size_t serial_chars) {
            const CodePoints all = code_points(joined, "the joined texts");
            const size_t n = ids.size();
            if (bounds.size() != n + 1) throw std::invalid_argument("bounds must hold n + 1 values");
            const int64_t* b = bounds.data();
            // Only the two ends are tested here. Together with the check in the loop that bounds
            // never decrease, this puts every bound within the joined str. With 7 code points,
            // bounds 0, 3, 3, 7 give texts of 3, 0 and 4 code points.
            if (b[0] < 0 || static_cast<size_t>(b[n]) > all.size) {
              throw std::invalid_argument("bounds go past the joined texts");
            }
            std::vector<TextInput> inputs(n);
            for (size_t i = 0; i < n; ++i) {
              if (b[i] > b[i + 1]) throw std::invalid_argument("bounds must not decrease");
              // Bounds count code points, so the byte offset is the bound times the width: bound 3
              // in a str of width 2 starts at byte 6. Every slice takes the joined str's width,
              // even if its own characters would fit a smaller one. The fold stays at its default.
              inputs[i].text = CodePoints{static_cast<const char*>(all.data) + b[i] * all.width,
                                          static_cast<size_t>(b[i + 1] - b[i]), all.width};
            }
            if (nb::len(texts) != rows.size() || nb::len(folds) != rows.size()) {
              throw std::invalid_argument("one text and one fold per row given apart");
            }
            // Runs after the slices are set, since it replaces both text and fold of the given
            // rows; in the other order the slices would overwrite these texts. If a row is given
            // twice, the last one wins. The argument checks here all come before build, so a
            // rejected call leaves the index as it was.
            for (size_t k = 0; k < rows.size(); ++k) {
              const int64_t row = rows.data()[k];
              if (row < 0 || static_cast<size_t>(row) >= n) throw std::invalid_argument("row out of range");
              inputs[row] = text_input(texts[k], folds[k]);
              if (inputs[row].fold.size == 0) inputs[row].fold = {};
            }
            std::vector<int64_t> id_list(ids.data(), ids.data() + n);
            nb::gil_scoped_release unlocked;
            index.build(id_list, inputs, 0, run_chars, serial_chars);
          },
          "ids"_a, "joined"_a, "bounds"_a, "rows"_a, "texts"_a, "folds"_a, "run_chars"_a,
          "serial_chars"_a,
          "build over texts joined in one str (text i from bounds[i] to bounds[i + 1]), the "
          "given rows' texts (and folds, None: ASCII) taken from texts and folds instead.")
      .def(
          "add",
          [](text::KeywordIndex& index, int64_t id, nb::handle text, nb::handle fold,
             int64_t min_additions, int64_t addition_share, int64_t dead_share) {
            // Unlike build and search, this keeps the interpreter lock for the whole call. The
            // merge policy comes with each call instead of being set at construction.
            index.add(id, text_input(text, fold), policy(min_additions, addition_share, dead_share));
          },
          "id"_a, "text"_a, "fold"_a.none(), "min_additions"_a, "addition_share"_a, "dead_share"_a)
      .def(
          "remove",
          [](text::KeywordIndex& index, int64_t id, int64_t min_additions, int64_t addition_share,
             int64_t dead_share) {
            return index.remove(id, policy(min_additions, addition_share, dead_share));
          },
          "id"_a, "min_additions"_a, "addition_share"_a, "dead_share"_a)
      .def("contains", &text::KeywordIndex::contains, "id"_a)
      .def("__len__", &text::KeywordIndex::size)
      .def(
          "search",
          [](const text::KeywordIndex& index, nb::handle query, nb::handle fold, size_t k,
             std::optional<IdArray> allowed) {
            const TextInput in = text_input(query, fold);
            nb::gil_scoped_release unlocked;
            // The last argument tells "no filter" from "an empty filter": None passes false, while
            // an empty array passes true with size 0. The allowed parameter holds its array until
            // the call ends, so the pointer stays valid while unlocked.
            return allowed ? index.search(in, k, allowed->data(), allowed->size(), true)
                           : index.search(in, k, nullptr, 0, false);
          },
          "query"_a, "fold"_a.none(), "k"_a, "allowed"_a.none())
      .def("merge", &text::KeywordIndex::merge)
      .def_prop_ro("nbytes", &text::KeywordIndex::nbytes)
      .def("arrays", [](const text::KeywordIndex& index) {
        // The arrays are copies made in one call under the interpreter lock, so writing to them
        // from Python does not touch the index, and later changes to the index do not show in
        // them.
        nb::dict out;
        out["ids"] = copy_of(index.ids());
        out["lengths"] = copy_of(index.lengths());
        out["nterms"] = copy_of(index.distinct_terms());
        out["keys"] = copy_of(index.keys());
        out["ptr"] = copy_of(index.ptr());
        out["post_slot"] = copy_of(index.posting_slots());
        out["post_tf"] = copy_of(index.posting_tfs());
        return out;
      });
}

}  // namespace quarnel::bindings

// ContextManager: keeps its KVEngine alive; observe runs without the
// interpreter lock. Its parameters are positional only, named in the
// signatures (nb::sig) as in bindings/kv_engine.cpp.
#include "context/context_manager.h"

#include <nanobind/stl/vector.h>

#include "registration.h"

namespace nb = nanobind;

namespace quarnel::bindings {

void register_context_manager(nb::module_& m) {
  nb::class_<ContextManager>(m, "ContextManager")
      .def(nb::init<const Engine&>(), nb::keep_alive<1, 2>(),
           nb::sig("def __init__(self, engine: KVEngine, /) -> None"))
      .def(
          "observe",
          [](ContextManager& manager, uint64_t node) {
            nb::gil_scoped_release unlocked;
            manager.observe(node);
          },
          nb::sig("def observe(self, node_offset: int, /) -> None"),
          "Update the active context based on user focus")
      .def("get_context", &ContextManager::get_context,
           "Get the current list of predicted node offsets");
}

}  // namespace quarnel::bindings

// _DiskFullError: the allocator's full file as a subclass of RuntimeError,
// so that the layers above tell it from other engine errors by type, not by
// its text, and every handler of RuntimeError still catches it. Private by
// name: the module's public names stay DistanceMetric, KVEngine and
// ContextManager.
#include "db/engine.h"  // DiskFullError, of file/region.h
#include "registration.h"

namespace nb = nanobind;

namespace quarnel::bindings {

void register_disk_full_error(nb::module_& m) {
  nb::exception<DiskFullError>(m, "_DiskFullError", PyExc_RuntimeError);
}

}  // namespace quarnel::bindings

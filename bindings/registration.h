// Registration of the module's public types, one function per type, called
// in this order by the module definition: DistanceMetric, KVEngine,
// ContextManager. The binding converts arguments and results, releases the
// interpreter lock, and lets nanobind translate exceptions; it holds no
// engine logic.
#pragma once

#include <nanobind/nanobind.h>

namespace quarnel::bindings {

void register_distance_metric(nanobind::module_& m);
void register_kv_engine(nanobind::module_& m);
void register_context_manager(nanobind::module_& m);

}  // namespace quarnel::bindings

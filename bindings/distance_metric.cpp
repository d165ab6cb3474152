// DistanceMetric: a plain enum.Enum with the three metric codes.
#include "db/engine.h"
#include "registration.h"

namespace nb = nanobind;

namespace quarnel::bindings {

void register_distance_metric(nb::module_& m) {
  nb::enum_<DistanceMetric>(m, "DistanceMetric")
      .value("COSINE", DistanceMetric::COSINE)
      .value("L2", DistanceMetric::L2)
      .value("INNER_PRODUCT", DistanceMetric::INNER_PRODUCT);
}

}  // namespace quarnel::bindings

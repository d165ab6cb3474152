// The extension module quarnel_core (multi-phase initialisation).
#include "registration.h"

// Registers the module's types in order; DistanceMetric comes first because KVEngine's constructor
// uses one as a default value.
NB_MODULE(quarnel_core, m) {
  quarnel::bindings::register_distance_metric(m);
  quarnel::bindings::register_kv_engine(m);
  quarnel::bindings::register_context_manager(m);
  quarnel::bindings::register_disk_full_error(m);
  quarnel::bindings::register_keyword_index(m);
  quarnel::bindings::register_envelope(m);
}

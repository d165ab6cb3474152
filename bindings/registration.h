// Registration of the module's types, one function per type, called in this
// order by the module definition: DistanceMetric, KVEngine, ContextManager
// (the public names), then the private _DiskFullError and the keyword
// index's helpers (_KeywordIndex, _term_keys, _tokenize, _set_char_classes)
// and the opening's _read_envelopes, _scan_envelopes and _EnvelopeScan. The bindings convert arguments and
// results, release the interpreter lock, and let nanobind translate
// exceptions; they hold no engine logic.
#pragma once

#include <nanobind/nanobind.h>

namespace quarnel::bindings {

void register_distance_metric(nanobind::module_& m);
void register_kv_engine(nanobind::module_& m);
void register_context_manager(nanobind::module_& m);
void register_disk_full_error(nanobind::module_& m);
void register_keyword_index(nanobind::module_& m);
void register_envelope(nanobind::module_& m);

}  // namespace quarnel::bindings

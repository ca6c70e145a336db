// The run records' C++ steps, for the executor to call without going through
// the interpreter. Each lookup answers only while the record class still
// holds the method it was made with, so a class whose method was replaced is
// called the ordinary way.
#pragma once

#include "pyrt/pyrt.h"

namespace dovrik_skill::run_contracts {

using RecordStep = void (*)(nb::handle record);
using WireForm = nb::object (*)(nb::handle record);

// The `__post_init__` of ToolCallData, ToolContext, ToolReceiptData or
// SkillRunEvent (exactly these classes), or nullptr.
RecordStep native_post_init(PyTypeObject* type);
// The `to_wire` of ToolCallData, ToolReceiptData or SkillRunEvent, or nullptr.
WireForm native_to_wire(PyTypeObject* type);
// What SkillRunEvent's construction step makes of `record.to_wire()` (frozen
// mappings, tuples), in one pass, for ToolCallData and ToolReceiptData; or
// nullptr (also when SkillRunEvent's own step was replaced).
WireForm native_frozen_wire(PyTypeObject* type);

// What SkillRunEvent's construction step makes of the wire form of
// ToolCallData(call_id, capability_id, name, arguments, request_id, turn),
// made from the fields in one pass, with no record. An invalid object when
// `call_type` is not ToolCallData holding its own methods, or `arguments` is
// not a dict or frozen mapping of this module.
nb::object frozen_call_wire_of(nb::handle call_type, nb::handle request_id, nb::handle turn,
                               nb::handle call_id, nb::handle capability_id, nb::handle name,
                               nb::handle arguments);

// What SkillRunEvent's construction step makes of {"result": result.to_wire()}
// for a SkillRunResult, in one pass; an invalid object when the classes'
// methods were replaced.
nb::object frozen_result_event_value(nb::handle result);

// Mappings become new dicts, lists and tuples new lists; None, bools, ints
// and strings stay; finite floats stay; anything else becomes None.
nb::object thaw_json(nb::handle value);

}  // namespace dovrik_skill::run_contracts

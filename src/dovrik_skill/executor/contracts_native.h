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
// nullptr.
WireForm native_frozen_wire(PyTypeObject* type);

// Mappings become new dicts, lists and tuples new lists; None, bools, ints
// and strings stay; finite floats stay; anything else becomes None.
nb::object thaw_json(nb::handle value);

}  // namespace dovrik_skill::run_contracts

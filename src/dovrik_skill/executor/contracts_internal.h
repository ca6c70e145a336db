// Shared pieces of the run-contract module: class objects made at module
// execution, interned names and the freezing and detaching of nested data.
#pragma once

#include "dovrik_skill/executor/contracts_native.h"
#include "dovrik_skill/executor/host_names.h"
#include "pyrt/pyrt.h"

#include <vector>

namespace dovrik_skill::run_contracts {

inline constexpr const char* kModuleName = "dovrik_skill.executor.contracts";
inline constexpr const char* kImmutableMessage = "contract mappings are immutable";

// Classes and values made once, when the module executes. They are strong
// references kept for the life of the process (never released: static
// destructors would run after the interpreter is gone).
struct ModuleState {
    PyObject* module = nullptr;            // the module being executed
    PyObject* frozen_dict_type = nullptr;  // _FrozenDict
    PyObject* token_view_type = nullptr;   // CancellationTokenView
    PyObject* terminal_succeeded = nullptr;  // TerminalStatus.SUCCEEDED
    PyObject* skill_error_type = nullptr;
    PyObject* receipt_type = nullptr;
    PyObject* run_limits_type = nullptr;
    PyObject* default_policy = nullptr;    // _DEFAULT_WORKSPACE_POLICY
};
ModuleState& state();

// Keeps `object` alive for the life of the process and returns it borrowed.
PyObject* keep(nb::handle object);

// `getattr(object, name)`.
inline nb::object get_attr(nb::handle object, PyObject* name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name);
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// `object.__setattr__(record, name, value)`: replaces a field of a frozen
// record from inside its construction step.
inline void set_field(nb::handle record, PyObject* name, nb::handle value) {
    if (PyObject_GenericSetAttr(record.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

// `mapping[name] = value` on a plain dict being built.
inline void put(nb::handle mapping, PyObject* name, nb::handle value) {
    if (PyDict_SetItem(mapping.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

using pyrt::RecursionGuard;

// A new, empty `_FrozenDict`, filled only by the freezing code.
nb::object new_frozen_dict();

// Mappings become `_FrozenDict`, lists and tuples become tuples, any other
// value is returned itself.
nb::object freeze_json(nb::handle value);

// freeze_json(thaw_json(value)) in one walk.
nb::object frozen_thaw(nb::handle value);

// A new tuple of the items of a list or tuple (`tuple(value)`).
nb::object as_tuple(nb::handle value);

// One field of a record type: its name, its declared type as text and its
// default (a value, a factory called per record, or neither when required).
// The text is resolved into a type object: "str", "int", "float", "bool",
// "object", "Any", a name bound in the module, "X | None", "tuple[X, ...]",
// "dict[str, Any]" or "frozenset[str]".
struct RecordField {
    const char* name;
    const char* type;
    nb::object default_value = {};
    nb::object default_factory = {};
};

// A frozen, slotted dataclass of this module with `doc` and the C++ methods
// in `ns`.
nb::object make_contract_record(const char* name, const char* doc,
                                const std::vector<RecordField>& fields, nb::dict ns = nb::dict());

// Builders of the module's parts, called in the order the module binds them.
nb::object make_model_call_ownership();
nb::object make_model_call_owner_slot();
nb::object make_cancellation_token_protocol();
nb::object make_cancellation_token_view();
nb::object make_frozen_dict();
nb::object make_terminal_status();
nb::object make_model_runtime_protocol();
nb::object make_tool_runtime_protocol();

// Record builders (the records' construction steps, wire forms and
// properties live beside them).
nb::object make_event_metadata();
nb::object make_run_limits();
nb::object make_skill_error();
nb::object make_run_request(nb::handle run_limits, nb::handle default_policy_factory);
nb::object make_tool_call();
nb::object make_tool_context();
nb::object make_tool_receipt();
nb::object make_model_reply();
nb::object make_run_event();
nb::object make_evidence();
nb::object make_run_result();

// Wire projections and derived values shared by the records.
nb::object skill_error_wire(nb::handle error);
nb::object tool_call_wire(nb::handle call);
nb::object receipt_wire(nb::handle receipt);
// freeze_json(tool_call_wire(call)) and freeze_json(receipt_wire(receipt)),
// each in one pass.
nb::object frozen_tool_call_wire(nb::handle call);
nb::object frozen_receipt_wire(nb::handle receipt);
nb::object frozen_result_wire(nb::handle result);  // freeze_json(result_wire(result))
nb::object event_wire(nb::handle event);
nb::object result_wire(nb::handle result);
nb::object event_id(nb::handle event);

// `_iso_utc(epoch)`.
nb::object iso_utc(nb::handle epoch);

}  // namespace dovrik_skill::run_contracts

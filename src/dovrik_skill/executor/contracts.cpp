// Run records, frozen data, wire forms, the cancellation view and the runtime protocols.
#include "dovrik_skill/executor/contracts_internal.h"

namespace dovrik_skill::run_contracts {
namespace {

// Stores the template in the state, where default_workspace_policy reads it, so this has to run
// before the first call of that function.
nb::object make_default_workspace_policy() {
    nb::dict policy;
    policy["max_files"] = 100;
    policy["max_total_bytes"] = 10000000;
    policy["max_file_bytes"] = 1000000;
    policy["command_timeout_seconds"] = 20.0;
    policy["max_command_output_bytes"] = 100000;
    // The one mutable value in the template, and the reason default_workspace_policy has a
    // separate branch for lists.
    policy["environment_allowlist"] = nb::list();
    policy["network_access"] = false;
    state().default_policy = keep(policy);
    return policy;
}

// A new plain mapping of the default policy; lists are copied, every other
// value is shared (they are immutable).
nb::object default_workspace_policy() {
    nb::object copy = nb::steal(PyDict_New());
    if (!copy.is_valid()) throw nb::python_error();
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next hands out borrowed references and needs the dict to keep its size during the
    // loop; only the copy is written to.
    while (PyDict_Next(state().default_policy, &position, &key, &value)) {
        if (PyList_Check(value)) {
            // A slice over the full length is a new list, so a caller who appends to
            // environment_allowlist changes neither the template nor the policies handed out to
            // others.
            nb::object items = nb::steal(PyList_GetSlice(value, 0, PyList_GET_SIZE(value)));
            if (!items.is_valid()) throw nb::python_error();
            put(copy, key, items);
        } else {
            put(copy, key, value);
        }
    }
    return copy;
}

}  // namespace
}  // namespace dovrik_skill::run_contracts

PYRT_SUBMODULE(executor_contracts, "dovrik_skill.executor.contracts", false) {
    namespace rc = dovrik_skill::run_contracts;
    m.attr("__doc__") = "Typed data contracts for the bounded async Skill executor.";
    rc::state().module = rc::keep(m);

    m.attr("ModelCallOwnership") = rc::make_model_call_ownership();
    m.attr("MODEL_CALL_OWNER") = rc::make_model_call_owner_slot();
    m.attr("_DEFAULT_WORKSPACE_POLICY") = rc::make_default_workspace_policy();
    pyrt::def(m, "_default_workspace_policy", &rc::default_workspace_policy,
              "Return the complete schema-compatible low-code workspace policy.");
    m.attr("CancellationTokenProtocol") = rc::make_cancellation_token_protocol();
    m.attr("CancellationTokenView") = rc::make_cancellation_token_view();
    m.attr("_FrozenDict") = rc::make_frozen_dict();
    // None has to be accepted, because it is how Python represents the JSON value null.
    pyrt::def(m, "_freeze_json", &rc::freeze_json, nb::arg("value").none(),
              "Recursively freeze nested JSON-compatible containers.");
    pyrt::def(m, "_thaw_json", &rc::thaw_json, nb::arg("value").none(),
              "Recursively detach frozen contract values into mutable wire containers.");
    m.attr("TerminalStatus") = rc::make_terminal_status();
    m.attr("EventMetadata") = rc::make_event_metadata();
    // Held in a local because the class is needed twice: as a module attribute and as an input to
    // make_run_request below.
    nb::object run_limits = rc::make_run_limits();
    m.attr("RunLimits") = run_limits;
    m.attr("SkillError") = rc::make_skill_error();
    // Looks the function up on the module, so the definition of _default_workspace_policy above
    // must come first; otherwise the attribute lookup raises and the import fails.
    m.attr("SkillRunRequestData") =
        rc::make_run_request(run_limits, m.attr("_default_workspace_policy"));
    m.attr("ToolCallData") = rc::make_tool_call();
    m.attr("ToolContext") = rc::make_tool_context();
    m.attr("ToolReceiptData") = rc::make_tool_receipt();
    m.attr("ModelReplyData") = rc::make_model_reply();
    // One class is published under two names, so an event made through either passes isinstance
    // for both. The same holds for the run result below; calling the factory twice would give two
    // unrelated classes.
    nb::object run_event = rc::make_run_event();
    m.attr("SkillRunEvent") = run_event;
    m.attr("SkillEventData") = run_event;
    pyrt::def(m, "_iso_utc", &rc::iso_utc, nb::arg("epoch").none(),
              "Format an epoch timestamp as ISO-8601 UTC.");
    m.attr("EvidenceData") = rc::make_evidence();
    nb::object run_result = rc::make_run_result();
    m.attr("SkillRunResult") = run_result;
    m.attr("SkillRunResultData") = run_result;
    m.attr("ModelRuntimeProtocol") = rc::make_model_runtime_protocol();
    m.attr("ToolRuntimeProtocol") = rc::make_tool_runtime_protocol();
}

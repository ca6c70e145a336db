// Request validation and the contract-safe copy of a refused request.
#include "dovrik_skill/executor/engine_internal.h"

#include <climits>

namespace dovrik::engine {

namespace {

// Both bounds are inclusive. An integer too large for a long long sets `overflow` and is out of
// range without an exception; -1 is also an ordinary result, so only a pending Python error makes
// it a failure.
bool integer_within(nb::handle value, long long least, long long most) {
    if (!is_int(value)) return false;
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) return false;
    return number >= least && number <= most;
}

// Like integer_within with a lower bound of 1, but with no maximum given an integer beyond long
// long still passes. 2**70 is therefore accepted for max_total_bytes, yet refused for max_files,
// which is capped at 10000.
bool positive_integer(nb::handle value, long long maximum = LLONG_MAX) {
    if (!is_int(value)) return false;
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return maximum == LLONG_MAX;  // a huge integer has no upper bound here
    if (overflow < 0) return false;
    return number >= 1 && number <= maximum;
}

bool is_instance(nb::handle value, const char* contract_name) {
    int result = PyObject_IsInstance(value.ptr(), contract(contract_name).ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// The pattern wants text on both sides of the first slash: "a/b" passes, "/b" and "a/" do not.
bool model_id_valid(nb::handle model_id) {
    return full_match(vocab().model_id_pattern, model_id);
}

// Only a frozenset or a subclass of it passes; a list or a mutable set is refused whatever it
// holds. An empty frozenset is valid and allows no capability.
bool allowed_tools_valid(nb::handle allowed) {
    if (!PyFrozenSet_Check(allowed.ptr())) return false;
    for (nb::handle member : allowed)
        if (!full_match(vocab().capability_id_pattern, member)) return false;
    return true;
}

// The tool call bound starts at 0, so a run may forbid tool calls altogether, while it needs at
// least one turn and one byte of output.
bool integer_limits_valid(nb::handle limits) {
    return integer_within(limits.attr("max_turns"), 1, MAX_TURNS) &&
           integer_within(limits.attr("max_tool_calls"), 0, MAX_TOOL_CALLS) &&
           integer_within(limits.attr("max_output_bytes"), 1, MAX_OUTPUT_BYTES);
}

// A maximum of 0 means no upper bound to positive_finite_number, so cleanup_seconds has only to be
// finite and above zero.
bool time_limits_valid(nb::handle limits) {
    return positive_finite_number(limits.attr("timeout_seconds"), MAX_TIMEOUT_SECONDS) &&
           positive_finite_number(limits.attr("cleanup_seconds"), 0);
}

// A caller kind that cannot be looked up (unhashable, or whose hash or
// comparison raises) is simply not one of the accepted kinds: the request is
// refused with its metadata message instead of leaving the run before its
// first event.
bool accepted_caller_kind(nb::handle kind) {
    int result = PySequence_Contains(vocab().caller_kinds, kind.ptr());
    if (result < 0) {
        // Only subclasses of Exception are swallowed. A KeyboardInterrupt or another bare
        // BaseException still goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    return result != 0;
}

// The type test comes first so that the attribute reads after it are made on an EventMetadata
// instance.
bool metadata_valid(nb::handle metadata) {
    if (!is_instance(metadata, "EventMetadata")) return false;
    if (!is_nonempty_str(metadata.attr("correlation_id"))) return false;
    if (!accepted_caller_kind(metadata.attr("caller_kind"))) return false;
    return is_nonempty_str(metadata.attr("skill_ref"));
}

nb::object invalid(const char* message) { return make_error("invalid_request", message); }

}  // namespace

// The key set must match exactly, with no key missing and none extra. The reads below therefore
// never mistake an absent key for a stored None.
bool valid_workspace_policy(nb::handle policy) {
    const Vocabulary& v = vocab();
    if (!is_mapping(policy) || !key_set_equals(policy, v.workspace_policy_keys)) return false;
    nb::object allowlist = get(policy, "environment_allowlist");
    if (!is_list_or_tuple(allowlist)) return false;
    for (nb::handle name : allowlist)
        if (!full_match(v.environment_name_pattern, name)) return false;
    if (!positive_integer(get(policy, "max_files"), 10000)) return false;
    if (!positive_integer(get(policy, "max_total_bytes"))) return false;
    if (!positive_integer(get(policy, "max_file_bytes"))) return false;
    if (!positive_finite_number(get(policy, "command_timeout_seconds"), MAX_TIMEOUT_SECONDS))
        return false;
    if (!positive_integer(get(policy, "max_command_output_bytes"))) return false;
    // A repeated name makes the set smaller than the list: ["PATH", "PATH"] gives 1 against 2 and
    // is refused.
    PyObject* distinct = PySet_New(allowlist.ptr());
    if (!distinct) {
        // Names that cannot be told apart (a string whose hash or comparison
        // raises) make no valid allowlist.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    Py_ssize_t distinct_count = PySet_GET_SIZE(distinct);
    Py_DECREF(distinct);
    if (distinct_count != static_cast<Py_ssize_t>(nb::len(allowlist))) return false;
    // Compared by identity with the False object, so 0, None and an empty string are refused along
    // with True.
    return get(policy, "network_access").ptr() == Py_False;
}

// Returns None for a valid request, otherwise the error of the first check that fails, so the
// order of the checks decides which message is reported. The type test must stay first, since
// every later check reads attributes of the request.
nb::object validate_request(nb::handle request) {
    if (!is_instance(request, "SkillRunRequestData"))
        return invalid("The run request has an invalid type.");
    if (!is_nonempty_str(request.attr("request_id")))
        return invalid("The request ID must be a non-empty string.");
    if (!is_nonempty_str(request.attr("query")))
        return invalid("The query must be a non-empty string.");
    if (!is_nonempty_str(request.attr("skill_ref")))
        return invalid("The Skill reference must be a non-empty string.");
    if (!model_id_valid(request.attr("model_id")))
        return invalid("The model ID must have a provider/name form.");
    if (!is_str(request.attr("instructions"))) return invalid("Instructions must be a string.");
    if (!valid_workspace_policy(request.attr("workspace_policy")))
        return invalid("Workspace policy must be an object.");
    if (!allowed_tools_valid(request.attr("allowed_tools")))
        return invalid("Allowed capabilities contain an invalid identifier.");
    nb::object limits = request.attr("limits");
    // The instance test guards the attribute reads in integer_limits_valid, and time_limits_valid
    // below relies on it as well.
    if (!is_instance(limits, "RunLimits") || !integer_limits_valid(limits))
        return invalid("Run limits contain an invalid integer bound.");
    if (!time_limits_valid(limits)) return invalid("Run limits contain an invalid time bound.");
    nb::object metadata = request.attr("metadata");
    if (!metadata.is_none() && !metadata_valid(metadata))
        return invalid("Event metadata is invalid.");
    return nb::none();
}

// Joins the limit checks that validate_request makes one by one, for callers that need no separate
// message for integer and time bounds.
bool valid_limits(nb::handle limits) {
    return is_instance(limits, "RunLimits") && integer_limits_valid(limits) &&
           time_limits_valid(limits);
}

// Builds a request record from one that may have been refused: a field that passes its check is
// kept, and one that fails gets a placeholder. The text placeholders pass the same checks;
// "invalid/model", for example, has the provider/name form.
nb::object safe_request(nb::handle request) {
    nb::handle record = contract("SkillRunRequestData");
    nb::object empty_set = nb::steal(PyFrozenSet_New(nullptr));
    if (!is_instance(request, "SkillRunRequestData")) {
        // With the wrong type no attribute of the object is read, and the record is made from
        // placeholders alone.
        return record("request_id"_a = "invalid-request", "query"_a = "invalid request",
                      "skill_ref"_a = "unknown", "allowed_tools"_a = empty_set,
                      "model_id"_a = "invalid/model", "limits"_a = contract("RunLimits")());
    }
    auto text_or = [&](const char* field, const char* fallback) -> nb::object {
        nb::object value = request.attr(field);
        return is_nonempty_str(value) ? value : nb::object(nb::str(fallback));
    };
    nb::object request_id = text_or("request_id", "invalid-request");
    nb::object skill_ref = text_or("skill_ref", "unknown");
    nb::object query = text_or("query", "invalid request");
    nb::object model_id = request.attr("model_id");
    if (!model_id_valid(model_id)) model_id = nb::str("invalid/model");
    nb::object metadata = request.attr("metadata");
    if (metadata.is_none() || !metadata_valid(metadata)) metadata = nb::none();
    // Limits are kept or dropped as a whole: one bad bound replaces all of them with the defaults
    // of RunLimits.
    nb::object limits = request.attr("limits");
    if (!valid_limits(limits)) limits = contract("RunLimits")();
    nb::object allowed = request.attr("allowed_tools");
    if (allowed_tools_valid(allowed)) {
        // The copy is a plain frozenset even when the request held an instance of a subclass.
        allowed = nb::steal(PyFrozenSet_New(allowed.ptr()));
        if (!allowed.is_valid()) throw nb::python_error();
    } else {
        allowed = empty_set;
    }
    nb::object instructions = request.attr("instructions");
    if (!is_str(instructions)) instructions = nb::str("");
    nb::object policy = request.attr("workspace_policy");
    // A shallow copy: keys later added to or removed from the caller's mapping do not show in the
    // record, but nested values such as the allowlist are still shared. Anything that is not a
    // mapping becomes an empty dict.
    nb::object policy_copy =
        is_mapping(policy) ? nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(policy)
                           : nb::object(nb::dict());
    return record("request_id"_a = request_id, "query"_a = query, "skill_ref"_a = skill_ref,
                  "allowed_tools"_a = allowed, "instructions"_a = instructions,
                  "model_id"_a = model_id, "limits"_a = limits, "metadata"_a = metadata,
                  "workspace_policy"_a = policy_copy);
}

}  // namespace dovrik::engine

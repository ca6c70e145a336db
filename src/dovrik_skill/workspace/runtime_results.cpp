// Sandbox writes and commands of a session, and the readers that turn a raw
// primitive result into values the runtime can trust.
#include "dovrik_skill/workspace/runtime_internal.h"

#include <algorithm>
#include <cmath>

namespace dovrik_skill::workspace_runtime {

// A dict is handed back as it is, so changes to it reach the caller's object. Otherwise a
// `model_dump` that returns a dict is used, and last a copy of the instance's attributes, which
// can be changed without touching the result.
nb::object result_mapping(nb::handle result) {
    if (PyDict_Check(result.ptr())) return nb::borrow(result);
    if (PyObject_HasAttrString(result.ptr(), "model_dump")) {
        nb::object dumped = result.attr("model_dump")();
        if (PyDict_Check(dumped.ptr())) return dumped;
    }
    PyObject* attributes = PyObject_GenericGetDict(result.ptr(), nullptr);
    if (attributes) {
        nb::object table = nb::steal(attributes);
        if (PyDict_Check(table.ptr())) return nb::steal(PyDict_Copy(table.ptr()));
    }
    // An object without a `__dict__` leaves an exception pending, which must be cleared before
    // another error is raised.
    PyErr_Clear();
    fail(kOperationFailed, "The workspace primitive returned an invalid result.");
}

namespace {
nb::object lookup(nb::handle mapping, const char* key) {
    // Borrowing adds a reference, so the value stays alive after the mapping is gone. The readers
    // below rely on this when the mapping is a temporary.
    PyObject* value = PyDict_GetItemString(mapping.ptr(), key);  // borrowed
    return value ? nb::borrow(value) : nb::object();
}
nb::object lookup(nb::handle mapping, const std::string& key) { return lookup(mapping, key.c_str()); }
}  // namespace

// Success must be stated in full: a result that lacks `error`, `timed_out` or `exit_code` counts
// as a failure. An `error` of None fails as well, since it is not equal to the empty string.
bool result_is_success(nb::handle result) {
    nb::object mapping = result_mapping(result);
    nb::object error = lookup(mapping, "error");
    if (!error.is_valid() || !equal(error, nb::str(""))) return false;
    nb::object timed_out = lookup(mapping, "timed_out");
    // Tested by identity, so 0 or None does not pass for False.
    if (!timed_out.is_valid() || timed_out.ptr() != Py_False) return false;
    nb::object exit_code = lookup(mapping, "exit_code");
    return exit_code.is_valid() && equal(exit_code, nb::int_(0));
}

// A missing or non-text entry reads as the empty string, so callers can't tell it from output that
// was really empty.
nb::object result_text(nb::handle result, const char* key) {
    nb::object value = lookup(result_mapping(result), key);
    return value.is_valid() && is_text(value) ? value : nb::str("");
}

nb::object result_number(nb::handle result, const char* key) {
    nb::object value = lookup(result_mapping(result), key);
    // Python's bool is a subclass of int, so without this test True would be read as 1.0.
    if (!value.is_valid() || PyBool_Check(value.ptr())) return nb::none();
    if (PyFloat_CheckExact(value.ptr())) return value;
    // A float subclass is reduced to a plain float.
    if (PyFloat_Check(value.ptr())) return nb::float_(PyFloat_AS_DOUBLE(value.ptr()));
    if (PyLong_Check(value.ptr())) {
        double number = PyLong_AsDouble(value.ptr());
        // -1.0 is also a proper value, so only a pending exception marks failure; an int beyond
        // the range of a double raises OverflowError.
        if (number == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return nb::float_(number);
    }
    return nb::none();
}

// Returns a stream's text only if its metadata proves that nothing was lost. For "stdout" it reads
// `stdout`, `stdout_byte_count`, `stdout_captured_byte_count`, `stdout_byte_count_complete` and
// `stdout_truncated`, and refuses the result if one is missing or of the wrong type.
nb::object complete_text(nb::handle result, const char* stream) {
    static constexpr const char* incomplete = "Workspace filesystem metadata was incomplete.";
    nb::object mapping = result_mapping(result);
    std::string name(stream);
    nb::object text = lookup(mapping, name);
    nb::object byte_count = lookup(mapping, name + "_byte_count");
    nb::object captured = lookup(mapping, name + "_captured_byte_count");
    nb::object complete = lookup(mapping, name + "_byte_count_complete");
    nb::object truncated = lookup(mapping, name + "_truncated");
    if (!text.is_valid() || !is_text(text)) fail(kOperationFailed, incomplete);
    if (!byte_count.is_valid() || !is_plain_int(byte_count)) fail(kOperationFailed, incomplete);
    if (!captured.is_valid() || !is_plain_int(captured)) fail(kOperationFailed, incomplete);
    if (!complete.is_valid() || complete.ptr() != Py_True) fail(kOperationFailed, incomplete);
    if (!truncated.is_valid() || truncated.ptr() != Py_False) fail(kOperationFailed, incomplete);
    nb::object zero = nb::int_(0);
    int negative = PyObject_RichCompareBool(byte_count.ptr(), zero.ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    // The captured count needs no sign check of its own, because it must equal a count already
    // known not to be negative.
    if (negative || !equal(captured, byte_count)) fail(kOperationFailed, incomplete);
    nb::object encode_error;
    nb::object encoded = utf8_bytes(text, &encode_error);
    if (!encoded.is_valid())
        fail_from(kOperationFailed, "Workspace filesystem metadata was invalid.", encode_error);
    // Catches bytes replaced during decoding: one invalid byte counts as 1 captured but encodes to
    // 3 as a replacement character.
    if (!equal(nb::int_(PyBytes_GET_SIZE(encoded.ptr())), captured))
        fail(kOperationFailed, "Workspace filesystem metadata was ambiguous.");
    return text;
}

// Gives the smaller of the policy's bound and the time left in the scope: 30 and 12.5 yield 12.5.
// With nothing left it fails at once, so no operation is raced with a zero timeout.
nb::object operation_timeout(nb::handle scope) {
    nb::object command_timeout = scope.attr("policy").attr("command_timeout_seconds");
    double policy_seconds = nb::cast<double>(command_timeout);
    double left = nb::cast<double>(scope.attr("remaining")());
    double seconds = std::min(policy_seconds, left);
    // The negated comparison also refuses a result that is NaN, which a plain `seconds <= 0` would
    // let pass.
    if (!(seconds > 0) || !std::isfinite(seconds)) fail(kCommandTimeout, kOperationTimedOut);
    return nb::float_(seconds);
}

namespace {

nb::object primitive(nb::handle self, Py_ssize_t index) {
    return self.attr("_primitives")()[nb::int_(index)];
}

// The operation exists before the timeout is known. If the time is already up it will not be
// awaited, so it has to be closed here before the error goes on.
pyrt::Coro write(nb::object self, nb::object session, nb::object scope, nb::kwargs options) {
    nb::object write_primitive = primitive(self, 0);
    nb::object operation = write_primitive(session.attr("transport"), **options);
    nb::object timeout;
    try {
        timeout = operation_timeout(scope);
    } catch (...) {
        nb::object failure = pyrt::current_exception_object();
        close_unstarted(operation);  // dropped unawaited
        pyrt::raise_object(failure);
    }
    co_return co_await self.attr("_await_primitive")(operation, timeout, scope, session);
}

pyrt::Coro command(nb::object self, nb::object session, nb::object scope, nb::object argv,
                   nb::kwargs options) {
    nb::object command_primitive = primitive(self, 1);
    // Worked out before the operation is made, so a passed deadline leaves no operation to close.
    nb::object timeout = operation_timeout(scope);
    nb::handle policy = session.attr("policy");
    // Options given by the caller win over the policy's values. A caller's own `timeout` reaches
    // the primitive alone; the race below still uses the computed one.
    if (!options.contains("timeout")) options["timeout"] = timeout;
    if (!options.contains("max_output_bytes"))
        options["max_output_bytes"] = policy.attr("max_command_output_bytes");
    if (!options.contains("env_allowlist"))
        options["env_allowlist"] = policy.attr("environment_allowlist");
    // The primitive gets its own list, so it can't change the caller's argv, and a tuple or other
    // sequence is accepted too.
    nb::object fresh = nb::steal(PySequence_List(argv.ptr()));
    if (!fresh.is_valid()) throw nb::python_error();
    nb::object operation = command_primitive(session.attr("transport"), fresh, **options);
    co_return co_await self.attr("_await_primitive")(operation, timeout, scope, session);
}

}  // namespace

// The listing and read operations look up `_command` on the instance under the name registered
// here, so renaming it means changing them as well.
void add_result_methods(nb::dict ns) {
    ns["_write"] = pyrt::method("_write", &write, nb::arg("session").none(),
                                nb::arg("scope").none(), nb::arg("options"));
    ns["_command"] = pyrt::method("_command", &command, nb::arg("session").none(),
                                  nb::arg("scope").none(), nb::arg("argv").none(),
                                  nb::arg("options"));
    ns["_timeout"] = pyrt::static_method(
        "_timeout", [](nb::handle scope) { return operation_timeout(scope); }, nb::arg("scope"));
    ns["_mapping"] = pyrt::static_method(
        "_mapping", [](nb::handle result) { return result_mapping(result); },
        nb::arg("result").none());
    ns["_is_success"] = pyrt::class_method(
        "_is_success", [](nb::handle, nb::handle result) { return result_is_success(result); },
        nb::arg("cls"), nb::arg("result").none());
    ns["_text"] = pyrt::class_method(
        "_text",
        [](nb::handle, nb::handle result, std::string key) {
            return result_text(result, key.c_str());
        },
        nb::arg("cls"), nb::arg("result").none(), nb::arg("key"));
    ns["_number"] = pyrt::class_method(
        "_number",
        [](nb::handle, nb::handle result, std::string key) {
            return result_number(result, key.c_str());
        },
        nb::arg("cls"), nb::arg("result").none(), nb::arg("key"));
    ns["_complete_text"] = pyrt::class_method(
        "_complete_text",
        [](nb::handle, nb::handle result, std::string stream) {
            return complete_text(result, stream.c_str());
        },
        nb::arg("cls"), nb::arg("result").none(), nb::arg("stream"),
        "Require complete, untruncated typed control metadata before accounting.");
}

}  // namespace dovrik_skill::workspace_runtime

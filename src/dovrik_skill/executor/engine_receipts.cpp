// Receipt validation, downgrades and the executor's own failure receipts.
#include "dovrik_skill/executor/engine_internal.h"

#include <cmath>

namespace dovrik::engine {

namespace {

nb::object output_invalid(const char* message, nb::handle details = nb::handle()) {
    return make_error("capability_output_invalid", message, false, details);
}

// The harder of the two answers to a bad receipt: the exception ends the whole run as TOOL_ERROR.
// downgrade instead gives back a failed receipt, and the run goes on.
[[noreturn]] void end_run(const char* message) {
    raise_signal(vocab().terminal_failure, "TOOL_ERROR", output_invalid(message));
}

// A failed copy of the receipt with no output and `error`, plus `extra` fields.
nb::object downgrade(nb::handle receipt, nb::handle error, nb::dict extra = nb::dict()) {
    // Written after the caller's extra fields, so these three values win. The other fields,
    // identity and provenance among them, keep their values, and the received receipt is not
    // changed because the replacement is a new object.
    extra[INTERNED("success")] = false;
    extra[INTERNED("output")] = nb::none();
    extra[INTERNED("error")] = error;
    return dataclass_replace()(receipt, **extra);
}

// Accepts zero and above: 0 and 12.5 pass, -1 fails. NaN and infinity are refused first; the
// finite test applies to floats only, since an int has no such values.
bool duration_valid(nb::handle duration) {
    if (!is_number(duration)) return false;
    if (PyFloat_Check(duration.ptr())) {
        double value = PyFloat_AsDouble(duration.ptr());
        if (!std::isfinite(value)) return false;
    }
    nb::int_ zero(0);
    int at_least = PyObject_RichCompareBool(duration.ptr(), zero.ptr(), Py_GE);
    if (at_least < 0) throw nb::python_error();
    return at_least != 0;
}

// The receipt must name the very call that was made. Each field has to be a string as well as
// equal, so an object of another type that merely compares equal is refused.
bool identity_matches(nb::handle receipt, nb::handle call) {
    for (nb::handle name : {INTERNED("request_id"), INTERNED("call_id"), INTERNED("capability_id"),
                            INTERNED("name")}) {
        nb::object value = engine::field(receipt, name);
        if (!is_str(value) || !equal(value, engine::field(call, name))) return false;
    }
    return true;
}

// The descriptor's source when it is a mapping, else an empty mapping.
nb::object descriptor_source(nb::handle descriptor) {
    if (descriptor.is_valid() && !descriptor.is_none() && is_mapping(descriptor)) {
        nb::object source = get(descriptor, INTERNED("source"));
        if (is_mapping(source)) return source;
    }
    return nb::dict();
}

}  // namespace

// Checks from cheap to costly and stops at the first mismatch. An instance of the right class is
// not enough: the code must be in the known vocabulary, the message not empty, and the details a
// mapping that can be written as JSON.
bool valid_error(nb::handle error) {
    int is_error = PyObject_IsInstance(error.ptr(), CACHED(contract("SkillError")).ptr());
    if (is_error < 0) throw nb::python_error();
    if (!is_error) return false;
    nb::object code = error.attr(INTERNED("code"));
    if (!is_str(code) || !contains(nb::handle(vocab().error_codes), code)) return false;
    if (!is_nonempty_str(error.attr(INTERNED("message")))) return false;
    // Needs a real bool; the integer 1 is refused even though Python treats it as true.
    if (!PyBool_Check(error.attr(INTERNED("retryable")).ptr())) return false;
    nb::object details = error.attr(INTERNED("details"));
    return is_mapping(details) && json_compatible(plain_copy(details));
}

// Compares what the receipt claims about its origin with what the registered descriptor says. The
// descriptor is the reference, so without one the answer is false.
bool validate_provenance(nb::handle provenance, nb::handle skill_ref, nb::handle descriptor) {
    const Vocabulary& v = vocab();
    // The keys must match the vocabulary exactly: an extra key fails just as a missing one does.
    if (!key_set_equals(provenance, v.provenance_keys)) return false;
    if (!descriptor.is_valid() || descriptor.is_none() || !is_mapping(descriptor)) return false;
    nb::object source = get(descriptor, INTERNED("source"));
    if (!is_mapping(source)) return false;
    nb::object kind = get(source, INTERNED("kind"));
    nb::object source_id = get(source, INTERNED("id"));
    if (!is_str(kind) || !contains(nb::handle(v.source_kinds), kind)) return false;
    if (!is_nonempty_str(source_id)) return false;
    nb::object claimed_id = get(provenance, INTERNED("source_id"));
    if (!equal(claimed_id, source_id)) return false;
    nb::object workspace_id = get(provenance, INTERNED("workspace_id"));
    nb::object sandbox_backend = get(provenance, INTERNED("sandbox_backend"));
    // A capability of kind "caller" has no workspace or sandbox of its own to report, so both
    // claims must be None.
    if (is_text(kind, "caller") && (!workspace_id.is_none() || !sandbox_backend.is_none()))
        return false;
    if (!equal(get(provenance, INTERNED("skill_ref")), skill_ref)) return false;
    nb::object claimed_kind = get(provenance, INTERNED("source_kind"));
    if (!is_str(claimed_kind) || !equal(claimed_kind, kind)) return false;
    if (!is_nonempty_str(claimed_id)) return false;
    if (!workspace_id.is_none() && !is_str(workspace_id)) return false;
    if (!sandbox_backend.is_none() && !is_str(sandbox_backend)) return false;
    // A dict, frozen or not, is walked as its plain copy would be.
    PyTypeObject* type = Py_TYPE(provenance.ptr());
    // The exact type is compared, so a subclass of dict goes through plain_copy like other
    // mappings.
    bool dict = type == &PyDict_Type || type == frozen_mapping_type();
    return json_compatible(dict ? nb::borrow(provenance) : plain_copy(provenance));
}

// Faults in single fields turn the receipt into a failed one, while a wrong type, identity or
// provenance ends the run. The early checks repair the fields that later ones read, so their order
// matters. When several fields are bad, the last downgrade sets the error: a non-bool success
// together with a negative duration ends with the duration message.
nb::object validate_receipt(nb::handle received, nb::handle call, nb::handle skill_ref,
                            nb::handle max_output_bytes, nb::handle descriptor,
                            bool executor_failure, RunCache* cache) {
    int is_receipt = PyObject_IsInstance(received.ptr(), CACHED(contract("ToolReceiptData")).ptr());
    if (is_receipt < 0) throw nb::python_error();
    if (!is_receipt) end_run("The tool receipt has an invalid type.");
    if (!identity_matches(received, call)) end_run("The tool receipt identity is invalid.");

    nb::object receipt = nb::borrow(received);
    if (!PyBool_Check(field(receipt, INTERNED("success")).ptr()) ||
        !PyBool_Check(field(receipt, INTERNED("output_truncated")).ptr())) {
        nb::dict extra;
        // Reset because the received flag may itself be the field that is not a bool.
        extra[INTERNED("output_truncated")] = false;
        receipt = downgrade(receipt, output_invalid("The tool receipt scalar fields are invalid."),
                            extra);
    }
    nb::object error = field(receipt, INTERNED("error"));
    if (!error.is_none() && !valid_error(error))
        receipt = downgrade(receipt, output_invalid("The tool receipt error is invalid."));
    if (!duration_valid(field(receipt, INTERNED("duration_ms")))) {
        nb::dict extra;
        // A bad duration is replaced by zero, so the receipt that is passed on holds a valid
        // number.
        extra[INTERNED("duration_ms")] = 0.0;
        receipt = downgrade(receipt, output_invalid("The tool receipt duration is invalid."), extra);
    }
    bool success = truthy(field(receipt, INTERNED("success")));
    if (success && !field(receipt, INTERNED("error")).is_none()) {
        receipt = downgrade(receipt, output_invalid("A successful receipt cannot contain an error."));
        success = false;
    }
    // Every downgrade above sets an error, so this catches only receipts that arrived as failed
    // without giving a reason.
    if (!success && field(receipt, INTERNED("error")).is_none())
        end_run("A failed receipt must contain an error.");
    // Partial output of a failed call is dropped, while its error is kept as received.
    if (!success && !field(receipt, INTERNED("output")).is_none())
        receipt = replace_fields(receipt, {{INTERNED("output"), nb::none()}});

    nb::object provenance = field(receipt, INTERNED("provenance"));
    bool provenance_ok =
        is_mapping(provenance) && validate_provenance(provenance, skill_ref, descriptor);
    // A successful call of this kind must say which workspace and sandbox it ran in. A failed one
    // may leave both None, as failure_receipt does.
    if (provenance_ok && success && is_text(get(descriptor_source(descriptor), INTERNED("kind")),
                                            "builtin_workspace")) {
        provenance_ok = is_nonempty_str(get(provenance, INTERNED("workspace_id"))) &&
                        is_nonempty_str(get(provenance, INTERNED("sandbox_backend")));
    }
    if (!provenance_ok) end_run("The tool receipt provenance is invalid.");

    // The executor's own failure receipts carry fixed, known-good errors; a
    // small output budget must not replace them with a size error.
    error = field(receipt, INTERNED("error"));
    if (!error.is_none() && !executor_failure) {
        bool error_ok = false;
        // to_wire runs host code and may throw. An ordinary Exception counts as a bad error and
        // leads to a downgrade; others, such as KeyboardInterrupt, pass through.
        try {
            nb::object wire = error.attr(INTERNED("to_wire"))();
            error_ok = is_mapping(wire) && json_compatible(wire) &&
                       wire_size(wire) <= nb::cast<Py_ssize_t>(max_output_bytes);
        } catch (nb::python_error& failure) {
            if (!failure.matches(PyExc_Exception)) throw;
            error_ok = false;
        }
        if (!error_ok)
            receipt =
                downgrade(receipt, output_invalid("The tool error details are invalid or too large."));
    }

    // Read again because the error check just above may have replaced the receipt.
    success = truthy(field(receipt, INTERNED("success")));
    nb::object output = field(receipt, INTERNED("output"));
    nb::object output_wire = thaw_json(output);
    // Output that cannot be written as JSON ends the run whatever the schema
    // says, so this test comes before the schema check.
    if (!json_compatible(output)) end_run("The tool output is not JSON-compatible.");

    // The schema is tested only for successful calls. A descriptor whose output schema is missing
    // or empty puts no limit on the shape of the output.
    if (success && descriptor.is_valid() && !descriptor.is_none() && is_mapping(descriptor)) {
        nb::object output_schema = get(descriptor, INTERNED("output_schema"));
        if (is_mapping(output_schema) && nb::len(output_schema) > 0) {
            if (!schema_accepts(output_wire, output_schema, cache))
                return downgrade(receipt, output_invalid("The tool output does not match its "
                                                         "registered output schema."));
        }
    }
    // A failed receipt has no output to measure: its error stays its own.
    if (success && wire_size(output_wire) > nb::cast<Py_ssize_t>(max_output_bytes)) {
        // The limit is inclusive: with 1000 bytes allowed, 1000 pass and 1001 fail. Output over
        // the limit is not cut short but dropped whole; output_truncated and the limit in the
        // details tell the model why it is gone.
        nb::dict details;
        details[INTERNED("limit_bytes")] = max_output_bytes;
        nb::dict extra;
        extra[INTERNED("output_truncated")] = true;
        return downgrade(receipt, output_invalid("The tool output exceeds its byte budget.", details),
                         extra);
    }
    return receipt;
}

// Falls back to "caller" when the source has no known kind, so a failure receipt can be built even
// without a usable descriptor.
nb::object safe_source_kind(nb::handle source) {
    nb::object kind = get(source, INTERNED("kind"));
    if (is_str(kind) && contains(nb::handle(vocab().source_kinds), kind)) return kind;
    return nb::str("caller");
}

nb::object safe_source_id(nb::handle source, nb::handle fallback) {
    nb::object source_id = get(source, INTERNED("id"));
    if (is_nonempty_str(source_id)) return source_id;
    return nb::borrow(fallback);
}

// Builds the receipt for a call that gave no usable one. The ids come from the call and the
// request, the origin from the descriptor where it has one, else the capability id serves as
// source id. Duration and the truncation flag are not passed and so take the record's defaults.
// The run loop appends this receipt directly, without validate_receipt.
nb::object failure_receipt(nb::handle call, nb::handle request, nb::handle descriptor,
                           nb::handle error) {
    nb::object source = descriptor_source(descriptor);
    nb::dict provenance;
    provenance[INTERNED("skill_ref")] = request.attr(INTERNED("skill_ref"));
    provenance[INTERNED("source_kind")] = safe_source_kind(source);
    provenance[INTERNED("source_id")] =
        safe_source_id(source, field(call, INTERNED("capability_id")));
    provenance[INTERNED("workspace_id")] = nb::none();
    provenance[INTERNED("sandbox_backend")] = nb::none();
    return CACHED(contract("ToolReceiptData"))(
        "request_id"_a = field(request, INTERNED("request_id")),
        "call_id"_a = field(call, INTERNED("call_id")),
        "capability_id"_a = field(call, INTERNED("capability_id")),
        "name"_a = field(call, INTERNED("name")),
        "success"_a = false, "output"_a = nb::none(), "error"_a = error,
        "provenance"_a = provenance);
}

}  // namespace dovrik::engine

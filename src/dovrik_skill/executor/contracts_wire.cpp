// Wire projections of the run records: fresh plain containers on every call.
#include "dovrik_skill/executor/contracts_internal.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace dovrik_skill::run_contracts {

namespace {

// Written as the contract_version entry of both the result and the event wire forms, so a change
// here affects both at once.
constexpr const char* kContractVersion = "1.0";

// The null check comes before nb::steal, so callers always get a real dict and a failed allocation
// surfaces as a Python exception. new_list follows the same pattern.
nb::object new_dict() {
    PyObject* mapping = PyDict_New();
    if (!mapping) throw nb::python_error();
    return nb::steal(mapping);
}

nb::object new_list() {
    PyObject* list = PyList_New(0);
    if (!list) throw nb::python_error();
    return nb::steal(list);
}

// PyList_Append takes its own reference to the item, so the caller may pass a temporary or a
// borrowed handle and let go of it afterwards.
void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// Copies the attribute `name` of `record` into `wire` under the same key.
void copy_field(nb::handle wire, nb::handle record, PyObject* name) {
    // The attribute's value goes across without thawing or conversion. Fields that may hold nested
    // frozen data, such as details or value, go through thaw_json instead.
    put(wire, name, get_attr(record, name));
}

nb::object call_method(nb::handle object, PyObject* name) {
    PyObject* result = PyObject_CallMethodNoArgs(object.ptr(), name);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `round(value, 3)`. For a float that is the decimal with three places
// nearest to its exact value (ties to the even digit) read back as the
// nearest float, which fixed-precision text and its parse give exactly;
// anything else goes through the host's own rounding.
nb::object rounded_duration(nb::handle value) {
    // The exact type check keeps float subclasses out, because they may define their own
    // __round__. They take the builtins.round path below, as do ints and other numeric types.
    if (PyFloat_CheckExact(value.ptr())) {
        double number = PyFloat_AS_DOUBLE(value.ptr());
        if (!std::isfinite(number)) return nb::borrow(value);  // rounding leaves it as it is
        // With a sign, 309 integer digits, the point and three decimals, the longest text is 314
        // characters, so 400 leaves room to spare.
        char text[400];  // the widest finite double has 309 integer digits
        // For example, 12.34567 is written as "12.346" and read back as the float 12.346. The
        // exact tie 0.0625 becomes "0.062", because 2 is the even digit. Scaling by 1000 and
        // rounding could differ, since the multiplication adds an error of its own.
        auto written = std::to_chars(text, text + sizeof text, number, std::chars_format::fixed, 3);
        double rounded = 0;
        std::from_chars_result read{};
        if (written.ec == std::errc())
            read = std::from_chars(text, written.ptr, rounded, std::chars_format::fixed);
        // The parse must also consume the whole text: read.ptr has to meet written.ptr. If any of
        // the three conditions fails, control falls through to the host's round rather than
        // returning a partial number.
        if (written.ec == std::errc() && read.ec == std::errc() && read.ptr == written.ptr) {
            PyObject* result = PyFloat_FromDouble(rounded);
            if (!result) throw nb::python_error();
            return nb::steal(result);
        }
    }
    static pyrt::LazyAttr host_round{"builtins", "round"};
    static pyrt::LazyValue digits{[] { return nb::object(nb::int_(3)); }};
    // The array holds borrowed pointers, which is enough because value and the cached digits
    // object both outlive the call. The count of 2 with no keyword names makes this round(value,
    // 3).
    PyObject* args[] = {value.ptr(), digits.get().ptr()};
    PyObject* result = PyObject_Vectorcall(host_round.get().ptr(), args, 2, nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `error.to_wire()` when an error is held, else None.
nb::object error_wire(nb::handle error) {
    if (error.is_none()) return nb::none();
    // The type is compared by identity, not with isinstance. A subclass may override to_wire(), so
    // only the exact class takes the direct projection and everything else has its own method
    // called.
    if (reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())) == state().skill_error_type) {
        return skill_error_wire(error);
    }
    return call_method(error, INTERNED("to_wire").ptr());
}

// Calls `visit(item)` for each item of an iterable field.
template <typename Visit>
void for_each(nb::handle iterable, Visit&& visit) {
    // Any iterable will do, not just a list or tuple. A one-shot iterator would be used up by this
    // pass, though, so a second projection of the same record would find it empty.
    nb::object iterator = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    // Each item is owned by a local object, so its reference is released even when visit throws.
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(raw);
        visit(item);
    }
    // PyIter_Next returns null both at the normal end and on an error. Without this check, an
    // iterator that raised halfway would look like a shorter sequence.
    if (PyErr_Occurred()) throw nb::python_error();
}

// The string is built once and then reused. The returned handle is borrowed from the static
// holder, so a caller that needs an owning object must wrap it in nb::borrow, as result_wire_as
// does.
nb::handle contract_version() {
    static pyrt::LazyValue version{[] { return nb::object(nb::str(kContractVersion)); }};
    return version.get();
}

}  // namespace

nb::object skill_error_wire(nb::handle error) {
    nb::object wire = new_dict();
    copy_field(wire, error, INTERNED("code").ptr());
    copy_field(wire, error, INTERNED("message").ptr());
    copy_field(wire, error, INTERNED("retryable").ptr());
    PyObject* details = INTERNED("details").ptr();
    // details is the one field that can nest, so it is thawed into plain containers while the
    // other three are copied across directly.
    put(wire, details, thaw_json(get_attr(error, details)));
    return wire;
}

namespace {

// Wire forms as fresh plain containers, or as what an event's construction
// step makes of them (frozen mappings, tuples), built in one pass.
struct PlainWire {
    // The projection templates call these five hooks instead of testing a flag. In the plain form,
    // leaf and sequence pass their argument through, so the work lies in container and nested.
    static nb::object container() { return new_dict(); }
    static nb::object nested(nb::handle value) { return thaw_json(value); }
    static nb::object leaf(nb::object value) { return value; }
    static nb::object sequence(nb::object list) { return list; }
    // Only declared here, because its body needs receipt_wire_as, which is a template on this
    // struct and is defined further down. The same holds for the frozen variant.
    static nb::object receipt(nb::handle receipt);
};

// Must offer the same hooks as PlainWire, since each template is instantiated with both. Values
// are frozen as they are put in, so no second pass over the finished mapping is needed.
struct FrozenWire {
    static nb::object container() { return new_frozen_dict(); }
    static nb::object nested(nb::handle value) { return frozen_thaw(value); }
    static nb::object leaf(nb::object value) { return freeze_json(value); }
    static nb::object sequence(nb::object list) { return as_tuple(list); }
    static nb::object receipt(nb::handle receipt);
};

// The counterpart of copy_field for the templates: the value goes through Wire::leaf, so the
// frozen form freezes it and the plain form leaves it alone.
template <typename Wire>
void copy_as(nb::handle wire, nb::handle record, PyObject* name) {
    put(wire, name, Wire::leaf(get_attr(record, name)));
}

// Takes the six values rather than a call record, so it serves both tool_call_wire_as, which reads
// them from a record, and frozen_call_wire_of, which has no record to read.
template <typename Wire>
nb::object tool_call_wire_of(nb::object request_id, nb::object turn, nb::object call_id,
                             nb::object capability_id, nb::object name, nb::handle arguments) {
    nb::object wire = Wire::container();
    put(wire, INTERNED("request_id").ptr(), Wire::leaf(std::move(request_id)));
    put(wire, INTERNED("turn").ptr(), Wire::leaf(std::move(turn)));
    put(wire, INTERNED("call_id").ptr(), Wire::leaf(std::move(call_id)));
    put(wire, INTERNED("capability_id").ptr(), Wire::leaf(std::move(capability_id)));
    put(wire, INTERNED("name").ptr(), Wire::leaf(std::move(name)));
    // The arguments are the only nested part of a call, hence nested() here and leaf() for the
    // five fields above.
    put(wire, INTERNED("arguments").ptr(), Wire::nested(arguments));
    return wire;
}

template <typename Wire>
nb::object tool_call_wire_as(nb::handle call) {
    nb::object request_id = get_attr(call, INTERNED("request_id").ptr());
    nb::object turn = get_attr(call, INTERNED("turn").ptr());
    nb::object call_id = get_attr(call, INTERNED("call_id").ptr());
    nb::object capability_id = get_attr(call, INTERNED("capability_id").ptr());
    nb::object name = get_attr(call, INTERNED("name").ptr());
    nb::object arguments = get_attr(call, INTERNED("arguments").ptr());
    return tool_call_wire_of<Wire>(request_id, turn, call_id, capability_id, name, arguments);
}

template <typename Wire>
nb::object receipt_wire_as(nb::handle receipt) {
    nb::object wire = Wire::container();
    copy_as<Wire>(wire, receipt, INTERNED("request_id").ptr());
    copy_as<Wire>(wire, receipt, INTERNED("call_id").ptr());
    copy_as<Wire>(wire, receipt, INTERNED("capability_id").ptr());
    copy_as<Wire>(wire, receipt, INTERNED("name").ptr());
    copy_as<Wire>(wire, receipt, INTERNED("success").ptr());
    PyObject* output = INTERNED("output").ptr();
    put(wire, output, Wire::nested(get_attr(receipt, output)));
    PyObject* error = INTERNED("error").ptr();
    // error_wire yields None or a wire form that was not built through the Wire hooks, so the
    // frozen variant relies on leaf() to freeze it. In the plain variant it passes through
    // unchanged.
    put(wire, error, Wire::leaf(error_wire(get_attr(receipt, error))));
    PyObject* duration = INTERNED("duration_ms").ptr();
    // The stored duration keeps its full precision on the receipt. Only the projected copy is
    // rounded to three decimals.
    put(wire, duration, Wire::leaf(rounded_duration(get_attr(receipt, duration))));
    copy_as<Wire>(wire, receipt, INTERNED("output_truncated").ptr());
    PyObject* provenance = INTERNED("provenance").ptr();
    put(wire, provenance, Wire::nested(get_attr(receipt, provenance)));
    return wire;
}

// A receipt of the module's own class is projected here; any other through
// its own to_wire().
bool own_receipt(nb::handle receipt) {
    // An identity test on the type, so a subclass of the receipt class counts as foreign and its
    // own to_wire() is honoured.
    return reinterpret_cast<PyObject*>(Py_TYPE(receipt.ptr())) == state().receipt_type;
}

nb::object PlainWire::receipt(nb::handle receipt) {
    return own_receipt(receipt) ? receipt_wire_as<PlainWire>(receipt)
                                : call_method(receipt, INTERNED("to_wire").ptr());
}

nb::object FrozenWire::receipt(nb::handle receipt) {
    // A foreign receipt's to_wire() result was not built through the frozen hooks, so it is frozen
    // as a whole afterwards. An own receipt already comes out frozen from the template.
    return own_receipt(receipt) ? receipt_wire_as<FrozenWire>(receipt)
                                : freeze_json(call_method(receipt, INTERNED("to_wire").ptr()));
}

// Projects a whole result in one pass: the scalar fields first, then the three sequences, then
// usage and the error. Receipts dispatch through Wire::receipt, so a foreign receipt can sit
// beside native ones in the same list.
template <typename Wire>
nb::object result_wire_as(nb::handle result) {
    nb::object wire = Wire::container();
    put(wire, INTERNED("contract_version").ptr(), Wire::leaf(nb::borrow(contract_version())));
    copy_as<Wire>(wire, result, INTERNED("request_id").ptr());
    nb::object status = get_attr(result, INTERNED("status").ptr());
    // The status must be an object with a value attribute, such as a TerminalStatus member. A bare
    // string has none, and the lookup would raise.
    put(wire, INTERNED("status").ptr(), Wire::leaf(get_attr(status, INTERNED("value").ptr())));
    copy_as<Wire>(wire, result, INTERNED("output_text").ptr());

    // Items are collected in a mutable list even for the frozen form, and Wire::sequence turns it
    // into the final shape once it is complete. An empty field therefore still gives an empty
    // sequence rather than a missing key.
    nb::object receipts = new_list();
    for_each(get_attr(result, INTERNED("tool_receipts").ptr()),
             [&](nb::handle receipt) { append(receipts, Wire::receipt(receipt)); });
    put(wire, INTERNED("tool_receipts").ptr(), Wire::sequence(receipts));

    nb::object artifacts = new_list();
    for_each(get_attr(result, INTERNED("artifacts").ptr()),
             [&](nb::handle artifact) { append(artifacts, Wire::nested(artifact)); });
    put(wire, INTERNED("artifacts").ptr(), Wire::sequence(artifacts));

    nb::object evidence = new_list();
    for_each(get_attr(result, INTERNED("evidence").ptr()), [&](nb::handle item) {
        // Evidence items are projected field by field, so they only need kind and value
        // attributes, not a to_wire() method.
        nb::object pair = Wire::container();
        copy_as<Wire>(pair, item, INTERNED("kind").ptr());
        copy_as<Wire>(pair, item, INTERNED("value").ptr());
        append(evidence, pair);
    });
    put(wire, INTERNED("evidence").ptr(), Wire::sequence(evidence));

    // The usage keys differ from the record's attributes: turns_used becomes turns and
    // tool_calls_made becomes tool_calls, while elapsed_ms keeps its name and is rounded.
    nb::object usage = Wire::container();
    put(usage, INTERNED("turns").ptr(),
        Wire::leaf(get_attr(result, INTERNED("turns_used").ptr())));
    put(usage, INTERNED("tool_calls").ptr(),
        Wire::leaf(get_attr(result, INTERNED("tool_calls_made").ptr())));
    put(usage, INTERNED("elapsed_ms").ptr(),
        Wire::leaf(rounded_duration(get_attr(result, INTERNED("elapsed_ms").ptr()))));
    // No leaf() is needed around usage, because it was made by Wire::container() and its values
    // have already passed through leaf().
    put(wire, INTERNED("usage").ptr(), usage);

    PyObject* error = INTERNED("error").ptr();
    put(wire, error, Wire::leaf(error_wire(get_attr(result, error))));
    return wire;
}

}  // namespace

nb::object tool_call_wire(nb::handle call) { return tool_call_wire_as<PlainWire>(call); }
nb::object frozen_tool_call_wire(nb::handle call) { return tool_call_wire_as<FrozenWire>(call); }
nb::object receipt_wire(nb::handle receipt) { return receipt_wire_as<PlainWire>(receipt); }

// A shortcut that builds the frozen wire form of a call from loose values, without creating the
// record. When the shortcut does not apply it returns an empty nb::object, which is a null and not
// Python's None, so the caller must test is_valid() and take the ordinary route.
nb::object frozen_call_wire_of(nb::handle call_type, nb::handle request_id, nb::handle turn,
                               nb::handle call_id, nb::handle capability_id, nb::handle name,
                               nb::handle arguments) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(call_type.ptr());
    PyTypeObject* arguments_type = Py_TYPE(arguments.ptr());
    // Only an exact dict or the module's own frozen dict qualifies. Any other mapping, including a
    // dict subclass, yields the empty object.
    if (arguments_type != &PyDict_Type &&
        reinterpret_cast<PyObject*>(arguments_type) != state().frozen_dict_type)
        return nb::object();
    // The call class has to pass both checks as well, because the result is only equivalent if the
    // class adds no construction or wire behaviour of its own.
    if (!native_post_init(type) || !native_frozen_wire(type)) return nb::object();
    // The record would hold freeze_json(arguments), its wire form the
    // detached copy of that, which is the detached copy of the arguments.
    return tool_call_wire_of<FrozenWire>(nb::borrow(request_id), nb::borrow(turn),
                                         nb::borrow(call_id), nb::borrow(capability_id),
                                         nb::borrow(name), arguments);
}
nb::object frozen_receipt_wire(nb::handle receipt) { return receipt_wire_as<FrozenWire>(receipt); }

nb::object event_id(nb::handle event) {
    nb::object request_id = get_attr(event, INTERNED("request_id").ptr());
    nb::object sequence = get_attr(event, INTERNED("sequence").ptr());
    // %S formats each object through str(), so request "r1" with sequence 4 gives "r1:4". The id
    // is derived on each call, and equal pairs always give equal ids.
    PyObject* text = PyUnicode_FromFormat("%S:%S", request_id.ptr(), sequence.ptr());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// Unlike results, calls and receipts, events have a plain form only, so this uses new_dict and
// copy_field directly rather than a Wire policy.
nb::object event_wire(nb::handle event) {
    nb::object wire = new_dict();
    put(wire, INTERNED("contract_version").ptr(), contract_version());
    put(wire, INTERNED("event_id").ptr(), event_id(event));
    copy_field(wire, event, INTERNED("request_id").ptr());
    copy_field(wire, event, INTERNED("sequence").ptr());
    PyObject* timestamp = INTERNED("timestamp").ptr();
    // The event holds its timestamp as a number of epoch seconds. Only the wire form carries the
    // text made by iso_utc.
    put(wire, timestamp, iso_utc(get_attr(event, timestamp)));
    copy_field(wire, event, INTERNED("type").ptr());
    copy_field(wire, event, INTERNED("terminal").ptr());
    PyObject* value = INTERNED("value").ptr();
    put(wire, value, thaw_json(get_attr(event, value)));
    PyObject* metadata_name = INTERNED("metadata").ptr();
    nb::object metadata = get_attr(event, metadata_name);
    // With no metadata the key is left out altogether, whereas value is written in every case.
    // Readers must test for the metadata key rather than expect a null.
    if (!metadata.is_none()) {
        nb::object projected = new_dict();
        copy_field(projected, metadata, INTERNED("correlation_id").ptr());
        copy_field(projected, metadata, INTERNED("caller_kind").ptr());
        copy_field(projected, metadata, INTERNED("skill_ref").ptr());
        put(wire, metadata_name, projected);
    }
    return wire;
}

nb::object result_wire(nb::handle result) { return result_wire_as<PlainWire>(result); }
nb::object frozen_result_wire(nb::handle result) { return result_wire_as<FrozenWire>(result); }

// Turns epoch seconds into UTC text ending in Z: 0 becomes "1970-01-01T00:00:00Z" and 0.5 becomes
// "1970-01-01T00:00:00.500000Z". The fraction appears only when the microseconds are not zero, so
// the text length varies.
nb::object iso_utc(nb::handle epoch) {
    static pyrt::LazyAttr datetime_type{"datetime", "datetime"};
    static pyrt::LazyAttr utc{"datetime", "UTC"};
    // Caches the bound class method, so later calls skip the attribute lookup. The lambda can use
    // datetime_type without a capture because that is a static local.
    static pyrt::LazyValue from_timestamp{[] { return nb::object(datetime_type.get().attr("fromtimestamp")); }};
    static pyrt::LazyValue tz_keyword{[] { return nb::object(nb::make_tuple("tz")); }};
    PyObject* args[] = {epoch.ptr(), utc.get().ptr()};
    // The count of 1 covers just the positional epoch. The second array entry is matched with the
    // keyword tuple, making this fromtimestamp(epoch, tz=UTC). Without tz the result would be
    // local time with no offset, and the replacement below would find nothing.
    nb::object moment =
        nb::steal(PyObject_Vectorcall(from_timestamp.get().ptr(), args, 1, tz_keyword.get().ptr()));
    if (!moment.is_valid()) throw nb::python_error();
    nb::object text = call_method(moment, INTERNED("isoformat").ptr());
    static pyrt::LazyValue utc_offset{[] { return nb::object(nb::str("+00:00")); }};
    static pyrt::LazyValue zulu{[] { return nb::object(nb::str("Z")); }};
    // A datetime in UTC prints its offset as "+00:00" at the very end, so although -1 permits any
    // number of replacements, there is just one to make.
    PyObject* replaced = PyUnicode_Replace(text.ptr(), utc_offset.get().ptr(), zulu.get().ptr(), -1);
    if (!replaced) throw nb::python_error();
    return nb::steal(replaced);
}

}  // namespace dovrik_skill::run_contracts

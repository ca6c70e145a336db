// Owned JSON copies, the JSON-compatibility test, canonical values, schema
// digests and byte measures. Every text is written by the host's own JSON
// encoder, configured once per purpose.
#include "dovrik_skill/executor/engine_internal.h"

#include "dovrik_skill/executor/contracts_native.h"

#include <cmath>

namespace dovrik::engine {

// Values that the code keeps go through `canonical_json`, which rebuilds containers as plain dicts
// and lists and folds whole floats into integers. `owned_json` then tests that copy, and
// `owned_mapping` also demands a dict. Digests hash the sorted canonical text of a schema pair.
// Compatibility tests, sizes and tool messages first try the native walk over plain trees and fall
// back to a host encoder when it gives no answer. Each encoder is built on first use and held in a
// function-local static.
nb::object bound_json_encoder(nb::handle options) {
    static pyrt::LazyAttr encoder_type{"json", "JSONEncoder"};
    return encoder_type.get()(**options).attr(INTERNED("encode"));
}

namespace {

nb::tuple compact_separators() { return nb::make_tuple(",", ":"); }

// json.dumps(value, sort_keys=True, allow_nan=False)
nb::handle compatibility_encoder() {
    // The text is thrown away and only success counts. Sorting makes a dict with keys such as 1
    // and "a" raise TypeError, so it counts as incompatible.
    static pyrt::LazyValue encoder{[] {
        nb::dict o;
        o[INTERNED("sort_keys")] = true;
        o[INTERNED("allow_nan")] = false;
        return bound_json_encoder(o);
    }};
    return encoder.get();
}

// json.dumps(value, separators=(",", ":"), sort_keys=True)
nb::handle wire_encoder() {
    static pyrt::LazyValue encoder{[] {
        nb::dict o;
        o[INTERNED("separators")] = compact_separators();
        o[INTERNED("sort_keys")] = true;
        return bound_json_encoder(o);
    }};
    return encoder.get();
}

// Canonical text: sorted, compact, non-ASCII kept, non-finite refused.
nb::handle canonical_encoder() {
    static pyrt::LazyValue encoder{[] {
        nb::dict o;
        o[INTERNED("separators")] = compact_separators();
        o[INTERNED("sort_keys")] = true;
        o[INTERNED("ensure_ascii")] = false;
        o[INTERNED("allow_nan")] = false;
        return bound_json_encoder(o);
    }};
    return encoder.get();
}

// Differs from the wire encoder only in raising ValueError for NaN and infinities.
nb::handle side_effect_encoder() {
    static pyrt::LazyValue encoder{[] {
        nb::dict o;
        o[INTERNED("separators")] = compact_separators();
        o[INTERNED("sort_keys")] = true;
        o[INTERNED("allow_nan")] = false;
        return bound_json_encoder(o);
    }};
    return encoder.get();
}

// Bounds recursion on the interpreter's own limit (RecursionError).
struct RecursionGuard {
    RecursionGuard() {
        // A throw here leaves the object unconstructed, so the destructor does not run and no
        // unmatched leave follows.
        if (Py_EnterRecursiveCall(" while copying JSON data")) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

}  // namespace

bool json_compatible(nb::handle value) {
    if (std::optional<bool> known = plain_json_compatible(value)) return *known;
    try {
        compatibility_encoder()(value);
        return true;
    } catch (nb::python_error& error) {
        // An unsupported type, a cycle or a non-finite number means "no". Other errors,
        // RecursionError among them, say nothing about the value and pass on.
        if (error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError)) return false;
        throw;
    }
}

nb::object canonical_json(nb::handle value) {
    PyObject* raw = value.ptr();
    if (raw == Py_None || PyBool_Check(raw) || PyUnicode_Check(raw) || PyLong_Check(raw))
        return nb::borrow(value);
    if (PyFloat_Check(raw)) {
        double number = PyFloat_AsDouble(raw);
        // -1.0 is both a legal value and the error signal, so only a pending exception tells them
        // apart.
        if (number == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (!std::isfinite(number)) pyrt::raise(PyExc_ValueError, "non-finite JSON number");
        if (number == 0.0) return nb::int_(0);
        // 3.0 becomes 3, so schemas that differ only in that spelling share a digest; 2.5 stays a
        // float.
        if (number == std::floor(number)) {
            PyObject* integer = PyLong_FromDouble(number);
            if (!integer) throw nb::python_error();
            return nb::steal(integer);
        }
        return nb::borrow(value);
    }
    if (is_mapping(value)) {
        RecursionGuard guard;
        nb::dict copy;
        // The pairs of an exact dict are listed up front, so host code run while copying an item
        // cannot disturb the iteration.
        nb::object items = PyDict_CheckExact(raw) ? nb::steal(PyDict_Items(raw))
                                                  : nb::object(value.attr(INTERNED("items"))());
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle pair : items) {
            auto [key, item] = unpack_pair(pair);
            // Keys are kept as they are; only values are made canonical.
            copy[key] = canonical_json(item);
        }
        return copy;
    }
    if (PyList_Check(raw) || PyTuple_Check(raw)) {
        // Tuples become lists too. No visited set is kept, so a container that holds itself ends
        // in RecursionError.
        RecursionGuard guard;
        nb::list copy;
        for (nb::handle item : value) copy.append(canonical_json(item));
        return copy;
    }
    // Unknown types pass through unchanged; `owned_json` relies on its later test to refuse them.
    return nb::borrow(value);
}

nb::object owned_json(nb::handle value) {
    nb::object canonical = canonical_json(value);
    if (!json_compatible(canonical)) pyrt::raise(PyExc_ValueError, "value is not JSON-compatible");
    return canonical;
}

// The type check looks at the copy, so a mapping that is not a dict is accepted, while a list or
// None raises ValueError.
nb::object owned_mapping(nb::handle value) {
    nb::object owned = owned_json(value);
    if (!PyDict_CheckExact(owned.ptr())) pyrt::raise(PyExc_ValueError, "value is not a JSON object");
    return owned;
}

nb::object sha256_hex(nb::handle text) {
    static pyrt::LazyAttr sha256{"hashlib", "sha256"};
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    // Text with a lone surrogate has no UTF-8 form and fails here.
    if (!encoded) throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    return sha256.get()(bytes).attr(INTERNED("hexdigest"))();
}

// The two schemas sit under separate keys, so swapping them changes the digest, while the key
// order inside them does not.
nb::object schema_digest(nb::handle input_schema, nb::handle output_schema) {
    nb::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
    nb::dict pair;
    pair[INTERNED("input_schema")] = dict_type(input_schema);
    pair[INTERNED("output_schema")] = dict_type(output_schema);
    nb::object text = canonical_encoder()(canonical_json(pair));
    return sha256_hex(text);
}

nb::object schema_values(nb::handle schemas_by_id) {
    nb::list values;
    for (nb::handle schema : schemas_by_id.attr(INTERNED("values"))()) values.append(owned_mapping(schema));
    return values;
}

// Counts characters, which equal bytes because the wire text is pure ASCII: {"a":"é"} measures 14.
Py_ssize_t wire_size(nb::handle value) {
    if (std::optional<Py_ssize_t> known = plain_wire_size(value)) return *known;
    nb::object text = wire_encoder()(value);
    Py_ssize_t size = PyUnicode_GetLength(text.ptr());
    if (size < 0) throw nb::python_error();
    return size;
}

nb::object tool_message_json(nb::handle value) {
    nb::object text = plain_wire_text(value);
    // An invalid object means the native walk declined, so the host encoder writes the text or
    // raises its own error.
    return text.is_valid() ? text : nb::object(wire_encoder()(value));
}

nb::object side_effect_json(nb::handle value) { return side_effect_encoder()(value); }

nb::object thaw_json(nb::handle value) { return dovrik_skill::run_contracts::thaw_json(value); }

// Follows Python's two-name unpacking. Exact pairs are read directly; anything else is iterated.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)),
                nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1))};
    PyObject* iterator = PyObject_GetIter(item.ptr());
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                         Py_TYPE(item.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object owned_iterator = nb::steal(iterator);
    nb::object values[2];
    // The third pass only proves the end: [1, 2] returns there, [1, 2, 3] raises "too many", and
    // [1] has already failed with "got 1".
    for (int count = 0; count < 3; ++count) {
        PyObject* next = PyIter_Next(iterator);
        if (!next) {
            // A null result means either exhaustion or a failing iterator, so the pending error is
            // checked first.
            if (PyErr_Occurred()) throw nb::python_error();
            if (count == 2) return {values[0], values[1]};
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                         count);
            throw nb::python_error();
        }
        if (count == 2) {
            Py_DECREF(next);
            pyrt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        values[count] = nb::steal(next);
    }
    pyrt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
}

}  // namespace dovrik::engine

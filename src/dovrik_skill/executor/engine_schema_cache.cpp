// Meta-schema checks and validators, made once per distinct schema.
//
// Checking a schema against its meta-schema and building its validator cost
// far more than a run's own work, and registries hand every run the same few
// schemas. Their outcomes are kept, for the process, in a small bounded
// table keyed by the validator class and the schema's exact JSON text, so a
// schema seen again gets exactly what checking it afresh would give, and a
// schema that changed is a new key and is checked anew. Only plain JSON trees
// (dicts with text keys, lists, text, numbers, booleans, None) have a key:
// any other schema is checked afresh every time.
#include "dovrik_skill/executor/engine_internal.h"

#include "pyrt/recursion.h"

#include <cmath>

namespace dovrik::engine {

namespace {

constexpr Py_ssize_t kMaxEntries = 256;

bool plain_tree(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type ||
        value == Py_None)
        return true;
    if (type == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(value));
    pyrt::RecursionGuard guard(" while reading a schema");
    if (type == &PyList_Type) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
            if (!plain_tree(PyList_GET_ITEM(value, i))) return false;
        return true;
    }
    if (type == &PyDict_Type) {
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(value, &position, &key, &item))
            if (Py_TYPE(key) != &PyUnicode_Type || !plain_tree(item)) return false;
        return true;
    }
    return false;
}

// The schema's JSON text in its own key order, or an invalid object when the
// schema has no exact text (not a plain tree, or cyclic).
nb::object exact_text(nb::handle schema) {
    static pyrt::LazyValue encode{[] {
        nb::dict options;
        options["separators"] = nb::make_tuple(",", ":");
        options["ensure_ascii"] = false;
        options["allow_nan"] = false;
        return bound_json_encoder(options);
    }};
    if (!PyDict_CheckExact(schema.ptr())) return nb::object();
    try {
        if (!plain_tree(schema.ptr())) return nb::object();
        return encode.get()(schema);
    } catch (nb::python_error& error) {
        // Nesting past the interpreter's limit, or a cycle.
        if (!error.matches(PyExc_RecursionError) && !error.matches(PyExc_ValueError)) throw;
        return nb::object();
    }
}

// The table, kept past interpreter exit on purpose.
nb::handle entries() {
    static pyrt::LazyValue table{[] { return nb::object(nb::dict()); }};
    return table.get();
}

// (accepted, validator) for a schema of class `cls`, checked now. A schema
// the meta-schema refuses reads (False, None); any other failure goes on.
nb::object verdict_afresh(nb::handle cls, nb::handle schema) {
    try {
        cls.attr("check_schema")(schema);
    } catch (nb::python_error& error) {
        if (error.matches(jsonschema_attr("SchemaError")))
            return nb::make_tuple(false, nb::none());
        throw;
    }
    return nb::make_tuple(true, cls(schema));
}

}  // namespace

nb::object schema_verdict(nb::handle cls, nb::handle schema) {
    nb::object text = exact_text(schema);
    if (!text.is_valid()) return verdict_afresh(cls, schema);
    nb::object key = nb::make_tuple(cls, text);
    nb::handle table = entries();
    PyObject* known = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (known) return nb::borrow(known);
    if (PyErr_Occurred()) throw nb::python_error();
    // The validator keeps a private copy: the caller's schema may change later.
    nb::object verdict = verdict_afresh(cls, json_copy(schema));
    if (PyDict_GET_SIZE(table.ptr()) >= kMaxEntries) {
        Py_ssize_t position = 0;
        PyObject* oldest;
        PyObject* value;
        if (PyDict_Next(table.ptr(), &position, &oldest, &value)) {
            nb::object doomed = nb::borrow(oldest);
            if (PyDict_DelItem(table.ptr(), doomed.ptr()) < 0) throw nb::python_error();
        }
    }
    if (PyDict_SetItem(table.ptr(), key.ptr(), verdict.ptr()) < 0) throw nb::python_error();
    return verdict;
}

}  // namespace dovrik::engine

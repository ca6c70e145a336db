// Attribute and mapping helpers of the Ostrel adapter.
#include "dovrik_skill/adapters/ostrel_internal.h"

namespace dovrik_skill::ostrel {

pyrt::Logger& logger() {
    static pyrt::Logger instance{kModuleName};
    return instance;
}

// A missing attribute gives an invalid object, so callers test is_valid() before use. Any other
// error raised by the lookup, for instance inside a property, is thrown.
nb::object optional_attr(nb::handle object, const char* name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(object.ptr(), name, &value) < 0) throw nb::python_error();
    return nb::steal(value);
}

// The fallback covers only a missing attribute: one that exists and holds None comes back as None.
nb::object attr_or(nb::handle object, const char* name, nb::handle fallback) {
    nb::object value = optional_attr(object, name);
    return value.is_valid() ? value : nb::borrow(fallback);
}

nb::object item(nb::handle mapping, const char* key) {
    nb::object name = nb::str(key);
    PyObject* value = PyObject_GetItem(mapping.ptr(), name.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

nb::object plain_dict(nb::handle value) {
    // Calling dict() copies the top level only, so nested values stay shared with the source.
    PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

nb::object text_of(nb::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

bool matches(nb::handle exception, PyObject* type) {
    return PyErr_GivenExceptionMatches(exception.ptr(), type) != 0;
}

// KeyboardInterrupt, SystemExit and asyncio's CancelledError derive from BaseException alone, so
// they give false here and the turn's restore code lets them through.
bool is_ordinary_error(nb::handle exception) { return matches(exception, PyExc_Exception); }

}  // namespace dovrik_skill::ostrel

/*
 * Makes the values that lazy holders keep, and turns failed imports and interning into
 * nb::python_error.
 */
#include "pyrt/pyrt.h"

namespace pyrt {

nb::object LazyAttr::make() const {
    nb::object module = import(module_);
    return module.attr(attribute_);
}

nb::object LazyName::make() const {
    // Interned names are shared, so dictionary lookups can match them by identity.
    PyObject* name = PyUnicode_InternFromString(text_);
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

nb::object import(const char* dotted_name) {
    PyObject* module = PyImport_ImportModule(dotted_name);
    if (!module) throw nb::python_error();
    return nb::steal(module);
}

}  // namespace pyrt

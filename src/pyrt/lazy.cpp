#include "pyrt/pyrt.h"

namespace pyrt {

PyObject* LazyAttr::load() const {
    nb::object module = import(module_);
    nb::object value = module.attr(attribute_);
    return value.release().ptr();
}

nb::object import(const char* dotted_name) {
    PyObject* module = PyImport_ImportModule(dotted_name);
    if (!module) throw nb::python_error();
    return nb::steal(module);
}

}  // namespace pyrt

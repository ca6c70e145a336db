// Python truth and equality as C++ booleans; errors become nb::python_error.
#pragma once

namespace pyrt {

// `bool(value)`
inline bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// `a == b`
inline bool equal(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

}  // namespace pyrt

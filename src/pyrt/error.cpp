/*
 * Moves errors between the interpreter's error indicator and C++ exceptions. The raising helpers
 * set the indicator and then throw nb::python_error, which takes the error over as it is
 * constructed, so that order matters. restore_current_exception goes the other way, and
 * current_exception_object builds on it to return the error as an object.
 */
#include "pyrt/pyrt.h"

#include <new>

namespace pyrt {

void raise(nb::handle type, std::string_view message) {
    PyErr_SetObject(type.ptr(), nb::str(message.data(), message.size()).ptr());
    throw nb::python_error();
}

void raise_object(nb::handle exception) {
    if (PyExceptionInstance_Check(exception.ptr())) {
        // Raised as it is: its context and traceback are left unchanged.
        PyErr_SetRaisedException(nb::borrow(exception).release().ptr());
    } else {
        // A class has no instance yet; the interpreter makes one without arguments.
        PyErr_SetNone(exception.ptr());
    }
    throw nb::python_error();
}

void raise_object_from(nb::handle exception, nb::handle cause) {
    // PyException_SetCause steals a reference, so the cause gets an extra one to hand over.
    PyException_SetCause(exception.ptr(), nb::borrow(cause).release().ptr());
    raise_object(exception);
}

void raise_from(nb::handle type, std::string_view message, nb::handle cause) {
    nb::object exception = type(nb::str(message.data(), message.size()));
    raise_object_from(exception, cause);
}

void restore_current_exception() noexcept {
    try {
        // Rethrows the exception in flight so the handlers below can sort it by type. The specific
        // ones come first: nb::python_error and nb::builtin_exception also derive from
        // std::exception and would otherwise end up as RuntimeError.
        throw;
    } catch (nb::python_error& error) {
        error.restore();
    } catch (const nb::builtin_exception& error) {
        PyObject* type = PyExc_RuntimeError;
        switch (error.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::bad_cast&) {
        // A Python error already set by the failed conversion is kept, being more precise than
        // this general one.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "unable to convert a value");
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

nb::object current_exception_object() {
    restore_current_exception();
    return nb::steal(PyErr_GetRaisedException());
}

bool is_cancelled_error(nb::handle exception) {
    static LazyAttr cancelled{"asyncio", "CancelledError"};
    // Matches subclasses too, and accepts an exception class as well as an instance.
    return PyErr_GivenExceptionMatches(exception.ptr(), cancelled.get().ptr()) != 0;
}

bool is_cancelled_error(const nb::python_error& error) {
    return is_cancelled_error(error.value());
}

}  // namespace pyrt

// Internal: shared pieces of the Python types behind the coroutine bridge.
#pragma once

namespace pyrt::detail {

// Normalises throw(type[, value[, traceback]]) arguments to an exception
// instance (a new reference), or returns nullptr with TypeError set.
PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs);

// Registers `type` with a collections.abc class (e.g. "Coroutine").
void register_with_abc(PyTypeObject* type, const char* abc_name);

}  // namespace pyrt::detail

// Python errors carried through C++ exceptions and back.
//
// A Python error travels through C++ as nb::python_error (it owns the
// exception object). The helpers here raise new errors, chain causes and turn
// any in-flight C++ exception back into the interpreter's error indicator.
#pragma once

#include <string>
#include <string_view>

namespace pyrt {

// Raises `type(message)`.
[[noreturn]] void raise(nb::handle type, std::string_view message);

// Raises an exception instance unchanged (its context and traceback stay as
// they are, as when a caught exception is raised again), or an exception class.
[[noreturn]] void raise_object(nb::handle exception);

// Raises `type(message)` with `__cause__` set to `cause` (`raise ... from cause`).
[[noreturn]] void raise_from(nb::handle type, std::string_view message, nb::handle cause);

// Raises an existing exception instance with `__cause__` set to `cause`.
[[noreturn]] void raise_object_from(nb::handle exception, nb::handle cause);

// Within a catch block: converts the in-flight C++ exception into the
// interpreter's error indicator. Python errors are restored as they are;
// nanobind's builtin exceptions map to their Python types; std::bad_alloc to
// MemoryError; anything else to RuntimeError with its what() text.
void restore_current_exception() noexcept;

// Within a catch block: the in-flight C++ exception as a Python exception
// object (the error indicator is left clear).
nb::object current_exception_object();

// The exception object carried by `error`, as a new reference.
inline nb::object exception_of(const nb::python_error& error) {
    return nb::borrow(error.value());
}

// Whether `error` is an asyncio.CancelledError.
bool is_cancelled_error(const nb::python_error& error);
bool is_cancelled_error(nb::handle exception);

}  // namespace pyrt

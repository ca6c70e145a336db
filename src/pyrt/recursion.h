// Bounds recursive C++ walks over Python data by the interpreter's own
// recursion limit, so hostile nesting ends in RecursionError instead of
// exhausting the C stack.
#pragma once

namespace pyrt {

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace pyrt

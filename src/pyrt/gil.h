// Releasing the GIL around blocking system calls and pure byte work.
#pragma once

#include <Python.h>

namespace pyrt {

// Releases the GIL for the lifetime of the guard; the thread must hold it.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

}  // namespace pyrt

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

// Releases the GIL for the lifetime of the guard when the thread holds it. A
// thread that runs a stretch of native work with the GIL already released
// passes through unchanged, so the same system-call wrappers serve both.
class GilReleaseIfHeld {
public:
    GilReleaseIfHeld() : state_(PyThreadState_GetUnchecked() != nullptr ? PyEval_SaveThread() : nullptr) {}
    GilReleaseIfHeld(const GilReleaseIfHeld&) = delete;
    GilReleaseIfHeld& operator=(const GilReleaseIfHeld&) = delete;
    ~GilReleaseIfHeld() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }

private:
    PyThreadState* state_;
};

// Whether the calling thread holds the GIL.
inline bool holds_gil() { return PyThreadState_GetUnchecked() != nullptr; }

}  // namespace pyrt

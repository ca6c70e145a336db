// Runs of native file work with the GIL released, and the cancellation test
// they make (internal to dovrik_skill.loader.local).
//
// A load takes and drops the GIL around each system call when it must ask
// the host at every step; with other threads waiting for the GIL, each of
// those hand-offs costs far more than the call itself. Where a step's host
// work is rare (a cancellation test of an event whose flag is native, an
// error, a name that is not ASCII), the step instead runs as one stretch
// with the GIL released, and takes it back only around that host work.
#pragma once

#include <atomic>
#include <memory>

#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader::local {

class NativeStretch {
public:
    // Releases the GIL when `release` is set. Otherwise the stretch runs its
    // host work as it comes, and each system call releases the GIL itself.
    explicit NativeStretch(bool release) : state_(release ? PyEval_SaveThread() : nullptr) {}
    NativeStretch(const NativeStretch&) = delete;
    NativeStretch& operator=(const NativeStretch&) = delete;
    ~NativeStretch() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }

    // Runs `work` with the GIL held. `work` returns only native values: the
    // GIL is released again as it returns. An exception it raises leaves the
    // stretch untouched and reaches the stretch's caller with the GIL held.
    template <class Work>
    decltype(auto) with_gil(Work&& work) {
        if (state_ == nullptr) return work();
        PyEval_RestoreThread(state_);
        ReleasedAgain again{state_};
        return work();
    }

private:
    struct ReleasedAgain {
        PyThreadState*& state;
        ~ReleasedAgain() { state = PyEval_SaveThread(); }
    };
    PyThreadState* state_;
};

// The flag a load() call sets, beside its event, when its task is
// cancelled. While registered, the flag of `event` is found by the event.
class CancelFlagRegistration {
public:
    explicit CancelFlagRegistration(nb::handle event);
    CancelFlagRegistration(const CancelFlagRegistration&) = delete;
    CancelFlagRegistration& operator=(const CancelFlagRegistration&) = delete;
    ~CancelFlagRegistration();
    // After the event itself is set.
    void set() { flag_->store(true, std::memory_order_release); }

private:
    PyObject* event_;  // kept alive by the registering call
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The cancellation test of one load, as check_cancelled makes it. The event
// of a load() call is tested through its native flag, without the GIL; any
// other event is tested with the GIL held.
class CancelProbe {
public:
    explicit CancelProbe(nb::handle cancel_event);  // with the GIL held; the caller keeps the event alive

    // Whether a test needs no GIL: no event, or the flag of a load() call's event.
    bool native() const { return event_ == nullptr || flag_ != nullptr; }
    // Raises "Skill loading cancelled" once the event is set.
    void check(NativeStretch& stretch) const;
    // The same, with the GIL held.
    void check() const;

private:
    PyObject* event_ = nullptr;
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Whether a step may run as one stretch with the GIL released.
inline bool stretch_allowed(const CancelProbe& probe) { return probe.native() && !is_windows_platform(); }

}  // namespace dovrik_skill::loader::local

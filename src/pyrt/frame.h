// The machinery shared by bridged coroutines and asynchronous generators: a
// C++20 coroutine frame that suspends on Python awaitables, and the driver
// that steps it the way `yield from` steps a delegate.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace pyrt {
class Coro;
class AsyncGen;
nb::object to_python(Coro&& coroutine);
nb::object to_python(AsyncGen&& generator);
}  // namespace pyrt

namespace pyrt::detail {

// State a frame shares with its driver.
struct FramePromiseBase {
    // A user-declared constructor: g++ would otherwise initialise an
    // aggregate promise from the coroutine's own arguments.
    FramePromiseBase() {}

    nb::object awaiting;          // the awaitable the frame has just suspended on
    nb::object resume_value;      // what the suspended expression evaluates to
    nb::object resume_exception;  // or the exception it raises
    nb::object yielded;           // set by co_yield (generators)
    bool has_yielded = false;
    nb::object result;            // co_return value (coroutines)
    std::exception_ptr failure;   // exception that left the frame

    // Frames live in the host's small-object allocator, much cheaper than
    // the C++ heap for the short frames of one await; every frame is made
    // and destroyed with the GIL held.
    static void* operator new(std::size_t size) {
        void* memory = PyObject_Malloc(size);
        if (!memory) throw std::bad_alloc();
        return memory;
    }
    static void operator delete(void* memory) noexcept { PyObject_Free(memory); }

    // Nothing runs until the first step; a finished frame stays suspended
    // until its driver destroys it.
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() { failure = std::current_exception(); }

    // Called by an awaiter when the frame resumes.
    nb::object take_resume() {
        if (resume_exception.is_valid()) {
            PyErr_SetRaisedException(resume_exception.release().ptr());
            throw nb::python_error();
        }
        nb::object value = std::move(resume_value);
        return value.is_valid() ? value : nb::none();
    }
};

// `co_await <python awaitable>` inside a bridged frame.
struct PythonAwaiter {
    nb::object awaitable;
    FramePromiseBase* promise = nullptr;

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> handle) noexcept {
        promise = &handle.promise();
        promise->awaiting = std::move(awaitable);
    }
    nb::object await_resume() { return promise->take_resume(); }
};

// Awaiting inside a frame: Python objects, and other bridged coroutines.
struct AwaitTransforms {
    PythonAwaiter await_transform(nb::handle awaitable) { return {nb::borrow(awaitable)}; }
    PythonAwaiter await_transform(Coro&& coroutine);
};

enum class StepKind { ToLoop, Yielded, Returned, Raised };

// A suspended frame and the iterator it currently delegates to.
class Frame {
public:
    Frame() = default;
    Frame(std::coroutine_handle<> handle, FramePromiseBase* promise)
        : handle_(handle), promise_(promise) {}
    Frame(Frame&& other) noexcept { *this = std::move(other); }
    Frame& operator=(Frame&& other) noexcept {
        if (this != &other) {
            destroy();
            handle_ = std::exchange(other.handle_, {});
            promise_ = std::exchange(other.promise_, nullptr);
            started_ = other.started_;
            delegate_ = std::move(other.delegate_);
        }
        return *this;
    }
    ~Frame() { destroy(); }

    bool valid() const { return static_cast<bool>(handle_); }
    bool started() const { return started_; }
    bool executing() const { return executing_; }

    // Steps the frame with `value` sent in (nullptr means None) or, when
    // `thrown` is given, with that exception raised at the suspension point.
    // On ToLoop, Yielded and Returned `*out` receives a new reference; on
    // Raised the error indicator is set. A frame that returned or raised is
    // destroyed.
    StepKind step(PyObject* value, PyObject* thrown, PyObject** out);

    // Destroys the frame without running it further (its locals are released).
    void destroy() noexcept {
        if (handle_) destroy_frame();
    }

private:
    void destroy_frame() noexcept;

    std::coroutine_handle<> handle_{};
    FramePromiseBase* promise_ = nullptr;
    nb::object delegate_;
    bool started_ = false;
    bool executing_ = false;
};

// Ownership of a C++ coroutine frame until a Python object takes it over:
// the common base of Coro and AsyncGen.
template <typename Promise>
class OwnedFrame {
public:
    OwnedFrame() = default;
    explicit OwnedFrame(std::coroutine_handle<Promise> handle) : handle_(handle) {}
    OwnedFrame(OwnedFrame&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    OwnedFrame& operator=(OwnedFrame&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~OwnedFrame() {
        if (handle_) handle_.destroy();
    }

    // Where the frame lives (what the promise's operator new returned).
    void* address() const { return handle_.address(); }

    // Hands the frame over to a driver (the Python object).
    Frame release_frame() {
        auto handle = std::exchange(handle_, {});
        return Frame(handle, &handle.promise());
    }

private:
    std::coroutine_handle<Promise> handle_{};
};

// The iterator that `await obj` steps, as the interpreter obtains it.
PyObject* awaitable_iterator(PyObject* awaitable);

// Sets StopIteration carrying `value` (any object, tuples included).
void set_stop_iteration(PyObject* value);

}  // namespace pyrt::detail

namespace nanobind::detail {

// Returning a bridged frame (Coro or AsyncGen) from a bound function hands
// Python the object that drives it; such frames never come from Python.
template <typename Bridged>
struct bridged_frame_caster {
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(Bridged&& value, rv_policy, cleanup_list*) noexcept {
        try {
            return pyrt::to_python(std::move(value)).release();
        } catch (...) {
            pyrt::restore_current_exception();
            return handle();
        }
    }
};

}  // namespace nanobind::detail

// C++20 coroutines exposed as Python coroutine objects.
//
//   pyrt::Coro fetch(nb::object session) {      // parameters by value!
//       nb::object reply = co_await session.attr("get")();
//       co_return reply;
//   }
//
// A bound function returning pyrt::Coro hands Python a coroutine object
// (registered as collections.abc.Coroutine) that runs nothing until its first
// send. `co_await` accepts any Python awaitable and delegates to its
// `__await__()` iterator exactly as `yield from` does: yielded values go up to
// the event loop, the iterator's return value becomes the value of the
// expression and a Python exception surfaces as nb::python_error, so C++ code
// can catch a CancelledError, clean up (awaiting again) and rethrow.
//
// Coroutine parameters must be owned values: a reference parameter dangles
// once the caller returns, long before the frame first runs.
#pragma once

#include "pyrt/frame.h"

namespace pyrt {

struct CoroPromise;

namespace detail {
// A bridged coroutine's frame shares one block with the Python object that
// will drive it: the object's room first, then the frame. Freeing the frame
// gives the block back only while no object lives in it; a live object gives
// it back when it dies.
void* allocate_coroutine_frame(std::size_t size);
void free_coroutine_frame(void* frame) noexcept;
}  // namespace detail

class Coro : public detail::OwnedFrame<CoroPromise> {
public:
    using promise_type = CoroPromise;
    using OwnedFrame::OwnedFrame;
};

struct CoroPromise : detail::FramePromiseBase, detail::AwaitTransforms {
    CoroPromise() {}
    static void* operator new(std::size_t size) { return detail::allocate_coroutine_frame(size); }
    static void operator delete(void* frame) noexcept { detail::free_coroutine_frame(frame); }
    Coro get_return_object() {
        return Coro(std::coroutine_handle<CoroPromise>::from_promise(*this));
    }
    void return_value(nb::handle value) { result = nb::borrow(value); }
};

// The Python coroutine object driving `coroutine`.
nb::object to_python(Coro&& coroutine);

// The Python type of bridged coroutines (for isinstance checks in tests).
PyTypeObject* coroutine_type();

}  // namespace pyrt

namespace nanobind::detail {
template <>
struct type_caster<pyrt::Coro> : bridged_frame_caster<pyrt::Coro> {
    NB_TYPE_CASTER(pyrt::Coro, const_name("collections.abc.Coroutine"))
    using bridged_frame_caster<pyrt::Coro>::from_cpp;
};
}  // namespace nanobind::detail

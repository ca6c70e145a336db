// C++20 coroutines exposed as Python asynchronous generators.
//
//   pyrt::AsyncGen numbers(nb::object source) {
//       co_await asyncio_sleep(0);
//       nb::object sent = co_yield nb::int_(1);   // asend() value, or None
//       co_yield nb::int_(2);
//   }
//
// The Python object (registered as collections.abc.AsyncGenerator) has the
// semantics of a native asynchronous generator: `__anext__`, `asend`,
// `athrow`, `aclose`; closing before the first item runs nothing; `aclose()`
// at a yield raises GeneratorExit there (as nb::python_error), and the frame
// may await clean-up before it ends; a frame that yields again instead gets
// RuntimeError. The interpreter's asynchronous-generator hooks are honoured,
// so an event loop finalises generators left unclosed.
#pragma once

#include "pyrt/frame.h"

namespace pyrt {

struct AsyncGenPromise;

class AsyncGen : public detail::OwnedFrame<AsyncGenPromise> {
public:
    using promise_type = AsyncGenPromise;
    using OwnedFrame::OwnedFrame;
};

// `co_yield item` suspends the frame with `item` for the consumer and
// evaluates to the value sent by asend() (None for __anext__), or raises
// what athrow()/aclose() delivers.
struct AsyncGenYield {
    detail::FramePromiseBase* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    nb::object await_resume() { return promise->take_resume(); }
};

struct AsyncGenPromise : detail::FramePromiseBase, detail::AwaitTransforms {
    AsyncGenPromise() {}
    AsyncGen get_return_object() {
        return AsyncGen(std::coroutine_handle<AsyncGenPromise>::from_promise(*this));
    }
    AsyncGenYield yield_value(nb::handle item) {
        yielded = nb::borrow(item);
        has_yielded = true;
        return AsyncGenYield{this};
    }
    void return_void() {}
};

// The Python asynchronous generator object driving `generator`.
nb::object to_python(AsyncGen&& generator);

PyTypeObject* async_generator_type();

}  // namespace pyrt

namespace nanobind::detail {
template <>
struct type_caster<pyrt::AsyncGen> : bridged_frame_caster<pyrt::AsyncGen> {
    NB_TYPE_CASTER(pyrt::AsyncGen, const_name("collections.abc.AsyncGenerator"))
    using bridged_frame_caster<pyrt::AsyncGen>::from_cpp;
};
}  // namespace nanobind::detail

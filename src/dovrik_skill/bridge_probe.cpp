// dovrik_skill._bridge_probe: small C++ coroutines and asynchronous
// generators through which the tests exercise the coroutine bridge.
#include "pyrt/pyrt.h"

namespace {

// Awaits `awaitable` and returns its result.
pyrt::Coro await_one(nb::object awaitable) {
    nb::object result = co_await awaitable;
    co_return result;
}

// Awaits each awaitable in turn and returns the list of results.
pyrt::Coro await_each(nb::list awaitables) {
    nb::list results;
    for (nb::handle awaitable : awaitables) results.append(co_await awaitable);
    co_return results;
}

// Awaits `awaitable`; on any exception records it in `seen`, awaits
// `cleanup()` and raises the exception again.
pyrt::Coro await_with_cleanup(nb::object awaitable, nb::object cleanup, nb::list seen) {
    nb::object failure;
    try {
        co_return co_await awaitable;
    } catch (nb::python_error& error) {
        failure = pyrt::exception_of(error);
        seen.append(failure);
    }
    co_await cleanup();
    pyrt::raise_object(failure);
}

// Awaits `awaitable` and returns the exception it raised, or None.
pyrt::Coro catch_exception(nb::object awaitable) {
    try {
        co_await awaitable;
    } catch (nb::python_error& error) {
        co_return pyrt::exception_of(error);
    }
    co_return nb::none();
}

// Awaits `awaitable`, then raises ValueError(message) from C++.
pyrt::Coro fail_after(nb::object awaitable, std::string message) {
    co_await awaitable;
    throw nb::value_error(message.c_str());
}

// Yields 0..count-1, awaiting `step()` before each item. On GeneratorExit or
// any other exception records it in `seen` and awaits `cleanup()` before
// letting it propagate.
pyrt::AsyncGen counter(int count, nb::object step, nb::object cleanup, nb::list seen) {
    nb::object failure;
    try {
        for (int i = 0; i < count; ++i) {
            co_await step();
            co_yield nb::int_(i);
        }
        seen.append("exhausted");
        co_return;
    } catch (nb::python_error& error) {
        failure = pyrt::exception_of(error);
        seen.append(failure);
    }
    co_await cleanup();
    pyrt::raise_object(failure);
}

// Yields `first`, then each value sent in, until None is sent.
pyrt::AsyncGen echo(nb::object first) {
    nb::object sent = co_yield first;
    while (!sent.is_none()) sent = co_yield sent;
}

// Yields once, then yields again when asked to close (a faulty generator).
pyrt::AsyncGen ignores_close() {
    try {
        co_yield nb::int_(1);
    } catch (nb::python_error&) {
    }
    co_yield nb::int_(2);
}

}  // namespace

PYRT_SUBMODULE(bridge_probe, "dovrik_skill._bridge_probe", false) {
    pyrt::def(m, "await_one", &await_one, nb::arg("awaitable"));
    pyrt::def(m, "await_each", &await_each, nb::arg("awaitables"));
    pyrt::def(m, "await_with_cleanup", &await_with_cleanup, nb::arg("awaitable"), nb::arg("cleanup"),
              nb::arg("seen"));
    pyrt::def(m, "catch_exception", &catch_exception, nb::arg("awaitable"));
    pyrt::def(m, "fail_after", &fail_after, nb::arg("awaitable"), nb::arg("message"));
    pyrt::def(m, "counter", &counter, nb::arg("count"), nb::arg("step"), nb::arg("cleanup"),
              nb::arg("seen"));
    pyrt::def(m, "echo", &echo, nb::arg("first"));
    pyrt::def(m, "ignores_close", &ignores_close);
}

// Worker-thread loading with cancellation.
#include "dovrik_skill/loader/local_thread.h"

#include "dovrik_skill/loader/local_stretch.h"

namespace dovrik_skill::loader::local {

pyrt::Coro run_in_thread_cancellable(nb::object fn, nb::tuple args) {
    static pyrt::LazyAttr event_type{"threading", "Event"};
    static pyrt::LazyAttr ensure_future{"asyncio", "ensure_future"};
    static pyrt::LazyAttr shield{"asyncio", "shield"};

    nb::object event = event_type.get()();
    // The worker tests the event through this flag where it runs without
    // the GIL; it is set right after the event.
    CancelFlagRegistration flag(event);
    nb::dict kwargs;
    kwargs["cancel_event"] = event;
    nb::object worker = ensure_future.get()(pyrt::run_in_thread(fn, args, kwargs));

    nb::object cancellation;
    try {
        nb::object result = co_await shield.get()(worker);
        co_return result;
    } catch (nb::python_error& error) {
        if (!pyrt::is_cancelled_error(error)) throw;
        cancellation = pyrt::exception_of(error);
    }

    // Joining: the worker is told to stop and awaited until it has returned;
    // further cancellations do not shorten the wait.
    event.attr("set")();
    flag.set();
    while (!nb::cast<bool>(worker.attr("done")())) {
        bool finished_with_error = false;
        try {
            co_await shield.get()(worker);
        } catch (nb::python_error& error) {
            if (!pyrt::is_cancelled_error(error)) finished_with_error = true;
        }
        if (finished_with_error) break;
    }
    // The outcome is retrieved so that the loop never reports it as unretrieved.
    if (!nb::cast<bool>(worker.attr("cancelled")())) worker.attr("exception")();
    pyrt::raise_object(cancellation);
}

void add_thread_runner(nb::module_ m) {
    static pyrt::LazyAttr type_var{"typing", "TypeVar"};
    m.attr("_T") = type_var.get()("_T");
    pyrt::def(m, "_run_in_thread_cancellable", [](nb::object fn, nb::args args) {
        return run_in_thread_cancellable(std::move(fn), nb::tuple(args));
    }, nb::arg("fn"), nb::arg("args"));
}

}  // namespace dovrik_skill::loader::local

// Primitive calls raced against the call's deadline and cancellation token,
// with exactly one owner for the termination of a sandbox whose primitive
// lost: the primitive once it has started, the runtime otherwise.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

// Setting the event is the first thing the task does. A task cancelled before its first step
// doesn't run this body, so a clear event proves that the operation was not entered.
pyrt::Coro begin(nb::object started, nb::object operation) {
    started.attr("set")();
    co_return co_await operation;
}

// Gives up a primitive task that lost its race.
pyrt::Coro abort_primitive(nb::object self, nb::object task, nb::object started,
                           nb::object operation, nb::object session, nb::object code) {
    // Cancelling only requests the end of the task. The event is read straight after, with no
    // await between, so the task can't start in the meantime and change the owner.
    task.attr("cancel")();
    if (truthy(started.attr("is_set")())) {
        self.attr("_discard_primitive_owned")(session, code);
    } else {
        close_unstarted(operation);  // the cancelled task never reaches it
        co_await self.attr("_terminate_runtime_owned")(session, code);
    }
    // A zero timeout gives the loop a chance to deliver the cancellation without waiting for slow
    // cleanup; wait neither raises on timeout nor cancels the task. The consume callback then gets
    // the task now, or when it ends.
    co_await asyncio_attr("wait")(make_set(task), "timeout"_a = 0);
    if (task_done(task)) {
        consume_callback()(task);
    } else {
        task.attr("add_done_callback")(consume_callback());
    }
    co_return nb::none();
}

pyrt::Coro await_primitive(nb::object self, nb::object operation, nb::object timeout,
                           nb::object scope, nb::object session) {
    nb::object started = asyncio_attr("Event")();
    nb::object token = scope.attr("cancellation_token");
    // With the token already set no task is made, so the operation is closed here and the runtime
    // ends the session itself.
    if (!token.is_none() && truthy(token.attr("is_set")())) {
        close_unstarted(operation);
        co_await self.attr("_terminate_runtime_owned")(session, kOperationFailed);
        co_await asyncio_attr("sleep")(0);
        pyrt::raise_object(cancelled_error());
    }
    nb::object waiter = start_token_waiter(token);
    nb::object task = create_task(pyrt::to_python(begin(started, operation)));

    enum class Lost { None, Token, Deadline } lost = Lost::None;
    nb::object result;
    nb::object failure;
    try {
        nb::object outcome = co_await first_completed(task, waiter, timeout);
        nb::object done = outcome[nb::int_(0)];
        // The task is looked at first, so a primitive that finishes together with the token or
        // deadline still counts as the winner. result() rethrows the primitive's own exception
        // into the handler below.
        if (set_has(done, task)) {
            result = task.attr("result")();
        } else if (waiter.is_valid() && set_has(done, waiter)) {
            lost = Lost::Token;
        } else {
            lost = Lost::Deadline;
        }
    } catch (...) {
        // Kept for later because C++ forbids co_await inside a catch handler, and giving up the
        // task needs one.
        failure = pyrt::current_exception_object();
    }
    if (lost != Lost::None) {
        try {
            // A set token ends the session with kOperationFailed and raises a cancellation; a
            // passed deadline uses kCommandTimeout and raises TimeoutError. An error from the
            // abort itself replaces either.
            co_await pyrt::to_python(abort_primitive(
                self, task, started, operation, session,
                nb::str(lost == Lost::Token ? kOperationFailed : kCommandTimeout)));
            failure = lost == Lost::Token ? cancelled_error()
                                          : nb::handle(PyExc_TimeoutError)();
        } catch (...) {
            failure = pyrt::current_exception_object();
        }
    }
    // A cancellation of the caller interrupts the wait but leaves the task running, so it has to
    // be given up here. If the primitive itself ended in cancellation, the task is done and there
    // is nothing to stop.
    if (failure.is_valid() && is_cancellation(failure) && !task_done(task)) {
        try {
            co_await pyrt::to_python(
                abort_primitive(self, task, started, operation, session,
                                nb::str(kOperationFailed)));
        } catch (...) {
            failure = pyrt::current_exception_object();
        }
    }
    drop_token_waiter(waiter);
    if (failure.is_valid()) pyrt::raise_object(failure);
    co_return result;
}

pyrt::Coro terminate_runtime_owned(nb::object self, nb::object session, nb::object code) {
    // Compared by identity: if the runtime has since moved to another session or none, this call
    // must leave that state alone.
    if (!same(self.attr("_session"), session)) co_return nb::none();
    nb::object key = run_key(session.attr("owner"), session.attr("request_id"));
    // Both records are made before the close is awaited, so other tasks that run during the await
    // already find the run marked.
    self.attr("_invalidated_runs")[key] = code;
    self.attr("_closing_runs").attr("add")(key);
    co_await self.attr("_close_locked")(session);
    co_return nb::none();
}

}  // namespace

void add_race_methods(nb::dict ns) {
    ns["_await_primitive"] =
        pyrt::method("_await_primitive", &await_primitive, nb::arg("operation").none(),
                     nb::arg("timeout").none(), nb::arg("scope").none(), nb::arg("session").none(),
                     "Race a primitive with context cancellation without a second termination owner.");
    ns["_terminate_runtime_owned"] =
        pyrt::method("_terminate_runtime_owned", &terminate_runtime_owned,
                     nb::arg("session").none(), nb::arg("code"),
                     "Terminate a session when no cancelled public primitive can own that work.");
}

}  // namespace dovrik_skill::workspace_runtime

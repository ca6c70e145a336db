// Backend creation raced against the call's deadline and cancellation token,
// and the late creates: abandoned creations whose eventual sandbox is
// terminated by a finalizer task once the creation finishes.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

// Races a backend's create() against the time left and the cancellation token, and sends creations
// it gives up on to a clean-up path. A transport that arrives in time is returned. Otherwise
// _abandon_create marks the run as invalidated, files a record and asks the task to stop; once the
// task has ended, a finalizer terminates the transport if one was made after all. The finalizer
// removes the record under the lock, or keeps it with the failure when termination fails, so that
// it can be started again.
pyrt::Coro create_backend(nb::object self, nb::object backend, nb::object request_id,
                          nb::object owner, nb::object generation, nb::object scope) {
    nb::object token = scope.attr("cancellation_token");
    // A token set beforehand ends the call before create() is called, so there is nothing to
    // abandon.
    if (!token.is_none() && truthy(token.attr("is_set")())) pyrt::raise_object(cancelled_error());
    // The wait's time-out is taken before the creation starts: a call with no
    // time left then starts nothing, so no creation is left running untracked.
    nb::object timeout = operation_timeout(scope);
    nb::object creator = create_task(backend.attr("create")(request_id, scope.attr("policy")));
    nb::object waiter = start_token_waiter(token);

    auto abandon = [&](const char* code) {
        self.attr("_abandon_create")(creator, backend, owner, request_id, generation, code);
    };
    bool abandoned = false;
    bool cancel_after_pass = false;
    nb::object result;
    nb::object failure;
    try {
        nb::object outcome = co_await first_completed(creator, waiter, timeout);
        nb::object done = outcome[nb::int_(0)];
        // The token is asked directly as well, because it can be set before the waiter task has
        // had its turn to finish. Without a token the waiter is an invalid object, so the None
        // test must come first.
        bool cancelled = !token.is_none() &&
                         (truthy(token.attr("is_set")()) || set_has(done, waiter));
        if (set_has(done, creator)) {
            // Raises the creator's own error if creation failed; that goes to the handler below
            // and is passed on without an abandoned record unless it is a cancellation.
            result = creator.attr("result")();
            // The sandbox exists but the caller has cancelled: it is abandoned like an unfinished
            // one, and since the task is done its finalizer is started at once.
            if (cancelled) {
                abandon(kOperationFailed);
                abandoned = true;
                cancel_after_pass = true;
            } else if (nb::cast<double>(scope.attr("remaining")()) <= 0) {
                abandon(kCommandTimeout);
                abandoned = true;
                pyrt::raise_object(nb::handle(PyExc_TimeoutError)());
            }
        } else {
            // The creator is still running, so either the token fired or the time ran out. If both
            // happened, cancellation decides the code and the exception.
            abandon(cancelled ? kOperationFailed : kCommandTimeout);
            abandoned = true;
            pyrt::raise_object(cancelled ? cancelled_error() : nb::handle(PyExc_TimeoutError)());
        }
    } catch (...) {
        // Kept as an object because C++ does not allow co_await inside a catch handler; the steps
        // that follow can then still wait before it is raised.
        failure = pyrt::current_exception_object();
    }
    if (cancel_after_pass) {
        try {
            // Yields one pass of the loop, which lets the finalizer task just scheduled begin
            // before the cancellation is raised.
            co_await asyncio_attr("sleep")(0);
            failure = cancelled_error();
        } catch (...) {
            failure = pyrt::current_exception_object();
        }
    }
    // Covers cancellation of the calling task itself: asyncio.wait does not cancel the tasks it
    // waits on, so the creator would go on untracked. The `abandoned` flag prevents a second
    // record for the same creation.
    if (failure.is_valid() && is_cancellation(failure) && !abandoned) {
        try {
            abandon(kOperationFailed);
        } catch (...) {
            failure = pyrt::current_exception_object();
        }
    }
    drop_token_waiter(waiter);
    if (failure.is_valid()) pyrt::raise_object(failure);
    co_return result;
}

// Contains no await, so no other task of the loop runs between marking the run and filing its
// record.
void abandon_create(nb::object self, nb::object task, nb::object backend, nb::object owner,
                    nb::object request_id, nb::object generation, nb::object code) {
    nb::object key = run_key(owner, request_id);
    self.attr("_invalidated_runs")[key] = code;
    nb::object record = nb::handle(state().late_create)(generation, task, backend, key);
    // The generation keeps this record apart from a later run with the same owner and request id.
    nb::object late_key = nb::make_tuple(owner, request_id, generation);
    nb::object late = self.attr("_late_creates");
    nb::object records = late.attr("get")(late_key);
    if (records.is_none()) {
        records = make_set();
        late[late_key] = records;
    }
    records.attr("add")(record);
    nb::object terminate_if_created = nb::cpp_function(
        [self, record](nb::handle) { self.attr("_start_late_finalizer")(record); },
        nb::name("terminate_if_created"), nb::arg("done_task").none());
    // cancel() is only a request, and the creation may still finish with a transport. The callback
    // therefore runs however the task ends; a task already done is handled directly.
    if (task_done(task)) {
        terminate_if_created(task);
    } else {
        task.attr("cancel")();
        task.attr("add_done_callback")(terminate_if_created);
    }
}

void start_late_finalizer(nb::object self, nb::object record) {
    // One finalizer at a time per record. A failed one resets this field to None, which allows
    // another start.
    if (!record.attr("finalizer").is_none()) return;
    nb::setattr(record, "finalizer", create_task(self.attr("_finalize_late_create")(record)));
}

pyrt::Coro finalize_late_create(nb::object self, nb::object record) {
    // The sentinel means the task's result has not been read yet, whereas None means that creation
    // yielded nothing to terminate.
    if (same(record.attr("transport"), state().no_transport)) {
        nb::object transport;
        try {
            transport = record.attr("task").attr("result")();
        } catch (nb::python_error&) {
            transport = nb::none();
        }
        nb::setattr(record, "transport", transport);
    }
    nb::object transport = record.attr("transport");
    if (!transport.is_none()) {
        nb::object failure;
        try {
            co_await self.attr("_terminate_created_backend")(record.attr("backend"), transport);
        } catch (...) {
            failure = pyrt::current_exception_object();
        }
        if (failure.is_valid()) {
            co_await lock_acquire(self);
            // The record stays in _late_creates, and clearing `finalizer` makes it eligible for
            // another attempt with the transport already stored.
            nb::setattr(record, "failure", failure);
            nb::setattr(record, "finalizer", nb::none());
            lock_release(self);
            co_return nb::none();
        }
    }
    co_await lock_acquire(self);
    try {
        nb::object key = record.attr("run_key");
        // Must have the same shape as the key built in abandon_create, or the record is never
        // found.
        nb::object late_key =
            nb::make_tuple(key[nb::int_(0)], key[nb::int_(1)], record.attr("generation"));
        nb::object late = self.attr("_late_creates");
        nb::object records = late.attr("get")(late_key);
        if (!records.is_none()) {
            records.attr("discard")(record);
            // Drops the entry with its last record, so finished runs do not pile up in the
            // dictionary.
            if (PySet_GET_SIZE(records.ptr()) == 0) late.attr("pop")(late_key, nb::none());
        }
    } catch (...) {
        // Without this release, an error here would leave the lock held and block every later
        // acquirer.
        lock_release(self);
        throw;
    }
    lock_release(self);
    co_return nb::none();
}

pyrt::Coro terminate_created_backend(nb::object, nb::object backend, nb::object transport) {
    co_await backend.attr("terminate")(transport);
    co_return nb::none();
}

}  // namespace

void add_creation_methods(nb::dict ns) {
    ns["_create_backend"] =
        pyrt::method("_create_backend", &create_backend, nb::arg("backend").none(),
                     nb::arg("request_id").none(), nb::arg("owner").none(),
                     nb::arg("generation").none(), nb::arg("scope").none());
    ns["_abandon_create"] = pyrt::method(
        "_abandon_create", &abandon_create, nb::arg("task").none(), nb::arg("backend").none(),
        nb::arg("owner").none(), nb::arg("request_id").none(), nb::arg("generation").none(),
        nb::arg("code").none());
    ns["_start_late_finalizer"] =
        pyrt::method("_start_late_finalizer", &start_late_finalizer, nb::arg("record").none());
    ns["_finalize_late_create"] =
        pyrt::method("_finalize_late_create", &finalize_late_create, nb::arg("record").none(),
                     "Terminate a late creator without letting it alter a newer generation.");
    ns["_terminate_created_backend"] =
        pyrt::method("_terminate_created_backend", &terminate_created_backend,
                     nb::arg("backend").none(), nb::arg("transport").none());
}

}  // namespace dovrik_skill::workspace_runtime

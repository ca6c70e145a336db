// The session lifecycle of SandboxedWorkspaceRuntime: preparation (creation
// and staging once per run), closing through one shared termination task,
// invalidation with tombstones, and the run clean-up that drains abandoned
// creations before the run key may be used again.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

// Keeps one current session in `_session` and moves it from creation through staging to
// termination. `prepare` takes the state lock, lets `prepare_locked` refuse or reuse, and calls
// `create_session` and `stage_session` where work remains. A session leaves through
// `close_locked`, which terminates its sandbox, or through `discard_primitive_owned`, which just
// forgets it. Refusals rest on two records keyed by owner and request ID: `_closing_runs` and the
// error codes in `_invalidated_runs`. `cleanup` closes the session under the lock, then drains
// late creations with the lock free, and finally reopens the run key.
constexpr const char* kBusy = "workspace_busy";

// ---- closing ------------------------------------------------------------------

// Forgets `session` when it is still the current one.
void release_session(nb::handle self, nb::handle session) {
    // The identity test makes a late or repeated release harmless: if a newer session has become
    // current meanwhile, it stays.
    if (same(self.attr("_session"), session)) nb::setattr(self, "_session", nb::none());
}

// Once its termination has ended, however it ended, a session is released: a
// sandbox whose termination failed is not helped by keeping it current, and a
// current session of a finished run refuses every other run for good.
pyrt::Coro close_locked(nb::object self, nb::object session) {
    // The caller must hold the state lock. A session that is no longer current has already been
    // released, so closing it again does nothing.
    if (!same(self.attr("_session"), session)) co_return nb::none();
    nb::object task = session.attr("termination_task");
    nb::object backend = self.attr("_backend");
    // The task is stored on the session so that a second closer waits for the same termination
    // instead of starting another. Without a backend there is nothing to terminate, and the
    // session is simply released below.
    if (task.is_none() && !backend.is_none()) {
        task = create_task(backend.attr("terminate")(session.attr("transport")));
        nb::setattr(session, "termination_task", task);
    }
    if (!task.is_none()) {
        nb::object failure;
        try {
            // The shield keeps a cancelled closer from cancelling the termination itself; just the
            // wait ends.
            co_await asyncio_attr("shield")(task);
        } catch (...) {
            failure = pyrt::current_exception_object();
        }
        if (failure.is_valid()) {
            // An unfinished task here means that the wait was interrupted, not that the
            // termination failed. The session therefore stays current until the callback runs,
            // which keeps other runs out while the sandbox is still being terminated.
            if (!task_done(task)) {
                // The closer gave up while the termination runs on: settle the
                // session when it ends, as the closer would have, and log a
                // failure that no closer is left to receive.
                task.attr("add_done_callback")(nb::cpp_function(
                    [self, session](nb::handle done) {
                        // Asking a cancelled task for its exception would raise, so cancellation
                        // is ruled out first.
                        if (!truthy(done.attr("cancelled")())) {
                            nb::object error = done.attr("exception")();
                            if (!error.is_none())
                                logger().exception(
                                    error, "Workspace sandbox termination failed for request %s",
                                    {session.attr("request_id")});
                        }
                        release_session(self, session);
                    },
                    nb::name("settle_termination"), nb::arg("done_task")));
                pyrt::raise_object(failure);
            }
            release_session(self, session);
            pyrt::raise_object(failure);
        }
    }
    release_session(self, session);
    co_return nb::none();
}

// Records `code` as the run's tombstone and then closes the session, both under the lock. The
// tombstone comes first, so the run stays refused even when termination fails. It is also written
// when `session` is no longer the current one, in which case the close does nothing.
pyrt::Coro invalidate_session(nb::object self, nb::object session, nb::object code) {
    co_await lock_acquire(self);
    nb::object failure;
    try {
        nb::object key = run_key(session.attr("owner"), session.attr("request_id"));
        self.attr("_invalidated_runs")[key] = code;
        co_await self.attr("_close_locked")(session);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    // The failure is held back until here so that the lock is given up on both paths. The other
    // locked methods use the same shape, since C++ does not allow `co_await` inside a catch
    // handler.
    lock_release(self);
    if (failure.is_valid()) pyrt::raise_object(failure);
    co_return nb::none();
}

// Starts no termination and takes no lock. If another session is current, neither `_session` nor
// the tombstones change. Otherwise the run is refused from now on with `code`, until `cleanup`
// removes the tombstone.
void discard_primitive_owned(nb::object self, nb::object session, nb::object code) {
    if (!same(self.attr("_session"), session)) return;
    release_session(self, session);
    self.attr("_invalidated_runs")[run_key(session.attr("owner"), session.attr("request_id"))] =
        code;
}

// ---- preparation ----------------------------------------------------------------

nb::object staged_sizes(nb::handle skill) {
    nb::dict sizes;
    for (nb::handle resource : skill.attr("resources")) {
        // Keys are the UTF-8 bytes of the path, not the text, so a lookup has to encode its path
        // the same way. The sizes are those declared by the entries, which staging has compared
        // with the content by then.
        sizes[resource.attr("path").attr("encode")("utf-8")] = resource.attr("size_bytes");
    }
    return sizes;
}

pyrt::Coro create_session(nb::object self, nb::object skill, nb::object request_id,
                          nb::object scope, nb::object owner) {
    nb::object handle;
    nb::object failure;
    try {
        nb::object backend = self.attr("_backend");
        // The backend is built on first use and kept for later sessions. If the factory raises,
        // `_backend` stays None and the next preparation calls the factory again.
        if (backend.is_none()) {
            backend = self.attr("_backend_factory")();
            nb::setattr(self, "_backend", backend);
        }
        // The number is stored before the creation is awaited, so a failed attempt uses it up.
        // With `_next_generation` at 4, this attempt gets 5, and the next one gets 6 whether or
        // not this one succeeds.
        nb::object generation = nb::int_(nb::cast<long long>(self.attr("_next_generation")) + 1);
        nb::setattr(self, "_next_generation", generation);
        handle = co_await self.attr("_create_backend")(backend, request_id, owner, generation, scope);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        // Cancellation and time-outs pass as they are; so does a call that had
        // no time left to start a creation, which is a time-out of the call
        // rather than a fault of the backend.
        if (is_cancellation(failure) || is_timeout_error(failure) || !is_ordinary_error(failure))
            pyrt::raise_object(failure);
        if (is_execution_error(failure) && error_code(failure) == kCommandTimeout)
            pyrt::raise_object(failure);
        logger().exception(failure, "Workspace backend creation failed for request %s",
                           {request_id});
        fail_from("workspace_unavailable", "The configured workspace backend is unavailable.",
                  failure);
    }
    nb::object session = nb::handle(state().session)(request_id, owner, handle, skill,
                                                      scope.attr("policy"));
    // The session becomes current before it is staged. From here on staging failures have a
    // session to close or discard, whereas a failed creation leaves `_session` untouched.
    nb::setattr(self, "_session", session);
    co_return session;
}

pyrt::Coro stage_session(nb::object self, nb::object session, nb::object skill, nb::object scope) {
    nb::object failure;
    try {
        co_await self.attr("_stage_resources")(session, scope);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        // A cancelled staging drops the session without a termination here and leaves a tombstone
        // with the default code, so the run cannot prepare again before `cleanup`.
        if (is_cancellation(failure)) {
            self.attr("_discard_primitive_owned")(session);
            pyrt::raise_object(failure);
        }
        if (is_timeout_error(failure)) {
            // Handled like a cancellation, except that the tombstone carries the time-out code,
            // which later preparations of this run will then report.
            self.attr("_discard_primitive_owned")(session, kCommandTimeout);
            pyrt::raise_object(failure);
        }
        if (!is_ordinary_error(failure)) pyrt::raise_object(failure);
        // An ordinary failure terminates the sandbox but leaves no tombstone, so the same run may
        // prepare again and get a new session. If the close itself raises, that error replaces the
        // staging failure.
        co_await self.attr("_close_locked")(session);
        // Execution errors, such as a hash mismatch or an exceeded limit, keep their own code;
        // other errors are wrapped with the original as cause.
        if (is_execution_error(failure)) pyrt::raise_object(failure);
        fail_from("workspace_staging_failed", "Workspace staging failed.", failure);
    }
    nb::setattr(session, "file_sizes", staged_sizes(skill));
    // Set last, because `prepare_locked` takes this flag as proof that staging is complete and
    // skips it from then on.
    nb::setattr(session, "staged", nb::bool_(true));
    co_return nb::none();
}

// Runs with the state lock held by `prepare`. The refusals come in a fixed order: a closing run, a
// tombstone, then a mismatch with the current session. For example, while request "r1" holds the
// session, a second call for "r1" with the same owner and policy gets that session back, and a
// call for "r2" fails with `workspace_busy`.
pyrt::Coro prepare_locked(nb::object self, nb::object skill, nb::object request_id,
                          nb::object scope, nb::object owner) {
    owner = self.attr("_owner")(owner);
    nb::object key = run_key(owner, request_id);
    if (set_has(self.attr("_closing_runs"), key))
        fail(kBusy, "The workspace is still finishing a prior run.");
    nb::object tombstone = self.attr("_invalidated_runs").attr("get")(key);
    // The stored tombstone value is itself the error code, so the caller learns why the session
    // was lost.
    if (!tombstone.is_none())
        fail(nb::cast<std::string>(tombstone), "The workspace session is no longer available.");
    nb::object session = self.attr("_session");
    if (!session.is_none()) {
        // Owners are compared by identity, request IDs and policies by value. Two equal but
        // distinct owner objects therefore count as different runs.
        if (!same(session.attr("owner"), owner))
            fail(kBusy, "The workspace is already in use by another run.");
        if (!equal(session.attr("request_id"), request_id))
            fail(kBusy, "The workspace is already bound to another request.");
        if (!equal(session.attr("policy"), scope.attr("policy")))
            fail("workspace_policy_denied", "Workspace policy changed during a run.");
    } else {
        session = co_await pyrt::to_python(create_session(self, skill, request_id, scope, owner));
    }
    // This also applies to an existing session whose staging did not complete; it is staged again
    // in the same sandbox.
    if (!truthy(session.attr("staged")))
        co_await pyrt::to_python(stage_session(self, session, skill, scope));
    co_return session;
}

pyrt::Coro prepare(nb::object self, nb::object skill, nb::object request_id, nb::object scope,
                   nb::object owner) {
    // The request ID becomes part of the run key, so an empty or non-text one is refused before
    // the lock is taken.
    if (!is_text(request_id) || PyUnicode_GetLength(request_id.ptr()) == 0)
        fail("workspace_policy_denied", "Workspace request ID is invalid.");
    self.attr("_check_policy_ceiling")(scope.attr("policy"));
    // The lock is held through creation and staging. Of two simultaneous calls for one run, the
    // second waits here and then finds the staged session, so nothing is created twice.
    co_await lock_acquire(self);
    nb::object session;
    nb::object failure;
    try {
        session = co_await pyrt::to_python(prepare_locked(self, skill, request_id, scope, owner));
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    lock_release(self);
    if (failure.is_valid()) pyrt::raise_object(failure);
    co_return session;
}

// ---- clean-up ---------------------------------------------------------------------

pyrt::Coro cleanup(nb::object self, nb::object request_id, nb::object owner) {
    owner = self.attr("_owner")(owner);
    nb::object key = run_key(owner, request_id);
    co_await lock_acquire(self);
    nb::object failure;
    try {
        // The mark outlasts this lock section. While the drain below runs without the lock,
        // `prepare` refuses this run with `workspace_busy`.
        self.attr("_closing_runs").attr("add")(key);
        nb::object session = self.attr("_session");
        if (!session.is_none() && equal(session.attr("request_id"), request_id) &&
            same(session.attr("owner"), owner)) {
            co_await self.attr("_close_locked")(session);
        }
        // Reached only when the close did not fail. After a failed close both the tombstone and
        // the closing mark remain, and the run stays refused until a later `cleanup` gets through.
        self.attr("_invalidated_runs").attr("pop")(key, nb::none());
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    lock_release(self);
    if (failure.is_valid()) pyrt::raise_object(failure);
    // The lock must be free here, because the drain takes it for each of its passes.
    co_await self.attr("_drain_late_creates")(key);
    co_await lock_acquire(self);
    try {
        // Last step: the same owner and request ID may prepare a workspace again from here.
        self.attr("_closing_runs").attr("discard")(key);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    lock_release(self);
    if (failure.is_valid()) pyrt::raise_object(failure);
    co_return nb::none();
}

// One pass of the drain under the lock: the run's records, finalizers
// (re)started, and the tasks to wait for. Returns (failure or None, tasks).
nb::object drain_pass(nb::handle self, nb::handle key, nb::object& retried, bool first) {
    nb::handle owner = key[nb::int_(0)];
    nb::object request_id = key[nb::int_(1)];
    // Matching records are copied into a list first, so the loops below do not depend on
    // `_late_creates` staying unchanged while finalizers are started.
    nb::list snapshot;
    nb::object late = self.attr("_late_creates");
    for (auto [late_key, records] : nb::borrow<nb::dict>(late)) {
        nb::object k = nb::borrow(late_key);
        if (!same(k[nb::int_(0)], owner) || !equal(k[nb::int_(1)], request_id)) continue;
        for (nb::handle record : records) snapshot.append(record);
    }
    // Records that had already failed before this drain began get one more attempt. The set is
    // filled on the first pass and kept by the caller between passes.
    if (first) {
        retried = make_set();
        for (nb::handle record : snapshot) {
            if (!record.attr("failure").is_none()) retried.attr("add")(record);
        }
    }
    nb::object failure = nb::none();
    for (nb::handle record : snapshot) {
        // Leaves alone a record whose finalizer exists or whose creation is still running; there
        // is nothing to start for it yet.
        if (!record.attr("finalizer").is_none() || !task_done(record.attr("task"))) continue;
        // Suppose a record enters the drain with a failure. Pass one takes it out of `retried`,
        // clears the failure and starts a finalizer. If it fails again, a later pass no longer
        // finds it in `retried` and reports the failure. A record that first fails during the
        // drain is reported without a retry.
        if (!record.attr("failure").is_none()) {
            if (set_has(retried, record)) {
                retried.attr("discard")(record);
                nb::setattr(record, "failure", nb::none());
            } else {
                failure = record.attr("failure");
                break;
            }
        }
        self.attr("_start_late_finalizer")(record);
    }
    nb::list tasks;
    for (nb::handle record : snapshot) {
        nb::object finalizer = record.attr("finalizer");
        // Waits for the finalizer where there is one, otherwise for the creation that has to end
        // before a finalizer can start.
        tasks.append(finalizer.is_none() ? record.attr("task") : finalizer);
    }
    return nb::make_tuple(failure, tasks);
}

pyrt::Coro drain_late_creates(nb::object self, nb::object key) {
    nb::object retried;
    bool first = true;
    // Repeats until a pass finds no records for the run. The lock is held for the pass alone, not
    // for the waiting, so other work that needs the lock can go on.
    for (;;) {
        co_await lock_acquire(self);
        nb::object pass;
        nb::object failure;
        try {
            pass = drain_pass(self, key, retried, first);
        } catch (...) {
            failure = pyrt::current_exception_object();
        }
        lock_release(self);
        if (failure.is_valid()) pyrt::raise_object(failure);
        first = false;
        nb::object found = pass[nb::int_(0)];
        if (!found.is_none()) pyrt::raise_object(found);
        nb::list tasks = nb::borrow<nb::list>(pass[nb::int_(1)]);
        if (tasks.size() == 0) co_return nb::none();
        // Exceptions are returned as results so that one failed task does not cut short the wait
        // for the rest; the next pass reads failures from the records. The shield keeps a
        // cancelled drain from cancelling the tasks.
        nb::object gathered = asyncio_attr("gather")(*nb::tuple(tasks), "return_exceptions"_a = true);
        co_await asyncio_attr("shield")(gathered);
        // Gives the event loop one more turn, so that callbacks already scheduled can run before
        // the records are read again.
        co_await asyncio_attr("sleep")(0);
    }
}

}  // namespace

// The methods above reach `_close_locked`, `_drain_late_creates` and `_discard_primitive_owned` by
// attribute lookup on `self`, so the names registered here must match those lookups. Creation,
// staging and the locked part of preparation are called directly and are not registered.
void add_session_methods(nb::dict ns) {
    ns["prepare"] = pyrt::method("prepare", &prepare, nb::arg("skill").none(),
                                 nb::arg("request_id").none(), nb::arg("scope").none(),
                                 nb::arg("owner").none() = nb::none(),
                                 "Create and stage exactly once after the executor admits a "
                                 "workspace call.");
    ns["cleanup"] = pyrt::method("cleanup", &cleanup, nb::arg("request_id").none(),
                                 nb::arg("owner").none() = nb::none(),
                                 "Close one run and drain any late creator before allowing its "
                                 "identity again.");
    ns["_drain_late_creates"] =
        pyrt::method("_drain_late_creates", &drain_late_creates, nb::arg("run_key"),
                     "Wait for tracked late creators/finalizers without holding the state lock.");
    ns["_close_locked"] = pyrt::method("_close_locked", &close_locked, nb::arg("session").none());
    ns["_invalidate_session"] =
        pyrt::method("_invalidate_session", &invalidate_session, nb::arg("session").none(),
                     nb::arg("code") = nb::str(kOperationFailed));
    ns["_discard_primitive_owned"] =
        pyrt::method("_discard_primitive_owned", &discard_primitive_owned,
                     nb::arg("session").none(), nb::arg("code") = nb::str(kOperationFailed),
                     "Forget a sandbox that a cancelled public primitive has already terminated.");
}

}  // namespace dovrik_skill::workspace_runtime

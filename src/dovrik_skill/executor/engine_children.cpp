// Child operations of a run: one model turn or tool call at a time, raced on
// the host's event loop against the run deadline and the cancellation token,
// and the bounded clean-up at the end of a run.
#include "dovrik_skill/executor/engine_internal.h"

#include "dovrik_skill/common/task_outcome.h"

#include <algorithm>
#include <cmath>

namespace dovrik::engine {

namespace {

// Reads a finished task's outcome and drops it (done callback of a child the
// run has given up on).
nb::handle abandon_callback() {
    static pyrt::LazyValue callback{[] { return dovrik_skill::common::make_outcome_consumer("abandon"); }};
    return callback.get();
}

using dovrik_skill::common::single_set;

bool task_done(nb::handle task) { return truthy(task.attr(INTERNED("done"))()); }

// Sets the waiter's result unless it is done: the done callback of each
// raced task and the time-out's timer, bound to the waiter.
PyObject* release_waiter(PyObject* waiter, PyObject* const*, Py_ssize_t) {
    PyObject* done_name;
    PyObject* set_result_name;
    try {
        done_name = INTERNED("done").ptr();
        set_result_name = INTERNED("set_result").ptr();
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
    PyObject* done = PyObject_CallMethodNoArgs(waiter, done_name);
    if (!done) return nullptr;
    int is_done = PyObject_IsTrue(done);
    Py_DECREF(done);
    if (is_done < 0) return nullptr;
    if (!is_done) {
        PyObject* set = PyObject_CallMethodOneArg(waiter, set_result_name, Py_None);
        if (!set) return nullptr;
        Py_DECREF(set);
    }
    Py_RETURN_NONE;
}

PyMethodDef release_waiter_def = {
    "_release_waiter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(release_waiter)),
    METH_FASTCALL, nullptr};

// ------------------------------------------------------ the run's deadline

constexpr const char* kDeadlineCapsule = "dovrik_skill.executor.run_deadline";

// What the run's one deadline timer and the child waits share.
struct DeadlineState {
    double deadline = 0;      // on the monotonic clock the run's budget is read from
    double clock_offset = 0;  // the loop's clock minus that clock, when the timer was made
    nb::object loop;          // the loop the timer is on, once made
    nb::object timer;         // its TimerHandle, due at deadline + clock_offset on the loop
    nb::object waiter;        // the waiter of the child being awaited, if any
    bool fired = false;
    bool ended = false;       // the run is over: no timer is made any more
};

// How far the loop's clock may have moved against the monotonic clock since
// the timer was made for a wait still to rely on it: far below any budget,
// far above the time between two adjacent clock readings.
constexpr double kClockDrift = 1e-4;

void end_deadline(DeadlineState* state) {
    state->ended = true;
    state->waiter = nb::object();
    if (!state->timer.is_valid()) return;
    if (!state->fired) {
        PyObject* done = PyObject_CallMethodNoArgs(state->timer.ptr(), INTERNED("cancel").ptr());
        Py_XDECREF(done);
    }
    state->timer = nb::object();
    state->loop = nb::object();
}

DeadlineState* deadline_state(nb::handle capsule) {
    void* state = PyCapsule_GetPointer(capsule.ptr(), kDeadlineCapsule);
    if (!state) throw nb::python_error();
    return static_cast<DeadlineState*>(state);
}

void delete_deadline_state(PyObject* capsule) {
    delete static_cast<DeadlineState*>(PyCapsule_GetPointer(capsule, kDeadlineCapsule));
}

// The timer's callback: the run deadline has passed, and the child being
// awaited, if any, has lost its race.
PyObject* deadline_passed(PyObject* capsule, PyObject* const*, Py_ssize_t) {
    auto* state = static_cast<DeadlineState*>(PyCapsule_GetPointer(capsule, kDeadlineCapsule));
    if (!state) return nullptr;
    state->fired = true;
    if (state->waiter.is_valid()) return release_waiter(state->waiter.ptr(), nullptr, 0);
    Py_RETURN_NONE;
}

PyMethodDef deadline_passed_def = {
    "_deadline_passed",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(deadline_passed)), METH_FASTCALL,
    nullptr};

double loop_time(nb::handle loop) {
    nb::object now = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), INTERNED("time").ptr()));
    if (!now.is_valid()) throw nb::python_error();
    double seconds = PyFloat_AsDouble(now.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return seconds;
}

// The shared state when a wait of `timeout` seconds on `loop` may rely on
// the run's deadline timer: a budget that is what is left of the run (at
// least a millisecond left, so it was not raised to the minimum), on the
// loop holding the timer, which has not fired yet. The loop's clock is read
// beside the monotonic one, so the timer goes where the wait's own timer
// would (the loop's clock may be any clock, as loop.call_later allows), and
// the timer serves a later wait only while the two clocks have kept in step
// since. The timer is made at the first such wait. Otherwise nullptr: the
// wait makes its own timer.
DeadlineState* shared_deadline_for(nb::handle shared, nb::handle loop) {
    if (!shared.is_valid()) return nullptr;
    DeadlineState* state = deadline_state(shared);
    if (state->ended || state->fired) return nullptr;
    const double now = monotonic_now();
    if (now + 0.001 > state->deadline) return nullptr;
    if (state->timer.is_valid() && !state->loop.is(loop)) return nullptr;
    // Monotonic clock first: a pause between the readings can only put the
    // timer later, as it puts a wait's own timer later.
    const double offset = loop_time(loop) - now;
    if (!state->timer.is_valid()) {
        nb::object passed = nb::steal(PyCFunction_New(&deadline_passed_def, shared.ptr()));
        if (!passed.is_valid()) throw nb::python_error();
        state->timer =
            loop.attr(INTERNED("call_at"))(nb::float_(state->deadline + offset), passed);
        state->clock_offset = offset;
        state->loop = nb::borrow(loop);
    } else if (std::fabs(offset - state->clock_offset) > kClockDrift) {
        return nullptr;
    }
    return state;
}

// Waits until one of the tasks is done or `timeout` seconds have passed, the
// way asyncio.wait(tasks, timeout=timeout, return_when=FIRST_COMPLETED)
// does it: a waiter future released by each task's done callback and by a
// timer, and, however the wait ends (its own cancellation included), the
// timer cancelled and the callbacks removed. The caller reads which tasks
// are done. With the run's shared deadline (see RunDeadline), its timer is
// used where it fires when this wait's own would.
pyrt::Coro wait_first(nb::object loop, nb::object first, nb::object second, nb::object timeout,
                      nb::object shared) {
    nb::object waiter = loop.attr(INTERNED("create_future"))();
    nb::object release = nb::steal(PyCFunction_New(&release_waiter_def, waiter.ptr()));
    if (!release.is_valid()) throw nb::python_error();
    // The run's deadline timer stands in for a timer of this wait's own
    // when the two would fire at the same moment.
    DeadlineState* state = shared_deadline_for(shared, loop);
    const bool on_shared_timer = state != nullptr;
    nb::object timer;
    if (on_shared_timer)
        state->waiter = waiter;
    else
        timer = loop.attr(INTERNED("call_later"))(timeout, release);
    first.attr(INTERNED("add_done_callback"))(release);
    if (second.is_valid()) second.attr(INTERNED("add_done_callback"))(release);
    nb::object interrupted;
    try {
        co_await waiter;
    } catch (...) {
        interrupted = pyrt::current_exception_object();
    }
    if (on_shared_timer)
        deadline_state(shared)->waiter = nb::object();
    else
        timer.attr(INTERNED("cancel"))();
    first.attr(INTERNED("remove_done_callback"))(release);
    if (second.is_valid()) second.attr(INTERNED("remove_done_callback"))(release);
    if (interrupted.is_valid()) pyrt::raise_object(interrupted);
    co_return nb::none();
}

// Closes an unstarted operation, so none of its body runs.
void close_operation(nb::handle operation) {
    if (PyObject_HasAttrString(operation.ptr(), "close")) operation.attr(INTERNED("close"))();
}

// Gives a cancelled task one pass of the loop, then leaves its outcome to
// `abandon`: read at once when it finished within the pass (a child that
// answered its cancellation with an error of its own), else when it
// finishes; also when that pass is itself interrupted (the awaiting task
// cancelled once more), so no outcome is left unconsumed.
pyrt::Coro drain(nb::object task) { return dovrik_skill::common::give_one_pass(std::move(task), abandon_callback()); }

// Cancel-and-drain: revoke, cancel, one pass of the loop, then detach.
pyrt::Coro cancel_child(nb::object child, nb::object ownership) {
    if (!ownership.is_none()) ownership.attr(INTERNED("revoke"))();
    child.attr(INTERNED("cancel"))();
    co_await drain(child);
    co_return nb::none();
}

// The child task's body; binds the ownership marker for a model call.
pyrt::Coro run_owned_operation(nb::object operation, nb::object ownership) {
    if (ownership.is_none()) co_return co_await operation;
    nb::object task = CACHED(asyncio_attr("current_task"))();
    if (task.is_none()) pyrt::raise(PyExc_RuntimeError, "model operation has no asyncio task");
    nb::setattr(ownership, "task", task);
    nb::handle slot = CACHED(contract("MODEL_CALL_OWNER"));
    nb::object owner_token = slot.attr(INTERNED("set"))(ownership);
    nb::object result;
    nb::object failure;
    try {
        result = co_await operation;
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    slot.attr(INTERNED("reset"))(owner_token);
    if (failure.is_valid()) pyrt::raise_object(failure);
    co_return result;
}

// The token waiter's body. Calling `wait()` here, inside the waiter, means a
// token whose `wait()` returns any awaitable works, and one whose `wait()`
// fails simply finishes the waiter (which counts as a fired token).
pyrt::Coro wait_for_token(nb::object token) {
    nb::object awaitable = token.attr(INTERNED("wait"))();
    co_return co_await awaitable;
}

nb::object timeout_error() {
    return make_error("run_timeout", "The Dovrik Skill run exceeded its elapsed timeout.", true);
}

// Returns only when a child operation failed with an ordinary error of its
// own; a lost deadline is raised as the run's time-out, and a cancellation or
// anything that is not an Exception goes on as it is.
void raise_unless_operation_error(nb::handle failure) {
    const Vocabulary& v = vocab();
    if (matches(failure, v.operation_deadline))
        raise_signal(v.deadline_expired, "TIMEOUT", timeout_error(), failure);
    if (matches(failure, v.run_cancelled) || pyrt::is_cancelled_error(failure) ||
        !matches(failure, PyExc_Exception))
        pyrt::raise_object(failure);
}

}  // namespace

double monotonic_now() {
    PyTime_t now;
    if (PyTime_Monotonic(&now) < 0) throw nb::python_error();
    return PyTime_AsSecondsDouble(now);
}

double wall_now() {
    PyTime_t now;
    if (PyTime_Time(&now) < 0) throw nb::python_error();
    return PyTime_AsSecondsDouble(now);
}

double remaining(double started_monotonic, double timeout_seconds) {
    double left = started_monotonic + timeout_seconds - monotonic_now();
    return std::min(timeout_seconds, std::max(0.001, left));
}

void check_deadline(double started_monotonic, double timeout_seconds) {
    if (monotonic_now() >= started_monotonic + timeout_seconds)
        raise_signal(vocab().deadline_expired, "TIMEOUT", timeout_error());
}

void raise_if_cancelled(nb::handle token) {
    if (!token.is_none() && truthy(token.attr(INTERNED("is_set"))())) pyrt::raise_object(run_cancelled(false));
}

void validate_model_text(nb::handle text, nb::handle max_output_bytes) {
    if (text.is_none()) return;
    auto invalid_text = [](nb::handle cause) {
        raise_signal(vocab().terminal_failure, "MODEL_ERROR",
                     make_error("model_failed", "The model adapter returned invalid response text."),
                     cause);
    };
    if (!is_str(text)) invalid_text(nb::handle());
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    if (!encoded) {
        nb::object cause = nb::steal(PyErr_GetRaisedException());
        invalid_text(cause);
    }
    Py_ssize_t size = PyBytes_GET_SIZE(encoded);
    Py_DECREF(encoded);
    if (size > nb::cast<Py_ssize_t>(max_output_bytes)) {
        nb::dict details;
        details[INTERNED("limit_bytes")] = max_output_bytes;
        raise_signal(vocab().terminal_failure, "MODEL_ERROR",
                     make_error("model_failed", "The model output exceeds its byte budget.", false,
                                details));
    }
}

pyrt::Coro await_operation(nb::object operation, nb::object timeout, nb::object token,
                           bool model_owned, nb::object shared_deadline) {
    bool already_set = false;
    try {
        already_set = !token.is_none() && truthy(token.attr(INTERNED("is_set"))());
    } catch (...) {
        // A token that cannot answer: nothing was started, so the unstarted
        // operation is closed before the failure goes on.
        nb::object failure = pyrt::current_exception_object();
        close_operation(operation);
        pyrt::raise_object(failure);
    }
    if (already_set) {
        close_operation(operation);
        pyrt::raise_object(run_cancelled(false));
    }
    if (PyFloat_AsDouble(timeout.ptr()) <= 0.0) {
        if (PyErr_Occurred()) throw nb::python_error();
        close_operation(operation);
        pyrt::raise_object(vocab().operation_deadline);
    }
    nb::object ownership =
        model_owned ? nb::object(CACHED(contract("ModelCallOwnership"))(nb::none()))
                    : nb::object(nb::none());
    nb::object loop = CACHED(asyncio_attr("get_running_loop"))();
    // A plain coroutine with no ownership to bind is the child task's body
    // itself; anything else is awaited inside a bridged body.
    nb::object child = loop.attr(INTERNED("create_task"))(
        ownership.is_none() && PyCoro_CheckExact(operation.ptr())
            ? operation
            : pyrt::to_python(run_owned_operation(operation, ownership)));

    nb::object waiter;
    nb::object failure;      // an exception to raise once the children are settled
    nb::object signal;       // a signal to raise instead of the child's outcome
    bool lost = false;       // the child must be cancelled and drained
    try {
        if (token.is_none()) {
            co_await wait_first(loop, child, nb::object(), timeout, shared_deadline);
            if (!task_done(child)) {
                lost = true;
                signal = nb::borrow(vocab().operation_deadline);
            }
        } else {
            waiter = CACHED(asyncio_attr("create_task"))(pyrt::to_python(wait_for_token(token)));
            co_await wait_first(loop, child, waiter, timeout, shared_deadline);
            if (!task_done(child)) {
                lost = true;
                signal = task_done(waiter) ? run_cancelled(true)
                                           : nb::borrow(vocab().operation_deadline);
            }
        }
    } catch (...) {
        // The awaiting task was cancelled during the wait, or the waiter could
        // not be made: never leave the child running unconsumed.
        failure = pyrt::current_exception_object();
        lost = true;
    }
    if (lost) {
        try {
            co_await cancel_child(child, ownership);
        } catch (...) {
            if (!failure.is_valid()) failure = pyrt::current_exception_object();
        }
    }
    // The token waiter never outlives the race: one still waiting is
    // cancelled and gets one pass of the loop, like a losing child (a token
    // whose wait() ignores its cancellation cannot hold the run), and the
    // outcome of a finished waiter, a wait() that raised included, is
    // consumed here.
    if (waiter.is_valid()) {
        if (task_done(waiter)) {
            abandon_callback()(waiter);
        } else {
            waiter.attr(INTERNED("cancel"))();
            try {
                co_await drain(waiter);
            } catch (...) {
                if (!failure.is_valid()) failure = pyrt::current_exception_object();
            }
        }
    }
    if (failure.is_valid()) pyrt::raise_object(failure);
    if (signal.is_valid()) pyrt::raise_object(signal);
    co_return child.attr(INTERNED("result"))();
}

pyrt::Coro complete_model_turn(nb::object model, nb::object messages, nb::object schemas,
                               double started_monotonic, nb::object request,
                               nb::object token, nb::object shared_deadline) {
    nb::object limits = request.attr(INTERNED("limits"));
    double timeout_seconds = nb::cast<double>(limits.attr(INTERNED("timeout_seconds")));
    nb::object reply;
    nb::object failure;
    try {
        nb::object history = json_copy(messages);
        nb::object model_id = request.attr(INTERNED("model_id"));
        nb::float_ timeout(remaining(started_monotonic, timeout_seconds));
        nb::object tools = schema_values(schemas);
        nb::object operation =
            model.attr(INTERNED("complete"))(history, "model_id"_a = model_id, "timeout"_a = timeout,
                                   "tools"_a = tools);
        nb::float_ budget(remaining(started_monotonic, timeout_seconds));
        reply = co_await await_operation(operation, budget, token, true, shared_deadline);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        raise_unless_operation_error(failure);
        raise_signal(vocab().terminal_failure, "MODEL_ERROR",
                     make_error("model_failed", "The model adapter failed.", true), failure);
    }
    check_deadline(started_monotonic, timeout_seconds);
    raise_if_cancelled(token);
    auto invalid = [](const char* message) {
        raise_signal(vocab().terminal_failure, "MODEL_ERROR", make_error("model_failed", message));
    };
    int is_reply = PyObject_IsInstance(reply.ptr(), CACHED(contract("ModelReplyData")).ptr());
    if (is_reply < 0) throw nb::python_error();
    if (!is_reply) invalid("The model adapter returned an invalid reply.");
    validate_model_text(reply.attr(INTERNED("text")), limits.attr(INTERNED("max_output_bytes")));
    nb::object calls = reply.attr(INTERNED("tool_calls"));
    if (!PyTuple_Check(calls.ptr())) invalid("The model adapter returned invalid tool calls.");
    nb::handle call_type = CACHED(contract("ToolCallData"));
    for (nb::handle call : calls) {
        int is_call = PyObject_IsInstance(call.ptr(), call_type.ptr());
        if (is_call < 0) throw nb::python_error();
        if (!is_call) invalid("The model adapter returned invalid tool calls.");
    }
    co_return reply;
}

pyrt::Coro execute_tool(nb::object tools, nb::object call, double started_monotonic,
                        nb::object request, nb::object context, nb::object descriptor,
                        nb::object shared_deadline) {
    double timeout_seconds =
        nb::cast<double>(request.attr(INTERNED("limits")).attr(INTERNED("timeout_seconds")));
    nb::object receipt;
    nb::object failure;
    bool made_by_executor = false;
    try {
        nb::object operation = tools.attr(INTERNED("execute"))(call, context);
        nb::float_ budget(remaining(started_monotonic, timeout_seconds));
        receipt = co_await await_operation(operation, budget, field(context, INTERNED("cancellation_token")),
                                           false, shared_deadline);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        raise_unless_operation_error(failure);
        receipt = failure_receipt(call, request, descriptor,
                                  make_error("tool_failed", "The capability handler failed.", true));
        made_by_executor = true;
    }
    check_deadline(started_monotonic, timeout_seconds);
    co_return nb::make_tuple(receipt, nb::bool_(made_by_executor));
}

pyrt::Coro cleanup(nb::object tools, nb::object request_id, nb::object cleanup_seconds,
                   nb::object run_owner) {
    nb::object task;
    nb::object failure;
    try {
        task = CACHED(asyncio_attr("ensure_future"))(
            tools.attr(INTERNED("cleanup"))(request_id, run_owner));
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        // A clean-up that raises when called, or hands back something that is
        // not awaitable, failed like any other: one record, and the run's
        // outcome stands.
        if (!matches(failure, PyExc_Exception)) pyrt::raise_object(failure);
        logger().exception(failure, "Cleanup failed for Dovrik Skill run %s", {request_id});
        co_return nb::none();
    }

    nb::object interrupted;
    try {
        co_await CACHED(asyncio_attr("wait"))(single_set(task), "timeout"_a = cleanup_seconds);
    } catch (...) {
        interrupted = pyrt::current_exception_object();
    }
    if (!interrupted.is_valid() && task_done(task)) {
        try {
            task.attr(INTERNED("result"))();
        } catch (...) {
            nb::object error = pyrt::current_exception_object();
            if (pyrt::is_cancelled_error(error)) {
                interrupted = error;
            } else if (matches(error, PyExc_Exception)) {
                logger().exception(error, "Cleanup failed for Dovrik Skill run %s", {request_id});
                co_return nb::none();
            } else {
                pyrt::raise_object(error);
            }
        }
        if (!interrupted.is_valid()) co_return nb::none();
    }
    // Overdue or interrupted: cancel, one pass of the loop, then detach.
    task.attr(INTERNED("cancel"))();
    co_await drain(task);
    if (interrupted.is_valid()) pyrt::raise_object(interrupted);
    co_return nb::none();
}

RunDeadline::RunDeadline(double started_monotonic, double timeout_seconds) {
    auto* state = new DeadlineState();
    state->deadline = started_monotonic + timeout_seconds;
    PyObject* capsule = PyCapsule_New(state, kDeadlineCapsule, &delete_deadline_state);
    if (!capsule) {
        delete state;
        throw nb::python_error();
    }
    shared_ = nb::steal(capsule);
}

void RunDeadline::end() {
    if (!shared_.is_valid()) return;
    // Also runs as the run's frame goes, maybe while an error is being raised:
    // that error is kept, and a failing cancel is not reported.
    PyObject* pending = PyErr_GetRaisedException();
    auto* state = static_cast<DeadlineState*>(PyCapsule_GetPointer(shared_.ptr(), kDeadlineCapsule));
    if (state) end_deadline(state);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

RunDeadline::~RunDeadline() { end(); }

}  // namespace dovrik::engine

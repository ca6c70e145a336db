// Small shared helpers of the workspace runtime: errors, host helpers, the
// runtime lock and the run key.
#include "dovrik_skill/workspace/runtime_internal.h"

#include "dovrik_skill/common/task_outcome.h"

namespace dovrik_skill::workspace_runtime {

// Supplies the runtime's error raising, exception tests, asyncio access and token waiting, working
// directly on Python objects. The error builders read the exception class from the shared module
// state, so that state has to be filled before a failure can be reported through them. A C API
// call that reports failure becomes a thrown python_error, except in utf8_bytes, which hands the
// error back. For cancellation, a waiter from start_token_waiter is raced against a task by
// first_completed and given up through drop_token_waiter.
ModuleState& state() {
    static ModuleState instance;
    return instance;
}

pyrt::Logger& logger() {
    static pyrt::Logger instance{kModule};
    return instance;
}

// Builds the exception without raising it. Lengths are passed explicitly, so the views need not
// end in a null character.
nb::object execution_error(std::string_view code, std::string_view message) {
    return nb::handle(state().execution_error)(nb::str(code.data(), code.size()),
                                               nb::str(message.data(), message.size()));
}

void fail(std::string_view code, std::string_view message) {
    pyrt::raise_object(execution_error(code, message));
}

void fail_from(std::string_view code, std::string_view message, nb::handle cause) {
    pyrt::raise_object_from(execution_error(code, message), cause);
}

nb::object prefixed(const char* prefix, nb::handle path) {
    nb::object text = nb::steal(PyUnicode_Concat(nb::str(prefix).ptr(), nb::str(path).ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

// Takes the message as a Python object, so text joined by prefixed reaches the exception without
// being decoded from UTF-8 again.
void fail_text(std::string_view code, nb::handle message) {
    pyrt::raise_object(
        nb::handle(state().execution_error)(nb::str(code.data(), code.size()), message));
}

void fail_text_from(std::string_view code, nb::handle message, nb::handle cause) {
    pyrt::raise_object_from(
        nb::handle(state().execution_error)(nb::str(code.data(), code.size()), message), cause);
}

namespace {
bool instance_of(nb::handle object, nb::handle type) {
    int result = PyObject_IsInstance(object.ptr(), type.ptr());
    // The call answers 1, 0 or -1; without this test, -1 would be read as true while a Python
    // error is pending.
    if (result < 0) throw nb::python_error();
    return result != 0;
}
}  // namespace

bool is_execution_error(nb::handle exception) {
    return instance_of(exception, state().execution_error);
}

bool is_workspace_error(nb::handle exception) {
    static pyrt::LazyAttr type{"dovrik_skill.workspace.contracts", "WorkspaceError"};
    return instance_of(exception, type.get());
}

bool is_timeout_error(nb::handle exception) { return instance_of(exception, PyExc_TimeoutError); }

bool is_cancellation(nb::handle exception) { return pyrt::is_cancelled_error(exception); }

// False for asyncio's CancelledError, which derives from BaseException directly.
bool is_ordinary_error(nb::handle exception) { return instance_of(exception, PyExc_Exception); }

std::string error_code(nb::handle exception) {
    return nb::cast<std::string>(nb::str(exception.attr("code")));
}

nb::handle asyncio_attr(const char* name) {
    static pyrt::LazyValue asyncio{[] { return pyrt::import("asyncio"); }};
    PyObject* value = PyObject_GetAttrString(asyncio.get().ptr(), name);
    if (!value) throw nb::python_error();
    // Attributes of asyncio live as long as the module; hand out a borrowed view.
    Py_DECREF(value);
    return value;
}

nb::object cancelled_error() { return asyncio_attr("CancelledError")(); }

// The clock's zero point is arbitrary, so only differences between two readings mean anything.
double monotonic_now() {
    PyTime_t now;
    if (PyTime_Monotonic(&now) < 0) throw nb::python_error();
    return PyTime_AsSecondsDouble(now);
}

bool is_text(nb::handle value) { return PyUnicode_Check(value.ptr()); }

// Python's bool is a subclass of int, so True would pass the first test alone; 1 is accepted and
// True is not.
bool is_plain_int(nb::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

// Compares identity, not equality, which is what a sentinel such as no_transport needs.
bool same(nb::handle a, nb::handle b) { return a.ptr() == b.ptr(); }

nb::object new_set() {
    nb::object set = nb::steal(PySet_New(nullptr));
    if (!set.is_valid()) throw nb::python_error();
    return set;
}

void set_add(nb::handle set, nb::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
}

bool set_has(nb::handle set, nb::handle item) {
    int result = PySet_Contains(set.ptr(), item.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

bool task_done(nb::handle task) { return truthy(task.attr("done")()); }

// ensure_future wraps a coroutine in a task but returns an existing future unchanged.
nb::object create_task(nb::object awaitable) { return asyncio_attr("ensure_future")(awaitable); }

namespace {

pyrt::Coro wait_for_token(nb::object token) {
    nb::object awaitable = token.attr("wait")();
    co_return co_await awaitable;
}

}  // namespace

nb::object start_token_waiter(nb::handle token) {
    // "No waiter" is an invalid object rather than None; first_completed and drop_token_waiter
    // test for it with is_valid().
    if (token.is_none()) return nb::object();
    return create_task(pyrt::to_python(wait_for_token(nb::borrow(token))));
}

// asyncio.wait neither raises nor cancels anything at the time-out: it yields a (done, pending)
// pair whose done set may be empty, so the caller must look for its task there.
nb::object first_completed(nb::handle task, nb::handle waiter, nb::handle timeout) {
    nb::object waiting = waiter.is_valid() ? make_set(task, waiter) : make_set(task);
    return asyncio_attr("wait")(waiting, "timeout"_a = timeout,
                                "return_when"_a = asyncio_attr("FIRST_COMPLETED"));
}

void drop_token_waiter(nb::handle waiter) {
    if (waiter.is_valid() && !task_done(waiter)) {
        // cancel() is only a request that takes effect on a later pass of the loop, hence the
        // callback that picks up the outcome then.
        waiter.attr("cancel")();
        waiter.attr("add_done_callback")(consume_callback());
    }
}

nb::handle consume_callback() {
    static pyrt::LazyValue callback{[] { return dovrik_skill::common::make_outcome_consumer("consume"); }};
    return callback.get();
}

// Awaitables without close(), such as futures, are left alone.
void close_unstarted(nb::handle operation) {
    if (PyObject_HasAttrString(operation.ptr(), "close")) operation.attr("close")();
}

nb::object utf8_bytes(nb::handle text, nb::object* error) {
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    if (!encoded) {
        // Taking the exception also clears Python's error indicator, so the function can return
        // normally; with a null `error` the exception is dropped.
        nb::object raised = nb::steal(PyErr_GetRaisedException());
        if (error) *error = raised;
        return nb::object();
    }
    return nb::steal(encoded);
}

// Used as a dictionary key, so both parts must be hashable; finalize_late_create reads them back
// by position, owner first.
nb::object run_key(nb::handle owner, nb::handle request_id) {
    return nb::make_tuple(owner, request_id);
}

// An asyncio lock is not reentrant: a task that acquires it again while holding it waits forever.
nb::object lock_acquire(nb::handle self) { return self.attr("_lock").attr("acquire")(); }

void lock_release(nb::handle self) { self.attr("_lock").attr("release")(); }

// With "-c", Python sets sys.argv[0] to "-c", so the first argument appended after the script is
// its sys.argv[1].
nb::object program_argv_base(const char* script) {
    nb::list argv;
    argv.append(kPythonCommand);
    argv.append("-c");
    argv.append(script);
    return argv;
}

}  // namespace dovrik_skill::workspace_runtime

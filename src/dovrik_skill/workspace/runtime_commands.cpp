// Running one exact argument vector in the sandbox, followed by a recount of
// the workspace; the vector reaches the command primitive unchanged.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

// A command goes through argument checks, the run itself, a judgement of the result and a recount
// of the workspace before its output dictionary is built. Bad arguments are refused ahead of the
// try block and so leave the session as it was, while an execution error raised inside it
// invalidates the session. A nonzero exit code is not a failure here: it is returned to the caller
// as data together with the captured output.
constexpr const char* kCommandFailed = "workspace_command_failed";

// Reports a stream as incomplete unless both counts prove otherwise: a missing, non-integer or
// negative count gives true. A total of 500 with 200 captured is incomplete, and 0 of 0 is
// complete.
bool incomplete_stream(nb::handle mapping, const std::string& stream) {
    nb::object total = mapping.attr("get")(stream + "_byte_count");
    nb::object captured = mapping.attr("get")(stream + "_captured_byte_count");
    nb::object zero = nb::int_(0);
    for (nb::handle value : {nb::handle(total), nb::handle(captured)}) {
        if (!is_plain_int(value)) return true;
        int negative = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
        if (negative < 0) throw nb::python_error();
        if (negative) return true;
    }
    int less = PyObject_RichCompareBool(captured.ptr(), total.ptr(), Py_LT);
    if (less < 0) throw nb::python_error();
    return less != 0;
}

// Only a list or tuple is taken. A bare string is refused, because iterating over it would turn
// each character into an argument.
bool valid_argv(nb::handle argv) {
    if (!PyList_Check(argv.ptr()) && !PyTuple_Check(argv.ptr())) return false;
    if (PySequence_Size(argv.ptr()) == 0) return false;
    for (nb::handle item : argv) {
        if (!is_text(item)) return false;
    }
    return true;
}

pyrt::Coro execute_command(nb::object self, nb::object arguments, nb::object scope) {
    nb::object argv = arguments.attr("get")("argv");
    if (!valid_argv(argv))
        fail("workspace_input_invalid", "Command argv must be a non-empty string sequence.");
    nb::object cwd = normalize_relative_path(arguments.attr("get")("cwd"), true);
    nb::object session = self.attr("_require_session")();
    nb::object output;
    nb::object failure;
    try {
        // The workspace root is passed as None, and any other directory as its parts: "src/lib"
        // becomes ("src", "lib").
        nb::object cwd_components = equal(cwd, nb::str("."))
                                        ? nb::object(nb::none())
                                        : nb::object(nb::tuple(cwd.attr("split")("/")));
        // A new list keeps the items and their order, and later changes to the caller's sequence
        // do not reach the command.
        nb::object items = nb::steal(PySequence_List(argv.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        nb::dict options;
        options["cwd_components"] = cwd_components;
        nb::object result = co_await self.attr("_command")(session, scope, items, **options);
        nb::object mapping = result_mapping(result);
        // Tested before the exit code, so a timed-out run is reported with the timeout code even
        // if its result has no usable exit code.
        if (truthy(mapping.attr("get")("timed_out", false))) {
            co_await self.attr("_invalidate_session")(session, kCommandTimeout);
            fail(kCommandTimeout, "The workspace command timed out.");
        }
        nb::object exit_code = mapping.attr("get")("exit_code");
        nb::object duration = result_number(result, "duration_ms");
        // Without an integer exit code and a duration the outcome of the command is unknown, so
        // the session is given up. An exit code of 1 passes this test.
        if (!is_plain_int(exit_code) || duration.is_none()) {
            co_await self.attr("_invalidate_session")(session, kCommandFailed);
            fail(kCommandFailed, "The workspace command failed.");
        }
        // Runs whatever the exit code was, since a failing command can still have written files.
        // If a limit is now exceeded, this raises and the command's output is not returned.
        co_await self.attr("_refresh_file_sizes")(session, scope);
        nb::handle limit = session.attr("policy").attr("max_command_output_bytes");
        // Each stream is cut against the limit by itself, so one noisy stream does not use up the
        // other's share. The result pairs the text with a mark telling whether it was cut.
        nb::object out = truncate_utf8(result_text(result, "stdout"), limit);
        nb::object err = truncate_utf8(result_text(result, "stderr"), limit);
        // Any one sign is enough to mark a stream as truncated: the command result says so, the
        // cut just above shortened it, or its byte counts do not show a complete capture.
        auto flag = [&](const char* stream, nb::handle cut) {
            std::string name(stream);
            if (truthy(mapping.attr("get")(name + "_truncated", false))) return true;
            if (truthy(cut)) return true;
            return incomplete_stream(mapping, name);
        };
        nb::dict command;
        command["exit_code"] = exit_code;
        command["stdout"] = out[nb::int_(0)];
        command["stderr"] = err[nb::int_(0)];
        command["duration_ms"] = duration;
        command["timed_out"] = false;
        command["stdout_truncated"] = flag("stdout", out[nb::int_(1)]);
        command["stderr_truncated"] = flag("stderr", err[nb::int_(1)]);
        output = command;
    } catch (...) {
        // Kept for handling after the block, since the invalidation below needs co_await, which a
        // catch handler may not contain. Exceptions that are not execution errors are raised again
        // without invalidating the session here.
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        // Steps that ended the session themselves re-invalidate harmlessly:
        // the session is no longer current, so only the code is rewritten
        // with the same value.
        if (is_execution_error(failure))
            co_await self.attr("_invalidate_session")(session, failure.attr("code"));
        pyrt::raise_object(failure);
    }
    co_return output;
}

}  // namespace

void add_command_methods(nb::dict ns) {
    ns["execute_command"] = pyrt::method("execute_command", &execute_command,
                                         nb::arg("arguments").none(), nb::arg("scope").none());
    ns["_incomplete_stream"] = pyrt::class_method(
        "_incomplete_stream",
        [](nb::handle, nb::handle mapping, std::string stream) {
            return incomplete_stream(mapping, stream);
        },
        nb::arg("cls"), nb::arg("mapping").none(), nb::arg("stream"));
}

}  // namespace dovrik_skill::workspace_runtime

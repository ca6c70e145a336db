// WorkspaceToolRuntime: the four workspace capabilities behind the tool
// runtime protocol, each admitted call turned into exactly one receipt.
#include "dovrik_skill/workspace/runtime_internal.h"

#include <cmath>

namespace dovrik_skill::workspace_runtime {

namespace {

// Turns tool calls into operations on a shared execution runtime and reports their outcome as
// receipts. `execute` checks the context, builds a call scope, has the execution prepare the
// session for the bound Skill, and then lets `dispatch` choose the operation. Failures are mapped
// by `guarded_call_error`, while cancellation leaves `execute` as an exception without a receipt.
// The tool runtime itself holds just `_execution` and `_skill`; session state is read from the
// execution. A Skill must be bound, at construction or through `bind_skill`, before a call can
// succeed.
nb::handle contract(const char* name) {
    static pyrt::LazyValue contracts{[] { return pyrt::import("dovrik_skill.executor.contracts"); }};
    PyObject* value = PyObject_GetAttrString(contracts.get().ptr(), name);
    if (!value) throw nb::python_error();
    Py_DECREF(value);
    return value;
}

// `skill` may be None here; `bind_skill` then has to supply it before the first call.
void init(nb::object self, nb::object execution, nb::object skill) {
    nb::setattr(self, "_execution", execution);
    nb::setattr(self, "_skill", skill);
}

// Plain mappings and lists that share nothing with the descriptor table, so no
// caller can change what later calls of any runtime hand out.
nb::object detached(nb::handle value) {
    static pyrt::LazyAttr dumps{"json", "dumps"};
    static pyrt::LazyAttr loads{"json", "loads"};
    // The JSON round trip builds new objects at every depth, which a shallow copy would not. It
    // also means that descriptors may hold only values JSON can express.
    return loads.get()(dumps.get()(value));
}

nb::object capability(nb::handle, nb::handle capability_id) {
    nb::handle table(state().descriptors);
    // The lookup returns a borrowed reference, or null both for a missing key and for an error, so
    // the error state has to be examined separately.
    PyObject* descriptor = PyDict_GetItemWithError(table.ptr(), capability_id.ptr());
    if (!descriptor) {
        if (PyErr_Occurred()) PyErr_Clear();  // an unhashable ID is simply not held
        return nb::none();
    }
    return detached(descriptor);
}

nb::object schemas(nb::handle, nb::handle allowed) {
    nb::handle table(state().descriptors);
    // Sorts a copy, so the caller's collection is left alone and the result has the same order
    // however the IDs were given. IDs that cannot be compared with each other raise here.
    nb::object ordered = nb::steal(PySequence_List(allowed.ptr()));
    if (!ordered.is_valid()) throw nb::python_error();
    if (PyList_Sort(ordered.ptr()) < 0) throw nb::python_error();
    nb::dict result;
    for (nb::handle id : ordered) {
        PyObject* found = PyDict_GetItemWithError(table.ptr(), id.ptr());
        // An ID without a descriptor is left out of the result instead of failing the request. An
        // unhashable one raises, unlike in `capability`, which answers None.
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::handle descriptor(found);
        nb::dict schema;
        schema["capability_id"] = descriptor["capability_id"];
        schema["name"] = descriptor["name"];
        // The two schemas are nested mappings and are detached; the remaining fields are handed
        // over as they are.
        schema["input_schema"] = detached(descriptor["input_schema"]);
        schema["output_schema"] = detached(descriptor["output_schema"]);
        schema["schema_sha256"] = descriptor["schema_sha256"];
        result[id] = schema;
    }
    return result;
}

void bind_skill(nb::object self, nb::object skill) {
    nb::object bound = self.attr("_skill");
    // Binding the same Skill object again is accepted. A different object is refused even if it is
    // equal, since the comparison is by identity.
    if (!bound.is_none() && !same(bound, skill))
        fail("workspace_busy", "The workspace is already bound to another run.");
    nb::setattr(self, "_skill", skill);
}

nb::object require_skill(nb::object self) {
    nb::object bound = self.attr("_skill");
    // Called by `execute` before `prepare`, so a call without a bound Skill fails before a sandbox
    // is created.
    if (bound.is_none()) fail("workspace_not_ready", "No Skill document is bound to the runtime.");
    return bound;
}

pyrt::Coro dispatch(nb::object self, nb::object call, nb::object scope) {
    nb::object arguments = call.attr("arguments");
    nb::object id = call.attr("capability_id");
    nb::object execution = self.attr("_execution");
    // A missing argument arrives at the execution as None instead of raising here.
    auto argument = [&](const char* key) { return nb::object(arguments.attr("get")(key)); };
    // Capability IDs must match exactly, version suffix included, so "workspace.read@2" would
    // reach the failure at the end. This capability receives the whole argument mapping; the
    // others get single fields.
    if (equal(id, nb::str("workspace.execute_command@1")))
        co_return co_await execution.attr("execute_command")(arguments, scope);
    if (equal(id, nb::str("workspace.write@1")))
        co_return co_await execution.attr("write_file")(argument("path"), argument("content"),
                                                        scope);
    if (equal(id, nb::str("workspace.read@1")))
        co_return co_await execution.attr("read_file")(argument("path"), scope);
    if (equal(id, nb::str("workspace.list@1")))
        co_return co_await execution.attr("list_files")(argument("path"), scope);
    fail("capability_input_invalid", "Unsupported workspace tool arguments.");
}

bool valid_remaining(nb::handle value) {
    // In Python a bool is also an int, so True would otherwise pass as one second.
    if (PyBool_Check(value.ptr())) return false;
    if (PyFloat_Check(value.ptr())) {
        double seconds = PyFloat_AS_DOUBLE(value.ptr());
        // Infinity and NaN are refused along with zero and negative values: 0.5 is valid, 0.0 and
        // infinity are not.
        return std::isfinite(seconds) && seconds > 0;
    }
    if (PyLong_Check(value.ptr())) {
        nb::object zero = nb::int_(0);
        return PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT) == 1;
    }
    return false;
}

bool output_truncated(nb::handle output) {
    // Output that is not a dict carries no flags and counts as complete. One true flag among the
    // three is enough.
    if (!PyDict_Check(output.ptr())) return false;
    for (const char* key : {"truncated", "stdout_truncated", "stderr_truncated"}) {
        PyObject* value = PyDict_GetItemString(output.ptr(), key);
        if (value && truthy(value)) return true;
    }
    return false;
}

// A time-out is worth retrying only while the call's run can still reach a
// workspace: once the run's session was given up (a tombstone) or the run is
// closing, every later call of the run fails, so neither they nor the call
// that lost the session are retryable.
bool run_can_retry(nb::handle execution, nb::handle owner, nb::handle request_id) {
    // Without a usable request ID there is no run key to look up, so nothing speaks against a
    // retry.
    if (!is_text(request_id) || PyUnicode_GetLength(request_id.ptr()) == 0) return true;
    nb::object key = run_key(owner, request_id);
    // For example, a time-out during staging leaves a tombstone, so the call that hit it is
    // reported as not retryable. A time-out that leaves the session in place, with the run not
    // closing, stays retryable.
    if (set_has(execution.attr("_closing_runs"), key)) return false;
    int lost = PySequence_Contains(execution.attr("_invalidated_runs").ptr(), key.ptr());
    if (lost < 0) throw nb::python_error();
    return lost == 0;
}

// `can_retry` is asked only for a time-out.
template <typename CanRetry>
nb::object guarded_call_error(nb::handle failure, nb::handle request_id, CanRetry can_retry) {
    nb::handle skill_error = contract("SkillError");
    // These errors already carry a code and a message meant for the caller, so both are passed on.
    // Unexpected errors are logged in full further down and reported with a general message, which
    // keeps their details out of the receipt.
    if (is_workspace_error(failure) || is_execution_error(failure)) {
        bool retryable = error_code(failure) == kCommandTimeout && can_retry();
        return skill_error(failure.attr("code"), failure.attr("message"), retryable);
    }
    if (is_timeout_error(failure))
        return skill_error(kCommandTimeout, kOperationTimedOut, can_retry());
    logger().exception(failure, "Workspace operation failed for request %s", {request_id});
    return skill_error(kOperationFailed, "The workspace operation failed.", false);
}

pyrt::Coro execute(nb::object self, nb::object call, nb::object context) {
    // Read before anything else, so that the time spent on checks counts both in the reported
    // duration and in the scope, which receives this start together with the remaining time.
    double started = monotonic_now();
    nb::handle tool_context = contract("ToolContext");
    int is_context = PyObject_IsInstance(context.ptr(), tool_context.ptr());
    if (is_context < 0) throw nb::python_error();
    // A foreign context object yields an empty request ID, which lets the refusal below still end
    // in a receipt.
    nb::object request_id = is_context ? nb::object(context.attr("request_id")) : nb::str("");
    nb::object execution = self.attr("_execution");

    nb::object output = nb::none();
    nb::object error = nb::none();
    bool success = false;
    nb::object owner = nb::none();
    nb::object failure;
    // From here on, ordinary failures become an error receipt instead of an exception.
    try {
        if (!is_context || !is_text(request_id) || PyUnicode_GetLength(request_id.ptr()) == 0)
            fail("workspace_policy_denied", "Workspace tool context is invalid.");
        nb::object remaining = context.attr("remaining_timeout");
        // A call that arrives with no usable time left is refused before a session is prepared.
        if (!valid_remaining(remaining)) fail(kCommandTimeout, kOperationTimedOut);
        static pyrt::LazyAttr policy_type{"dovrik_skill.workspace.contracts", "WorkspacePolicy"};
        nb::object policy = policy_type.get().attr("from_mapping")(context.attr("workspace_policy"));
        nb::object scope = nb::handle(state().call_scope)(
            policy, nb::float_(started), nb::float_(nb::cast<double>(remaining)),
            context.attr("cancellation_token"));
        // Kept outside the try block because both the retry decision and the workspace ID below
        // need it.
        owner = execution.attr("_owner")(context.attr("run_owner"));
        nb::object skill = self.attr("_require_skill")();
        // Must precede the dispatch, as the operations work on the prepared session. For a session
        // that is already staged, the call just checks it and returns.
        co_await execution.attr("prepare")(skill, request_id, scope, owner);
        output = co_await self.attr("_dispatch")(call, scope);
        success = true;
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        // Cancellation has to reach the caller's task, so it is raised again and no receipt is
        // made.
        if (is_cancellation(failure) || !is_ordinary_error(failure)) pyrt::raise_object(failure);
        error = guarded_call_error(failure, request_id, [&] {
            if (!is_context) return true;
            // The failure may have come before the owner was resolved, for instance with an
            // expired time limit; it is then resolved now, because the run key needs it.
            nb::object run_owner =
                owner.is_none() ? execution.attr("_owner")(context.attr("run_owner")) : owner;
            return run_can_retry(execution, run_owner, request_id);
        });
        output = nb::none();
    }

    nb::object workspace_id = nb::none();
    if (success) {
        nb::object session = execution.attr("_session");
        // The session may have been released or replaced by the time the operation returns. Its
        // request ID is used only if it still belongs to this owner; otherwise the default ID is
        // reported. A failed call reports None.
        workspace_id = (!session.is_none() && same(session.attr("owner"), owner))
                           ? nb::object(session.attr("request_id"))
                           : nb::object(nb::str(kDefaultWorkspaceId));
    }
    nb::object skill = self.attr("_skill");
    nb::dict provenance;
    // A call can fail precisely because no Skill is bound, so the receipt needs a reference that
    // does not depend on one.
    provenance["skill_ref"] = skill.is_none() ? nb::object(nb::str("dovrik-skill"))
                                              : nb::object(skill.attr("ref"));
    provenance["source_kind"] = "builtin_workspace";
    provenance["source_id"] = "dovrik-skill.workspace";
    provenance["workspace_id"] = workspace_id;
    provenance["sandbox_backend"] = execution.attr("backend_name");
    // The clock counts in seconds: a start at 10.0 and an end at 10.25 give 250.0.
    double duration_ms = (monotonic_now() - started) * 1000.0;
    nb::object receipt = contract("ToolReceiptData")(
        "request_id"_a = request_id, "call_id"_a = call.attr("call_id"),
        "capability_id"_a = call.attr("capability_id"), "name"_a = call.attr("name"),
        "success"_a = success, "output"_a = output, "error"_a = error,
        "duration_ms"_a = duration_ms, "output_truncated"_a = success && output_truncated(output),
        "provenance"_a = provenance);
    co_return receipt;
}

pyrt::Coro cleanup(nb::object self, nb::object request_id, nb::object run_owner) {
    // Passes the run on to the execution, which closes the session and drains late creations. The
    // bound Skill stays bound.
    co_await self.attr("_execution").attr("cleanup")(request_id, run_owner);
    co_return nb::none();
}

}  // namespace

// Builds the Python class from a namespace dict. `execute` reaches `_dispatch` and
// `_require_skill` through `self`, so both must be registered under exactly these names.
nb::object make_tool_runtime_class() {
    nb::dict ns;
    ns["__doc__"] = "Expose the built-in workspace capabilities as a tool runtime.";
    ns["__init__"] = pyrt::method("__init__", &init, nb::arg("execution").none(), nb::kw_only(),
                                  nb::arg("skill").none() = nb::none());
    ns["capability"] = pyrt::method("capability", &capability, nb::arg("capability_id").none());
    ns["schemas"] = pyrt::method("schemas", &schemas, nb::arg("allowed"));
    // Answers None for every call, so no call is given an identity under which its result could be
    // reused.
    ns["idempotency_identity"] = pyrt::method(
        "idempotency_identity", [](nb::handle, nb::handle) { return nb::none(); },
        nb::arg("call").none());
    ns["execute"] = pyrt::method("execute", &execute, nb::arg("call").none(),
                                 nb::arg("context").none());
    ns["cleanup"] = pyrt::method("cleanup", &cleanup, nb::arg("request_id").none(),
                                 nb::arg("run_owner").none() = nb::none());
    ns["bind_skill"] = pyrt::method("bind_skill", &bind_skill, nb::arg("skill").none());
    ns["_require_skill"] = pyrt::method("_require_skill", &require_skill);
    ns["_dispatch"] = pyrt::method("_dispatch", &dispatch, nb::arg("call").none(),
                                   nb::arg("scope").none());
    nb::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return pyrt::make_class(kModule, "WorkspaceToolRuntime", nb::make_tuple(object_type), ns);
}

nb::object make_lazy_workspace_tool_runtime(nb::handle runtime_class, nb::handle tool_class,
                                            nb::handle default_factory) {
    // The returned function can outlive the handles passed in, so it captures its own references
    // to both classes.
    nb::object runtime_type = nb::borrow(runtime_class);
    nb::object tool_type = nb::borrow(tool_class);
    return pyrt::function(
        "lazy_workspace_tool_runtime",
        [runtime_type, tool_type](nb::object backend_factory, nb::object skill,
                                  nb::object primitive_factory) {
            // Each call makes a new execution and a new tool runtime around it, so two results
            // share no session state through these objects.
            nb::object execution =
                runtime_type(backend_factory, "primitive_factory"_a = primitive_factory);
            return tool_type(execution, "skill"_a = skill);
        },
        nb::arg("backend_factory").none(), nb::kw_only(),
        nb::arg("skill").none() = nb::none(),
        nb::arg("primitive_factory").none() = nb::borrow(default_factory));
}

}  // namespace dovrik_skill::workspace_runtime

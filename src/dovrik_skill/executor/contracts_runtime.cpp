// The model-call ownership marker, the cancellation view, the terminal
// statuses and the structural runtime protocols.
#include "dovrik_skill/executor/contracts_internal.h"

namespace dovrik_skill::run_contracts {

namespace {

// The empty asynchronous operation a protocol subclass inherits.
pyrt::Coro completes_with_none(nb::object /*self*/) {
    co_return nb::none();
}

nb::handle object_type() {
    return nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
}

}  // namespace

nb::object make_model_call_ownership() {
    nb::dict ns;
    ns["__doc__"] = "Revocable ownership marker shared by a model operation's task tree.";
    ns["__slots__"] = nb::make_tuple("task", "active");
    ns["__init__"] = documented_method(
        "__init__", "Bind ownership to the actual operation task.",
        [](nb::handle self, nb::handle task) {
            if (PyObject_SetAttr(self.ptr(), RUN_CONTRACT_NAME("task"), task.ptr()) < 0 ||
                PyObject_SetAttr(self.ptr(), RUN_CONTRACT_NAME("active"), Py_True) < 0) {
                throw nb::python_error();
            }
        },
        nb::arg("task").none());
    ns["revoke"] = documented_method(
        "revoke", "Prevent detached or cancellation-suppressing work from retaining authority.",
        [](nb::handle self) {
            if (PyObject_SetAttr(self.ptr(), RUN_CONTRACT_NAME("active"), Py_False) < 0) {
                throw nb::python_error();
            }
        });
    return pyrt::make_class(kModuleName, "ModelCallOwnership", nb::make_tuple(object_type()), ns);
}

nb::object make_model_call_owner_slot() {
    static pyrt::LazyAttr context_var{"contextvars", "ContextVar"};
    return context_var.get()("dovrik_skill_model_call_owner", nb::arg("default") = nb::none());
}

nb::object make_cancellation_token_protocol() {
    nb::dict ns;
    ns["__doc__"] = "Read-only cooperative cancellation interface exposed to handlers.";
    ns["is_set"] = documented_method(
        "is_set", "Return whether cancellation has been requested.",
        [](nb::handle) { return nb::none(); });
    ns["wait"] = documented_method(
        "wait", "Wait until cancellation is requested.", &completes_with_none);
    return pyrt::make_protocol(kModuleName, "CancellationTokenProtocol", ns);
}

nb::object make_cancellation_token_view() {
    nb::dict ns;
    ns["__doc__"] = "Read-only view that prevents handlers mutating the executor token.";
    ns["__slots__"] = nb::make_tuple("_token");
    ns["__init__"] = documented_method(
        "__init__", "Bind the underlying cancellation source without exposing mutators.",
        [](nb::handle self, nb::handle token) {
            if (PyObject_SetAttr(self.ptr(), RUN_CONTRACT_NAME("_token"), token.ptr()) < 0) {
                throw nb::python_error();
            }
        },
        nb::arg("token").none());
    ns["is_set"] = documented_method(
        "is_set", "Return whether cancellation has been requested.",
        [](nb::handle self) -> nb::object {
            nb::object token = get_attr(self, RUN_CONTRACT_NAME("_token"));
            PyObject* result = PyObject_CallMethodNoArgs(token.ptr(), RUN_CONTRACT_NAME("is_set"));
            if (!result) throw nb::python_error();
            return nb::steal(result);
        });
    ns["wait"] = documented_method(
        "wait", "Wait until cancellation is requested.",
        [](nb::object self) -> pyrt::Coro {
            nb::object token = get_attr(self, RUN_CONTRACT_NAME("_token"));
            nb::object waiting = nb::steal(
                PyObject_CallMethodNoArgs(token.ptr(), RUN_CONTRACT_NAME("wait")));
            if (!waiting.is_valid()) throw nb::python_error();
            nb::object result = co_await waiting;
            co_return result;
        });
    nb::object view = pyrt::make_class(kModuleName, "CancellationTokenView",
                                       nb::make_tuple(object_type()), ns);
    state().token_view_type = keep(view);
    return view;
}

nb::object make_terminal_status() {
    nb::dict ns;
    ns["__doc__"] = "Terminal outcomes frozen by the architecture contract.";
    nb::object status = pyrt::make_str_enum(kModuleName, "TerminalStatus",
                                            {{"SUCCEEDED", "succeeded"},
                                             {"POLICY_DENIED", "policy_denied"},
                                             {"MODEL_ERROR", "model_error"},
                                             {"TOOL_ERROR", "tool_error"},
                                             {"TIMEOUT", "timeout"},
                                             {"CANCELLED", "cancelled"},
                                             {"FAILED", "failed"}},
                                            ns);
    state().terminal_succeeded = keep(status.attr("SUCCEEDED"));
    return status;
}

nb::object make_model_runtime_protocol() {
    nb::dict ns;
    ns["__doc__"] = "Provider-neutral model turn boundary.";
    ns["complete"] = documented_method(
        "complete", "Perform one provider-neutral model turn.",
        [](nb::object self, nb::object, nb::object, nb::object, nb::object) -> pyrt::Coro {
            return completes_with_none(std::move(self));
        },
        nb::arg("messages").none(), nb::kw_only(), nb::arg("model_id").none(),
        nb::arg("timeout").none(),
        nb::arg("tools").none() = nb::none());
    return pyrt::make_protocol(kModuleName, "ModelRuntimeProtocol", ns);
}

nb::object make_tool_runtime_protocol() {
    nb::dict ns;
    ns["__doc__"] = "Policy/dispatch boundary for admitted capabilities.";
    ns["capability"] = documented_method(
        "capability", "Return the registry descriptor for a stable capability ID.",
        [](nb::handle, nb::handle) { return nb::none(); },
        nb::arg("capability_id").none());
    ns["schemas"] = documented_method(
        "schemas", "Return model-visible schemas for explicitly allowed capabilities.",
        [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("allowed").none());
    ns["idempotency_identity"] = documented_method(
        "idempotency_identity",
        "Return a capability-owned idempotency identity for a call, if any.",
        [](nb::handle, nb::handle) { return nb::none(); },
        nb::arg("call").none());
    ns["execute"] = documented_method(
        "execute", "Dispatch one admitted call and return its typed receipt.",
        [](nb::object self, nb::object, nb::object) -> pyrt::Coro {
            return completes_with_none(std::move(self));
        },
        nb::arg("call").none(), nb::arg("context").none());
    ns["cleanup"] = documented_method(
        "cleanup", "Release resources associated with one run.",
        [](nb::object self, nb::object, nb::object) -> pyrt::Coro {
            return completes_with_none(std::move(self));
        },
        nb::arg("request_id").none(), nb::arg("run_owner").none() = nb::none());
    return pyrt::make_protocol(kModuleName, "ToolRuntimeProtocol", ns);
}

}  // namespace dovrik_skill::run_contracts

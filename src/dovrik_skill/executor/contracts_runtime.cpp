// The model-call ownership marker, the cancellation view, the terminal
// statuses and the structural runtime protocols.
#include "dovrik_skill/executor/contracts_internal.h"

namespace dovrik_skill::run_contracts {

namespace {

// The empty asynchronous operation a protocol subclass inherits.
pyrt::Coro completes_with_none(nb::object /*self*/) {
    // Using co_return makes this function a coroutine, so its caller gets something to await
    // rather than None itself. Awaiting it yields None without suspending on anything else.
    co_return nb::none();
}

// The handle owns no reference. It points at the interpreter's own built-in object type, which
// outlives every user of the handle, so there is nothing to release.
nb::handle object_type() {
    return nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
}

}  // namespace

// Builds the class from a namespace dict. An instance starts with active set to True, and revoke()
// only flips that flag: the task stays readable, and no method here sets the flag back to True.
nb::object make_model_call_ownership() {
    nb::dict ns;
    ns["__doc__"] = "Revocable ownership marker shared by a model operation's task tree.";
    ns["__slots__"] = nb::make_tuple("task", "active");
    ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::handle task) {
            // PyObject_SetAttr returns -1 with a Python exception pending. The || stops at the
            // first failure, so active is not set when storing task has failed, and python_error
            // then carries the pending exception out.
            if (PyObject_SetAttr(self.ptr(), INTERNED("task").ptr(), task.ptr()) < 0 ||
                PyObject_SetAttr(self.ptr(), INTERNED("active").ptr(), Py_True) < 0) {
                throw nb::python_error();
            }
        },
        nb::arg("task").none(), "Bind ownership to the actual operation task.");
    // Calling this twice is harmless, since it just writes False again. The flag sits on the
    // shared instance, so code holding the same marker sees the change the next time it reads
    // active.
    ns["revoke"] = pyrt::method(
        "revoke",
        [](nb::handle self) {
            if (PyObject_SetAttr(self.ptr(), INTERNED("active").ptr(), Py_False) < 0) {
                throw nb::python_error();
            }
        }, "Prevent detached or cancellation-suppressing work from retaining authority.");
    return pyrt::make_class(kModuleName, "ModelCallOwnership", nb::make_tuple(object_type()), ns);
}

// Each call creates a separate ContextVar, and a value set through one is not visible through
// another, even under the same name. Code that sets the owner and code that reads it must
// therefore share one returned object. The None default lets get() answer None where nothing was
// set, instead of raising LookupError.
nb::object make_model_call_owner_slot() {
    static pyrt::LazyAttr context_var{"contextvars", "ContextVar"};
    return context_var.get()("dovrik_skill_model_call_owner", nb::arg("default") = nb::none());
}

nb::object make_cancellation_token_protocol() {
    nb::dict ns;
    ns["__doc__"] = "Read-only cooperative cancellation interface exposed to handlers.";
    // A subclass that does not override this inherits a None result, which is falsy and so reads
    // as "not cancelled" in a plain truth test.
    ns["is_set"] = pyrt::method(
        "is_set",
        [](nb::handle) { return nb::none(); }, "Return whether cancellation has been requested.");
    ns["wait"] = pyrt::method(
        "wait", &completes_with_none, "Wait until cancellation is requested.");
    return pyrt::make_protocol(kModuleName, "CancellationTokenProtocol", ns);
}

// The view keeps the real token in _token and forwards just is_set and wait to it. It holds no
// cancellation state of its own, so it cannot drift from the token.
nb::object make_cancellation_token_view() {
    nb::dict ns;
    ns["__doc__"] = "Read-only view that prevents handlers mutating the executor token.";
    ns["__slots__"] = nb::make_tuple("_token");
    // None is accepted here and stored unchecked. A view built on None fails later, when is_set or
    // wait looks for the method on it.
    ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::handle token) {
            if (PyObject_SetAttr(self.ptr(), INTERNED("_token").ptr(), token.ptr()) < 0) {
                throw nb::python_error();
            }
        },
        nb::arg("token").none(),
        "Bind the underlying cancellation source without exposing mutators.");
    ns["is_set"] = pyrt::method(
        "is_set",
        [](nb::handle self) -> nb::object {
            // The token is asked afresh on every call, so a cancellation shows up at the next
            // is_set(). The token's answer is handed back as it is, without conversion to bool.
            nb::object token = get_attr(self, INTERNED("_token").ptr());
            PyObject* result = PyObject_CallMethodNoArgs(token.ptr(), INTERNED("is_set").ptr());
            if (!result) throw nb::python_error();
            return nb::steal(result);
        }, "Return whether cancellation has been requested.");
    ns["wait"] = pyrt::method(
        "wait",
        [](nb::object self) -> pyrt::Coro {
            nb::object token = get_attr(self, INTERNED("_token").ptr());
            // The call only produces the token's awaitable. A null return means that the call
            // itself raised, and this has to be checked before co_await touches the object.
            nb::object waiting = nb::steal(
                PyObject_CallMethodNoArgs(token.ptr(), INTERNED("wait").ptr()));
            if (!waiting.is_valid()) throw nb::python_error();
            nb::object result = co_await waiting;
            co_return result;
        }, "Wait until cancellation is requested.");
    nb::object view = pyrt::make_class(kModuleName, "CancellationTokenView",
                                       nb::make_tuple(object_type()), ns);
    // The class is recorded in the shared module state as well as returned, so code that reads
    // token_view_type depends on this function having run first.
    state().token_view_type = keep(view);
    return view;
}

nb::object make_terminal_status() {
    nb::dict ns;
    ns["__doc__"] = "Terminal outcomes frozen by the architecture contract.";
    // The second string of each pair is the member's value, and result_wire_as writes that value
    // into the wire form: POLICY_DENIED goes out as "policy_denied". Changing a value changes the
    // wire output, while changing a member name affects code that looks it up, such as the
    // SUCCEEDED lookup below.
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
    ns["complete"] = pyrt::method(
        "complete",
        [](nb::object self, nb::object, nb::object, nb::object, nb::object) -> pyrt::Coro {
            return completes_with_none(std::move(self));
        },
        nb::arg("messages").none(), nb::kw_only(), nb::arg("model_id").none(),
        nb::arg("timeout").none(),
        nb::arg("tools").none() = nb::none(), "Perform one provider-neutral model turn.");
    return pyrt::make_protocol(kModuleName, "ModelRuntimeProtocol", ns);
}

// The methods come in two kinds. capability, schemas and idempotency_identity return None
// directly, while execute and cleanup return a coroutine that the caller must await. An
// implementation has to keep to the same split.
nb::object make_tool_runtime_protocol() {
    nb::dict ns;
    ns["__doc__"] = "Policy/dispatch boundary for admitted capabilities.";
    ns["capability"] = pyrt::method(
        "capability",
        [](nb::handle, nb::handle) { return nb::none(); },
        nb::arg("capability_id").none(),
        "Return the registry descriptor for a stable capability ID.");
    ns["schemas"] = pyrt::method(
        "schemas",
        [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("allowed").none(),
        "Return model-visible schemas for explicitly allowed capabilities.");
    ns["idempotency_identity"] = pyrt::method(
        "idempotency_identity",
        [](nb::handle, nb::handle) { return nb::none(); },
        nb::arg("call").none());
    ns["execute"] = pyrt::method(
        "execute",
        [](nb::object self, nb::object, nb::object) -> pyrt::Coro {
            return completes_with_none(std::move(self));
        },
        nb::arg("call").none(), nb::arg("context").none(),
        "Dispatch one admitted call and return its typed receipt.");
    // run_owner may be omitted and then arrives as None, so an implementation must cope with a
    // cleanup that names only the request.
    ns["cleanup"] = pyrt::method(
        "cleanup",
        [](nb::object self, nb::object, nb::object) -> pyrt::Coro {
            return completes_with_none(std::move(self));
        },
        nb::arg("request_id").none(), nb::arg("run_owner").none() = nb::none(),
        "Release resources associated with one run.");
    return pyrt::make_protocol(kModuleName, "ToolRuntimeProtocol", ns);
}

}  // namespace dovrik_skill::run_contracts

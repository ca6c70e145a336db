// OstrelModelRuntime: one provider turn per `complete` call through a
// caller-owned invoker, whose tool configuration is borrowed for the turn and
// given back before the invocation lock is released.
#include "dovrik_skill/adapters/ostrel_internal.h"
#include "dovrik_skill/adapters/ostrel_turn.h"

namespace dovrik_skill::ostrel {

namespace {

pyrt::LazyAttr timeout_scope{"asyncio", "timeout"};
pyrt::LazyAttr new_lock{"asyncio", "Lock"};
pyrt::LazyAttr current_task{"asyncio", "current_task"};

// Whether the executor placed an active marker bound to the running task.
bool executor_owned_call() {
    static pyrt::LazyAttr owner_slot{"dovrik_skill.executor.contracts", "MODEL_CALL_OWNER"};
    nb::object owner = owner_slot.get().attr("get")();
    if (owner.is_none()) return false;
    if (!truthy(owner.attr("active"))) return false;
    nb::object task = owner.attr("task");
    return task.is(current_task.get()());
}

// The turn under the invocation lock; the lock is released on every path.
pyrt::Coro locked_turn(nb::object self, TurnRequest request) {
    nb::object lock = self.attr("_invoke_lock");
    co_await lock.attr("acquire")();
    nb::object reply;
    nb::object failure;
    try {
        reply = co_await run_turn(self, std::move(request));
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    lock.attr("release")();
    if (failure.is_valid()) pyrt::raise_object(failure);
    co_return reply;
}

pyrt::Coro complete(nb::object self, nb::object messages, nb::object model_id,
                    nb::object timeout, nb::object tools) {
    TurnRequest request;
    request.messages = std::move(messages);
    request.model_id = std::move(model_id);
    request.tools = std::move(tools);
    request.deadline = monotonic_plus(timeout);
    request.executor_owned = executor_owned_call();

    // The time-out scope: none for an executor-owned call, whose deadline the
    // executor governs; the whole `timeout` for a direct call, lock wait included.
    nb::object scope = timeout_scope.get()(request.executor_owned ? nb::none() : timeout);
    co_await scope.attr("__aenter__")();
    nb::object reply;
    nb::object failure;
    try {
        reply = co_await locked_turn(self, std::move(request));
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        nb::object type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())));
        nb::object traceback = nb::steal(PyException_GetTraceback(failure.ptr()));
        if (!traceback.is_valid()) traceback = nb::none();
        nb::object suppressed = co_await scope.attr("__aexit__")(type, failure, traceback);
        if (!truthy(suppressed)) pyrt::raise_object(failure);
        co_return nb::none();
    }
    co_await scope.attr("__aexit__")(nb::none(), nb::none(), nb::none());
    co_return reply;
}

}  // namespace

nb::object make_model_runtime() {
    static pyrt::LazyAttr protocol{"dovrik_skill.executor.contracts", "ModelRuntimeProtocol"};
    nb::dict ns;
    ns["__doc__"] = "Model runtime performing one provider turn per call through a caller-owned "
                    "Ostrel invoker.";
    ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::handle invoker) {
            nb::setattr(self, "_invoker", invoker);
            nb::setattr(self, "_native", nb::bool_(is_native_invoker(invoker)));
            nb::setattr(self, "_datasaur", nb::bool_(is_datasaur_invoker(invoker)));
            nb::setattr(self, "_invoke_lock", new_lock.get()());
        },
        nb::arg("invoker").none());
    ns["invoker"] = pyrt::property([](nb::handle self) { return self.attr("_invoker"); });
    ns["complete"] = pyrt::method(
        "complete",
        [](nb::object self, nb::object messages, nb::object model_id, nb::object timeout,
           nb::object tools) -> pyrt::Coro {
            return complete(std::move(self), std::move(messages), std::move(model_id),
                            std::move(timeout), std::move(tools));
        },
        nb::arg("messages").none(), nb::kw_only(), nb::arg("model_id").none() = "",
        nb::arg("timeout").none() = 120.0, nb::arg("tools").none() = nb::none());
    return pyrt::make_class(kModuleName, "OstrelModelRuntime", nb::make_tuple(protocol.get()), ns);
}

}  // namespace dovrik_skill::ostrel

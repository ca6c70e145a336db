// _CallerToolAdapter: one caller tool behind the executor's tool runtime
// protocol. The handler's calling convention lives here: arguments (and the
// ToolContext when the signature asks for it), asynchronous handlers on the
// loop, synchronous ones on worker threads, every outcome a typed receipt.
#include "dovrik_skill/api/api_internal.h"

namespace dovrik::api {

namespace {

constexpr const char* kSchemaKeys[] = {"capability_id", "name", "input_schema", "output_schema",
                                       "schema_sha256"};

// The adapter answers for exactly one capability. Any other id yields None rather than an error,
// and the descriptor is built anew on each call.
nb::object capability_of(nb::handle self, nb::handle capability_id) {
    nb::object spec = self.attr("_spec");
    if (!equal(capability_id, spec.attr("capability_id"))) return nb::none();
    return spec.attr("_descriptor")();
}

nb::object schemas_of(nb::handle self, nb::handle allowed) {
    nb::object spec = self.attr("_spec");
    nb::object capability_id = spec.attr("capability_id");
    nb::object descriptor = capability_of(self, capability_id);
    // Membership is asked of the allowed container itself, so a set, list or other container
    // works. A negative result means the test raised.
    int member = PySequence_Contains(allowed.ptr(), capability_id.ptr());
    if (member < 0) throw nb::python_error();
    nb::dict schemas;
    // A tool that is not allowed gives an empty dict, not an exception.
    if (!member || descriptor.is_none()) return schemas;
    nb::dict schema;
    // Only the listed keys are copied, so the descriptor's source and effects do not appear in the
    // result, which is keyed by capability id.
    for (const char* key : kSchemaKeys) schema[key] = descriptor[key];
    schemas[capability_id] = schema;
    return schemas;
}

nb::object provenance(nb::handle skill_ref) {
    nb::dict value;
    value["skill_ref"] = skill_ref;
    value["source_kind"] = "caller";
    value["source_id"] = kCallerSourceId;
    value["workspace_id"] = nb::none();
    value["sandbox_backend"] = nb::none();
    return value;
}

// Runs the handler and returns its checked output (a plain dict).
pyrt::Coro run_handler(nb::object handler, nb::object call, nb::object context) {
    nb::object arguments = call.attr("arguments");
    // The tuple must match the handler's signature: a handler that takes only the arguments would
    // raise TypeError if the context were passed too.
    nb::tuple args = handler_accepts_context(handler) ? nb::make_tuple(arguments, context)
                                                      : nb::make_tuple(arguments);
    nb::object result;
    // Calling a coroutine function only creates its coroutine, so that is done on the loop and
    // awaited below. A synchronous handler may block, so it runs on a worker thread to keep the
    // loop free.
    if (is_async_callable(handler)) {
        result = nb::steal(PyObject_Call(handler.ptr(), args.ptr(), nullptr));
        if (!result.is_valid()) throw nb::python_error();
    } else {
        result = co_await pyrt::run_in_thread(handler, args);
    }
    // This await serves both branches. A plain lambda that returns a coroutine is not recognised
    // as asynchronous: the lambda runs on a thread, and the coroutine it returned is awaited here
    // on the loop.
    if (is_awaitable(result)) result = co_await result;
    if (!is_mapping(result)) pyrt::raise(PyExc_TypeError, "The caller handler must return a mapping.");
    nb::handle dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
    // The JSON text is thrown away; the call is made for its errors. NaN, infinities and values
    // JSON cannot encode raise here, inside the try block of execute, and so become a failed
    // receipt instead of reaching the executor as output.
    host("json", "dumps")(dict_type(result), "allow_nan"_a = false);
    co_return dict_type(result);
}

pyrt::Coro execute(nb::object self, nb::object call, nb::object context) {
    const double started = monotonic_now();
    nb::object spec = self.attr("_spec");
    nb::object output = nb::none();
    nb::object error = nb::none();
    bool success = true;
    nb::object failure;
    // Everything the handler can raise, including a wrong return type or output that is not JSON,
    // is caught here and sorted out below.
    try {
        output = co_await run_handler(spec.attr("handler"), call, context);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        // Cancellation and exceptions outside Exception must keep propagating, or a cancelled run
        // would look like a tool that merely failed. Ordinary errors go on to become a receipt.
        if (pyrt::is_cancelled_error(failure) || !matches(failure, PyExc_Exception))
            pyrt::raise_object(failure);
        logger().exception(failure, "Caller capability %s failed for request %s",
                           {spec.attr("capability_id"), context.attr("request_id")});
        success = false;
        output = nb::none();
        // The receipt carries fixed text. The exception itself goes only to the log entry above,
        // so its details do not reach whoever reads the receipt.
        error = nb::borrow(contract("SkillError"))("tool_failed", "The caller capability failed.",
                                                   false);
    }
    // The span includes waiting for a worker thread and checking the output, on failure as on
    // success. A difference of 0.25 seconds is reported as 250.0.
    double duration_ms = (monotonic_now() - started) * 1000.0;
    co_return nb::borrow(contract("ToolReceiptData"))(
        "request_id"_a = context.attr("request_id"), "call_id"_a = call.attr("call_id"),
        "capability_id"_a = spec.attr("capability_id"), "name"_a = spec.attr("name"),
        "success"_a = success, "output"_a = output, "error"_a = error,
        "duration_ms"_a = duration_ms, "provenance"_a = provenance(self.attr("_skill_ref")));
}

pyrt::Coro cleanup(nb::object, nb::object, nb::object) { co_return nb::none(); }

nb::dict adapter_namespace() {
    nb::dict ns;
    ns["__doc__"] = "Adapt a validated callback into the Executor's Tool Runtime protocol.";
    ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::object spec, nb::object skill_ref) {
            nb::setattr(self, "_spec", spec);
            nb::setattr(self, "_skill_ref", skill_ref);
        },
        nb::arg("spec"), nb::kw_only(), nb::arg("skill_ref"));
    ns["capability"] = pyrt::method(
        "capability", [](nb::handle self, nb::object id) { return capability_of(self, id); },
        nb::arg("capability_id").none());
    ns["schemas"] = pyrt::method(
        "schemas", [](nb::handle self, nb::object allowed) { return schemas_of(self, allowed); },
        nb::arg("allowed"));
    ns["idempotency_identity"] = pyrt::method(
        "idempotency_identity", [](nb::handle, nb::object) { return nb::none(); },
        nb::arg("call").none(), "Use the executor's canonical validated-argument identity.");
    ns["execute"] = pyrt::method(
        "execute",
        [](nb::handle self, nb::object call, nb::object context) {
            return execute(nb::borrow(self), call, context);
        },
        nb::arg("call").none(), nb::arg("context").none());
    ns["cleanup"] = pyrt::method(
        "cleanup",
        [](nb::handle self, nb::object request_id, nb::object run_owner) {
            return cleanup(nb::borrow(self), request_id, run_owner);
        },
        nb::arg("request_id").none(), nb::arg("run_owner").none() = nb::none(),
        "Caller callbacks own any resources they create; the facade owns none.");
    return ns;
}

}  // namespace

// An instance whose class defines an async __call__ is not itself a coroutine function, so its
// bound __call__ is tested as well. Values that are not callable return false before that lookup.
bool is_async_callable(nb::handle value) {
    nb::handle iscoroutinefunction = host("inspect", "iscoroutinefunction");
    if (truthy(iscoroutinefunction(value))) return true;
    if (!PyCallable_Check(value.ptr())) return false;
    return truthy(iscoroutinefunction(value.attr("__call__")));
}

// The context is passed only when the second positional parameter is required. With f(args, ctx)
// the answer is true; with f(args), f(args, limit=5), f(args, *, ctx) or f(*args) it is false. For
// a bound method, self is not counted, because inspect.signature leaves it out.
bool handler_accepts_context(nb::handle value) {
    nb::object signature;
    try {
        signature = host("inspect", "signature")(value);
    } catch (nb::python_error& error) {
        // Some built-in callables expose no signature and raise ValueError. They are treated as
        // taking the arguments alone.
        if (error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError)) return false;
        throw;
    }
    nb::handle parameter_type = host("inspect", "Parameter");
    nb::object positional_only = parameter_type.attr("POSITIONAL_ONLY");
    nb::object positional_or_keyword = parameter_type.attr("POSITIONAL_OR_KEYWORD");
    nb::object empty = parameter_type.attr("empty");
    int positional = 0;
    for (nb::handle parameter : signature.attr("parameters").attr("values")()) {
        nb::object kind = parameter.attr("kind");
        if (!equal(kind, positional_only) && !equal(kind, positional_or_keyword)) continue;
        ++positional;
        // The second positional parameter settles the answer. A default there marks an option of
        // the handler's own, which must not be filled with the context.
        if (positional == kContextParameterCount)
            return parameter.attr("default").is(empty);
    }
    return false;
}

void install_caller_adapter(nb::module_ m) {
    nb::object adapter =
        pyrt::make_class(kModule, "_CallerToolAdapter", nb::make_tuple(), adapter_namespace());
    // The state holds a raw pointer, so it needs a reference of its own; the local one is dropped
    // when this function returns.
    state().caller_tool_adapter = adapter.inc_ref().ptr();
    m.attr("_CallerToolAdapter") = adapter;
    pyrt::def(m, "_is_async_callable", [](nb::object value) { return is_async_callable(value); },
              nb::arg("value").none(),
              "Recognize coroutine functions and callable objects with async ``__call__``.");
    pyrt::def(m, "_handler_accepts_context", [](nb::object value) { return handler_accepts_context(value); },
              nb::arg("value").none(),
              "Return whether a caller handler supports ``(arguments, ToolContext)``.");
}

}  // namespace dovrik::api

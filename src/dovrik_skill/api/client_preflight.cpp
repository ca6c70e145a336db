// Pre-flight composition of one run: load the Skill, compose the tool runtime,
// select the model runtime. The stream (client.cpp) calls these in order.
#include "dovrik_skill/api/api_internal.h"

namespace dovrik::api {

namespace {

nb::object skill_load_error(nb::handle code, nb::handle loader_code, nb::handle line,
                            nb::handle column) {
    return nb::handle(state().skill_load_error)("code"_a = code, "loader_code"_a = loader_code,
                                                "line"_a = line, "column"_a = column);
}

// Loads the skill and turns provider failures into the public skill load error. A document is
// returned only when it has the expected type and carries the ref that was asked for.
pyrt::Coro load_skill(nb::object self, nb::object request) {
    nb::object provider = self.attr("_dependencies").attr("provider");
    if (provider.is_none()) provider = pyrt::import("dovrik_skill.loader").attr("LocalSkillProvider")();
    nb::object locator = nb::borrow(loader_name("SkillLocatorData"))(
        "source"_a = request.attr("skill_source"), "ref"_a = request.attr("skill_ref"));
    // The later comparison uses the ref as the locator holds it, which is the value the provider
    // was given.
    nb::object ref = locator.attr("ref");

    nb::object document;
    nb::object failure;
    try {
        document = provider.attr("load")(locator, loader_name("LoadLimits")());
        // Providers may be synchronous or asynchronous: a plain document is used directly and an
        // awaitable is awaited. Both happen inside the try, so either kind of failure is
        // translated the same way.
        if (is_awaitable(document)) document = co_await document;
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        // Cancellation and exceptions outside Exception must keep their identity for the event
        // loop and the caller, so they are not wrapped.
        if (pyrt::is_cancelled_error(failure) || !matches(failure, PyExc_Exception))
            pyrt::raise_object(failure);
        // An exception without a code attribute is treated as "provider_error". The log line below
        // records this raw code, while the raised error carries the converted one.
        nb::object raw_code = attr_or(failure, "code", nb::str("provider_error"));
        nb::object loader_code = loader_error_code(raw_code);
        nb::object line = nb::none();
        nb::object column = nb::none();
        // Position is taken only from the loader's own error type. Other exceptions leave line and
        // column as None, even if they happen to have attributes with those names.
        if (is_instance(failure, loader_name("LoadError"))) {
            line = failure.attr("line");
            column = failure.attr("column");
        }
        logger().exception(failure, "Skill provider failed for ref %s with loader code %r",
                           {ref, raw_code});
        nb::object error =
            skill_load_error(public_skill_error_code(loader_code), loader_code, line, column);
        // The provider's exception stays attached as the cause, so its traceback remains available
        // behind the public error.
        pyrt::raise_object_from(error, failure);
    }
    if (!is_instance(document, loader_name("SkillDocumentData"))) {
        logger().error("Skill provider returned an invalid document type for ref %s", {ref});
        pyrt::raise_object(skill_load_error(nb::str("skill_invalid"), nb::str("invalid_document"),
                                            nb::none(), nb::none()));
    }
    nb::object document_ref = document.attr("ref");
    // A valid document for a different skill is refused too, since the executor request and the
    // tool provenance take their ref from this document.
    if (!equal(document_ref, ref)) {
        logger().error("Skill provider returned ref %s for requested ref %s", {document_ref, ref});
        pyrt::raise_object(skill_load_error(nb::str("skill_invalid"), nb::str("invalid_ref"),
                                            nb::none(), nb::none()));
    }
    co_return document;
}

nb::object build_tools(nb::handle self, nb::handle request, nb::handle skill) {
    nb::object dependencies = self.attr("_dependencies");
    nb::object workspace = dependencies.attr("workspace_runtime");
    nb::object backend = dependencies.attr("backend");
    // An injected workspace runtime takes precedence, and the backend is then ignored. The
    // request's workspace policy is applied here only when the runtime is built from a backend.
    if (workspace.is_none() && !backend.is_none()) {
        nb::object execution = nb::borrow(host("dovrik_skill.workspace", "SandboxedWorkspaceRuntime"))(
            backend, "policy"_a = request.attr("workspace_policy"));
        workspace = nb::borrow(host("dovrik_skill.workspace", "WorkspaceToolRuntime"))(execution);
    }
    if (!workspace.is_none()) {
        // A missing bind_skill becomes None, which is not callable, so absent and non-callable
        // attributes give the same TypeError. Binding happens before the runtime is composed, and
        // so before schemas() or a tool call can reach it.
        nb::object bind = attr_or(workspace, "bind_skill", nb::none());
        if (!PyCallable_Check(bind.ptr()))
            pyrt::raise(PyExc_TypeError, "The workspace runtime must support bind_skill().");
        bind(skill);
    } else {
        // Without a workspace, an allowed ID such as "workspace.x" fails with the dedicated error.
        // An ID such as "other.x" passes this loop and is left to the composite's schemas() check.
        for (nb::handle capability_id : request.attr("allowed_tools")) {
            if (truthy(capability_id.attr("startswith")("workspace.")))
                pyrt::raise_object(nb::handle(state().workspace_unavailable_error)());
        }
    }
    return nb::handle(state().composite_tool_runtime)(workspace, dependencies.attr("caller_tools"),
                                                      "skill_ref"_a = skill.attr("ref"));
}

pyrt::Coro build_model(nb::object self, nb::object request) {
    nb::object model = self.attr("_dependencies").attr("model");
    // An injected model is returned as it is, so neither the environment nor the model ID is
    // examined in that case.
    if (!model.is_none()) co_return model;
    nb::object api_key = host("os", "getenv")("OPENAI_API_KEY");
    // An unset variable and an empty one are handled alike. run_stream raises this error directly
    // instead of turning it into a failure stream.
    if (api_key.is_none() || !truthy(api_key))
        pyrt::raise_object(nb::handle(state().missing_model_error)());
    nb::object invokers = pyrt::import("ostrel_inference.lm_invoker");
    nb::object runtime_type = pyrt::import("dovrik_skill.adapters.ostrel").attr("OstrelModelRuntime");
    nb::object model_id = request.attr("model_id");
    // At most one split is made, so "openai/a/b" gives "openai" and "a/b", and later slashes stay
    // in the model name. An ID without a slash gives a single part and takes the error branch
    // below.
    nb::object parts = model_id.attr("split")("/", 1);
    if (nb::len(parts) != 2) {
        std::string message = "not enough values to unpack (expected 2, got " +
                              std::to_string(nb::len(parts)) + ")";
        pyrt::raise(PyExc_ValueError, message);
    }
    nb::object provider = parts[0];
    nb::object model_name = parts[1];
    // The comparison is exact and case-sensitive, so "OpenAI/x" is refused as well.
    if (!equal(provider, nb::str("openai"))) {
        std::string message =
            "The default Ostrel model runtime supports only openai/... model IDs; inject a model "
            "runtime for " +
            nb::cast<std::string>(nb::repr(model_id)) + ".";
        pyrt::raise_object(nb::handle(state().unsupported_model_provider_error)(message));
    }
    // The key goes to the invoker's constructor only.
    nb::object invoker = invokers.attr("OpenAILMInvoker")(model_name, "api_key"_a = api_key);
    co_return runtime_type(invoker);
}

}  // namespace

void add_preflight_operations(nb::dict ns) {
    ns["_preflight_failure"] = pyrt::static_method(
        "_preflight_failure", [](nb::object exc) { return preflight_failure(exc); }, nb::arg("exc"));
    // The start time arrives as a Python float and is converted to double here. It must be a
    // monotonic_now() reading, as the parameter name says, not an event timestamp.
    ns["_result"] = pyrt::static_method(
        "_result",
        [](nb::object request, nb::object status, double started, nb::object error) {
            return preflight_result(request, status, started, error);
        },
        nb::arg("request"), nb::arg("status"), nb::arg("started_monotonic"), nb::kw_only(),
        nb::arg("error").none() = nb::none());
    ns["_load_skill"] = pyrt::method(
        "_load_skill",
        [](nb::handle self, nb::object request) { return load_skill(nb::borrow(self), request); },
        nb::arg("request"));
    ns["_build_tools"] = pyrt::method(
        "_build_tools",
        [](nb::handle self, nb::object request, nb::object skill) {
            return build_tools(self, request, skill);
        },
        nb::arg("request"), nb::arg("skill"));
    ns["_build_model"] = pyrt::method(
        "_build_model",
        [](nb::handle self, nb::object request) { return build_model(nb::borrow(self), request); },
        nb::arg("request"));
}

}  // namespace dovrik::api

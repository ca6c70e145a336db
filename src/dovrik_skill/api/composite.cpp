// _CompositeToolRuntime: the workspace runtime and the caller tool adapters
// answering the executor as one tool runtime. It fixes registration order,
// refuses duplicate registrations and names, reports allowed capabilities
// nobody registers and routes every call to its owner; what a composed
// runtime raises passes through unchanged.
#include "dovrik_skill/api/api_internal.h"

namespace dovrik::api {

namespace {

// The composed runtimes in registration order: the workspace runtime when
// present, then the caller adapters.
std::vector<nb::object> runtimes_of(nb::handle self) {
    // The list is rebuilt on each call, and its order decides who is asked first in lookups,
    // execution and clean-up.
    std::vector<nb::object> runtimes;
    nb::object workspace = self.attr("_workspace");
    if (!workspace.is_none()) runtimes.push_back(workspace);
    for (nb::handle adapter : self.attr("_callers")) runtimes.push_back(nb::borrow(adapter));
    return runtimes;
}

void set_add(nb::handle set, nb::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
}

bool set_has(nb::handle set, nb::handle item) {
    int found = PySet_Contains(set.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

// Checks all caller specs before setting any attribute. The specs are walked twice, once to check
// and once to wrap, so callers must be a collection that can be iterated again.
void init(nb::handle self, nb::object workspace, nb::object callers, nb::object skill_ref) {
    nb::object ids = nb::steal(PySet_New(nullptr));
    nb::object names = nb::steal(PySet_New(nullptr));
    for (nb::handle spec : callers) {
        nb::object capability_id = spec.attr("capability_id");
        nb::object name = spec.attr("name");
        // Only caller tools are compared with each other here. A clash with the workspace runtime
        // shows up in schemas(), once both sides have reported their entries.
        if (set_has(ids, capability_id))
            pyrt::raise(PyExc_ValueError,
                        "Duplicate capability ID: " + nb::cast<std::string>(nb::str(capability_id)));
        if (set_has(names, name))
            pyrt::raise(PyExc_ValueError,
                        "Duplicate model-visible tool name: " + nb::cast<std::string>(nb::str(name)));
        set_add(ids, capability_id);
        set_add(names, name);
    }
    nb::setattr(self, "_workspace", workspace);
    nb::list adapters;
    nb::handle adapter_type = state().caller_tool_adapter;
    // Adapters keep the order of the specs. The skill ref is handed to each adapter and is not
    // stored on the composite itself.
    for (nb::handle spec : callers) adapters.append(adapter_type(spec, "skill_ref"_a = skill_ref));
    nb::setattr(self, "_callers", adapters);
}

// The first runtime that returns a descriptor is the owner. None means that nobody registers the
// ID, and idempotency_identity() and execute() use the same test to find the owner.
nb::object capability(nb::handle self, nb::handle capability_id) {
    for (const nb::object& runtime : runtimes_of(self)) {
        nb::object descriptor = runtime.attr("capability")(capability_id);
        if (!descriptor.is_none()) return descriptor;
    }
    return nb::none();
}

// Merges the schemas of the composed runtimes and returns them only if each allowed ID has exactly
// one owner and the tool names are distinct. run_stream calls this once before the executor is
// created, purely for these checks.
nb::object schemas(nb::handle self, nb::object allowed) {
    nb::dict merged;
    for (const nb::object& runtime : runtimes_of(self)) {
        nb::object entries = runtime.attr("schemas")(allowed).attr("items")();
        for (nb::handle entry : entries) {
            nb::object capability_id = entry[0];
            // An ID already merged means that two runtimes answered for it. Raising keeps the
            // later entry from silently replacing the earlier one.
            if (merged.contains(capability_id))
                pyrt::raise(PyExc_ValueError, "Duplicate registration for capability ID: " +
                                                  nb::cast<std::string>(nb::str(capability_id)));
            merged[capability_id] = entry[1];
        }
    }
    // Building a set from a dict takes its keys, here the capability IDs that were found.
    nb::object merged_keys = nb::steal(PySet_New(merged.ptr()));
    if (!merged_keys.is_valid()) throw nb::python_error();
    // Set difference, so allowed must support subtraction of a set. With allowed {a, b, c} and
    // merged keys {a, c}, the missing part is {b}. Sorting it makes the reported order stable.
    PyObject* difference = PyNumber_Subtract(allowed.ptr(), merged_keys.ptr());
    if (!difference) throw nb::python_error();
    nb::object missing = host("builtins", "sorted")(nb::steal(difference));
    if (nb::len(missing) > 0)
        pyrt::raise_object(nb::handle(state().unregistered_capabilities_error)(nb::tuple(missing)));
    nb::list names;
    for (nb::handle item : merged.values()) names.append(item["name"]);
    // Different IDs can still share a name, and the model chooses tools by name. Duplicates
    // collapse in the set, so two entries both named "read" give a set of 1 against a list of 2
    // and are refused.
    nb::object distinct = nb::steal(PySet_New(names.ptr()));
    if (!distinct.is_valid()) throw nb::python_error();
    if (PySet_GET_SIZE(distinct.ptr()) != PyList_GET_SIZE(names.ptr()))
        pyrt::raise(PyExc_ValueError, "Duplicate model-visible tool names after composition.");
    return merged;
}

// Asks the owner alone, so the identity comes from the same runtime that execute() would use. A
// call nobody owns has the identity None.
nb::object idempotency_identity(nb::handle self, nb::handle call) {
    nb::object capability_id = call.attr("capability_id");
    for (const nb::object& runtime : runtimes_of(self)) {
        if (!runtime.attr("capability")(capability_id).is_none())
            return runtime.attr("idempotency_identity")(call);
    }
    return nb::none();
}

// Answers a call for an unknown capability with a failed receipt instead of an exception, so the
// executor gets a receipt it can match by request and call ID.
nb::object unregistered_receipt(nb::handle call, nb::handle context) {
    nb::object capability_id = call.attr("capability_id");
    std::string message = "Capability " + nb::cast<std::string>(nb::repr(capability_id)) +
                          " is not registered.";
    nb::object error = nb::borrow(contract("SkillError"))("capability_not_found", message, false);
    nb::dict provenance;
    // No runtime produced this receipt, so its provenance is filled with fixed markers, and the
    // workspace fields are None.
    provenance["skill_ref"] = "dovrik-skill";
    provenance["source_kind"] = "caller";
    provenance["source_id"] = "invalid_runtime_receipt";
    provenance["workspace_id"] = nb::none();
    provenance["sandbox_backend"] = nb::none();
    return nb::borrow(contract("ToolReceiptData"))(
        "request_id"_a = context.attr("request_id"), "call_id"_a = call.attr("call_id"),
        "capability_id"_a = capability_id, "name"_a = call.attr("name"), "success"_a = false,
        "output"_a = nb::none(), "error"_a = error, "provenance"_a = provenance);
}

// Routes the call to the first runtime that knows the capability and returns its receipt
// unchanged. No other runtime is tried after that, even when the receipt reports a failure.
pyrt::Coro execute(nb::object self, nb::object call, nb::object context) {
    nb::object capability_id = call.attr("capability_id");
    // The loop variable is a copy, so the coroutine holds its own reference to the runtime while
    // it is suspended in the call.
    for (nb::object runtime : runtimes_of(self)) {
        if (!runtime.attr("capability")(capability_id).is_none()) {
            nb::object receipt = co_await runtime.attr("execute")(call, context);
            co_return receipt;
        }
    }
    co_return unregistered_receipt(call, context);
}

// Clean-up visits the composed runtimes whether or not they executed a call in this run. They are
// awaited one after another, workspace first, and not concurrently.
pyrt::Coro cleanup(nb::object self, nb::object request_id, nb::object run_owner) {
    for (nb::object runtime : runtimes_of(self)) {
        co_await runtime.attr("cleanup")(request_id, run_owner);
    }
    co_return nb::none();
}

nb::dict composite_namespace() {
    nb::dict ns;
    ns["__doc__"] = "Compose workspace and caller capabilities without changing admission semantics.";
    // workspace accepts None, which is what build_tools() passes when there is neither a workspace
    // runtime nor a backend. skill_ref must be given by keyword.
    ns["__init__"] = pyrt::method("__init__", &init, nb::arg("workspace").none(), nb::arg("callers"),
                                  nb::kw_only(), nb::arg("skill_ref"));
    ns["capability"] = pyrt::method(
        "capability", [](nb::handle self, nb::object id) { return capability(self, id); },
        nb::arg("capability_id").none());
    ns["schemas"] = pyrt::method(
        "schemas", [](nb::handle self, nb::object allowed) { return schemas(self, allowed); },
        nb::arg("allowed"));
    ns["idempotency_identity"] = pyrt::method(
        "idempotency_identity",
        [](nb::handle self, nb::object call) { return idempotency_identity(self, call); },
        nb::arg("call"));
    ns["execute"] = pyrt::method(
        "execute",
        [](nb::handle self, nb::object call, nb::object context) {
            return execute(nb::borrow(self), call, context);
        },
        nb::arg("call"), nb::arg("context"));
    ns["cleanup"] = pyrt::method(
        "cleanup",
        [](nb::handle self, nb::object request_id, nb::object run_owner) {
            return cleanup(nb::borrow(self), request_id, run_owner);
        },
        nb::arg("request_id").none(), nb::arg("run_owner").none() = nb::none());
    return ns;
}

}  // namespace

void install_composite(nb::module_ m) {
    nb::object composite = pyrt::make_class(kModule, "_CompositeToolRuntime", nb::make_tuple(),
                                            composite_namespace());
    // build_tools() creates the runtime through this pointer, so installation must come before the
    // first run. The added reference keeps the class alive for that use.
    state().composite_tool_runtime = composite.inc_ref().ptr();
    m.attr("_CompositeToolRuntime") = composite;
}

}  // namespace dovrik::api

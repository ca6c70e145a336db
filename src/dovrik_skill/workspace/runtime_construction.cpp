// SandboxedWorkspaceRuntime construction and state: the backend or backend
// factory, the lazy primitive pair, the owner token and the policy ceiling.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

// Sets up the state a runtime instance works on and answers the basic questions about it: whose
// call it is, which primitives serve it and whether a policy stays within the ceiling. The
// constructor takes a backend or a factory for one and calls neither; a ready backend is wrapped
// so that _backend_factory can be called in both cases. Primitives not supplied are fetched from
// their factory on first use and then kept on the instance. The dictionaries and the lock created
// here are shared with the creation code, which files abandoned creations in them.
void init(nb::object self, nb::object backend, nb::object policy, nb::object write_primitive,
          nb::object command_primitive, nb::object primitive_factory) {
    // True when exactly one of the two is None; the error is raised before a field has been set.
    if (write_primitive.is_none() != command_primitive.is_none()) {
        static pyrt::LazyAttr workspace_error{"dovrik_skill.workspace.contracts", "WorkspaceError"};
        pyrt::raise_object(workspace_error.get()("workspace_not_ready",
                                                 "Workspace primitives must be supplied as a pair."));
    }
    // A callable that also has a `create` attribute counts as a backend, not as a factory.
    bool is_factory = PyCallable_Check(backend.ptr()) && !PyObject_HasAttrString(backend.ptr(), "create");
    if (is_factory) {
        nb::setattr(self, "_backend_factory", backend);
        nb::setattr(self, "_backend", nb::none());
    } else {
        // The wrapper returns the same backend object on each call, so code using the factory need
        // not know which form was supplied.
        nb::setattr(self, "_backend_factory",
                    nb::cpp_function([backend]() { return backend; }, nb::name("backend_factory")));
        nb::setattr(self, "_backend", backend);
    }
    nb::setattr(self, "_composition_policy", policy);
    nb::setattr(self, "_write_primitive", write_primitive);
    nb::setattr(self, "_command_primitive", command_primitive);
    nb::setattr(self, "_primitive_factory", primitive_factory);
    nb::setattr(self, "_session", nb::none());
    // abandon_create fills both: this one maps (owner, request id) to an error code, the next maps
    // (owner, request id, generation) to a set of records.
    nb::setattr(self, "_invalidated_runs", nb::dict());
    nb::setattr(self, "_late_creates", nb::dict());
    nb::setattr(self, "_closing_runs", make_set());
    nb::setattr(self, "_next_generation", nb::int_(0));
    nb::setattr(self, "_lock", asyncio_attr("Lock")());
    // A bare object() equals only itself, so this default owner differs from that of another
    // runtime.
    nb::setattr(self, "_direct_owner", nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))());
}

nb::object owner_of(nb::object self, nb::object owner) {
    return owner.is_none() ? nb::object(self.attr("_direct_owner")) : owner;
}

nb::object primitives(nb::object self) {
    // If either half is missing, the factory is asked for both and both are replaced. A None in
    // its answer is stored too, which makes the next call ask again.
    if (self.attr("_write_primitive").is_none() || self.attr("_command_primitive").is_none()) {
        nb::object pair = self.attr("_primitive_factory")();
        // Accepts any iterable, not just a tuple. Whatever error the conversion raises becomes the
        // cause of the ValueError.
        nb::object items = nb::steal(PySequence_Tuple(pair.ptr()));
        if (!items.is_valid()) {
            nb::object cause = nb::steal(PyErr_GetRaisedException());
            pyrt::raise_from(PyExc_ValueError, "the primitive factory must return a pair", cause);
        }
        // PyTuple_GET_ITEM does no bounds check, so the size has to be settled first. The items it
        // returns are borrowed, hence nb::borrow.
        if (PyTuple_GET_SIZE(items.ptr()) != 2)
            pyrt::raise(PyExc_ValueError, "the primitive factory must return a pair");
        nb::setattr(self, "_write_primitive", nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0)));
        nb::setattr(self, "_command_primitive", nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1)));
    }
    return nb::make_tuple(self.attr("_write_primitive"), self.attr("_command_primitive"));
}

void check_policy_ceiling(nb::object self, nb::object policy) {
    nb::object ceiling = self.attr("_composition_policy");
    // Without a composition policy there is no upper bound to check.
    if (ceiling.is_none()) return;
    const char* limits[] = {"max_files", "max_total_bytes", "max_file_bytes",
                            "command_timeout_seconds", "max_command_output_bytes"};
    auto refuse = [] {
        fail("workspace_policy_denied", "Workspace policy exceeds composition bounds.");
    };
    for (const char* limit : limits) {
        // Strictly greater: with a ceiling of 100 files, a policy of 100 passes and 101 is
        // refused. Values that cannot be ordered give -1 and raise their own error.
        int above = PyObject_RichCompareBool(policy.attr(limit).ptr(), ceiling.attr(limit).ptr(),
                                             Py_GT);
        if (above < 0) throw nb::python_error();
        if (above) refuse();
    }
    // Compared as sets, so order and duplicates do not matter: asking for A and B when only A is
    // allowed is refused, while an empty list passes.
    nb::object wanted = nb::steal(PySet_New(policy.attr("environment_allowlist").ptr()));
    nb::object allowed = nb::steal(PySet_New(ceiling.attr("environment_allowlist").ptr()));
    if (!wanted.is_valid() || !allowed.is_valid()) throw nb::python_error();
    if (!nb::cast<bool>(wanted.attr("issubset")(allowed))) refuse();
}

}  // namespace

void add_construction_methods(nb::dict ns) {
    // Read when the methods are added, so the module must already have this attribute by then.
    nb::object default_factory =
        nb::handle(state().module).attr("public_dovrik_sandbox_primitives");
    ns["__init__"] = pyrt::method(
        "__init__", &init, nb::arg("backend").none(), nb::kw_only(),
        nb::arg("policy").none() = nb::none(), nb::arg("write_primitive").none() = nb::none(),
        nb::arg("command_primitive").none() = nb::none(),
        nb::arg("primitive_factory").none() = default_factory);
    ns["policy"] = pyrt::property(
        [](nb::handle self) { return nb::object(self.attr("_composition_policy")); });
    // None as long as no backend is stored, which is how a runtime built from a factory starts
    // out.
    ns["backend_name"] = pyrt::property([](nb::handle self) -> nb::object {
        nb::object backend = self.attr("_backend");
        if (backend.is_none()) return nb::none();
        return backend.attr("backend_name");
    });
    ns["_owner"] = pyrt::method("_owner", &owner_of, nb::arg("owner").none() = nb::none());
    ns["_primitives"] = pyrt::method("_primitives", &primitives);
    ns["_check_policy_ceiling"] =
        pyrt::method("_check_policy_ceiling", &check_policy_ceiling, nb::arg("policy").none());
}

}  // namespace dovrik_skill::workspace_runtime

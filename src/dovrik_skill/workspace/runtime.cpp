// The sandboxed workspace runtime module: constants, in-sandbox programs,
// internal records, the descriptor table, the primitive factory and the two
// runtime classes. Nothing of the sandbox library is imported here.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

// Module setup builds the runtime in dependency order: names taken from other modules, constants,
// the error class, the capability descriptors, the records and finally the classes and factories.
// Objects kept in state() get an additional reference, so they stay alive for C++ code
// independently of the module attributes. The no-transport sentinel must exist before the records,
// because it is a field default in one of them. The runtime class is assembled from a single
// namespace dictionary that a series of functions fills.
void execution_error_init(nb::handle self, nb::object code, nb::object message) {
    nb::handle(PyExc_Exception).attr("__init__")(self, message);
    nb::setattr(self, "code", code);
    nb::setattr(self, "message", message);
}

// Recomputes the time left from the stored start and budget at each call, so asking again never
// extends the deadline. With a budget of 20 started at 100, a clock of 105 gives 15 and a clock of
// 130 gives 0, not -10.
double call_scope_remaining(nb::handle self) {
    double started = nb::cast<double>(self.attr("started"));
    double budget = nb::cast<double>(self.attr("remaining_timeout"));
    double left = budget - (monotonic_now() - started);
    return left > 0.0 ? left : 0.0;
}

void define_constants(nb::module_ m) {
    nb::list ids;
    for (const char* id : {"workspace.list@1", "workspace.read@1", "workspace.write@1",
                           "workspace.execute_command@1"})
        ids.append(id);
    m.attr("_CAPABILITY_IDS") = nb::tuple(ids);
    nb::dict names;
    // The keys repeat the identifiers in the tuple above, and the values are the names without the
    // version suffix. A new capability needs an entry in both.
    names["workspace.list@1"] = "workspace_list";
    names["workspace.read@1"] = "workspace_read";
    names["workspace.write@1"] = "workspace_write";
    names["workspace.execute_command@1"] = "workspace_execute_command";
    m.attr("_CAPABILITY_NAMES") = names;
    nb::dict source;
    source["kind"] = "builtin_workspace";
    source["id"] = "dovrik-skill.workspace";
    m.attr("_SOURCE") = source;
    m.attr("_READ_LIMIT_BYTES") = kReadLimitBytes;
    m.attr("_LISTING_FILE_LIMIT") = kListingFileLimit;
    m.attr("_MAX_STAGED_FILE_BYTES") = kMaxStagedFileBytes;
    m.attr("_FIRST_PRINTABLE_CODE_POINT") = 32;
    m.attr("_DEL_CODE_POINT") = 127;
    m.attr("_FORBIDDEN_RESOURCE_CHARACTERS") = nb::frozenset(nb::make_tuple(":", "%"));
    m.attr("_DEFAULT_WORKSPACE_ID") = kDefaultWorkspaceId;
    m.attr("_PYTHON_COMMAND") = kPythonCommand;
    // A fresh plain object is equal to nothing but itself, so "no transport yet" stays distinct
    // from None and from whatever a creator may return. Comparisons with it have to be by
    // identity.
    nb::object sentinel = nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))();
    state().no_transport = sentinel.inc_ref().ptr();
    m.attr("_NO_TRANSPORT") = sentinel;
    m.attr("_HASH_SCRIPT") = kHashScript;
    m.attr("_STAT_SCRIPT") = kStatScript;
    m.attr("_READ_SCRIPT") = kReadScript;
    m.attr("_LIST_SCRIPT") = kListScript;
    m.attr("_RECOUNT_SCRIPT") = kRecountScript;
    m.attr("logger") = logger().get();
}

void define_records(nb::module_ m) {
    pyrt::RecordOptions mutable_record;
    // The session has to be mutable because its state changes after creation; the accounting step,
    // for example, assigns file_sizes on it.
    mutable_record.frozen = false;
    nb::dict session_ns;
    session_ns["__doc__"] = "One prepared backend and its staging state.";
    // Fields without a default come first, as a dataclass requires. file_sizes starts as None,
    // which differs from an empty account of a workspace that has been counted and holds no files.
    nb::object session = pyrt::make_record(
        kModule, "_Session",
        {{"request_id"}, {"owner"}, {"transport"}, {"skill"}, {"policy"},
         {"staged", nb::bool_(false)}, {"file_sizes", nb::none()},
         {"termination_task", nb::none()}},
        session_ns, mutable_record);
    state().session = session.inc_ref().ptr();
    m.attr("_Session") = session;

    nb::dict scope_ns;
    scope_ns["__doc__"] = "One admitted call's non-extendable deadline and cancellation view.";
    scope_ns["remaining"] = pyrt::method("remaining", &call_scope_remaining);
    nb::object scope = pyrt::make_record(
        kModule, "_CallScope",
        {{"policy"}, {"started"}, {"remaining_timeout"}, {"cancellation_token"}}, scope_ns);
    state().call_scope = scope.inc_ref().ptr();
    m.attr("_CallScope") = scope;

    pyrt::RecordOptions identity_record;
    identity_record.frozen = false;
    // With generated equality off, two records are the same only if they are the same object, so
    // two creators with equal field values are not confused.
    identity_record.eq = false;
    nb::dict late_ns;
    late_ns["__doc__"] = "One cancelled creator whose eventual transport still requires finalization.";
    nb::object late = pyrt::make_record(
        kModule, "_LateCreate",
        {{"generation"}, {"task"}, {"backend"}, {"run_key"}, {"finalizer", nb::none()},
         {"transport", nb::borrow(state().no_transport)}, {"failure", nb::none()}},
        late_ns, identity_record);
    state().late_create = late.inc_ref().ptr();
    m.attr("_LateCreate") = late;
}

// Passing the dictionary by value copies only the reference, so each function below adds to the
// same namespace. If two of them used the same key, the later call would win.
nb::object make_runtime_class() {
    nb::dict ns;
    ns["__doc__"] = "Execution boundary behind the built-in workspace capabilities.";
    add_construction_methods(ns);
    add_session_methods(ns);
    add_creation_methods(ns);
    add_race_methods(ns);
    add_result_methods(ns);
    add_accounting_methods(ns);
    add_staging_methods(ns);
    add_path_methods(ns);
    add_read_methods(ns);
    add_write_methods(ns);
    add_command_methods(ns);
    nb::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return pyrt::make_class(kModule, "SandboxedWorkspaceRuntime", nb::make_tuple(object_type), ns);
}

}  // namespace

}  // namespace dovrik_skill::workspace_runtime

PYRT_SUBMODULE(workspace_runtime, "dovrik_skill.workspace.runtime", false) {
    using namespace dovrik_skill::workspace_runtime;
    // Stored before anything else is built, with a reference of its own, so the module is
    // available through state() during the rest of the setup.
    state().module = m.inc_ref().ptr();
    m.attr("__doc__") = "Sandboxed workspace runtime behind the built-in workspace capabilities.";

    nb::object contracts = pyrt::import("dovrik_skill.executor.contracts");
    for (const char* name : {"SkillError", "ToolCallData", "ToolContext", "ToolReceiptData"})
        m.attr(name) = contracts.attr(name);
    nb::object loader = pyrt::import("dovrik_skill.loader");
    for (const char* name : {"ResourceEntry", "SkillDocumentData"}) m.attr(name) = loader.attr(name);
    nb::object workspace_contracts = pyrt::import("dovrik_skill.workspace.contracts");
    for (const char* name : {"SandboxBackend", "WorkspaceError", "WorkspacePolicy"})
        m.attr(name) = workspace_contracts.attr(name);

    define_constants(m);

    nb::dict error_ns;
    error_ns["__doc__"] = "Internal normalized failure used to construct typed tool receipts.";
    error_ns["__init__"] = pyrt::method("__init__", &execution_error_init, nb::arg("code"),
                                        nb::arg("message"));
    nb::object error =
        pyrt::make_exception(kModule, "WorkspaceExecutionError", nb::handle(), error_ns);
    // The class is shared with C++ code through state(), while the attribute below exposes the
    // same object to Python.
    state().execution_error = error.inc_ref().ptr();
    m.attr("WorkspaceExecutionError") = error;

    add_descriptor_functions(m);
    nb::object descriptors = capability_descriptors();
    state().descriptors = descriptors.inc_ref().ptr();
    m.attr("_DESCRIPTORS") = descriptors;

    define_records(m);

    nb::object factory = make_primitive_factory();
    m.attr("public_dovrik_sandbox_primitives") = factory;
    nb::object runtime = make_runtime_class();
    m.attr("SandboxedWorkspaceRuntime") = runtime;
    nb::object tools = make_tool_runtime_class();
    m.attr("WorkspaceToolRuntime") = tools;
    // Takes the runtime class, the tool class and the primitive factory as arguments, so it can
    // only be built after all three.
    m.attr("lazy_workspace_tool_runtime") =
        make_lazy_workspace_tool_runtime(runtime, tools, factory);
}

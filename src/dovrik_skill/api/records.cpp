// The caller's records (PublicRunRequest, PublicDependencies), the
// synchronous provider protocol, the public aliases, the module constants and
// the contract-schema reader.
#include "dovrik_skill/api/api_internal.h"

namespace dovrik::api {

namespace {

constexpr const char* kRunRequestSchema = "skill-run-request.schema.json";

// A frozenset has no dependable order and jsonschema does not count it as an array; sorting gives
// a list with the same order each time.
nb::object sorted_list(nb::handle iterable) {
    return nb::borrow(host("builtins", "sorted"))(iterable);
}

nb::object limits_wire(nb::handle limits) {
    nb::dict wire;
    for (const char* key : {"max_turns", "max_tool_calls", "timeout_seconds", "max_output_bytes"})
        wire[key] = limits.attr(key);
    return wire;
}

// Projects the request into the run-request wire mapping, checked against the
// contract schema and then dropped.
nb::object request_wire(nb::handle self) {
    nb::dict skill;
    skill["source"] = self.attr("skill_source");
    skill["ref"] = self.attr("skill_ref");
    nb::dict caller;
    caller["kind"] = self.attr("caller_kind");
    caller["correlation_id"] = self.attr("correlation_id");
    nb::dict model;
    model["model_id"] = self.attr("model_id");
    nb::dict capabilities;
    capabilities["allowed"] = sorted_list(self.attr("allowed_tools"));

    // Only what is copied into this mapping gets checked against the schema, so a field added to
    // the record needs an entry here to be validated. The contract version is fixed here and not
    // taken from the caller.
    nb::dict wire;
    wire["contract_version"] = "1.0";
    wire["request_id"] = self.attr("request_id");
    wire["query"] = self.attr("query");
    wire["skill"] = skill;
    wire["caller"] = caller;
    wire["model"] = model;
    wire["capabilities"] = capabilities;
    wire["limits"] = limits_wire(self.attr("limits"));
    wire["workspace_policy"] = workspace_policy_wire(self.attr("workspace_policy"));
    return wire;
}

// Runs as __post_init__, so it applies to each newly built request: it first normalises
// allowed_tools, then validates the whole record and turns a schema failure into ValueError.
void validate_run_request(nb::handle self) {
    // Accepts any iterable and removes duplicates, so ["b@1", "a@1", "b@1"] is stored as two names
    // and reaches the wire as ["a@1", "b@1"]. The copy also cuts the tie to a list the caller may
    // change later.
    nb::object allowed = nb::steal(PyFrozenSet_New(self.attr("allowed_tools").ptr()));
    if (!allowed.is_valid()) throw nb::python_error();
    // The record refuses ordinary assignment, so the field is set through this helper. It must
    // happen before request_wire reads the field back.
    pyrt::set_frozen_field(self, "allowed_tools", allowed);

    // The schema is read and parsed again for each request; nothing is cached here.
    nb::object schema = load_schema(nb::str(kRunRequestSchema));
    nb::object wire = request_wire(self);
    nb::object jsonschema = pyrt::import("jsonschema");
    try {
        jsonschema.attr("validate")(wire, schema);
    } catch (nb::python_error& error) {
        nb::object exc = pyrt::exception_of(error);
        // ValidationError means the request breaks the schema, and SchemaError means the schema
        // itself is malformed. Both are reported as ValueError; any other exception passes through
        // unchanged.
        if (!matches(exc, jsonschema.attr("ValidationError").ptr()) &&
            !matches(exc, jsonschema.attr("SchemaError").ptr()))
            throw;
        std::string message = "Invalid public run request at ";
        // json_path points at the offending value, so a bad query is reported as "Invalid public
        // run request at $.query: " followed by the validator's message. The original exception is
        // attached as the cause.
        message += nb::cast<std::string>(nb::str(exc.attr("json_path")));
        message += ": ";
        message += nb::cast<std::string>(nb::str(exc.attr("message")));
        pyrt::raise_from(PyExc_ValueError, message, exc);
    }
}

nb::object make_public_run_request() {
    nb::dict ns;
    ns["__doc__"] = "Caller input and explicit authority for one bounded Dovrik Skill run.";
    ns["__post_init__"] = pyrt::method("__post_init__", &validate_run_request);
    // Both defaults are built while the class is being made, so the contracts and workspace
    // modules must be importable when install_records runs.
    nb::object default_limits = nb::borrow(contract("RunLimits"))();
    nb::object default_policy = pyrt::import("dovrik_skill.workspace.contracts").attr("WorkspacePolicy")();
    // allowed_tools has no default on purpose of the signature: a caller has to state the
    // authority granted, even when it is an empty set, as the facade does.
    return pyrt::make_record(kModule, "PublicRunRequest",
                             {{"request_id"},
                              {"query"},
                              {"skill_source"},
                              {"skill_ref"},
                              {"caller_kind"},
                              {"correlation_id"},
                              {"model_id"},
                              {"allowed_tools"},
                              {"instructions", nb::str("")},
                              {"limits", default_limits},
                              {"workspace_policy", default_policy}},
                             ns);
}

// Has no __post_init__, so injected objects are stored unchecked. Every field has a default, which
// lets the facade build the record with no arguments; None marks a dependency that was not
// supplied.
nb::object make_public_dependencies() {
    nb::dict ns;
    ns["__doc__"] = "Explicit dependency injection with lazily composed local/Ostrel defaults.";
    return pyrt::make_record(kModule, "PublicDependencies",
                             {{"provider", nb::none()},
                              {"model", nb::none()},
                              {"backend", nb::none()},
                              {"caller_tools", nb::tuple()},
                              {"event_sink", nb::none()},
                              {"workspace_runtime", nb::none()}},
                             ns);
}

// The protocol describes only the shape of a provider. Its load body just raises, so a class that
// inherits it without its own load fails on the first call.
nb::object make_sync_provider_protocol() {
    nb::dict ns;
    ns["__doc__"] = "A Skill provider whose load returns the document synchronously.";
    ns["load"] = pyrt::method(
        "load",
        [](nb::handle, nb::object, nb::object) -> nb::object {
            pyrt::raise(PyExc_NotImplementedError, "");
        },
        nb::arg("locator").none(), nb::arg("limits").none() = nb::none(),
        "Load one bounded Skill document synchronously.");
    return pyrt::make_protocol(kModule, "SyncSkillProvider", ns);
}

// Applies Python's | operator, as the annotation A | B would. PyNumber_Or returns a new reference,
// which steal takes over, or null with the error already set.
nb::object union_of(nb::handle a, nb::handle b) {
    PyObject* joined = PyNumber_Or(a.ptr(), b.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

nb::object frozenset_of(std::initializer_list<const char*> items) {
    nb::list values;
    for (const char* item : items) values.append(item);
    return nb::frozenset(values);
}

nb::object compiled(const char* pattern) {
    return nb::borrow(host("re", "compile"))(pattern);
}

}  // namespace

// Looks among the package's resources first and falls back to the folder that install_records
// stored in the state, so that function must have run before the fallback is used. If the file is
// in neither place, read_text raises the error.
nb::object load_schema(nb::handle name) {
    nb::object root = nb::borrow(host("importlib.resources", "files"))("dovrik_skill");
    nb::object packaged = root.attr("joinpath")("contracts").attr("joinpath")("schemas").attr(
        "joinpath")(name);
    nb::object text;
    if (truthy(packaged.attr("is_file")())) {
        text = packaged.attr("read_text")("encoding"_a = "utf-8");
    } else {
        nb::object beside = nb::handle(state().source_schema_dir).attr("joinpath")(name);
        text = beside.attr("read_text")("encoding"_a = "utf-8");
    }
    return nb::borrow(host("json", "loads"))(text);
}

nb::object workspace_policy_wire(nb::handle policy) {
    nb::dict wire;
    wire["max_files"] = policy.attr("max_files");
    wire["max_total_bytes"] = policy.attr("max_total_bytes");
    wire["max_file_bytes"] = policy.attr("max_file_bytes");
    wire["command_timeout_seconds"] = policy.attr("command_timeout_seconds");
    wire["max_command_output_bytes"] = policy.attr("max_command_output_bytes");
    // Copies the names into a new list, because jsonschema accepts a list but not a tuple as an
    // array. The policy's own order is kept, unlike the sorted capabilities of the request.
    nb::object names = nb::steal(PySequence_List(policy.attr("environment_allowlist").ptr()));
    if (!names.is_valid()) throw nb::python_error();
    wire["environment_allowlist"] = names;
    wire["network_access"] = policy.attr("network_access");
    return wire;
}

// Fills both the module and the shared state. The state holds raw pointers, so each object stored
// there needs a reference of its own: inc_ref() where the local is used again afterwards,
// release() where it is not.
void install_records(nb::module_ m) {
    ApiState& s = state();

    // The schema folder beside the package's own file, links resolved.
    nb::object root_file = pyrt::import("dovrik_skill").attr("__file__");
    nb::object path = nb::borrow(host("pathlib", "Path"))(root_file).attr("resolve")();
    nb::object schema_dir = path.attr("parent").attr("joinpath")("contracts", "schemas");
    s.source_schema_dir = schema_dir.inc_ref().ptr();
    m.attr("_SOURCE_SCHEMA_DIR") = schema_dir;

    m.attr("_EVENT_TYPE_RUN_STARTED") = kRunStarted;
    m.attr("_EVENT_TYPE_ERROR") = kErrorEvent;
    // A lower-case name, an "@" and a version without leading zeros: "read.file@2" fits, while
    // "Read@2", "read@0" and "read@02" do not.
    m.attr("_CAPABILITY_PATTERN") = "^[a-z][a-z0-9_.-]*@[1-9][0-9]*$";
    m.attr("_NAME_PATTERN") = "^[a-z][a-z0-9_]{0,63}$";
    // The compiled forms leave out ^ and $, so checking a whole string takes fullmatch. With
    // match, "a@1x" would pass, because "a@1" fits at its start.
    s.capability_pattern = compiled("[a-z][a-z0-9_.-]*@[1-9][0-9]*").release().ptr();
    s.name_pattern = compiled("[a-z][a-z0-9_]{0,63}").release().ptr();
    m.attr("_CALLER_SOURCE_ID") = kCallerSourceId;
    m.attr("_DEFAULT_MODEL_ID") = kDefaultModelId;
    m.attr("_CONTEXT_PARAMETER_COUNT") = kContextParameterCount;
    // loader_error_code passes only these codes. A code the loader gains later shows up as
    // "provider_error" until it is added here.
    nb::object loader_codes = frozenset_of(
        {"cancelled", "encoding_error", "invalid_document", "invalid_file_type", "invalid_ref",
         "invalid_uri", "malformed_yaml", "missing_file", "nonportable_frontmatter",
         "not_a_directory", "oversize", "path_traversal", "platform_mismatch", "resolution_error",
         "skill_invalid", "skill_not_found", "symlink_escape", "unsupported_platform",
         "unsupported_scheme"});
    s.loader_codes = loader_codes.inc_ref().ptr();
    m.attr("_LOADER_CODES") = loader_codes;
    // These codes must also stay in the larger set. Otherwise loader_error_code would replace them
    // before public_skill_error_code could recognise them, and a missing Skill would be reported
    // as invalid.
    nb::object not_found = frozenset_of({"missing_file", "skill_not_found"});
    s.loader_not_found_codes = not_found.inc_ref().ptr();
    m.attr("_LOADER_NOT_FOUND_CODES") = not_found;
    m.attr("logger") = logger().get();

    nb::object request = make_public_run_request();
    s.public_run_request = request.inc_ref().ptr();
    m.attr("PublicRunRequest") = request;
    nb::object dependencies = make_public_dependencies();
    s.public_dependencies = dependencies.inc_ref().ptr();
    m.attr("PublicDependencies") = dependencies;

    // AsyncSkillProvider and SkillProvider are two names for the loader's one protocol;
    // SkillProviderLike also admits the synchronous variant.
    nb::object async_provider = nb::borrow(loader_name("SkillProvider"));
    nb::object sync_provider = make_sync_provider_protocol();
    m.attr("AsyncSkillProvider") = async_provider;
    m.attr("SkillProvider") = async_provider;
    m.attr("SyncSkillProvider") = sync_provider;
    m.attr("SkillProviderLike") = union_of(async_provider, sync_provider);
    // The public names are bound to the contract classes themselves, not to subclasses, so
    // isinstance works the same through either name.
    nb::object event = nb::borrow(contract("SkillEventData"));
    nb::object result = nb::borrow(contract("SkillRunResultData"));
    m.attr("SkillRunEvent") = event;
    m.attr("SkillRunResult") = result;
    m.attr("RunItem") = union_of(event, result);

    pyrt::def(m, "_load_schema", [](nb::object name) { return load_schema(name); }, nb::arg("name"));
    pyrt::def(m, "_workspace_policy_wire", [](nb::object policy) { return workspace_policy_wire(policy); },
              nb::arg("policy"), "Project one immutable workspace policy into the executor wire shape.");
}

}  // namespace dovrik::api

// Workspace policy and sandbox backend contracts.
//
// WorkspacePolicy is a frozen slotted dataclass whose construction step
// validates every field and fails closed with WorkspaceError before any
// sandbox exists; SandboxBackend and WorkspaceSandbox are the structural
// interfaces of the caller's sandbox. Nothing here touches the sandbox library.
#include "pyrt/pyrt.h"

#include <cmath>

namespace {

// Policy values are checked at construction: validate_policy is installed as __post_init__, and
// policy_from_mapping compares the key set before it calls the class, so mappings end in the same
// field checks. Each refusal goes through deny, which raises the WorkspaceError class held in
// workspace_error_type. Module setup therefore creates the error class and fills that pointer
// before it builds the policy record. The two sandbox interfaces are separate from this path and
// carry placeholder bodies that raise NotImplementedError.
constexpr const char* kModule = "dovrik_skill.workspace.contracts";
constexpr long long kMaxFiles = 10000;
constexpr double kMaxTimeoutSeconds = 3600;
constexpr long long kMaxCommandOutputBytes = 10000000;
// The exact key set that from_mapping accepts, also published as _POLICY_FIELDS. Each name is
// passed on as a keyword argument, so this list and the field list given to make_record have to
// change together.
constexpr const char* kFieldNames[] = {"max_files",
                                       "max_total_bytes",
                                       "max_file_bytes",
                                       "command_timeout_seconds",
                                       "max_command_output_bytes",
                                       "environment_allowlist",
                                       "network_access"};

// Null until module setup stores the class here with a reference of its own. deny calls through
// it, so no validation may run earlier.
PyObject* workspace_error_type = nullptr;

// Calls the error class with the fixed code workspace_policy_denied and raises the instance. It
// never returns, so the code after a check can rely on the condition that was tested.
[[noreturn]] void deny(const char* message) {
    nb::object error = nb::borrow(workspace_error_type)("workspace_policy_denied", message);
    pyrt::raise_object(error);
}

// Python's bool is a subclass of int, so without the second test True would be accepted as the
// number 1.
bool is_plain_int(nb::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

// Compares a Python integer with a bound without overflowing.
int compare_int(nb::handle value, long long bound) {
    nb::object other = nb::int_(bound);
    int greater = PyObject_RichCompareBool(value.ptr(), other.ptr(), Py_GT);
    if (greater < 0) throw nb::python_error();
    if (greater) return 1;
    // Asked only once "greater" is ruled out, which leaves 0 for equal and -1 for smaller. A value
    // such as 2**80 against 10000 gives 1, because Python does the comparison and nothing is
    // narrowed to a C integer.
    int equal = PyObject_RichCompareBool(value.ptr(), other.ptr(), Py_EQ);
    if (equal < 0) throw nb::python_error();
    return equal ? 0 : -1;
}

// isupper needs at least one cased character and no lower-case one, so PATH_2 passes while Path
// and _1 fail; 2X already fails as an identifier. The type and length tests come first because the
// method calls need a string.
bool name_is_valid(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_GetLength(name.ptr()) == 0) return false;
    if (!nb::cast<bool>(name.attr("isidentifier")())) return false;
    return nb::cast<bool>(name.attr("isupper")());
}

// Works on the fields already assigned to the instance and stops at the first one that fails, so
// the order of checks decides which message the caller sees. An exception here aborts the
// construction.
void validate_policy(nb::handle self) {
    const char* integer_fields[] = {"max_files", "max_total_bytes", "max_file_bytes",
                                    "max_command_output_bytes"};
    for (const char* field : integer_fields) {
        nb::object value = self.attr(field);
        // The type test must come first: comparing a string or None with 0 would surface as a
        // TypeError instead of a policy denial.
        if (!is_plain_int(value) || compare_int(value, 0) <= 0) {
            std::string message = std::string(field) + " must be positive.";
            deny(message.c_str());
        }
    }
    // Both ceilings are inclusive: max_files of 10000 passes and 10001 is denied. The total and
    // per-file byte limits are held only to the positive check above.
    if (compare_int(self.attr("max_files"), kMaxFiles) > 0 ||
        compare_int(self.attr("max_command_output_bytes"), kMaxCommandOutputBytes) > 0) {
        deny("Workspace policy exceeds supported bounds.");
    }
    nb::object timeout = self.attr("command_timeout_seconds");
    bool timeout_ok = false;
    if (PyFloat_Check(timeout.ptr())) {
        double seconds = PyFloat_AS_DOUBLE(timeout.ptr());
        // NaN and infinity are refused, as are 0.0 and negatives, while exactly 3600.0 is
        // accepted.
        timeout_ok = std::isfinite(seconds) && seconds > 0 && seconds <= kMaxTimeoutSeconds;
    } else if (is_plain_int(timeout)) {
        // Integers are compared as Python objects, so a huge one is denied without being converted
        // to a double. A bool matches neither branch and leaves timeout_ok false.
        timeout_ok = compare_int(timeout, 0) > 0 && compare_int(timeout, 3600) <= 0;
    }
    if (!timeout_ok) deny("command_timeout_seconds is outside supported bounds.");

    nb::object allowlist = self.attr("environment_allowlist");
    if (!PyList_Check(allowlist.ptr()) && !PyTuple_Check(allowlist.ptr()))
        deny("Environment allowlist must be a sequence.");
    // The checks below and the stored field use this one tuple, so a caller who later changes the
    // original list cannot alter a policy that has been validated.
    nb::tuple names = nb::steal<nb::tuple>(PySequence_Tuple(allowlist.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    for (nb::handle name : names) {
        if (!name_is_valid(name)) deny("Environment allowlist names are invalid.");
    }
    // Duplicates show as a size difference: ("PATH", "PATH") makes a set of one against a tuple of
    // two. The name check has to run first, since an unhashable item would make the set
    // construction raise TypeError.
    nb::object distinct = nb::steal(PySet_New(names.ptr()));
    if (!distinct.is_valid()) throw nb::python_error();
    if (PySet_GET_SIZE(distinct.ptr()) != PyTuple_GET_SIZE(names.ptr()))
        deny("Environment allowlist names must be unique.");
    // An identity test, so only False itself passes; 0 and None are denied like True.
    if (self.attr("network_access").ptr() != Py_False)
        deny("Network access is disabled in this MVP.");
    // The record is frozen and refuses ordinary assignment, hence the dedicated setter. Whatever
    // sequence came in, the field ends up as a tuple.
    pyrt::set_frozen_field(self, "environment_allowlist", names);
}

// Checks the shape of the mapping and leaves the field values, apart from the allowlist's type, to
// the constructor. None or another object that is not a Mapping keeps exact false and gets the
// same denial as a wrong key set.
nb::object policy_from_mapping(nb::handle cls, nb::handle policy) {
    static pyrt::LazyAttr mapping_abc{"collections.abc", "Mapping"};
    int is_mapping = PyObject_IsInstance(policy.ptr(), mapping_abc.get().ptr());
    if (is_mapping < 0) throw nb::python_error();
    bool exact = false;
    if (is_mapping) {
        nb::object keys = nb::steal(PySet_New(nullptr));
        nb::object iterator = nb::steal(PyObject_GetIter(policy.ptr()));
        if (!keys.is_valid() || !iterator.is_valid()) throw nb::python_error();
        while (PyObject* key = PyIter_Next(iterator.ptr())) {
            int added = PySet_Add(keys.ptr(), key);
            Py_DECREF(key);
            if (added < 0) throw nb::python_error();
        }
        // PyIter_Next returns null both at the end and on an error, so the pending exception is
        // the only way to tell a finished key walk from a broken one.
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object expected = nb::steal(PySet_New(nullptr));
        for (const char* name : kFieldNames) {
            nb::str key(name);
            if (PySet_Add(expected.ptr(), key.ptr()) < 0) throw nb::python_error();
        }
        // Set equality ignores order but refuses a missing key as well as an extra one, so a
        // mapping has to spell out even the fields that have defaults.
        int equal = PyObject_RichCompareBool(keys.ptr(), expected.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        exact = equal != 0;
    }
    if (!exact) deny("Workspace policy must contain exactly the supported fields.");
    nb::object allowlist = policy[nb::str("environment_allowlist")];
    // This must precede the conversion to a tuple below. The string "PATH" would become P, A, T
    // and H, four distinct upper-case identifiers that validate_policy would accept.
    if (!PyList_Check(allowlist.ptr()) && !PyTuple_Check(allowlist.ptr()))
        deny("Environment allowlist must be a sequence.");
    nb::dict kwargs;
    for (const char* name : kFieldNames) kwargs[name] = policy[nb::str(name)];
    kwargs["environment_allowlist"] = nb::steal(PySequence_Tuple(allowlist.ptr()));
    return cls(**kwargs);
}

// The base initializer gets only the message, so str(error) shows the message alone and the code
// is reached through its attribute.
void workspace_error_init(nb::handle self, nb::object code, nb::object message) {
    nb::handle(reinterpret_cast<PyObject*>(PyExc_Exception)).attr("__init__")(self, message);
    nb::setattr(self, "code", code);
    nb::setattr(self, "message", message);
}

nb::object not_implemented(nb::handle) { pyrt::raise(PyExc_NotImplementedError, ""); }

}  // namespace

PYRT_SUBMODULE(workspace_contracts, "dovrik_skill.workspace.contracts", false) {
    m.attr("__doc__") = "Typed contracts for the workspace runtime.";

    nb::dict error_ns;
    error_ns["__doc__"] = "A normalized workspace failure carrying a stable error code.";
    error_ns["__init__"] = pyrt::method("__init__", &workspace_error_init, nb::arg("code"),
                                        nb::arg("message"));
    nb::object error = pyrt::make_exception(kModule, "WorkspaceError", nb::handle(), error_ns);
    workspace_error_type = error.inc_ref().ptr();
    m.attr("WorkspaceError") = error;

    nb::dict policy_ns;
    policy_ns["__doc__"] = "Caller-owned resource and execution limits for one isolated workspace.";
    policy_ns["__post_init__"] = pyrt::method("__post_init__", &validate_policy);
    policy_ns["from_mapping"] =
        pyrt::class_method("from_mapping", &policy_from_mapping, nb::arg("cls"),
                           nb::arg("policy").none());
    // The defaults pass through validate_policy like caller values, so a changed default must also
    // satisfy it. The empty allowlist does: there is no name to check, and set and tuple both have
    // size 0.
    nb::object policy = pyrt::make_record(
        kModule, "WorkspacePolicy",
        {{"max_files", nb::int_(100)},
         {"max_total_bytes", nb::int_(10000000)},
         {"max_file_bytes", nb::int_(1000000)},
         {"command_timeout_seconds", nb::float_(20.0)},
         {"max_command_output_bytes", nb::int_(100000)},
         {"environment_allowlist", nb::tuple()},
         {"network_access", nb::bool_(false)}},
        policy_ns);
    m.attr("WorkspacePolicy") = policy;

    nb::list fields;
    for (const char* name : kFieldNames) fields.append(name);
    m.attr("_POLICY_FIELDS") = nb::frozenset(fields);
    m.attr("_MAX_FILES") = kMaxFiles;
    // Written as an integer literal so that Python sees an int; kMaxTimeoutSeconds is a double and
    // would be published as 3600.0.
    m.attr("_MAX_TIMEOUT_SECONDS") = 3600;
    m.attr("_MAX_COMMAND_OUTPUT_BYTES") = kMaxCommandOutputBytes;

    // The sandbox handle: only the sandbox library's primitives call it.
    nb::dict sandbox_ns;
    sandbox_ns["__doc__"] = "Minimal public backend surface needed by the workspace adapter.";
    sandbox_ns["execute_code"] = pyrt::method(
        "execute_code",
        [](nb::handle, nb::object, nb::object) -> nb::object {
            pyrt::raise(PyExc_NotImplementedError, "");
        },
        nb::arg("code"), nb::kw_only(), nb::arg("timeout").none() = nb::none());
    m.attr("WorkspaceSandbox") = pyrt::make_protocol(kModule, "WorkspaceSandbox", sandbox_ns);

    // The backend: a structural interface recognised by use only.
    static pyrt::LazyAttr protocol{"typing", "Protocol"};
    nb::dict backend_ns;
    backend_ns["__doc__"] = "Provider-neutral factory and lifecycle owner for one run-isolated backend.";
    backend_ns["create"] = pyrt::method(
        "create",
        [](nb::handle, nb::object, nb::object) -> nb::object {
            pyrt::raise(PyExc_NotImplementedError, "");
        },
        nb::arg("request_id"), nb::arg("policy"));
    backend_ns["terminate"] = pyrt::method(
        "terminate",
        [](nb::handle, nb::object) -> nb::object { pyrt::raise(PyExc_NotImplementedError, ""); },
        nb::arg("sandbox"));
    backend_ns["backend_name"] = pyrt::property(&not_implemented);
    m.attr("SandboxBackend") = pyrt::make_class(kModule, "SandboxBackend",
                                                nb::make_tuple(protocol.get()), backend_ns);
}

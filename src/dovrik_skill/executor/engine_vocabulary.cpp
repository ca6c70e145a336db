// The executor's fixed vocabulary (event types, codes, caps, key sets,
// patterns), its control-flow signals, its logger and the small value tests
// every other part of the executor uses.
#include "dovrik_skill/executor/engine_internal.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace dovrik::engine {

namespace {

const char* const kContractsModule = "dovrik_skill.executor.contracts";

// Returns a new reference that the caller owns. The results are stored in the Vocabulary, which is
// never destroyed, so they are not released.
PyObject* frozenset_of(std::initializer_list<const char*> members) {
    nb::list items;
    for (const char* member : members) items.append(nb::str(member));
    PyObject* set = PyFrozenSet_New(items.ptr());
    if (!set) throw nb::python_error();
    return set;
}

// The reference is released from its wrapper on purpose, so the compiled pattern stays alive
// behind the raw pointer in the Vocabulary.
PyObject* compile(const char* pattern) {
    static pyrt::LazyAttr re_compile{"re", "compile"};
    return re_compile.get()(pattern).release().ptr();
}

// install_vocabulary turns this list into the error_codes set, which Python sees as
// `_ERROR_CODES`; a code added here reaches both.
const char* const kErrorCodes[] = {
    "invalid_request", "model_empty", "model_failed", "max_turns_exceeded",
    "max_tool_calls_exceeded", "run_timeout", "run_cancelled", "internal_error",
    "tool_failed", "capability_not_found", "capability_name_mismatch",
    "capability_not_allowed", "capability_input_invalid", "capability_output_invalid",
    "workspace_policy_denied", "workspace_not_ready", "workspace_busy",
    "workspace_unavailable", "workspace_staging_failed", "workspace_limit_exceeded",
    "workspace_hash_mismatch", "workspace_path_denied", "workspace_command_timeout",
    "workspace_operation_failed", "workspace_not_found", "workspace_input_invalid",
    "workspace_command_failed", "skill_not_found", "skill_invalid", "provider_unavailable",
    "skill_too_large", "skill_path_escape", "tool_not_found", "tool_not_allowed",
};

// _DeadlineExpired / _TerminalFailure: (status, error), message = error.message.
void outcome_init(nb::handle self, nb::handle status, nb::handle error) {
    // Giving the error's message to Exception's own `__init__` makes str() of the signal read as
    // that message, while the status and the full error stay available as attributes.
    nb::handle(PyExc_Exception).attr(INTERNED("__init__"))(self, error.attr(INTERNED("message")));
    nb::setattr(self, "status", status);
    nb::setattr(self, "error", error);
}

// The exception carries no message, only the flag, stored as a Python bool.
void cancelled_init(nb::handle self, bool scheduled) {
    nb::handle(PyExc_Exception).attr(INTERNED("__init__"))(self);
    nb::setattr(self, "scheduled", nb::bool_(scheduled));
}

}  // namespace

// Created on first use and never deleted, so no destructor touches Python objects while the
// process exits. install_vocabulary must have filled its sets, patterns and signal classes before
// the rest of the executor reads them.
Vocabulary& vocab() {
    static Vocabulary* instance = new Vocabulary();
    return *instance;
}

pyrt::Logger& logger() {
    static pyrt::Logger* instance = new pyrt::Logger("dovrik_skill.executor.engine");
    return *instance;
}

nb::handle contract(const char* name) { return module_value(kContractsModule, name); }

nb::handle terminal_status(const char* member) {
    // Enumeration members are held by their class for the process lifetime.
    nb::object value = contract("TerminalStatus").attr(member);
    return value.ptr();
}

nb::handle asyncio_attr(const char* name) { return module_value("asyncio", name); }

nb::handle mapping_abc() {
    static pyrt::LazyAttr attr{"collections.abc", "Mapping"};
    return attr.get();
}

nb::handle deepcopy() {
    static pyrt::LazyAttr attr{"copy", "deepcopy"};
    return attr.get();
}

nb::handle dataclass_replace() {
    static pyrt::LazyAttr attr{"dataclasses", "replace"};
    return attr.get();
}

nb::handle jsonschema_attr(const char* name) { return module_value("jsonschema", name); }

// ------------------------------------------------------------- small tests

bool is_str(nb::handle value) { return PyUnicode_Check(value.ptr()); }

// A value that is not a string gives false instead of an error. The expected text must be ASCII,
// as the comparison function requires.
bool is_text(nb::handle value, const char* text) {
    return is_str(value) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// The copy is shallow: the new dict has its own keys but shares the values with the mapping.
nb::object plain_copy(nb::handle mapping) {
    return nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(mapping);
}

// Only the length counts, so a string holding a single space is non-empty.
bool is_nonempty_str(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0;
}

// In Python bool is a subclass of int; without the second test True would pass as the number 1 in
// the limit and policy checks.
bool is_int(nb::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

// NaN and the infinities are floats and pass here; positive_finite_number is what turns them away.
bool is_number(nb::handle value) { return is_int(value) || PyFloat_Check(value.ptr()); }

// Dicts and their subclasses are accepted without the slower abstract class test, which can run
// Python code and so can fail.
bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    int result = PyObject_IsInstance(value.ptr(), mapping_abc().ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

bool is_list_or_tuple(nb::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

namespace {

// Compares code points with ASCII bounds only, so a letter such as "é" is not lower case here,
// just as it falls outside [a-z] in the patterns.
bool lower(Py_UCS4 c) { return c >= 'a' && c <= 'z'; }
bool digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// The per-call identifier patterns, matched natively: each is one or two
// runs of ASCII classes, so a walk over the code points answers as
// `pattern.fullmatch` does (no class holds a newline, so `$` cannot end a
// match early).
template <typename Check>
bool every_code_point(PyObject* text, Check&& check) {
    // Calls `check` with the index, the code point and the length, and stops at the first refusal.
    // An empty string gives true, so each matcher has to test the length itself.
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (!check(i, PyUnicode_READ(kind, data, i), length)) return false;
    return true;
}

// ^[A-Za-z0-9_.:-]{1,256}$
bool call_id_matches(PyObject* text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length < 1 || length > 256) return false;
    return every_code_point(text, [](Py_ssize_t, Py_UCS4 c, Py_ssize_t) {
        return lower(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '_' || c == '.' ||
               c == ':' || c == '-';
    });
}

// ^[a-z][a-z0-9_.-]*@[1-9][0-9]*$
bool capability_id_matches(PyObject* text) {
    // `at` stays -1 until the first "@" and splits the walk into name and version. For "ab@10" it
    // becomes 2, then "1" must be 1 to 9 and "0" any digit. "ab@01" fails at the leading zero, and
    // a second "@" fails because it is no digit.
    Py_ssize_t at = -1;
    bool ok = every_code_point(text, [&](Py_ssize_t i, Py_UCS4 c, Py_ssize_t) {
        if (i == 0) return lower(c);
        if (at < 0) {
            if (c == '@') {
                at = i;
                return true;
            }
            return lower(c) || digit(c) || c == '_' || c == '.' || c == '-';
        }
        if (i == at + 1) return c >= '1' && c <= '9';
        return digit(c);
    });
    // The walk alone would accept an empty string, a name without "@" and an ID that ends in it.
    // For "ab@" the length 3 is not greater than 2 + 1, so it is refused.
    return ok && at > 0 && PyUnicode_GET_LENGTH(text) > at + 1;
}

// ^[a-z][a-z0-9_]{0,63}$
bool tool_name_matches(PyObject* text) {
    // The limit of 64 is the one leading letter plus the up to 63 characters that the pattern
    // allows after it.
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length < 1 || length > 64) return false;
    return every_code_point(text, [](Py_ssize_t i, Py_UCS4 c, Py_ssize_t) {
        return i == 0 ? lower(c) : (lower(c) || digit(c) || c == '_');
    });
}

}  // namespace

// The three patterns with a native matcher are recognised by the identity of the compiled object;
// any other goes through its own `fullmatch`. A value that is not a string never matches and
// raises nothing.
bool full_match(PyObject* pattern, nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    const Vocabulary& v = vocab();
    if (pattern == v.call_id_pattern) return call_id_matches(value.ptr());
    if (pattern == v.capability_id_pattern) return capability_id_matches(value.ptr());
    if (pattern == v.tool_name_pattern) return tool_name_matches(value.ptr());
    return !nb::handle(pattern).attr(INTERNED("fullmatch"))(value).is_none();
}

// A TypeError, such as the one from looking up an unhashable value in a set, means the value is
// not contained. Other errors go on to the caller; has_key, by contrast, passes on every error.
bool contains(nb::handle container, nb::handle value) {
    int result = PySequence_Contains(container.ptr(), value.ptr());
    if (result < 0) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return false;
        }
        throw nb::python_error();
    }
    return result != 0;
}

namespace {
// Exact strings use the built-in hash and comparison. A subclass could override both, so its
// presence sends key_set_equals to the general path.
bool text_keys_only(PyObject* mapping) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(mapping, &position, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}
}  // namespace

bool key_set_equals(nb::handle mapping, PyObject* expected) {
    PyTypeObject* type = Py_TYPE(mapping.ptr());
    // The type is compared exactly, because a dict subclass may define its own `keys`; such a
    // mapping takes the path below, which asks it.
    if ((type == &PyDict_Type || type == frozen_mapping_type()) && text_keys_only(mapping.ptr())) {
        // The keys of a dict are distinct: equal sizes and every expected
        // key present make the same sets.
        if (PyDict_GET_SIZE(mapping.ptr()) != PySet_GET_SIZE(expected)) return false;
        nb::object members = nb::steal(PyObject_GetIter(expected));
        if (!members.is_valid()) throw nb::python_error();
        // PyIter_Next gives a new reference, released as soon as the lookup is done. It returns
        // null both at the end and on failure, which is why the error state is tested after the
        // loop.
        while (PyObject* member = PyIter_Next(members.ptr())) {
            int found = PyDict_Contains(mapping.ptr(), member);
            Py_DECREF(member);
            if (found < 0) throw nb::python_error();
            if (!found) return false;
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    // The general path takes whatever `keys` returns and compares it as a set, so order and
    // repeats do not matter.
    nb::object keys = mapping.attr(INTERNED("keys"))();
    PyObject* set = PyFrozenSet_New(keys.ptr());
    if (!set) throw nb::python_error();
    nb::object owned = nb::steal(set);
    return equal(owned, expected);
}

nb::object get(nb::handle mapping, const char* key) { return get(mapping, interned(key)); }

// A missing key and a key stored with None both read as None; has_key tells them apart. For a
// dict, subclasses included, the lookup goes straight to the table, so neither an overridden `get`
// nor `__missing__` runs.
nb::object get(nb::handle mapping, nb::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* item = nullptr;
        if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &item) < 0) throw nb::python_error();
        return item ? nb::steal(item) : nb::none();
    }
    return mapping.attr(INTERNED("get"))(key);
}


bool has_key(nb::handle mapping, nb::handle key) {
    int result = PySequence_Contains(mapping.ptr(), key.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// An empty handle matches nothing, so callers may pass an exception that was never set.
bool matches(nb::handle exception, nb::handle type) {
    return exception.is_valid() && PyErr_GivenExceptionMatches(exception.ptr(), type.ptr()) != 0;
}

// A maximum of 0 or less means no upper bound. With a maximum of 10, the values 0.5 and 10 pass,
// while 0, 10.5, NaN and True fail.
bool positive_finite_number(nb::handle value, long long maximum) {
    if (!is_number(value)) return false;
    double number;
    if (PyFloat_Check(value.ptr())) {
        number = PyFloat_AS_DOUBLE(value.ptr());
    } else {
        // -1.0 is also the honest result for the integer -1, so the pending error decides whether
        // the conversion failed.
        number = PyLong_AsDouble(value.ptr());
        if (number == -1.0 && PyErr_Occurred()) {
            // Too large for a double: refused like any other non-finite bound.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            PyErr_Clear();
            return false;
        }
    }
    if (!std::isfinite(number)) return false;
    // The range is judged on the number itself: converting an integer keeps
    // its sign, and rounding cannot carry one above a small integral maximum
    // across it. No comparison method of a subclass runs here.
    if (!(number > 0.0)) return false;
    return maximum <= 0 || number <= static_cast<double>(maximum);
}

// ----------------------------------------------------------------- records

nb::object make_error(const char* code, nb::handle message, bool retryable, nb::handle details) {
    // Each error made without details gets a dict of its own, so errors never share one.
    nb::object detail_map = details.is_valid() ? nb::borrow(details) : nb::object(nb::dict());
    return contract("SkillError")(code, message, nb::bool_(retryable), detail_map);
}

nb::object make_error(const char* code, const char* message, bool retryable, nb::handle details) {
    return make_error(code, nb::str(message), retryable, details);
}

// `status` is the name of a TerminalStatus member, such as "POLICY_DENIED". The class must take
// (status, error), as those built on outcome_init do.
nb::object make_signal(PyObject* cls, const char* status, nb::handle error) {
    return nb::handle(cls)(terminal_status(status), error);
}

void raise_signal(PyObject* cls, const char* status, nb::handle error, nb::handle cause) {
    nb::object signal = make_signal(cls, status, error);
    if (cause.is_valid()) pyrt::raise_object_from(signal, cause);
    pyrt::raise_object(signal);
}

// Only builds the exception and leaves raising it to the caller. The flag goes by keyword because
// cancelled_init is registered with keyword-only arguments.
nb::object run_cancelled(bool scheduled) {
    return nb::handle(vocab().run_cancelled)("scheduled"_a = nb::bool_(scheduled));
}

// ------------------------------------------------------------- installation

void install_vocabulary(nb::module_ m) {
    // The raw pointers stored in `v` below own their references, and the module attributes take
    // references of their own. Python code and the C++ side thus work with the same objects.
    Vocabulary& v = vocab();
    const char* module_name = "dovrik_skill.executor.engine";

    // Names the executor takes from the run contracts and the host.
    nb::object contracts = pyrt::import(kContractsModule);
    // Each name is read from the contracts module at once, so one that is absent there fails the
    // installation here instead of at a later use.
    for (const char* name :
         {"MODEL_CALL_OWNER", "CancellationTokenProtocol", "EventMetadata", "EvidenceData",
          "ModelCallOwnership", "ModelReplyData", "ModelRuntimeProtocol", "RunLimits",
          "SkillError", "SkillEventData", "SkillRunRequestData", "SkillRunResultData",
          "TerminalStatus", "ToolCallData", "ToolContext", "ToolReceiptData",
          "ToolRuntimeProtocol", "_thaw_json"}) {
        m.attr(name) = contracts.attr(name);
    }
    m.attr(INTERNED("replace")) = dataclass_replace();
    m.attr(INTERNED("jsonschema")) = pyrt::import("jsonschema");
    m.attr(INTERNED("logger")) = logger().get();

    m.attr(INTERNED("_RUN_STARTED")) = RUN_STARTED;
    m.attr(INTERNED("_TOOL_CALL")) = TOOL_CALL;
    m.attr(INTERNED("_TOOL_RESULT")) = TOOL_RESULT;
    m.attr(INTERNED("_FINAL_RESPONSE")) = FINAL_RESPONSE;
    m.attr(INTERNED("_ERROR")) = ERROR;
    m.attr(INTERNED("_CANCELLED")) = CANCELLED;
    m.attr(INTERNED("_MODEL_EMPTY_CODE")) = "model_empty";
    m.attr(INTERNED("_MAX_TURNS_CODE")) = "max_turns_exceeded";
    m.attr(INTERNED("_MAX_CALLS_CODE")) = "max_tool_calls_exceeded";
    // The request checks compare with the C++ constants themselves; assigning a new value to one
    // of these module attributes does not change the limits.
    m.attr(INTERNED("_MAX_TIMEOUT_SECONDS")) = MAX_TIMEOUT_SECONDS;
    m.attr(INTERNED("_MAX_TURNS")) = MAX_TURNS;
    m.attr(INTERNED("_MAX_TOOL_CALLS")) = MAX_TOOL_CALLS;
    m.attr(INTERNED("_MAX_OUTPUT_BYTES")) = MAX_OUTPUT_BYTES;

    v.provenance_keys =
        frozenset_of({"skill_ref", "source_kind", "source_id", "workspace_id", "sandbox_backend"});
    v.source_kinds = frozenset_of({"caller", "builtin_workspace", "provider_native", "mcp"});
    {
        nb::list codes;
        for (const char* code : kErrorCodes) codes.append(nb::str(code));
        v.error_codes = PyFrozenSet_New(codes.ptr());
        if (!v.error_codes) throw nb::python_error();
    }
    v.side_effect_kinds = frozenset_of({"write", "execute", "external"});
    // valid_workspace_policy demands exactly these seven keys and reads every one of them. A key
    // added here becomes required of each policy and needs a check of its own there.
    v.workspace_policy_keys = frozenset_of(
        {"max_files", "max_total_bytes", "max_file_bytes", "command_timeout_seconds",
         "max_command_output_bytes", "environment_allowlist", "network_access"});
    v.schema_keys =
        frozenset_of({"capability_id", "name", "input_schema", "output_schema", "schema_sha256"});
    // The descriptor keys are the schema keys plus "source" and "effects".
    v.descriptor_keys = frozenset_of({"capability_id", "name", "source", "input_schema",
                                      "output_schema", "schema_sha256", "effects"});
    v.source_keys = frozenset_of({"kind", "id"});
    v.effects_keys = frozenset_of(
        {"side_effect", "idempotency", "retry", "cancellation", "sandbox", "network_access"});
    // Event metadata whose caller kind is not in this set makes validate_request refuse the
    // request.
    v.caller_kinds = frozenset_of({"direct", "zaro", "other"});

    m.attr(INTERNED("_PROVENANCE_KEYS")) = nb::handle(v.provenance_keys);
    m.attr(INTERNED("_SOURCE_KINDS")) = nb::handle(v.source_kinds);
    m.attr(INTERNED("_ERROR_CODES")) = nb::handle(v.error_codes);
    m.attr(INTERNED("_SIDE_EFFECT_KINDS")) = nb::handle(v.side_effect_kinds);

    // The call ID, capability ID and tool name patterns are also written out as native matchers.
    // Changing one of these expressions means changing its matcher too, or full_match and the
    // exposed pattern would disagree.
    v.call_id_pattern = compile("^[A-Za-z0-9_.:-]{1,256}$");
    v.capability_id_pattern = compile("^[a-z][a-z0-9_.-]*@[1-9][0-9]*$");
    // Has no native matcher, so full_match runs the expression itself: "PATH" and "_X1" match,
    // "path" and "1X" do not.
    v.environment_name_pattern = compile("^[A-Z_][A-Z0-9_]*$");
    v.tool_name_pattern = compile("^[a-z][a-z0-9_]{0,63}$");
    // Exactly 64 lower-case hexadecimal digits; the same digest in upper case does not match.
    v.digest_pattern = compile("^[a-f0-9]{64}$");
    v.model_id_pattern = compile("^[^/]+/.+$");
    m.attr(INTERNED("_CALL_ID_PATTERN")) = nb::handle(v.call_id_pattern);
    m.attr(INTERNED("_CAPABILITY_ID_PATTERN")) = nb::handle(v.capability_id_pattern);
    m.attr(INTERNED("_ENVIRONMENT_NAME_PATTERN")) = nb::handle(v.environment_name_pattern);
    m.attr(INTERNED("_TOOL_NAME_PATTERN")) = nb::handle(v.tool_name_pattern);
    // `value` may be None, for which full_match answers false as it does for any other value that
    // is not a string.
    pyrt::def(m, "_full_match",
              [](nb::object pattern, nb::object value) { return full_match(pattern.ptr(), value); },
              nb::arg("pattern"), nb::arg("value").none());
    m.attr(INTERNED("_WORKSPACE_POLICY_KEYS")) = nb::handle(v.workspace_policy_keys);
    m.attr(INTERNED("_T")) = pyrt::import("typing").attr(INTERNED("TypeVar"))("_T");

    // Control-flow signals.
    v.operation_deadline = pyrt::make_exception(module_name, "_OperationDeadline").release().ptr();
    {
        // The dict becomes the namespace of the new class, which makes the C++ function its
        // `__init__`.
        nb::dict ns;
        ns[INTERNED("__init__")] =
            pyrt::method("__init__", &outcome_init, nb::arg("status"), nb::arg("error"));
        v.deadline_expired =
            pyrt::make_exception(module_name, "_DeadlineExpired", nb::handle(), ns).release().ptr();
    }
    {
        nb::dict ns;
        ns[INTERNED("__init__")] =
            pyrt::method("__init__", &outcome_init, nb::arg("status"), nb::arg("error"));
        v.terminal_failure =
            pyrt::make_exception(module_name, "_TerminalFailure", nb::handle(), ns).release().ptr();
    }
    // Must come after terminal_failure is set, since that class is its base. It inherits the
    // (status, error) constructor, and a handler for `_TerminalFailure` catches a policy denial as
    // well.
    v.policy_denied =
        pyrt::make_exception(module_name, "_PolicyDenied", nb::handle(v.terminal_failure))
            .release()
            .ptr();
    {
        nb::dict ns;
        // Keyword-only with a default, so `_RunCancelled()` is valid and leaves `scheduled` false.
        ns[INTERNED("__init__")] = pyrt::method("__init__", &cancelled_init, nb::kw_only(),
                                      nb::arg("scheduled") = false);
        v.run_cancelled =
            pyrt::make_exception(module_name, "_RunCancelled", nb::handle(), ns).release().ptr();
    }
    // These are the very classes the C++ side raises, so an except clause naming one of them
    // catches a signal raised from here.
    m.attr(INTERNED("_OperationDeadline")) = nb::handle(v.operation_deadline);
    m.attr(INTERNED("_DeadlineExpired")) = nb::handle(v.deadline_expired);
    m.attr(INTERNED("_TerminalFailure")) = nb::handle(v.terminal_failure);
    m.attr(INTERNED("_PolicyDenied")) = nb::handle(v.policy_denied);
    m.attr(INTERNED("_RunCancelled")) = nb::handle(v.run_cancelled);
}

}  // namespace dovrik::engine

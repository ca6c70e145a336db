// The run records: frozen slotted dataclasses whose construction steps,
// wire projections and derived properties are C++.
#include "dovrik_skill/executor/contracts_internal.h"

#include <string_view>

namespace dovrik_skill::run_contracts {

namespace {

nb::handle builtin_type(PyTypeObject* type) {
    return nb::handle(reinterpret_cast<PyObject*>(type));
}

// Evaluates `origin[arguments]`. Several parameters must come packed in one tuple, as the
// interpreter passes them for `dict[str, Any]`; a single one, as in `frozenset[str]`, is passed
// bare.
nb::object subscripted(nb::handle origin, nb::handle arguments) {
    PyObject* alias = PyObject_GetItem(origin.ptr(), arguments.ptr());
    if (!alias) throw nb::python_error();
    return nb::steal(alias);
}

// The type object a field declares, from its text (see RecordField).
nb::object declared_type(std::string_view text) {
    static pyrt::LazyAttr any{"typing", "Any"};
    constexpr std::string_view optional_suffix = " | None";
    // Tested first so that the suffix applies to the whole text, and the rest is resolved by
    // recursion. "EventMetadata | None" has 20 characters and the suffix 7, so the first 13,
    // "EventMetadata", are resolved and then joined with None. The size test keeps the base from
    // being empty.
    if (text.size() > optional_suffix.size() && text.ends_with(optional_suffix)) {
        nb::object base = declared_type(text.substr(0, text.size() - optional_suffix.size()));
        PyObject* optional = PyNumber_Or(base.ptr(), Py_None);
        if (!optional) throw nb::python_error();
        return nb::steal(optional);
    }
    constexpr std::string_view tuple_prefix = "tuple[", tuple_suffix = ", ...]";
    if (text.starts_with(tuple_prefix) && text.ends_with(tuple_suffix)) {
        // Cuts out what stands between prefix and suffix, 6 characters each: "tuple[ToolCallData,
        // ...]" has 24, which leaves the 12 of "ToolCallData". The item may itself be a composite
        // text: "tuple[dict[str, Any], ...]" recurses into the `dict[str, Any]` case below.
        std::string_view item = text.substr(
            tuple_prefix.size(), text.size() - tuple_prefix.size() - tuple_suffix.size());
        return subscripted(builtin_type(&PyTuple_Type),
                           nb::make_tuple(declared_type(item), nb::ellipsis()));
    }
    if (text == "dict[str, Any]") {
        return subscripted(builtin_type(&PyDict_Type),
                           nb::make_tuple(builtin_type(&PyUnicode_Type), any.get()));
    }
    if (text == "frozenset[str]") {
        return subscripted(builtin_type(&PyFrozenSet_Type), builtin_type(&PyUnicode_Type));
    }
    if (text == "str") return nb::borrow(builtin_type(&PyUnicode_Type));
    if (text == "int") return nb::borrow(builtin_type(&PyLong_Type));
    if (text == "float") return nb::borrow(builtin_type(&PyFloat_Type));
    if (text == "bool") return nb::borrow(builtin_type(&PyBool_Type));
    if (text == "object") return nb::borrow(builtin_type(&PyBaseObject_Type));
    if (text == "Any") return nb::borrow(any.get());
    // Built with an explicit length because `text` may be a view into the middle of a longer
    // string, with no terminator of its own. The lookup fails with the interpreter's
    // AttributeError when the name is not bound yet, so a record must be built and bound before
    // another record names it as a field type.
    nb::str name(text.data(), text.size());
    return get_attr(state().module, name.ptr());  // a type bound earlier in the module
}

}  // namespace

nb::object make_contract_record(const char* name, const char* doc,
                                const std::vector<RecordField>& fields, nb::dict ns) {
    static pyrt::LazyAttr make_dataclass{"dataclasses", "make_dataclass"};
    static pyrt::LazyAttr field{"dataclasses", "field"};
    nb::list specs;
    // Field order is the order of the constructor's positional parameters, and dataclasses refuses
    // a required field that follows one with a default. When a spec has both a default value and a
    // factory, the value wins.
    for (const RecordField& spec : fields) {
        nb::object type = declared_type(spec.type);
        if (spec.default_value.is_valid()) {
            // The one default object is shared by every record that omits the field, so it suits
            // immutable values; containers that a record must own go through the factory branch.
            specs.append(nb::make_tuple(spec.name, type,
                                        field.get()(nb::arg("default") = spec.default_value)));
        } else if (spec.default_factory.is_valid()) {
            specs.append(nb::make_tuple(
                spec.name, type, field.get()(nb::arg("default_factory") = spec.default_factory)));
        } else {
            specs.append(nb::make_tuple(spec.name, type));
        }
    }
    // `ns` refers to the caller's dict rather than to a copy, so this entry is added to that same
    // dict.
    ns["__doc__"] = doc;
    pyrt::adopt_functions(ns, kModuleName);
    // The generated `__init__` assigns the fields and then calls `__post_init__` if `ns` holds
    // one. Frozen classes reject ordinary attribute assignment, which is why the construction
    // steps write through `set_field`. With slots, dataclasses builds a second class to replace
    // the first, so only the class returned here may be kept or registered.
    return make_dataclass.get()(name, specs, nb::arg("namespace") = ns,
                                nb::arg("module") = kModuleName, nb::arg("frozen") = true,
                                nb::arg("slots") = true);
}

namespace {

nb::object none() { return nb::none(); }
nb::object empty_text() { return nb::str(""); }
nb::object zero() { return nb::int_(0); }
nb::object zero_float() { return nb::float_(0.0); }
nb::object no() { return nb::bool_(false); }
nb::object empty_tuple() { return nb::tuple(); }
// The `dict` type itself serves as the factory: each record that omits the field starts with its
// own empty dict, which the construction step then replaces by a frozen mapping. The handle is
// borrowed, so the field tables take their own reference.
nb::handle dict_factory() { return nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)); }

// Replaces the field `name` of `record` by its frozen form.
void freeze_field(nb::handle record, PyObject* name) {
    // Freezing builds new containers and leaves the old ones untouched, so later changes to a dict
    // the caller passed in do not reach the record. If freezing raises, the field has not been
    // written and construction fails with that error.
    set_field(record, name, freeze_json(get_attr(record, name)));
}

// Replaces a list or tuple held in `name` by a tuple of its items.
void tuple_field(nb::handle record, PyObject* name) {
    nb::object value = get_attr(record, name);
    // Any other value, None included, stays in the field as it is. Only the container is replaced;
    // the items are neither copied nor frozen.
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        set_field(record, name, as_tuple(value));
    }
}

// The construction steps of the records the executor makes per tool call,
// as plain functions the executor may also call directly.
void tool_call_step(nb::handle self) { freeze_field(self, INTERNED("arguments").ptr()); }

// Freezes the policy, then makes sure the context exposes a token view instead of the token it was
// given. `state().token_view_type` must be set before a context with a token is constructed.
void tool_context_step(nb::handle self) {
    freeze_field(self, INTERNED("workspace_policy").ptr());
    PyObject* token_name = INTERNED("cancellation_token").ptr();
    nb::object token = get_attr(self, token_name);
    if (token.is_none()) return;
    int is_view = PyObject_IsInstance(token.ptr(), state().token_view_type);
    if (is_view < 0) throw nb::python_error();
    // A token that is already a view is kept, so building a context from another context's token
    // does not stack views.
    if (is_view) return;
    PyObject* view = PyObject_CallOneArg(state().token_view_type, token.ptr());
    if (!view) throw nb::python_error();
    set_field(self, token_name, nb::steal(view));
}

// `output` may be of any kind: a dict becomes a frozen mapping, a list a tuple, and a plain string
// or number stays the same object. `error` is not touched here, since SkillError freezes its own
// details.
void tool_receipt_step(nb::handle self) {
    freeze_field(self, INTERNED("output").ptr());
    freeze_field(self, INTERNED("provenance").ptr());
}

// The address of this function also identifies the event class: `native_frozen_wire` searches the
// table for the row whose step is this one. Registering it for another class would make that class
// count as an event too.
void run_event_step(nb::handle self) { freeze_field(self, INTERNED("value").ptr()); }

// One row per registered record class: the method objects found in the class right after it was
// made, and the C++ functions that do the same work. A null function means that the class offers
// no direct route for that operation.
struct NativeMethods {
    PyObject* type = nullptr;
    PyObject* post_init = nullptr;  // the class's own __post_init__ and to_wire objects
    PyObject* to_wire = nullptr;
    RecordStep step = nullptr;
    WireForm wire = nullptr;
    WireForm frozen_wire = nullptr;
};
// Exactly enough rows for ToolCallData, ToolContext, ToolReceiptData, SkillRunEvent and
// SkillRunResult. A sixth class needs both this size and the limit in `with_native_methods`
// raised, and running a registering builder a second time uses up a further row.
NativeMethods native_methods[5];
int native_count = 0;

// Reads the class's own dict, not its bases, and gives null when the name is absent. `still_holds`
// looks in the same place, so the two results can be compared by identity.
PyObject* own_attribute(nb::handle type, const char* name) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict;
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(dict, name, &value) < 0) throw nb::python_error();
    return value;  // the strong reference is kept for the process
}

// Notes the methods `type` was made with, beside their C++ functions.
nb::object with_native_methods(nb::object type, RecordStep step, WireForm wire,
                               WireForm frozen_wire = nullptr) {
    if (native_count == 5) pyrt::raise(PyExc_SystemError, "too many native record classes");
    // Must run before anyone can replace a method, because whatever the class holds now is taken
    // as the original. `to_wire` is looked up only for classes that have a C++ wire function.
    native_methods[native_count++] = {keep(type), own_attribute(type, "__post_init__"),
                                      wire ? own_attribute(type, "to_wire") : nullptr, step, wire,
                                      frozen_wire};
    return type;
}

const NativeMethods* native_methods_of(PyTypeObject* type) {
    // Matches the exact type only. A subclass finds no row and is therefore called the ordinary
    // way, which respects the methods it overrides.
    for (int i = 0; i < native_count; ++i)
        if (native_methods[i].type == reinterpret_cast<PyObject*>(type)) return &native_methods[i];
    return nullptr;
}

// True while the class still holds `method` under `name` (nobody replaced it).
bool still_holds(PyTypeObject* type, PyObject* name, PyObject* method) {
    // A null `method` means none was recorded. Without this test, a name missing from the class
    // would compare equal to it, null against null.
    if (!method) return false;
    // Gives a borrowed reference, or null without an error when the method was deleted from the
    // class; that counts as replaced.
    PyObject* current = PyDict_GetItemWithError(type->tp_dict, name);
    if (!current && PyErr_Occurred()) throw nb::python_error();
    return current == method;
}

template <typename Step>
nb::object post_init(const char* doc, Step&& step) {
    return pyrt::method("__post_init__", std::forward<Step>(step), doc);
}

template <typename Projection>
nb::object wire_method(const char* doc, Projection&& projection) {
    return pyrt::method("to_wire", std::forward<Projection>(projection), doc);
}

}  // namespace

nb::object make_event_metadata() {
    return make_contract_record("EventMetadata", "Caller correlation metadata attached to events.",
                                {{"correlation_id", "str"}, {"caller_kind", "str"},
                                 {"skill_ref", "str"}});
}

nb::object make_run_limits() {
    // Each default applies on its own: `RunLimits(max_turns=3)` still allows 16 tool calls and
    // 120.0 seconds. There is no construction step, so values are stored as given.
    nb::object limits = make_contract_record(
        "RunLimits", "Bounded resource and time budgets enforced by the engine.",
        {{"max_turns", "int", nb::int_(8)},
         {"max_tool_calls", "int", nb::int_(16)},
         {"timeout_seconds", "float", nb::float_(120.0)},
         {"max_output_bytes", "int", nb::int_(100000)},
         {"cleanup_seconds", "float", nb::float_(2.0)}});
    state().run_limits_type = keep(limits);
    return limits;
}

nb::object make_skill_error() {
    nb::dict ns;
    ns["__post_init__"] = post_init("Freeze nested error details.", [](nb::handle self) {
        freeze_field(self, INTERNED("details").ptr());
    });
    ns["to_wire"] = wire_method("Return the JSON-compatible wire representation.",
                                [](nb::handle self) { return skill_error_wire(self); });
    // The empty braces in the `details` row leave its default value invalid, which sends
    // `make_contract_record` to the factory branch. The other records use the same form for their
    // factory fields.
    nb::object error = make_contract_record(
        "SkillError", "Normalized, safe error details.",
        {{"code", "str"}, {"message", "str"}, {"retryable", "bool", no()},
         {"details", "dict[str, Any]", {}, nb::borrow(dict_factory())}},
        ns);
    state().skill_error_type = keep(error);
    return error;
}

// Both handles are used as factories, called without arguments for each request that omits the
// field. RunLimits must already be bound in the module, since the `limits` field also names it as
// text.
nb::object make_run_request(nb::handle run_limits, nb::handle default_policy_factory) {
    nb::dict ns;
    ns["__post_init__"] = post_init(
        "Freeze nested request authority and workspace policy.", [](nb::handle self) {
            PyObject* allowed_name = INTERNED("allowed_tools").ptr();
            nb::object allowed = get_attr(self, allowed_name);
            // Accepts set, frozenset and their subclasses; any other container is left in the
            // field unchanged.
            if (PyAnySet_Check(allowed.ptr())) {
                // A mutable set is copied, so adding a tool to the caller's set afterwards does
                // not widen the request.
                PyObject* frozen = PyObject_CallOneArg(
                    reinterpret_cast<PyObject*>(&PyFrozenSet_Type), allowed.ptr());
                if (!frozen) throw nb::python_error();
                set_field(self, allowed_name, nb::steal(frozen));
            }
            freeze_field(self, INTERNED("workspace_policy").ptr());
        });
    return make_contract_record(
        "SkillRunRequestData", "The normalized run request consumed by the executor.",
        {{"request_id", "str"},
         {"query", "str"},
         {"skill_ref", "str"},
         {"allowed_tools", "frozenset[str]"},
         {"instructions", "str", empty_text()},
         {"model_id", "str", empty_text()},
         {"limits", "RunLimits", {}, nb::borrow(run_limits)},
         {"metadata", "EventMetadata | None", none()},
         {"workspace_policy", "dict[str, Any]", {}, nb::borrow(default_policy_factory)}},
        ns);
}

nb::object make_tool_call() {
    nb::dict ns;
    // The same function is registered below for direct calls, so a construction through the
    // interpreter and one by the executor have the same effect.
    ns["__post_init__"] = post_init("Freeze nested tool arguments.", &tool_call_step);
    ns["to_wire"] = wire_method("Return the JSON-compatible normalized tool-call representation.",
                                [](nb::handle self) { return tool_call_wire(self); });
    nb::object call = make_contract_record(
        "ToolCallData", "A normalized model-selected tool call.",
        {{"call_id", "str"},
         {"capability_id", "str"},
         {"name", "str"},
         {"arguments", "dict[str, Any]", {}, nb::borrow(dict_factory())},
         {"request_id", "str", empty_text()},
         {"turn", "int", zero()}},
        ns);
    return with_native_methods(call, &tool_call_step, &tool_call_wire, &frozen_tool_call_wire);
}

nb::object make_tool_context() {
    nb::dict ns;
    ns["__post_init__"] = post_init(
        "Detach policy data while retaining the cooperative token authority.", &tool_context_step);
    nb::object context = make_contract_record(
        "ToolContext", "Immutable execution authority supplied to one admitted tool call.",
        {{"request_id", "str"},
         {"workspace_policy", "dict[str, Any]"},
         {"remaining_timeout", "float"},
         {"cancellation_token", "CancellationTokenProtocol | None", none()},
         {"run_owner", "object | None", none()}},
        ns);
    // No wire function: `native_to_wire` and `native_frozen_wire` answer nullptr for this class.
    return with_native_methods(context, &tool_context_step, nullptr);
}

nb::object make_tool_receipt() {
    nb::dict ns;
    ns["__post_init__"] = post_init("Freeze nested receipt output and provenance.",
                                    &tool_receipt_step);
    ns["to_wire"] = wire_method("Return the JSON-compatible receipt representation.",
                                [](nb::handle self) { return receipt_wire(self); });
    nb::object receipt = make_contract_record(
        "ToolReceiptData", "A typed receipt produced by one admitted tool invocation.",
        {{"request_id", "str"},
         {"call_id", "str"},
         {"capability_id", "str"},
         {"name", "str"},
         {"success", "bool"},
         {"output", "Any", none()},
         {"error", "SkillError | None", none()},
         {"duration_ms", "float", zero_float()},
         {"output_truncated", "bool", no()},
         {"provenance", "dict[str, Any]", {}, nb::borrow(dict_factory())}},
        ns);
    state().receipt_type = keep(receipt);
    return with_native_methods(receipt, &tool_receipt_step, &receipt_wire,
                               &frozen_receipt_wire);
}

nb::object make_model_reply() {
    nb::dict ns;
    ns["__post_init__"] = post_init("Detach a caller-provided tool-call sequence from the reply.",
                                    [](nb::handle self) {
                                        tuple_field(self, INTERNED("tool_calls").ptr());
                                    });
    ns["is_empty"] = pyrt::property(
        [](nb::handle self) -> bool {
            // Tests truth, not presence, so None and "" both count as no text. `ModelReplyData()`
            // is empty, while a reply with text "" and one tool call is not.
            int has_text = PyObject_IsTrue(get_attr(self, INTERNED("text").ptr()).ptr());
            if (has_text < 0) throw nb::python_error();
            if (has_text) return false;
            int has_calls = PyObject_IsTrue(get_attr(self, INTERNED("tool_calls").ptr()).ptr());
            if (has_calls < 0) throw nb::python_error();
            return !has_calls;
        },
        "Whether the adapter returned neither text nor calls.");
    return make_contract_record(
        "ModelReplyData", "A provider-neutral reply containing text or tool calls.",
        {{"text", "str | None", none()}, {"tool_calls", "tuple[ToolCallData, ...]", empty_tuple()}},
        ns);
}

nb::object make_run_event() {
    nb::dict ns;
    ns["__post_init__"] = post_init(
        "Freeze nested event payload; callers mutate only detached wire copies.", &run_event_step);
    // Computed from the record on each access; it is a property, not a field, so the constructor
    // does not take it.
    ns["event_id"] = pyrt::property([](nb::handle self) { return event_id(self); },
                                    "Stable event identity derived from run and sequence.");
    ns["to_wire"] = wire_method("Return the JSON-compatible event representation.",
                                [](nb::handle self) { return event_wire(self); });
    nb::object event = make_contract_record(
        "SkillRunEvent", "Public provider-neutral event of one run's ordered stream.",
        {{"request_id", "str"},
         {"sequence", "int"},
         {"type", "str"},
         {"terminal", "bool"},
         {"value", "Any"},
         {"timestamp", "float"},
         {"metadata", "EventMetadata | None", none()}},
        ns);
    // Registered without a frozen wire form, so `native_frozen_wire` answers nullptr for an event
    // itself.
    return with_native_methods(event, &run_event_step, &event_wire);
}

RecordStep native_post_init(PyTypeObject* type) {
    const NativeMethods* methods = native_methods_of(type);
    if (!methods || !still_holds(type, INTERNED("__post_init__").ptr(), methods->post_init))
        return nullptr;
    // Null for SkillRunResult even while its method is unchanged, because that class is registered
    // without a step. Callers treat this like a replaced method and take the ordinary route.
    return methods->step;
}

WireForm native_to_wire(PyTypeObject* type) {
    const NativeMethods* methods = native_methods_of(type);
    if (!methods || !still_holds(type, INTERNED("to_wire").ptr(), methods->to_wire))
        return nullptr;
    return methods->wire;
}

WireForm native_frozen_wire(PyTypeObject* type) {
    const NativeMethods* methods = native_methods_of(type);
    // Events and tool contexts stop at the missing function; for the others, a replaced `to_wire`
    // must win over the C++ projection.
    if (!methods || !methods->frozen_wire ||
        !still_holds(type, INTERNED("to_wire").ptr(), methods->to_wire))
        return nullptr;
    // The frozen form is what the event's own construction step makes; an
    // event class whose step was replaced is given the plain wire form.
    for (int i = 0; i < native_count; ++i) {
        const NativeMethods& event = native_methods[i];
        // Only the event class's row passes the first test. The second asks whether its
        // `__post_init__` is still the one it was made with.
        if (event.step == &run_event_step &&
            !native_post_init(reinterpret_cast<PyTypeObject*>(event.type)))
            return nullptr;
    }
    return methods->frozen_wire;
}

nb::object frozen_result_event_value(nb::handle result) {
    WireForm wire = native_frozen_wire(Py_TYPE(result.ptr()));
    // An invalid object is an answer, not an error: no Python exception is set, and the caller has
    // to build the value the ordinary way.
    if (!wire) return nb::object();
    nb::object value = new_frozen_dict();
    // `put` writes with PyDict_SetItem, which does not go through the class's blocked
    // `__setitem__`. The mapping may be filled this way only while it is new and not yet handed
    // out.
    put(value, INTERNED("result").ptr(), wire(result));
    return value;
}

nb::object make_evidence() {
    return make_contract_record("EvidenceData", "Typed evidence retained with a terminal result.",
                                {{"kind", "str"}, {"value", "str"}});
}

nb::object make_run_result() {
    nb::dict ns;
    ns["__post_init__"] = post_init(
        "Freeze nested result projections and detach their containers.", [](nb::handle self) {
            tuple_field(self, INTERNED("tool_receipts").ptr());
            PyObject* artifacts_name = INTERNED("artifacts").ptr();
            nb::object artifacts = get_attr(self, artifacts_name);
            // Takes any iterable, a generator included, unlike the `tuple_field` calls around it,
            // which leave other types alone. None is not iterable and makes construction fail with
            // a TypeError.
            nb::object iterator = nb::steal(PyObject_GetIter(artifacts.ptr()));
            if (!iterator.is_valid()) throw nb::python_error();
            // Collects in a list because an iterator does not tell its length in advance; the list
            // becomes a tuple once every artifact is frozen.
            nb::object frozen = nb::steal(PyList_New(0));
            if (!frozen.is_valid()) throw nb::python_error();
            while (PyObject* raw = PyIter_Next(iterator.ptr())) {
                nb::object artifact = nb::steal(raw);
                if (PyList_Append(frozen.ptr(), freeze_json(artifact).ptr()) < 0) {
                    throw nb::python_error();
                }
            }
            // PyIter_Next returns null both at the end and on failure. Without this check, an
            // iterator that raised midway would leave a silently shortened tuple.
            if (PyErr_Occurred()) throw nb::python_error();
            set_field(self, artifacts_name, as_tuple(frozen));
            tuple_field(self, INTERNED("evidence").ptr());
        });
    ns["succeeded"] = pyrt::property(
        [](nb::handle self) -> nb::object {
            nb::object status = get_attr(self, INTERNED("status").ptr());
            // Returns whatever object `==` yields, without converting it to a bool.
            // `state().terminal_succeeded` must be set before the property is read.
            PyObject* equal = PyObject_RichCompare(status.ptr(), state().terminal_succeeded, Py_EQ);
            if (!equal) throw nb::python_error();
            return nb::steal(equal);
        },
        "Whether execution reached an approved final response.");
    ns["to_wire"] = wire_method("Return the JSON-compatible terminal-result representation.",
                                [](nb::handle self) { return result_wire(self); });
    nb::object result = make_contract_record(
        "SkillRunResult", "The public complete terminal result of one bounded run.",
        {{"request_id", "str"},
         {"status", "TerminalStatus"},
         {"output_text", "str | None"},
         {"tool_receipts", "tuple[ToolReceiptData, ...]", empty_tuple()},
         {"artifacts", "tuple[dict[str, Any], ...]", empty_tuple()},
         {"evidence", "tuple[EvidenceData, ...]", empty_tuple()},
         {"turns_used", "int", zero()},
         {"tool_calls_made", "int", zero()},
         {"elapsed_ms", "float", zero_float()},
         {"error", "SkillError | None", none()}},
        ns);
    // The construction step is given only as the Python method, hence the null step. The frozen
    // wire function is what `frozen_result_event_value` picks up for results of exactly this
    // class.
    return with_native_methods(result, nullptr, &result_wire, &frozen_result_wire);
}

}  // namespace dovrik_skill::run_contracts

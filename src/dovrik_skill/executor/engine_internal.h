// Internal interface shared by the executor's source files
// (dovrik_skill.executor.engine). Nothing here is visible to other modules:
// they reach the executor through its Python names.
#pragma once

#include "dovrik_skill/executor/host_names.h"
#include "pyrt/pyrt.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace dovrik::engine {

using namespace nb::literals;

// ---------------------------------------------------------------- host values

// A name of dovrik_skill.executor.contracts (cached for the process).
nb::handle contract(const char* name);

// Terminal statuses, by member name ("SUCCEEDED", "FAILED", ...).
nb::handle terminal_status(const char* member);

// Cached host services.
nb::handle asyncio_attr(const char* name);   // asyncio.<name>
nb::handle mapping_abc();                    // collections.abc.Mapping
nb::handle deepcopy();                       // copy.deepcopy
nb::handle dataclass_replace();              // dataclasses.replace
// `json.JSONEncoder(**options).encode`, bound: a new reference, for a holder
// to keep.
nb::object bound_json_encoder(nb::handle options);
nb::handle jsonschema_attr(const char* name);

// ------------------------------------------------------------ vocabulary

struct Vocabulary {
    PyObject* operation_deadline = nullptr;  // _OperationDeadline
    PyObject* deadline_expired = nullptr;    // _DeadlineExpired
    PyObject* terminal_failure = nullptr;    // _TerminalFailure
    PyObject* policy_denied = nullptr;       // _PolicyDenied
    PyObject* run_cancelled = nullptr;       // _RunCancelled
    PyObject* provenance_keys = nullptr;     // frozensets
    PyObject* source_kinds = nullptr;
    PyObject* side_effect_kinds = nullptr;
    PyObject* workspace_policy_keys = nullptr;
    PyObject* error_codes = nullptr;
    PyObject* schema_keys = nullptr;
    PyObject* descriptor_keys = nullptr;
    PyObject* source_keys = nullptr;
    PyObject* effects_keys = nullptr;
    PyObject* caller_kinds = nullptr;
    PyObject* call_id_pattern = nullptr;     // compiled patterns
    PyObject* capability_id_pattern = nullptr;
    PyObject* environment_name_pattern = nullptr;
    PyObject* tool_name_pattern = nullptr;
    PyObject* digest_pattern = nullptr;
    PyObject* model_id_pattern = nullptr;
};
Vocabulary& vocab();

// Builds the vocabulary and binds its names on the module.
void install_vocabulary(nb::module_ m);

pyrt::Logger& logger();

// ------------------------------------------------------------- small tests

using pyrt::truthy;
using pyrt::equal;
bool is_str(nb::handle value);
bool is_text(nb::handle value, const char* text);  // a str equal to the ASCII `text`
bool is_nonempty_str(nb::handle value);
bool is_int(nb::handle value);      // an int that is not a bool
bool is_number(nb::handle value);   // int (not bool) or float
bool is_mapping(nb::handle value);  // collections.abc.Mapping
bool is_list_or_tuple(nb::handle value);
bool full_match(PyObject* pattern, nb::handle value);  // str and pattern.fullmatch
nb::object plain_copy(nb::handle mapping);             // dict(mapping)
// `value in container` where an unhashable value is simply absent.
bool contains(nb::handle container, nb::handle value);
// The set of a mapping's keys equals `expected` (a frozenset).
bool key_set_equals(nb::handle mapping, PyObject* expected);
// mapping.get(key), a missing key reading as None.
nb::object get(nb::handle mapping, const char* key);
nb::object get(nb::handle mapping, nb::handle key);
bool has_key(nb::handle mapping, nb::handle key);
bool matches(nb::handle exception, nb::handle type);
// A finite number above 0 and, when `maximum` is positive, at most it.
// Integers too large for a double count as not finite.
bool positive_finite_number(nb::handle value, long long maximum);

// ----------------------------------------------------------------- records

// SkillError(code, message, retryable, details)
nb::object make_error(const char* code, nb::handle message, bool retryable = false,
                      nb::handle details = nb::handle());
nb::object make_error(const char* code, const char* message, bool retryable = false,
                      nb::handle details = nb::handle());
// A signal instance: cls(status, error).
nb::object make_signal(PyObject* cls, const char* status, nb::handle error);
[[noreturn]] void raise_signal(PyObject* cls, const char* status, nb::handle error,
                               nb::handle cause = nb::handle());
nb::object run_cancelled(bool scheduled);

// dataclasses.replace(record, **changes), made directly for the records the
// engine copies per call.
struct FieldChange {
    nb::handle name;  // an interned field name: INTERNED("arguments")
    nb::handle value;
};
nb::object replace_fields(nb::handle record, std::initializer_list<FieldChange> changes);
// A per-call record (ToolCallData, ToolReceiptData, ToolContext,
// SkillEventData) from all its fields in order, as calling its class makes it.
// With `steps_done`, the values are already what the record's own
// construction step makes of them, and the step is not run again while the
// class holds the one it was made with.
nb::object make_record(nb::handle type, std::initializer_list<nb::handle> values,
                       bool steps_done = false);
// getattr(record, name) for an interned field name; a per-call record's
// field is read straight from its slot while its class is unchanged.
nb::object field(nb::handle record, nb::handle name);
// record.to_wire()
nb::object wire_form(nb::handle record);
// An event's value: record.to_wire() made frozen in one pass where the
// record's class allows it (`frozen`, see native_frozen_wire), else the
// plain wire form for the event to freeze.
struct EventValue {
    nb::object value;
    bool frozen;
};
EventValue event_value(nb::handle record);

// ----------------------------------------------------------- JSON and digests

bool json_compatible(nb::handle value);
nb::object canonical_json(nb::handle value);
nb::object owned_json(nb::handle value);
nb::object owned_mapping(nb::handle value);
nb::object schema_digest(nb::handle input_schema, nb::handle output_schema);
nb::object schema_values(nb::handle schemas_by_id);
Py_ssize_t wire_size(nb::handle value);
nb::object sha256_hex(nb::handle text);  // of the UTF-8 bytes
nb::object tool_message_json(nb::handle value);  // compact, sorted, ASCII
nb::object side_effect_json(nb::handle value);   // compact, sorted, ASCII, no NaN
nb::object thaw_json(nb::handle value);
// The host encoder's answers for plain JSON trees, natively; no answer (an
// empty optional, an invalid object) for any other tree.
std::optional<bool> plain_json_compatible(nb::handle value);  // sort_keys, allow_nan=False
std::optional<Py_ssize_t> plain_wire_size(nb::handle value);  // compact, sorted, ASCII
nb::object plain_wire_text(nb::handle value);                 // compact, sorted, ASCII
// The records' frozen mapping type (a dict subclass that shares itself on
// deepcopy and does not override `items`).
PyTypeObject* frozen_mapping_type();
// copy.deepcopy(value), natively for plain JSON trees.
nb::object json_copy(nb::handle value);
// `key, value = item`, with the interpreter's own unpacking errors: a
// TypeError for an item that cannot be iterated, a ValueError for one that
// does not hold exactly two values.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item);

// ------------------------------------------------------------ per-run memo

// What one run has already established about its own registry snapshot.
// The snapshot's schemas and descriptors are the run's private copies and
// never change, so a check made once holds for the whole run.
struct RunCache {
    nb::dict validators;            // id(schema) -> validator, or None for a refused schema
    nb::object checked_descriptors; // ids of descriptors the snapshot accepted
    nb::list keep;                  // keeps every keyed object alive
    RunCache();
};

// jsonschema.validate(instance, dict(schema)) as a boolean: false for a
// refused schema or a non-conforming instance. With a cache, the schema's
// meta-schema check and its validator are made once per run.
bool schema_accepts(nb::handle instance, nb::handle schema, RunCache* cache);

// ---------------------------------------------------------------- descriptors

bool advertised_schema_valid(nb::handle capability_id, nb::handle schema);
bool descriptor_valid(nb::handle descriptor, nb::handle capability_id);
bool schema_matches_descriptor(nb::handle schema, nb::handle descriptor);
nb::object descriptor_for(nb::handle tools, nb::handle capability_id);
bool check_schema(nb::handle schema);  // Draft 2020-12 meta-schema; false on refusal
// (accepted, validator or None) of `schema` under validator class `cls`, from
// a bounded process-wide table of distinct schemas; a SchemaError reads as
// refused, other failures go on.
nb::object schema_verdict(nb::handle cls, nb::handle schema);

// ---------------------------------------------------------------- validation

nb::object validate_request(nb::handle request);  // SkillError or None
bool valid_workspace_policy(nb::handle policy);
nb::object safe_request(nb::handle request);
bool valid_limits(nb::handle limits);

// ------------------------------------------------------------------ receipts

nb::object validate_receipt(nb::handle receipt, nb::handle call, nb::handle skill_ref,
                            nb::handle max_output_bytes, nb::handle descriptor,
                            bool executor_failure, RunCache* cache = nullptr);
bool valid_error(nb::handle error);
bool validate_provenance(nb::handle provenance, nb::handle skill_ref, nb::handle descriptor);
nb::object failure_receipt(nb::handle call, nb::handle request, nb::handle descriptor,
                           nb::handle error);
nb::object safe_source_kind(nb::handle source);
nb::object safe_source_id(nb::handle source, nb::handle fallback);

// ----------------------------------------------------------------- admission

// (list of admitted copies, denial or None)
nb::object preflight_batch(nb::handle tools, nb::handle calls, nb::handle request,
                           nb::handle turn, nb::handle schemas_by_id,
                           nb::handle descriptors_by_id, nb::handle seen_call_ids,
                           nb::handle admitted_side_effects, RunCache* cache = nullptr);
nb::object validate_raw_call(nb::handle tools, nb::handle call, nb::handle request,
                             nb::handle allowed, nb::handle schemas_by_id,
                             nb::handle descriptors_by_id, nb::handle seen_ids,
                             nb::handle admitted_side_effects, RunCache* cache = nullptr);
nb::object runtime_side_effect_key(nb::handle tools, nb::handle call, nb::handle input_schema);
nb::object canonical_side_effect_key(nb::handle call, nb::handle input_schema);
nb::object canonical_side_effect_arguments(nb::handle arguments, nb::handle input_schema);
bool arguments_match_schema(nb::handle arguments, nb::handle schema, RunCache* cache = nullptr);
nb::object observed_call(nb::handle call, nb::handle request_id, nb::handle turn,
                         long long index, bool force_unique, nb::handle observed_ids);
// The value of the tool-call event announcing observed_call(...): made frozen
// from the fields directly where the record classes allow it, else as
// event_value() makes it.
EventValue observed_call_value(nb::handle call, nb::handle request_id, nb::handle turn,
                                  long long index, bool force_unique, nb::handle observed_ids);

// ------------------------------------------------------------------ registry

// (schemas_by_id, descriptors_by_id); raises _PolicyDenied.
nb::object registry_snapshot(nb::handle tools, nb::handle request, RunCache* cache = nullptr);

// ------------------------------------------------- children, deadlines, clean-up

double monotonic_now();
double wall_now();
double remaining(double started_monotonic, double timeout_seconds);
void check_deadline(double started_monotonic, double timeout_seconds);
void raise_if_cancelled(nb::handle token);
void validate_model_text(nb::handle text, nb::handle max_output_bytes);

// The run's deadline as one timer on the event loop for all its children,
// made at the first child wait and cancelled by end() once the run waits on
// no child any more, or when the run's frame goes (its guard lives there). A
// wait whose budget is what is left of the run relies on it instead of a
// timer of its own; any other wait makes its own.
class RunDeadline {
public:
    RunDeadline(double started_monotonic, double timeout_seconds);
    ~RunDeadline();
    RunDeadline(const RunDeadline&) = delete;
    RunDeadline& operator=(const RunDeadline&) = delete;
    // Cancels the timer; no later wait relies on it.
    void end();
    // What the child waits are given (an owned reference each).
    nb::object shared() const { return shared_; }

private:
    nb::object shared_;
};

// `shared_deadline` is RunDeadline::shared() or an invalid object.
pyrt::Coro await_operation(nb::object operation, nb::object timeout, nb::object token,
                           bool model_owned, nb::object shared_deadline = nb::object());
pyrt::Coro complete_model_turn(nb::object model, nb::object messages, nb::object schemas,
                               double started_monotonic, nb::object request,
                               nb::object token, nb::object shared_deadline = nb::object());
// Returns (receipt, made_by_executor).
pyrt::Coro execute_tool(nb::object tools, nb::object call, double started_monotonic,
                        nb::object request, nb::object context, nb::object descriptor,
                        nb::object shared_deadline = nb::object());
pyrt::Coro cleanup(nb::object tools, nb::object request_id, nb::object cleanup_seconds,
                   nb::object run_owner);

// ---------------------------------------------------------------------- loop

pyrt::AsyncGen run_stream(nb::object model, nb::object tools, nb::object request,
                          nb::object token);
nb::object build_result(nb::handle request, nb::handle status, nb::handle receipts,
                        nb::handle turns, nb::handle calls, double started_monotonic,
                        nb::handle output_text, nb::handle error);
nb::object build_event(nb::handle request, nb::handle sequence, nb::handle event_type,
                       nb::handle terminal, nb::handle value, nb::handle timestamp,
                       nb::handle metadata, bool value_frozen = false);

// Event types and named codes.
inline constexpr const char* RUN_STARTED = "dovrik_skill.run_started";
inline constexpr const char* TOOL_CALL = "dovrik_skill.tool_call";
inline constexpr const char* TOOL_RESULT = "dovrik_skill.tool_result";
inline constexpr const char* FINAL_RESPONSE = "dovrik_skill.final_response";
inline constexpr const char* CANCELLED = "dovrik_skill.cancelled";
inline constexpr const char* ERROR = "dovrik_skill.error";
inline constexpr long long MAX_TIMEOUT_SECONDS = 3600;
inline constexpr long long MAX_TURNS = 32;
inline constexpr long long MAX_TOOL_CALLS = 128;
inline constexpr long long MAX_OUTPUT_BYTES = 10000000;

}  // namespace dovrik::engine

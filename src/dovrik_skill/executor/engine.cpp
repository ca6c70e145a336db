// dovrik_skill.executor.engine: the bounded model/tool run loop.
//
// The module binds the executor's vocabulary, its helper functions and the
// SkillExecutor class; the behaviour lives in the engine_*.cpp files.
#include "dovrik_skill/executor/engine_internal.h"

namespace dovrik::engine {
namespace {

// Arguments are taken by value, so the coroutine frame owns its references for as long as the tool
// call is suspended.
pyrt::Coro execute_tool_receipt(nb::object tools, nb::object call, double started,
                                nb::object request, nb::object context, nb::object descriptor) {
    nb::object outcome =
        co_await execute_tool(tools, call, started, request, context, descriptor);
    // execute_tool resolves to an indexable outcome, and only its first item is passed on here.
    // Python callers of _execute_tool never see the rest, while C++ code can await execute_tool
    // directly to get it.
    co_return outcome[0];
}

// Accepts a Python int as well as a float. A value that cannot be converted throws instead of
// turning into zero, so a bad start time or timeout is not mistaken for a real one.
double seconds(nb::handle value) { return nb::cast<double>(value); }

// The lambdas are thin adapters: they fix the Python parameter names and pass the objects on. An
// argument marked .none() accepts None, which for the JSON helpers is a legitimate value to
// process.
void bind_functions(nb::module_ m) {
    pyrt::def(m, "_await_operation",
              [](nb::object operation, nb::object timeout, nb::object token, bool model_owned) {
                  // The timeout is converted as Python's float() would do it, so 5 arrives as 5.0.
                  // The lambda is not a coroutine, so a bad timeout raises at the call and not at
                  // the first await.
                  return await_operation(operation, nb::float_(timeout), token, model_owned);
              },
              nb::arg("operation"), nb::arg("timeout"), nb::arg("cancellation_token").none(),
              nb::kw_only(), nb::arg("model_owned") = false);
    pyrt::def(m, "_schema_values", [](nb::object schemas) { return schema_values(schemas); },
              nb::arg("schemas_by_id"));
    pyrt::def(m, "_json_compatible", [](nb::object value) { return json_compatible(value); },
              nb::arg("value").none());
    pyrt::def(m, "_owned_json", [](nb::object value) { return owned_json(value); },
              nb::arg("value").none());
    pyrt::def(m, "_json_copy", [](nb::object value) { return json_copy(value); },
              nb::arg("value").none());
    pyrt::def(m, "_owned_mapping", [](nb::object value) { return owned_mapping(value); },
              nb::arg("value").none());
    pyrt::def(m, "_wire_size", [](nb::object value) { return wire_size(value); }, nb::arg("value").none());
    // The Python name and the C++ name differ here: _wire_json is served by tool_message_json, so
    // changes to that function reach callers of this one.
    pyrt::def(m, "_wire_json", [](nb::object value) { return tool_message_json(value); },
              nb::arg("value").none());
    pyrt::def(m, "_schema_digest",
              [](nb::object input_schema, nb::object output_schema) {
                  return schema_digest(input_schema, output_schema);
              },
              nb::arg("input_schema").none(), nb::arg("output_schema").none());
    // Derives the key from the call and schema alone. The executor method of the same name goes to
    // runtime_side_effect_key instead and also hands it the tool runtime, so the two are not
    // interchangeable.
    pyrt::def(m, "_side_effect_key",
              [](nb::object call, nb::object input_schema) {
                  return canonical_side_effect_key(call, input_schema);
              },
              nb::arg("call"), nb::arg("input_schema").none());
    pyrt::def(m, "_canonical_side_effect_arguments",
              [](nb::object arguments, nb::object input_schema) {
                  return canonical_side_effect_arguments(arguments, input_schema);
              },
              nb::arg("arguments").none(), nb::arg("input_schema").none());
    pyrt::def(m, "_canonical_json", [](nb::object value) { return canonical_json(value); },
              nb::arg("value").none());
    // The lambda returns nothing, so Python gets None when the check completes. A caller learns of
    // a rejected text only through an exception.
    pyrt::def(m, "_validate_model_text",
              [](nb::object text, nb::object max_output_bytes) {
                  validate_model_text(text, max_output_bytes);
              },
              nb::arg("text").none(), nb::arg("max_output_bytes"));
}

// Methods that need a runtime read _model or _tools from the instance and pass it to a free
// function, and the rest ignore the instance. State belonging to a run, such as the seen call ids,
// travels as arguments and is never stored on the executor.
nb::dict executor_namespace() {
    nb::dict ns;
    ns["__doc__"] = "Own one complete run and never delegate a tool turn back to the caller.";
    // These two are the only attributes that the methods below read or write on an instance.
    ns["__slots__"] = nb::make_tuple("_model", "_tools");
    ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::object model_runtime, nb::object tool_runtime) {
            nb::setattr(self, "_model", model_runtime);
            nb::setattr(self, "_tools", tool_runtime);
        },
        nb::arg("model_runtime").none(), nb::arg("tool_runtime").none(),
        "Bind the neutral model and policy-owned tool boundaries.");
    ns["run"] = pyrt::method(
        "run",
        [](nb::handle self, nb::object request, nb::object cancellation_token) {
            // Both runtimes are read when run() is called, so replacing _model or _tools
            // afterwards does not affect a stream that has already been created. The lambda just
            // returns what run_stream gives it and awaits nothing itself.
            return run_stream(self.attr("_model"), self.attr("_tools"), request,
                              cancellation_token);
        },
        nb::arg("request").none(), nb::kw_only(), nb::arg("cancellation_token").none() = nb::none(),
        "Yield ordered events followed by exactly one authoritative result.");
    ns["_complete_model_turn"] = pyrt::method(
        "_complete_model_turn",
        [](nb::handle self, nb::object messages, nb::object schemas, nb::object started,
           nb::object request, nb::object token) {
            // The start time is converted to a double at this point, before the model turn begins,
            // so an unusable value raises at the call.
            return complete_model_turn(self.attr("_model"), messages, schemas, seconds(started),
                                       request, token);
        },
        nb::arg("messages"), nb::arg("schemas"), nb::arg("started_monotonic"), nb::arg("request"),
        nb::arg("cancellation_token").none());
    ns["_raise_if_cancelled"] = pyrt::method(
        "_raise_if_cancelled", [](nb::handle, nb::object token) { raise_if_cancelled(token); },
        nb::arg("token").none());
    // Returns nothing, so an expired deadline can reach the caller only as an exception.
    // _remaining takes the same two numbers but returns a value to work with.
    ns["_check_deadline"] = pyrt::method(
        "_check_deadline",
        [](nb::handle, nb::object started, nb::object timeout) {
            // Both parameters are plain doubles, start first and limit second. Swapping them would
            // still compile, so the order needs care in any change.
            check_deadline(seconds(started), seconds(timeout));
        },
        nb::arg("started_monotonic"), nb::arg("timeout_seconds"));
    ns["_remaining"] = pyrt::method(
        "_remaining",
        [](nb::handle, nb::object started, nb::object timeout) {
            return remaining(seconds(started), seconds(timeout));
        },
        nb::arg("started_monotonic"), nb::arg("timeout_seconds"));
    // Goes through execute_tool_receipt rather than execute_tool, so awaiting this method gives
    // the receipt alone.
    ns["_execute_tool"] = pyrt::method(
        "_execute_tool",
        [](nb::handle self, nb::object call, nb::object started, nb::object request,
           nb::object context, nb::object descriptor) {
            return execute_tool_receipt(self.attr("_tools"), call, seconds(started), request,
                                        context, descriptor);
        },
        nb::arg("call"), nb::arg("started_monotonic"), nb::arg("request"), nb::arg("context"),
        nb::arg("descriptor").none());
    // Bound as a static method because the check uses neither runtime, so it can be called on the
    // class without building an executor.
    ns["_validate_request"] = pyrt::static_method(
        "_validate_request", [](nb::object request) { return validate_request(request); },
        nb::arg("request").none(),
        "Validate the normalized request before model or capability dispatch.");
    ns["_valid_workspace_policy"] = pyrt::static_method(
        "_valid_workspace_policy", [](nb::object policy) { return valid_workspace_policy(policy); },
        nb::arg("policy").none(), "Validate the complete frozen skill-run workspace policy shape.");
    ns["_safe_request"] = pyrt::static_method(
        "_safe_request", [](nb::object request) { return safe_request(request); },
        nb::arg("request").none(), "Build a contract-safe identity for an invalid request terminal.");
    ns["_valid_limits"] = pyrt::static_method(
        "_valid_limits", [](nb::object limits) { return valid_limits(limits); },
        nb::arg("limits").none(),
        "Return whether limits are safe to reuse while normalizing a request.");
    // An instance method to Python, although the instance is ignored. The descriptor may be None,
    // so a receipt can be requested for a call whose capability has no descriptor.
    ns["_failure_receipt"] = pyrt::method(
        "_failure_receipt",
        [](nb::handle, nb::object call, nb::object request, nb::object descriptor,
           nb::object error) { return failure_receipt(call, request, descriptor, error); },
        nb::arg("call"), nb::arg("request"), nb::arg("descriptor").none(), nb::arg("error"));
    ns["_safe_source_kind"] = pyrt::static_method(
        "_safe_source_kind", [](nb::object source) { return safe_source_kind(source); },
        nb::arg("source"));
    ns["_safe_source_id"] = pyrt::static_method(
        "_safe_source_id",
        [](nb::object source, nb::object fallback) { return safe_source_id(source, fallback); },
        nb::arg("source"), nb::arg("fallback"));
    // The capability id comes first here, while _descriptor_valid takes it second. All of these
    // parameters are generic objects, so the compiler would not notice a swap.
    ns["_advertised_schema_valid"] = pyrt::static_method(
        "_advertised_schema_valid",
        [](nb::object capability_id, nb::object schema) {
            return advertised_schema_valid(capability_id, schema);
        },
        nb::arg("capability_id"), nb::arg("schema"));
    ns["_schema_matches_descriptor"] = pyrt::static_method(
        "_schema_matches_descriptor",
        [](nb::object schema, nb::object descriptor) {
            return schema_matches_descriptor(schema, descriptor);
        },
        nb::arg("schema"), nb::arg("descriptor"));
    ns["_descriptor_for"] = pyrt::method(
        "_descriptor_for",
        [](nb::handle self, nb::object capability_id) {
            return descriptor_for(self.attr("_tools"), capability_id);
        },
        nb::arg("capability_id").none());
    // run_owner has to be passed, even as None, although the runtime protocol's own cleanup lets
    // it be omitted. cleanup_seconds is forwarded as the original Python object, not through
    // seconds() as in the deadline methods.
    ns["_cleanup"] = pyrt::method(
        "_cleanup",
        [](nb::handle self, nb::object request_id, nb::object cleanup_seconds,
           nb::object run_owner) {
            return cleanup(self.attr("_tools"), request_id, cleanup_seconds, run_owner);
        },
        nb::arg("request_id"), nb::arg("cleanup_seconds"), nb::arg("run_owner").none());
    ns["_preflight_batch"] = pyrt::method(
        "_preflight_batch",
        [](nb::handle self, nb::object calls, nb::object request, nb::object turn,
           nb::object schemas_by_id, nb::object descriptors_by_id, nb::object seen_call_ids,
           nb::object admitted_side_effects) {
            // The arguments are passed by reference to the same Python objects, not copied. Any
            // change made to seen_call_ids or admitted_side_effects during the preflight is
            // therefore visible in the caller's own collections.
            return preflight_batch(self.attr("_tools"), calls, request, turn, schemas_by_id,
                                   descriptors_by_id, seen_call_ids, admitted_side_effects);
        },
        nb::arg("calls"), nb::arg("request"), nb::arg("turn"), nb::arg("schemas_by_id"),
        nb::arg("descriptors_by_id"), nb::arg("seen_call_ids"), nb::arg("admitted_side_effects"));
    // The single-call counterpart of _preflight_batch. It takes the allowed capabilities where the
    // batch takes the turn, and the collections of seen ids and admitted side effects are likewise
    // shared with the caller.
    ns["_validate_raw_call"] = pyrt::method(
        "_validate_raw_call",
        [](nb::handle self, nb::object call, nb::object request, nb::object allowed,
           nb::object schemas_by_id, nb::object descriptors_by_id, nb::object seen_ids,
           nb::object admitted_side_effects) {
            return validate_raw_call(self.attr("_tools"), call, request, allowed, schemas_by_id,
                                     descriptors_by_id, seen_ids, admitted_side_effects);
        },
        nb::arg("call"), nb::arg("request"), nb::arg("allowed"), nb::arg("schemas_by_id"),
        nb::arg("descriptors_by_id"), nb::arg("seen_ids"), nb::arg("admitted_side_effects"));
    ns["_side_effect_key"] = pyrt::method(
        "_side_effect_key",
        [](nb::handle self, nb::object call, nb::object input_schema) {
            // Needs the tool runtime in addition to the call and schema, which is why this is an
            // instance method and not a static one.
            return runtime_side_effect_key(self.attr("_tools"), call, input_schema);
        },
        nb::arg("call"), nb::arg("input_schema").none());
    ns["_descriptor_valid"] = pyrt::static_method(
        "_descriptor_valid",
        [](nb::object descriptor, nb::object capability_id) {
            return descriptor_valid(descriptor, capability_id);
        },
        nb::arg("descriptor"), nb::arg("capability_id"));
    ns["_observed_call"] = pyrt::static_method(
        "_observed_call",
        [](nb::object call, nb::object request_id, nb::object turn, long long index,
           bool force_unique, nb::object observed_ids) {
            return observed_call(call, request_id, turn, index, force_unique, observed_ids);
        },
        nb::arg("call"), nb::arg("request_id"), nb::arg("turn"), nb::arg("index"),
        nb::arg("force_unique"), nb::arg("observed_ids"));
    ns["_validate_receipt"] = pyrt::method(
        "_validate_receipt",
        [](nb::handle, nb::object receipt, nb::object call, nb::object skill_ref,
           nb::object max_output_bytes, nb::object descriptor) {
            // The last argument is fixed to false, so Python callers cannot choose it. Only C++
            // code calling validate_receipt directly can pass true.
            return validate_receipt(receipt, call, skill_ref, max_output_bytes, descriptor, false);
        },
        nb::arg("receipt").none(), nb::arg("call"), nb::arg("skill_ref"),
        nb::arg("max_output_bytes"), nb::arg("capability_descriptor").none());
    ns["_valid_error"] = pyrt::static_method(
        "_valid_error", [](nb::object error) { return valid_error(error); },
        nb::arg("error").none());
    // The Python keyword is capability_descriptor although the lambda calls it descriptor. Callers
    // using keywords depend on the name given in nb::arg, so renaming it would break them.
    ns["_validate_provenance"] = pyrt::method(
        "_validate_provenance",
        [](nb::handle, nb::object provenance, nb::object skill_ref, nb::object descriptor) {
            return validate_provenance(provenance, skill_ref, descriptor);
        },
        nb::arg("provenance"), nb::arg("skill_ref"), nb::arg("capability_descriptor").none());
    ns["_arguments_match_schema"] = pyrt::static_method(
        "_arguments_match_schema",
        [](nb::object arguments, nb::object schema) {
            return arguments_match_schema(arguments, schema);
        },
        nb::arg("arguments").none(), nb::arg("schema").none());
    // The first six arguments may be positional, but output_text and error must be named and
    // default to None. A result with neither can therefore be built from the first six alone.
    ns["_result"] = pyrt::method(
        "_result",
        [](nb::handle, nb::object request, nb::object status, nb::object receipts,
           nb::object turns, nb::object calls, nb::object started, nb::object output_text,
           nb::object error) {
            // Only the start time is converted to a number here. The status, turns and calls
            // remain Python objects, so build_result receives exactly what the caller passed.
            return build_result(request, status, receipts, turns, calls, seconds(started),
                                output_text, error);
        },
        nb::arg("request"), nb::arg("status"), nb::arg("receipts"), nb::arg("turns"),
        nb::arg("calls"), nb::arg("started_monotonic"), nb::kw_only(),
        nb::arg("output_text").none() = nb::none(), nb::arg("error").none() = nb::none(),
        "Build a schema-compatible terminal result.");
    // The caller supplies both the sequence number and the timestamp, and nothing here counts
    // events or reads a clock. Keeping the sequence in order is therefore the caller's job.
    ns["_event"] = pyrt::method(
        "_event",
        [](nb::handle, nb::object request, nb::object sequence, nb::object event_type,
           nb::object terminal, nb::object value, nb::object timestamp, nb::object metadata) {
            return build_event(request, sequence, event_type, terminal, value, timestamp,
                               metadata);
        },
        nb::arg("request"), nb::arg("sequence"), nb::arg("event_type"), nb::arg("terminal"),
        nb::arg("value").none(), nb::arg("timestamp"), nb::arg("metadata").none(),
        "Create a neutral lifecycle event with contract-required attribution.");
    return ns;
}

}  // namespace
}  // namespace dovrik::engine

// Fills the module in three steps: the vocabulary, the helper functions, then the class.
PYRT_SUBMODULE(executor_engine, "dovrik_skill.executor.engine", false) {
    using namespace dovrik::engine;
    m.attr("__doc__") = "Bounded, provider-neutral asynchronous model/tool loop.";
    install_vocabulary(m);
    bind_functions(m);
    // Assigned last, so this would replace any attribute of the same name set by the earlier
    // steps. The bases tuple is empty, which in Python means a class derived directly from object.
    m.attr("SkillExecutor") = pyrt::make_class("dovrik_skill.executor.engine", "SkillExecutor",
                                               nb::make_tuple(), executor_namespace());
}

// Admission of a reply's tool calls as one batch, side-effect identities and
// the observed calls that the tool-call events announce.
#include "dovrik_skill/executor/engine_internal.h"

#include "dovrik_skill/executor/contracts_native.h"

#include <string>

namespace dovrik::engine {

namespace {

// Uses the Python repr, so a string shows in quotes and a capability id that is not a string can
// still be put into a message: the id a@1 gives "Capability 'a@1' is not allowed."
nb::object quoted(nb::handle value) {
    PyObject* text = PyObject_Repr(value.ptr());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// "Capability " + quoted(capability_id) + suffix
nb::object capability_message(nb::handle capability_id, nb::handle suffix) {
    nb::object text = nb::str("Capability ") + quoted(capability_id);
    return text + nb::borrow(suffix);
}

// Returns the denial as an object and raises nothing, so validate_raw_call can hand it back as its
// result. A Python error thrown while building it still goes up as an exception.
nb::object deny(const char* code, nb::handle message, nb::handle details = nb::handle()) {
    return make_signal(vocab().policy_denied, "POLICY_DENIED",
                       make_error(code, message, false, details));
}

nb::object deny(const char* code, const char* message, nb::handle details = nb::handle()) {
    return deny(code, nb::str(message), details);
}

nb::dict capability_details(nb::handle capability_id) {
    nb::dict details;
    details[INTERNED("capability_id")] = capability_id;
    return details;
}

// Adding an item that is already there changes nothing. An unhashable item makes PySet_Add fail,
// which is thrown on as the Python error.
void set_add(nb::handle set, nb::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
}

}  // namespace

// A missing, non-mapping or empty schema sets no limits beyond the arguments being a mapping: with
// schema {} the arguments {"x": 1} pass, while a list fails whatever the schema is.
bool arguments_match_schema(nb::handle arguments, nb::handle schema, RunCache* cache) {
    if (!is_mapping(arguments)) return false;
    if (!is_mapping(schema) || nb::len(schema) == 0) return true;
    // The validator only reads the instance: a plain dict needs no copy.
    return schema_accepts(PyDict_CheckExact(arguments.ptr()) ? nb::borrow(arguments)
                                                             : plain_copy(arguments),
                          schema, cache);
}

// Makes a call that leaves out an optional null-default property equal to one that passes null for
// it, so both get the same side-effect key. With properties a and b, b defaulting to null and a
// required, {"a": 1} becomes {"a": 1, "b": None}.
nb::object canonical_side_effect_arguments(nb::handle arguments, nb::handle input_schema) {
    nb::object canonical = canonical_json(arguments);
    if (!PyDict_Check(canonical.ptr()))
        pyrt::raise(PyExc_AssertionError, "side-effect arguments must be a mapping");
    if (!is_mapping(input_schema)) return canonical;
    nb::object properties = get(input_schema, INTERNED("properties"));
    if (!is_mapping(properties)) return canonical;
    // Only a list of required names is honoured below. The tuple used when the key is absent is
    // not a list, so required_names then stays empty and no property counts as required.
    nb::object required = has_key(input_schema, INTERNED("required"))
                              ? get(input_schema, INTERNED("required"))
                                                            : nb::object(nb::tuple());
    nb::list required_names;
    if (PyList_Check(required.ptr()))
        for (nb::handle name : required)
            if (is_str(name)) required_names.append(name);
    for (nb::handle pair : properties.attr(INTERNED("items"))()) {
        nb::object name = pair[0];
        nb::object property = pair[1];
        // A value the call did pass is never overwritten, and a missing required property is left
        // missing rather than filled in.
        if (!is_str(name) || contains(canonical, name) || contains(required_names, name)) continue;
        if (!is_mapping(property) || !has_key(property, INTERNED("default"))) continue;
        // Only an explicit null default is filled in. With a default of 5, leaving the property
        // out and passing 5 remain two different sets of arguments and so lead to different keys.
        if (!get(property, INTERNED("default")).is_none()) continue;
        if (PyDict_SetItem(canonical.ptr(), name.ptr(), Py_None) < 0) throw nb::python_error();
    }
    return canonical;
}

// The key is the capability id, a colon and the hash of the canonical arguments. The call id and
// request id take no part, so repeating a call under a new call id gives the same key, while the
// id prefix keeps equal arguments of two capabilities apart.
nb::object canonical_side_effect_key(nb::handle call, nb::handle input_schema) {
    nb::object arguments =
        canonical_side_effect_arguments(field(call, INTERNED("arguments")), input_schema);
    nb::object text = side_effect_json(arguments);
    nb::object prefix = nb::str(field(call, INTERNED("capability_id"))) + nb::str(":");
    return prefix + sha256_hex(text);
}

// Lets the tools object name the call's identity and falls back to the arguments only when it
// answers None. An empty or non-string identity raises ValueError, which validate_raw_call turns
// into a denial. Both routes give the same "id:hash" form, so their keys can share one set.
nb::object runtime_side_effect_key(nb::handle tools, nb::handle call, nb::handle input_schema) {
    nb::object identity = tools.attr(INTERNED("idempotency_identity"))(call);
    if (identity.is_none()) return canonical_side_effect_key(call, input_schema);
    if (!is_nonempty_str(identity))
        pyrt::raise(PyExc_ValueError, "capability idempotency identity must be a non-empty string");
    nb::object prefix = nb::str(field(call, INTERNED("capability_id"))) + nb::str(":");
    return prefix + sha256_hex(identity);
}

// Runs the checks in order and returns the first denial, or None when the call may be admitted. It
// also writes to two of the caller's sets: seen_ids early on, admitted_side_effects only once
// every check has passed. Running it twice for one call with the same seen_ids therefore ends in a
// duplicate-ID denial.
nb::object validate_raw_call(nb::handle tools, nb::handle call, nb::handle request,
                             nb::handle allowed, nb::handle schemas_by_id,
                             nb::handle descriptors_by_id, nb::handle seen_ids,
                             nb::handle admitted_side_effects, RunCache* cache) {
    const Vocabulary& v = vocab();
    nb::object call_id = field(call, INTERNED("call_id"));
    // The pattern check comes before the set lookup, so only an id that matches the pattern is
    // looked up or recorded in seen_ids.
    if (!full_match(v.call_id_pattern, call_id))
        return deny("capability_input_invalid", "The tool call has an invalid call ID.");
    if (contains(seen_ids, call_id)) {
        nb::dict details;
        details[INTERNED("call_id")] = call_id;
        return deny("capability_input_invalid", "The tool-call batch contains a duplicate call ID.",
                    details);
    }
    // Recorded before the remaining checks, so the id stays taken even if this call is denied
    // further down.
    set_add(seen_ids, call_id);

    nb::object capability_id = field(call, INTERNED("capability_id"));
    nb::dict details = capability_details(capability_id);
    // The string test must come first: an unhashable id, such as a list, could otherwise raise in
    // the lookup instead of giving a denial.
    if (!is_str(capability_id) || !contains(allowed, capability_id))
        return deny("capability_not_allowed",
                    capability_message(capability_id, nb::str(" is not allowed.")), details);
    nb::object schema = get(schemas_by_id, capability_id);
    if (schema.is_none())
        return deny("capability_not_found",
                    capability_message(capability_id, nb::str(" is not registered.")), details);
    nb::object descriptor = get(descriptors_by_id, capability_id);
    if (descriptor.is_none())
        return deny("capability_not_found",
                    capability_message(capability_id, nb::str(" has no registry descriptor.")),
                    details);
    // The cache is keyed by the descriptor's address, not its content. An equal but separate
    // descriptor is validated again, and an entry means something only while that same object
    // stays alive and unchanged. Without a cache the descriptor is validated on each call.
    bool known_valid = cache != nullptr && contains(cache->checked_descriptors,
                                                    nb::steal(PyLong_FromVoidPtr(descriptor.ptr())));
    if (!known_valid && (!is_mapping(descriptor) || !descriptor_valid(descriptor, capability_id)))
        return deny("capability_not_found",
                    capability_message(capability_id, nb::str(" has an invalid registry descriptor.")),
                    details);
    // The id inside the model-facing schema is optional, but one that is present has to equal the
    // id the schema was looked up under.
    if (has_key(schema, INTERNED("capability_id")) &&
        !equal(get(schema, INTERNED("capability_id")), capability_id))
        return deny("capability_not_found",
                    capability_message(capability_id, nb::str(" has a mismatched model descriptor.")),
                    details);
    nb::object name = field(call, INTERNED("name"));
    nb::object schema_name = get(schema, INTERNED("name"));
    nb::object descriptor_name = get(descriptor, INTERNED("name"));
    // The call, the schema and the descriptor must agree on the name. The pairs are all compared
    // because Python equality need not carry over from two pairs to the third.
    if (!equal(schema_name, name) || !equal(descriptor_name, name) ||
        !equal(descriptor_name, schema_name)) {
        nb::object message = capability_message(capability_id, nb::str(" does not match name ")) +
                             quoted(name) + nb::str(".");
        return deny("capability_name_mismatch", message, details);
    }
    const std::pair<const char*, nb::handle> schema_keys[] = {
        {"input_schema", INTERNED("input_schema")}, {"output_schema", INTERNED("output_schema")}};
    // A schema may leave either entry null, which skips its comparison; a value that is present
    // must equal the descriptor's. The plain text key is there for the message, as in "has a
    // mismatched input_schema."
    for (const auto& [key, key_name] : schema_keys) {
        nb::object value = get(schema, key_name);
        if (!value.is_none() && !equal(value, get(descriptor, key_name))) {
            nb::object suffix = nb::str(" has a mismatched ") + nb::str(key) + nb::str(".");
            return deny("capability_not_found", capability_message(capability_id, suffix), details);
        }
    }
    // The digests are only compared with each other; nothing is hashed again here. A null digest
    // in the schema skips the comparison.
    nb::object digest = get(schema, INTERNED("schema_sha256"));
    if (!digest.is_none() && !equal(digest, get(descriptor, INTERNED("schema_sha256"))))
        return deny("capability_not_found",
                    capability_message(capability_id, nb::str(" has a mismatched schema digest.")),
                    details);
    // When effects is not a mapping, both policy checks below are skipped. The arguments are still
    // checked, and the call then passes without a side-effect key.
    nb::object effects = get(descriptor, INTERNED("effects"));
    bool effects_mapping = is_mapping(effects);
    if (effects_mapping && truthy(get(effects, INTERNED("network_access"))))
        return deny("workspace_policy_denied",
                    "Network-enabled capabilities are not admitted by the MVP workspace policy.",
                    details);
    // A required sandbox is accepted only together with a source mapping whose kind is
    // builtin_workspace; a source that is not a mapping is denied as well.
    if (effects_mapping && equal(get(effects, INTERNED("sandbox")), nb::str("required"))) {
        nb::object source = get(descriptor, INTERNED("source"));
        if (!is_mapping(source) ||
            !equal(get(source, INTERNED("kind")), nb::str("builtin_workspace")))
            return deny("workspace_policy_denied",
                        "Sandbox-required capabilities must be built-in workspace capabilities.",
                        details);
    }
    // Taken from the schema, not the descriptor. It may be null, since the comparison above lets
    // that through, and then any mapping of arguments matches.
    nb::object input_schema = get(schema, INTERNED("input_schema"));
    nb::object arguments = field(call, INTERNED("arguments"));
    if (!arguments_match_schema(thaw_json(arguments), input_schema, cache))
        return deny("capability_input_invalid",
                    "The tool arguments do not match the capability input schema.", details);
    // The schema check ran on the thawed form, so the call's own arguments are tested separately.
    // A mapping that is not a dict is denied here even if its thawed form matched, and
    // preflight_batch can count on a JSON-compatible dict when it copies the arguments.
    if (!PyDict_Check(arguments.ptr()) || !json_compatible(arguments))
        return deny("capability_input_invalid", "The tool arguments are invalid.", details);
    // Only the listed side-effect kinds are tracked. Any other call is admitted without a key, so
    // it can be repeated without being stopped by the check below.
    if (!effects_mapping ||
        !contains(nb::handle(v.side_effect_kinds), get(effects, INTERNED("side_effect"))))
        return nb::none();

    nb::object key;
    try {
        nb::object request_id = field(request, INTERNED("request_id"));
        // The identity is worked out on a call carrying the request's own id, the same id
        // preflight_batch later puts on the admitted call, not whatever id the incoming call held.
        nb::object keyed_call = replace_fields(call, {{INTERNED("request_id"), request_id}});
        key = runtime_side_effect_key(tools, keyed_call, input_schema);
    } catch (nb::python_error& error) {
        // Ordinary errors from the tools object or from hashing become a denial. Anything outside
        // Exception, such as KeyboardInterrupt, keeps going up.
        if (!error.matches(PyExc_Exception)) throw;
        return deny("capability_input_invalid", "The capability idempotency identity is invalid.",
                    details);
    }
    // A repeated key is denied unless idempotency is "intrinsic" or retry is "idempotency_key" or
    // "safe". Two calls with equal arguments and retry "never" would thus admit the first and deny
    // the second.
    if (contains(admitted_side_effects, key) &&
        !is_text(get(effects, INTERNED("idempotency")), "intrinsic")) {
        nb::object retry = get(effects, INTERNED("retry"));
        if (!is_text(retry, "idempotency_key") && !is_text(retry, "safe"))
            return deny("capability_input_invalid",
                        "The side-effectful capability was already admitted in this run.", details);
    }
    // Done last, so a call that is denied never leaves a key of its own behind.
    set_add(admitted_side_effects, key);
    return nb::none();
}

// Works in two passes so that the batch is admitted whole or not at all. The first denial gives an
// empty list and that denial; success gives the stamped calls and None. An empty batch also gives
// an empty list, so the caller has to look at the second item to tell the two apart. The calls are
// walked twice, so a one-shot iterator will not do.
nb::object preflight_batch(nb::handle tools, nb::handle calls, nb::handle request,
                           nb::handle turn, nb::handle schemas_by_id,
                           nb::handle descriptors_by_id, nb::handle seen_call_ids,
                           nb::handle admitted_side_effects, RunCache* cache) {
    nb::object allowed = request.attr(INTERNED("allowed_tools"));
    for (nb::handle call : calls) {
        nb::object denial = validate_raw_call(tools, call, request, allowed, schemas_by_id,
                                              descriptors_by_id, seen_call_ids,
                                              admitted_side_effects, cache);
        if (!denial.is_none()) return nb::make_tuple(nb::list(), denial);
    }
    nb::list admitted;
    nb::object request_id = field(request, INTERNED("request_id"));
    for (nb::handle call : calls) {
        // Each admitted call gets its own copy of the arguments, so later changes to the reply's
        // objects do not reach it.
        nb::object arguments = json_copy(field(call, INTERNED("arguments")));
        admitted.append(replace_fields(call, {{INTERNED("request_id"), request_id},
                                              {INTERNED("turn"), turn},
                                              {INTERNED("arguments"), arguments}}));
    }
    return nb::make_tuple(admitted, nb::none());
}

namespace {

struct ObservedFields {
    nb::object call_id, capability_id, name, arguments;
};

// The fields of the call a tool-call event announces: valid ones as given,
// invalid ones replaced, a copy of JSON arguments.
ObservedFields observed_fields(nb::handle call, long long index, bool force_unique,
                               nb::handle observed_ids) {
    const Vocabulary& v = vocab();
    nb::object call_id = field(call, INTERNED("call_id"));
    if (!full_match(v.call_id_pattern, call_id)) call_id = nb::str("denied");
    // Without force_unique a repeated id is kept as it is, and several invalid ids may all appear
    // as "denied".
    if (force_unique && contains(observed_ids, call_id)) {
        do {
            // Counts up from the given index until an id is free: with index 2 and "denied-2"
            // already taken, the call becomes "denied-3". A well-formed id that is merely a repeat
            // is renamed in the same way.
            call_id = nb::str(("denied-" + std::to_string(index)).c_str());
            ++index;
        } while (contains(observed_ids, call_id));
    }
    // The final id is recorded whether or not uniqueness was forced, so a later forced call also
    // avoids ids that were announced unchanged.
    set_add(observed_ids, call_id);
    nb::object capability_id = field(call, INTERNED("capability_id"));
    if (!full_match(v.capability_id_pattern, capability_id)) capability_id = nb::str("invalid@1");
    nb::object name = field(call, INTERNED("name"));
    if (!full_match(v.tool_name_pattern, name)) name = nb::str("invalid_tool");
    nb::object arguments = field(call, INTERNED("arguments"));
    // Arguments that cannot be shown as JSON are announced as an empty dict, which also lets the
    // copy below work for a call that was denied because of them.
    if (!PyDict_Check(arguments.ptr()) || !json_compatible(arguments)) arguments = nb::dict();
    return {call_id, capability_id, name, json_copy(arguments)};
}

}  // namespace

// The request id and turn come from the parameters, not from the call, whose own values are
// ignored. Each use also adds an id to observed_ids.
nb::object observed_call(nb::handle call, nb::handle request_id, nb::handle turn,
                         long long index, bool force_unique, nb::handle observed_ids) {
    ObservedFields f = observed_fields(call, index, force_unique, observed_ids);
    return make_record(CACHED(contract("ToolCallData")),
                       {f.call_id, f.capability_id, f.name, f.arguments, request_id, turn});
}

EventValue observed_call_value(nb::handle call, nb::handle request_id, nb::handle turn,
                                  long long index, bool force_unique, nb::handle observed_ids) {
    // The fields are worked out once and shared by both routes below. A second pass, for example
    // by falling back to observed_call, would find the id just recorded and, with force_unique,
    // rename it to a "denied-" id.
    ObservedFields f = observed_fields(call, index, force_unique, observed_ids);
    nb::object frozen = dovrik_skill::run_contracts::frozen_call_wire_of(
        CACHED(contract("ToolCallData")), request_id, turn, f.call_id, f.capability_id, f.name,
        f.arguments);
    // An invalid handle means no frozen form was made; the same fields then go through an ordinary
    // record and event_value.
    if (frozen.is_valid()) return {frozen, true};
    nb::object record = make_record(CACHED(contract("ToolCallData")),
                                    {f.call_id, f.capability_id, f.name, f.arguments, request_id, turn});
    return event_value(record);
}

}  // namespace dovrik::engine

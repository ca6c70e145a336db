// Checks of model-visible schemas and registry descriptors, and their binding.
#include "dovrik_skill/executor/engine_internal.h"

namespace dovrik::engine {

namespace {

// Separates errors that mean the schema itself is unacceptable from the rest. Callers turn the
// first kind into false and rethrow the others, so a MemoryError or KeyboardInterrupt is never
// reported as an invalid schema. UnicodeEncodeError counts as a refusal because it derives from
// ValueError.
bool is_schema_refusal(nb::python_error& error) {
    return error.matches(CACHED(jsonschema_attr("SchemaError"))) || error.matches(PyExc_TypeError) ||
           error.matches(PyExc_ValueError);
}

// The type test has to come first: PyUnicode_CompareWithASCIIString needs a str object. It also
// makes a missing field, which get() reads as None, fail every choice list.
bool one_of(nb::handle value, std::initializer_list<const char*> choices) {
    if (!is_str(value)) return false;
    for (const char* choice : choices)
        if (PyUnicode_CompareWithASCIIString(value.ptr(), choice) == 0) return true;
    return false;
}

}  // namespace

bool check_schema(nb::handle schema) {
    try {
        // The draft is fixed here whatever "$schema" says, while schema_accepts picks the class
        // the schema names. Item 0 of the pair is the verdict.
        return truthy(schema_verdict(jsonschema_attr("Draft202012Validator"), plain_copy(schema))[0]);
    } catch (nb::python_error& error) {
        if (is_schema_refusal(error)) return false;
        throw;
    }
}

RunCache::RunCache() {
    checked_descriptors = nb::steal(PySet_New(nullptr));
    // PySet_New returns null with a Python error pending, and python_error takes over that pending
    // error.
    if (!checked_descriptors.is_valid()) throw nb::python_error();
}

// Both paths give false for a refused schema or a failing instance. The cached path recognises a
// schema by object identity, not content, so a schema changed after its first use would still be
// judged by the old validator.
bool schema_accepts(nb::handle instance, nb::handle schema, RunCache* cache) {
    if (cache == nullptr) {
        try {
            CACHED(jsonschema_attr("validate"))(instance, plain_copy(schema));
            return true;
        } catch (nb::python_error& error) {
            // Narrower than is_schema_refusal: a plain TypeError or ValueError goes on to the
            // caller.
            if (error.matches(CACHED(jsonschema_attr("SchemaError"))) ||
                error.matches(CACHED(jsonschema_attr("ValidationError"))))
                return false;
            throw;
        }
    }
    nb::object key = nb::steal(PyLong_FromVoidPtr(schema.ptr()));
    nb::object validator = get(cache->validators, key);
    // Membership is tested separately because get() returns None both for an unseen schema and for
    // one stored as refused. Testing for None alone would check a refused schema again on each
    // call.
    if (!PyDict_Contains(cache->validators.ptr(), key.ptr())) {
        // The steps of jsonschema.validate: the class the schema names, its
        // meta-schema check, then a validator over the schema.
        static pyrt::LazyAttr validator_for{"jsonschema.validators", "validator_for"};
        nb::object copy = plain_copy(schema);
        validator = schema_verdict(validator_for.get()(copy), copy)[1];
        cache->validators[key] = validator;
        // The key is the address of the original schema, not of the copy. If that object were
        // freed, a new schema could reuse the address and receive the wrong validator.
        cache->keep.append(schema);
    }
    if (validator.is_none()) return false;
    // jsonschema.validate walks every error of the instance before it raises
    // the best one, so an error the walk itself raises (an unresolvable
    // reference past the first mismatch, say) leaves it. Draining the same
    // walk keeps that outcome; stopping at the first error would hide it.
    bool conforms = true;
    for (nb::handle error : validator.attr(INTERNED("iter_errors"))(instance)) {
        (void)error;
        conforms = false;
    }
    return conforms;
}

bool advertised_schema_valid(nb::handle capability_id, nb::handle schema) {
    const Vocabulary& v = vocab();
    // The key set must match exactly, so an extra key fails as a missing one does, and a None read
    // below is a stored value.
    if (!key_set_equals(schema, v.schema_keys)) return false;
    if (!equal(get(schema, INTERNED("capability_id")), capability_id)) return false;
    if (!full_match(v.tool_name_pattern, get(schema, INTERNED("name")))) return false;
    nb::object input_schema = get(schema, INTERNED("input_schema"));
    nb::object output_schema = get(schema, INTERNED("output_schema"));
    if (!is_mapping(input_schema) || !is_mapping(output_schema)) return false;
    nb::object digest = get(schema, INTERNED("schema_sha256"));
    if (!full_match(v.digest_pattern, digest)) return false;
    try {
        if (!check_schema(input_schema) || !check_schema(output_schema)) return false;
        return equal(digest, schema_digest(input_schema, output_schema));
    } catch (nb::python_error& error) {
        // check_schema has already turned its own refusals into false, so this mainly catches
        // schema_digest failing on schemas it cannot write.
        if (is_schema_refusal(error)) return false;
        throw;
    }
}

// Checks each field alone first, then the combinations of source kind, effects and retry. The
// combination rules rely on the single checks having limited the values.
bool descriptor_valid(nb::handle descriptor, nb::handle capability_id) {
    const Vocabulary& v = vocab();
    if (!key_set_equals(descriptor, v.descriptor_keys)) return false;
    if (!equal(get(descriptor, INTERNED("capability_id")), capability_id)) return false;
    if (!full_match(v.tool_name_pattern, get(descriptor, INTERNED("name")))) return false;
    nb::object source = get(descriptor, INTERNED("source"));
    if (!is_mapping(source) || !key_set_equals(source, v.source_keys)) return false;
    nb::object kind = get(source, INTERNED("kind"));
    if (!is_str(kind) || !contains(nb::handle(v.source_kinds), kind)) return false;
    if (!is_nonempty_str(get(source, INTERNED("id")))) return false;
    nb::object input_schema = get(descriptor, INTERNED("input_schema"));
    nb::object output_schema = get(descriptor, INTERNED("output_schema"));
    if (!is_mapping(input_schema) || !is_mapping(output_schema)) return false;
    if (!check_schema(input_schema) || !check_schema(output_schema)) return false;
    nb::object digest = get(descriptor, INTERNED("schema_sha256"));
    if (!full_match(v.digest_pattern, digest)) return false;
    try {
        if (!equal(digest, schema_digest(input_schema, output_schema))) return false;
    } catch (nb::python_error& error) {
        // Schemas that cannot be written as canonical UTF-8 text (an unpaired
        // surrogate, say) have no digest: the descriptor is simply invalid.
        if (error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError)) return false;
        throw;
    }
    nb::object effects = get(descriptor, INTERNED("effects"));
    if (!is_mapping(effects) || !key_set_equals(effects, v.effects_keys)) return false;
    nb::object side_effect = get(effects, INTERNED("side_effect"));
    nb::object idempotency = get(effects, INTERNED("idempotency"));
    nb::object retry = get(effects, INTERNED("retry"));
    nb::object cancellation = get(effects, INTERNED("cancellation"));
    nb::object sandbox = get(effects, INTERNED("sandbox"));
    nb::object network_access = get(effects, INTERNED("network_access"));
    if (!one_of(side_effect, {"read", "write", "execute", "external", "none"})) return false;
    if (!one_of(idempotency, {"none", "key_required", "intrinsic"})) return false;
    if (!one_of(retry, {"never", "safe", "idempotency_key"})) return false;
    if (!one_of(cancellation, {"cooperative", "non_hard_cancellable", "hard_deadline"}))
        return false;
    if (!one_of(sandbox, {"required", "caller_managed", "not_applicable"})) return false;
    // Integers 0 and 1 are refused. With a real bool guaranteed, the pointer comparison with
    // Py_False below is an exact test.
    if (!PyBool_Check(network_access.ptr())) return false;
    if (is_text(kind, "builtin_workspace")) {
        if (!is_text(cancellation, "hard_deadline") || !is_text(sandbox, "required") ||
            network_access.ptr() != Py_False)
            return false;
    }
    // For example, "cooperative" with sandbox "required" passes the single checks but fails here
    // for a caller source. Kinds other than these two get no combined rule.
    if (is_text(kind, "caller")) {
        if (!one_of(cancellation, {"cooperative", "non_hard_cancellable"}) ||
            !one_of(sandbox, {"caller_managed", "not_applicable"}))
            return false;
    }
    // Retry "idempotency_key" with idempotency "none" fails, while retry "safe" with "none"
    // passes.
    if (is_text(retry, "idempotency_key") && !one_of(idempotency, {"key_required", "intrinsic"}))
        return false;
    return true;
}

// The digest is computed from the two schemas only, so the id and name are compared as well. A key
// absent from both sides reads as None twice and counts as equal, so this does not replace the
// shape checks.
bool schema_matches_descriptor(nb::handle schema, nb::handle descriptor) {
    for (const char* key :
         {"capability_id", "name", "input_schema", "output_schema", "schema_sha256"}) {
        if (!equal(get(schema, key), get(descriptor, key))) return false;
    }
    return true;
}

nb::object descriptor_for(nb::handle tools, nb::handle capability_id) {
    nb::object descriptor;
    try {
        descriptor = tools.attr(INTERNED("capability"))(capability_id);
    } catch (nb::python_error& error) {
        // An ordinary failure of the lookup reads as no descriptor. Exceptions outside Exception,
        // such as KeyboardInterrupt and asyncio.CancelledError, go on, so cancellation is not
        // swallowed.
        if (error.matches(PyExc_Exception)) return nb::none();
        throw;
    }
    if (!is_mapping(descriptor)) return nb::none();
    return descriptor;
}

}  // namespace dovrik::engine

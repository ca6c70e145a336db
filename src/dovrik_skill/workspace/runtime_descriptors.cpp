// Registry descriptors of the four built-in workspace capabilities and their
// schema digests (SHA-256 of the canonical JSON of both schemas).
#include "dovrik_skill/workspace/runtime_internal.h"

#include <cmath>

namespace dovrik_skill::workspace_runtime {

namespace {

// Builds the table that describes the built-in workspace capabilities, keyed by capability id.
// Each entry's input and output schemas are parsed from JSON text or assembled by path_schema,
// then stored and hashed together by schema_sha256. Hashing goes through canonical_json and a
// fixed output format, so the digest follows the schemas' content and not their key order or
// spacing. Editing what a schema says therefore changes the digest published with it. The module
// must already hold _CAPABILITY_NAMES when the table is built.
nb::object json_loads(const char* text) {
    static pyrt::LazyAttr loads{"json", "loads"};
    return loads.get()(text);
}

// Schema constants, written as JSON text so their key order is the table's.
constexpr const char* kReadOutput =
    R"({"type":"object","required":["path","content","byte_count","truncated"],)"
    R"("properties":{"path":{"type":"string"},"content":{"type":"string"},)"
    R"("byte_count":{"type":"integer"},"truncated":{"type":"boolean"}}})";
constexpr const char* kListOutput =
    R"({"type":"object","required":["path","files","truncated"],"properties":{)"
    R"("path":{"type":"string"},"files":{"type":"array","items":{"type":"object",)"
    R"("required":["path","size_bytes"],"properties":{"path":{"type":"string"},)"
    R"("size_bytes":{"type":"integer"}}}},"truncated":{"type":"boolean"}}})";
constexpr const char* kWriteOutput =
    R"({"type":"object","required":["path","bytes_written","overwritten"],"properties":{)"
    R"("path":{"type":"string"},"bytes_written":{"type":"integer"},)"
    R"("overwritten":{"type":"boolean"}}})";
// The path needs at least one character, while content may be empty, which permits writing an
// empty file.
constexpr const char* kWriteInput =
    R"({"type":"object","additionalProperties":false,"required":["path","content"],)"
    R"("properties":{"path":{"type":"string","minLength":1},"content":{"type":"string"}}})";
// argv needs at least one element. cwd must be present but may be an empty string, as it has no
// minLength.
constexpr const char* kCommandInput =
    R"({"type":"object","additionalProperties":false,"required":["argv","cwd"],)"
    R"("properties":{"argv":{"type":"array","minItems":1,"items":{"type":"string"}},)"
    R"("cwd":{"type":"string"}}})";
// exit_code must be present but may be null; the duration, time-out and truncation fields are
// optional.
constexpr const char* kCommandOutput =
    R"({"type":"object","required":["exit_code","stdout","stderr"],"properties":{)"
    R"("exit_code":{"type":["integer","null"]},"stdout":{"type":"string"},)"
    R"("stderr":{"type":"string"},"duration_ms":{"type":["number","null"]},)"
    R"("timed_out":{"type":"boolean"},"stdout_truncated":{"type":"boolean"},)"
    R"("stderr_truncated":{"type":"boolean"}}})";

nb::object source_record() {
    nb::dict source;
    source["kind"] = "builtin_workspace";
    source["id"] = "dovrik-skill.workspace";
    return source;
}

// Only "read" is marked as repeatable. Any other value, including one not used in the table, falls
// to "none" and "never", so a new kind of effect is not retried unless it is added here.
nb::object effects(nb::object side_effect) {
    bool read = equal(side_effect, nb::str("read"));
    nb::dict result;
    result["side_effect"] = side_effect;
    result["idempotency"] = read ? "intrinsic" : "none";
    result["retry"] = read ? "safe" : "never";
    result["cancellation"] = "hard_deadline";
    result["sandbox"] = "required";
    result["network_access"] = false;
    return result;
}

// With `required` false the path may be left out or be empty. The "required" key is still written,
// as an empty list, and so is part of the hashed text.
nb::object path_schema(bool required) {
    nb::dict property;
    property["type"] = "string";
    if (required) property["minLength"] = 1;
    nb::dict properties;
    properties["path"] = property;
    nb::dict schema;
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    nb::list required_list;
    if (required) required_list.append("path");
    schema["required"] = required_list;
    schema["properties"] = properties;
    return schema;
}

// Returns a form json.dumps can write uniformly: mappings become dicts, tuples become lists and
// whole floats become integers, at every depth. Containers are rebuilt, so the caller's schema is
// not modified.
nb::object canonical_json(nb::handle value) {
    // Each nested container calls this function again, so the guard is taken once per level.
    pyrt::RecursionGuard guard(" while canonicalising schema JSON");
    PyObject* raw = value.ptr();
    // Booleans are returned as they are, so true does not turn into 1.
    if (raw == Py_None || PyBool_Check(raw) || PyUnicode_Check(raw) || PyLong_Check(raw))
        return nb::borrow(value);
    if (PyFloat_Check(raw)) {
        double number = PyFloat_AS_DOUBLE(raw);
        // Has to come before the whole-number test: infinity equals its own floor and would reach
        // the integer conversion, while NaN equals nothing and would slip through as a float.
        if (!std::isfinite(number))
            pyrt::raise(PyExc_ValueError, "schema JSON contains a non-finite number");
        // 2.0 becomes 2 and -0.0 becomes 0, while 0.5 stays a float; schemas that differ only in
        // writing 1 or 1.0 thus get the same digest.
        if (number == std::floor(number)) {
            PyObject* integral = PyLong_FromDouble(number);
            if (!integral) throw nb::python_error();
            return nb::steal(integral);
        }
        return nb::borrow(value);
    }
    if (PyDict_Check(raw)) {
        nb::dict result;
        // Insertion order is kept here; sorting is left to json.dumps.
        for (auto [key, item] : nb::borrow<nb::dict>(value)) result[key] = canonical_json(item);
        return result;
    }
    if (PyList_Check(raw) || PyTuple_Check(raw)) {
        nb::list result;
        nb::object items = nb::steal(PySequence_Fast(raw, "sequence expected"));
        if (!items.is_valid()) throw nb::python_error();
        Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
        for (Py_ssize_t index = 0; index < size; ++index)
            result.append(canonical_json(PySequence_Fast_GET_ITEM(items.ptr(), index)));
        return result;
    }
    // Plain dicts were handled above, so this serves other mapping types, which json.dumps would
    // not accept.
    static pyrt::LazyAttr mapping{"collections.abc", "Mapping"};
    if (PyObject_IsInstance(raw, mapping.get().ptr()) == 1) {
        nb::dict result;
        nb::object keys = nb::steal(PyMapping_Keys(raw));
        if (!keys.is_valid()) throw nb::python_error();
        for (nb::handle key : keys) result[key] = canonical_json(value[key]);
        return result;
    }
    // A failed instance check gives -1, which skips the branch above with its error still pending;
    // it is thrown here.
    if (PyErr_Occurred()) throw nb::python_error();
    // Other types pass through unchanged, and json.dumps raises for those it cannot write.
    return nb::borrow(value);
}

nb::object schema_sha256(nb::object input_schema, nb::object output_schema) {
    static pyrt::LazyAttr dumps{"json", "dumps"};
    static pyrt::LazyAttr sha256{"hashlib", "sha256"};
    // Named keys keep the two schemas apart, so swapping different input and output schemas gives
    // another digest.
    nb::dict envelope;
    envelope["input_schema"] = input_schema;
    envelope["output_schema"] = output_schema;
    // These options fix the exact text that is hashed: {"b": 1.0, "a": [true]} becomes
    // {"a":[true],"b":1}. Non-ASCII characters stay as they are and are hashed as UTF-8, not as
    // escapes. Changing an option can change digests although no schema changed.
    nb::object text = dumps.get()(canonical_json(envelope), "sort_keys"_a = true,
                                  "separators"_a = nb::make_tuple(",", ":"),
                                  "ensure_ascii"_a = false, "allow_nan"_a = false);
    return sha256.get()(text.attr("encode")("utf-8")).attr("hexdigest")();
}

}  // namespace

nb::object capability_descriptors() {
    nb::handle names = nb::handle(state().module).attr("_CAPABILITY_NAMES");
    struct Entry {
        const char* id;
        nb::object input;
        nb::object output;
        const char* side_effect;
    };
    // Listing takes an optional path, whereas reading requires a non-empty one.
    Entry entries[] = {
        {"workspace.list@1", path_schema(false), json_loads(kListOutput), "read"},
        {"workspace.read@1", path_schema(true), json_loads(kReadOutput), "read"},
        {"workspace.write@1", json_loads(kWriteInput), json_loads(kWriteOutput), "write"},
        {"workspace.execute_command@1", json_loads(kCommandInput), json_loads(kCommandOutput),
         "execute"},
    };
    nb::dict table;
    for (Entry& entry : entries) {
        nb::dict descriptor;
        descriptor["capability_id"] = entry.id;
        // Every id in the table above needs an entry in _CAPABILITY_NAMES, so a new capability has
        // to be added in both places.
        descriptor["name"] = names[nb::str(entry.id)];
        descriptor["source"] = source_record();
        descriptor["input_schema"] = entry.input;
        descriptor["output_schema"] = entry.output;
        // Computed from the same objects stored just above, so the digest matches the schemas in
        // this descriptor.
        descriptor["schema_sha256"] = schema_sha256(entry.input, entry.output);
        descriptor["effects"] = effects(nb::str(entry.side_effect));
        table[entry.id] = descriptor;
    }
    return table;
}

void add_descriptor_functions(nb::module_ module) {
    pyrt::def(module, "_effects", &effects, nb::arg("side_effect"));
    pyrt::def(module, "_path_schema", &path_schema, nb::arg("required") = true);
    // None is accepted because it is a valid JSON value, null, and is returned unchanged.
    pyrt::def(module, "_canonical_json", [](nb::handle value) { return canonical_json(value); },
        nb::arg("value").none());
    pyrt::def(module, "_schema_sha256", &schema_sha256, nb::arg("input_schema"),
        nb::arg("output_schema"));
    pyrt::def(module, "_capability_descriptors", &capability_descriptors);
}

}  // namespace dovrik_skill::workspace_runtime

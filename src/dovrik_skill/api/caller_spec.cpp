// CallerToolSpec: one caller-supplied tool, validated at construction, with
// private copies of its schemas and effects and the canonical schema digest.
#include "dovrik_skill/api/api_internal.h"

#include <cmath>

namespace dovrik::api {

namespace {

constexpr const char* kToolCapabilitySchema = "tool-capability.schema.json";
constexpr const char* kSpecFields[] = {"capability_id", "name",          "description", "input_schema",
                                       "output_schema", "effects",       "handler"};

// Canonical form of schema data: integral floats become integers, non-finite
// numbers are refused, containers become plain dicts and lists.
nb::object canonical(nb::handle value) {
    // The function calls itself once per nesting level, so depth has to be limited to protect the
    // native stack.
    pyrt::RecursionGuard guard(" while computing a schema digest");
    PyObject* raw = value.ptr();
    // Booleans are returned unchanged and later serialise as true or false, so a schema with True
    // and one with 1 have different digests.
    if (raw == Py_None || PyBool_Check(raw) || PyUnicode_Check(raw) || PyLong_Check(raw))
        return nb::borrow(value);
    if (PyFloat_Check(raw)) {
        double number = PyFloat_AsDouble(raw);
        // This test must precede the floor comparison: infinity equals its own floor and would
        // then fail in the integer conversion with a different error type.
        if (!std::isfinite(number))
            pyrt::raise(PyExc_ValueError, "Schema digests cannot represent non-finite numbers.");
        // A limit written as 1.0 becomes 1 and so gives the same digest as the integer, while 1.5
        // stays a float.
        if (number == std::floor(number)) {
            PyObject* integral = PyLong_FromDouble(number);
            if (!integral) throw nb::python_error();
            return nb::steal(integral);
        }
        return nb::borrow(value);
    }
    if (PyDict_Check(raw) || is_mapping(value)) {
        nb::dict copy;
        nb::object items = value.attr("items")();
        for (nb::handle item : items) {
            nb::object key = item[0];
            // Keys are kept in the order found; sorting is left to the JSON step in schema_digest.
            copy[key] = canonical(item[1]);
        }
        return copy;
    }
    // Tuples and lists both end as lists, so (1, 2) and [1, 2] are equivalent for the digest.
    if (PyList_Check(raw) || PyTuple_Check(raw)) {
        nb::list copy;
        for (nb::handle item : value) copy.append(canonical(item));
        return copy;
    }
    // Other types pass through unchanged, and json.dumps then raises TypeError for those it cannot
    // encode.
    return nb::borrow(value);
}

nb::object plain_dict(nb::handle mapping) {
    return nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(mapping);
}

// The outer dicts are new on each call, but values nested in the schemas and effects are shared
// with the spec. Editing them through a descriptor would change the spec while its stored digest
// stayed the same.
nb::object descriptor_of(nb::handle self) {
    nb::dict source;
    source["kind"] = "caller";
    source["id"] = kCallerSourceId;
    nb::dict descriptor;
    descriptor["capability_id"] = self.attr("capability_id");
    descriptor["name"] = self.attr("name");
    descriptor["source"] = source;
    descriptor["input_schema"] = plain_dict(self.attr("input_schema"));
    descriptor["output_schema"] = plain_dict(self.attr("output_schema"));
    descriptor["schema_sha256"] = self.attr("_schema_sha256");
    descriptor["effects"] = plain_dict(self.attr("effects"));
    return descriptor;
}

bool full_match(PyObject* pattern, nb::handle text) {
    return !nb::handle(pattern).attr("fullmatch")(text).is_none();
}

// Runs as __post_init__, so an exception here means no spec is created. The order matters: the
// copies are made first, the digest is taken from the copies, and the descriptor needs the digest.
// Fields are set through set_frozen_field because the dataclass is frozen and rejects normal
// assignment.
void validate_spec(nb::handle self) {
    ApiState& s = state();
    if (!full_match(s.capability_pattern, self.attr("capability_id")))
        pyrt::raise(PyExc_ValueError, "CallerToolSpec capability ID is invalid.");
    if (!full_match(s.name_pattern, self.attr("name")))
        pyrt::raise(PyExc_ValueError, "CallerToolSpec model-visible name is invalid.");

    nb::handle deepcopy = host("copy", "deepcopy");
    pyrt::set_frozen_field(self, "input_schema", deepcopy(self.attr("input_schema")));
    pyrt::set_frozen_field(self, "output_schema", deepcopy(self.attr("output_schema")));
    // The effects are turned into a plain dict first because deepcopy cannot copy a mappingproxy,
    // which is what another spec's effects would be. The new proxy then blocks assignment to
    // top-level keys.
    nb::object effects = deepcopy(plain_dict(self.attr("effects")));
    pyrt::set_frozen_field(self, "effects", host("types", "MappingProxyType")(effects));
    pyrt::set_frozen_field(self, "_schema_sha256",
                           schema_digest(self.attr("input_schema"), self.attr("output_schema")));

    nb::object descriptor = descriptor_of(self);
    nb::object jsonschema = pyrt::import("jsonschema");
    try {
        // The descriptor as a whole is validated first; then each of the two schemas is checked to
        // be a valid JSON Schema in its own right.
        jsonschema.attr("validate")(descriptor, self.attr("_capability_schema")());
        nb::object meta = jsonschema.attr("Draft202012Validator");
        meta.attr("check_schema")(descriptor["input_schema"]);
        meta.attr("check_schema")(descriptor["output_schema"]);
    } catch (nb::python_error& error) {
        nb::object exc = pyrt::exception_of(error);
        // Only jsonschema's two error types mean a bad specification and become ValueError.
        // Anything else, such as a failure to load the capability schema, is rethrown as it is.
        if (!matches(exc, jsonschema.attr("ValidationError").ptr()) &&
            !matches(exc, jsonschema.attr("SchemaError").ptr()))
            throw;
        std::string message = "Invalid caller tool specification: ";
        message += nb::cast<std::string>(nb::str(exc.attr("message")));
        pyrt::raise_from(PyExc_ValueError, message, exc);
    }
}

nb::object make_caller_tool_spec() {
    static pyrt::LazyAttr make_dataclass{"dataclasses", "make_dataclass"};
    static pyrt::LazyAttr field{"dataclasses", "field"};
    static pyrt::LazyAttr any{"typing", "Any"};
    nb::list fields;
    for (const char* name : kSpecFields) fields.append(nb::make_tuple(name, any.get()));
    // The digest is derived, so it cannot be passed to the constructor and takes no part in
    // equality or repr. It still has to be declared as a field, since a class with slots has no
    // room for undeclared attributes.
    fields.append(nb::make_tuple("_schema_sha256", nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                                 field.get()("init"_a = false, "compare"_a = false,
                                             "repr"_a = false)));

    nb::dict ns;
    ns["__doc__"] = "A trusted asynchronous caller callback exposed behind the Executor policy boundary.";
    ns["__post_init__"] = pyrt::method("__post_init__", &validate_spec);
    ns["_descriptor"] = pyrt::method(
        "_descriptor", [](nb::handle self) { return descriptor_of(self); });
    ns["_capability_schema"] = pyrt::method(
        "_capability_schema", [](nb::handle) { return load_schema(nb::str(kToolCapabilitySchema)); });
    ns["_schema_digest"] = pyrt::static_method(
        "_schema_digest",
        [](nb::object input_schema, nb::object output_schema) {
            return schema_digest(input_schema, output_schema);
        },
        nb::arg("input_schema"), nb::arg("output_schema"));
    pyrt::adopt_functions(ns, kModule);
    return make_dataclass.get()("CallerToolSpec", fields, "namespace"_a = ns, "module"_a = kModule,
                                "frozen"_a = true, "slots"_a = true);
}

}  // namespace

// Equal schemas give equal digests whatever their key order: {"b": 1, "a": 2} is hashed as
// {"a":2,"b":1}, without spaces. Each schema sits under its own key, so swapping two different
// schemas changes the result.
nb::object schema_digest(nb::handle input_schema, nb::handle output_schema) {
    nb::dict envelope;
    envelope["input_schema"] = plain_dict(input_schema);
    envelope["output_schema"] = plain_dict(output_schema);
    nb::object normalised = canonical(envelope);
    nb::object text = host("json", "dumps")(normalised, "sort_keys"_a = true,
                                            "separators"_a = nb::make_tuple(",", ":"),
                                            "ensure_ascii"_a = false, "allow_nan"_a = false);
    // Characters outside ASCII are hashed as their UTF-8 bytes, because ensure_ascii is off and no
    // escapes are written. Changing either setting would change the digests of such schemas.
    nb::object data = text.attr("encode")("utf-8");
    return host("hashlib", "sha256")(data).attr("hexdigest")();
}

void install_caller_spec(nb::module_ m) {
    nb::object spec = make_caller_tool_spec();
    state().caller_tool_spec = spec.inc_ref().ptr();
    m.attr("CallerToolSpec") = spec;
}

}  // namespace dovrik::api

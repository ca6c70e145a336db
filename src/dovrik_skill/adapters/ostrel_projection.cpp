// Translation between the executor's neutral forms and the forms an Ostrel
// invoker accepts and returns. The library is imported by name at each call
// that needs it, so the module works without it until a native form is due.
#include "dovrik_skill/adapters/ostrel_internal.h"

namespace dovrik_skill::ostrel {

namespace {

// Converts messages, tool schemas, tool calls and structured output between the executor's neutral
// dictionaries and the library's types. The invoker's kind decides the direction taken: a native
// invoker gets library objects, another one gets dictionaries, and a Datasaur invoker is also
// refused system messages. Type lookups treat a missing library as "not that type", so detection
// works without it. Calls coming back are tied to registered capabilities through the schemas they
// were offered with. The last function publishes these steps as Python functions.
constexpr const char* kDatasaurSystemMessage =
    "DatasaurLMInvoker does not support system messages; remove the system message before "
    "invoking";

// Imports a library module; an invalid handle when the import fails with an
// ImportError (a missing library), any other failure propagates.
nb::object import_optional(const char* dotted_name) {
    PyObject* module = PyImport_ImportModule(dotted_name);
    if (module) return nb::steal(module);
    // A module that is not found raises a subclass of ImportError, so it is covered here. The
    // pending error must be cleared before returning normally, or it would surface in a later,
    // unrelated Python call.
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        return nb::object();
    }
    throw nb::python_error();
}

// Whether the pending error is an ImportError or an AttributeError; it is
// cleared when it is.
bool clear_import_or_attribute_error() {
    // Must be called with a Python error pending. When it returns false the error is left in
    // place, so the caller can throw it.
    if (!PyErr_ExceptionMatches(PyExc_ImportError) &&
        !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// The library type `module.name`, or an invalid handle when importing the
// module or reading the name fails with an ImportError or an AttributeError
// (a missing or unusable library).
nb::object library_type(const char* module_name, const char* type_name) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module) {
        if (clear_import_or_attribute_error()) return nb::object();
        throw nb::python_error();
    }
    PyObject* value = PyObject_GetAttrString(module, type_name);
    // The attribute lookup gave its own reference, so the module's can be dropped before the
    // result is examined, which covers the success and failure paths with one release.
    Py_DECREF(module);
    if (value) return nb::steal(value);
    if (clear_import_or_attribute_error()) return nb::object();
    throw nb::python_error();
}

// The Python-level test is used so that classes with their own instance check are respected, and
// an error from such a check is raised rather than taken as false.
bool instance_of(nb::handle object, nb::handle type) {
    int result = PyObject_IsInstance(object.ptr(), type.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Compares through Python equality, so a value that is not a string, such as None, is normally
// just unequal and needs no type test first.
bool equals_text(nb::handle value, const char* text) {
    int result = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// The name of the invoker's `__class__`, which a proxy or a mock may report
// apart from its actual type.
bool class_named_datasaur(nb::handle invoker) {
    nb::object name = invoker.attr("__class__").attr("__name__");
    return equals_text(name, "DatasaurLMInvoker");
}

nb::object empty_text() { return nb::str(""); }

// Sorted keys and compact separators make the text independent of insertion order: {"b": 1, "a":
// 2} becomes {"a":2,"b":1}. Keys that cannot be ordered against each other raise a TypeError.
nb::object json_text(nb::handle value) {
    static pyrt::LazyAttr dumps{"json", "dumps"};
    return dumps.get()(value, nb::arg("separators") = nb::make_tuple(",", ":"),
                       nb::arg("sort_keys") = true);
}

}  // namespace

// Builds a new dictionary with only the known keys, so extra keys in the source are dropped. The
// values are shared with the source and not copied.
nb::object project_message(nb::handle message) {
    nb::object role = item(message, "role");
    nb::dict projected;
    if (equals_text(role, "tool")) {
        projected["role"] = "tool";
        // Content and call id are required for a tool result and raise KeyError when absent, since
        // the id is what links the result to its call. The name may be missing and becomes an
        // empty string.
        projected["content"] = item(message, "content");
        projected["name"] = get_or(message, "name", empty_text());
        projected["tool_call_id"] = item(message, "tool_call_id");
        return projected;
    }
    projected["role"] = role;
    projected["content"] = get_or(message, "content", empty_text());
    nb::object calls = get_or(message, "tool_calls", nb::none());
    // An empty or missing call list is left out altogether, so the presence of the key means that
    // there are calls.
    if (truthy(calls)) projected["tool_calls"] = calls;
    return projected;
}

// Passing None for either flag asks for detection from the invoker; another value is taken by its
// truth and skips that lookup. When no conversion applies, the very object passed in is returned,
// so the caller must not treat the result as a private copy.
nb::object provider_messages(nb::handle invoker, nb::handle messages, nb::handle native,
                             nb::handle datasaur) {
    bool datasaur_flag = datasaur.is_none() ? is_datasaur_invoker(invoker) : truthy(datasaur);
    if (datasaur_flag) {
        // This runs before the native check, so system messages are refused even when the messages
        // would be passed on unconverted. It walks the messages once already, so they must allow a
        // second walk by the conversion below.
        for (nb::handle message : messages) {
            if (equals_text(item(message, "role"), "system")) {
                pyrt::raise(PyExc_ValueError, kDatasaurSystemMessage);
            }
        }
    }
    bool native_flag = native.is_none() ? is_native_invoker(invoker) : truthy(native);
    if (!native_flag) return nb::borrow(messages);
    nb::object schema = import_optional("ostrel_inference.schema");
    // A native flag given by the caller does not prove that the schema module can be imported. If
    // it cannot, the messages are passed on as they are.
    if (!schema.is_valid()) return nb::borrow(messages);
    nb::object message_type = schema.attr("Message");

    nb::list converted;
    for (nb::handle message : messages) {
        nb::object role = item(message, "role");
        if (equals_text(role, "tool")) {
            nb::object result = schema.attr("ToolResult")(
                nb::arg("id") = item(message, "tool_call_id"),
                nb::arg("output") = item(message, "content"));
            // The library form carries a tool's result inside a user message, tied to its call by
            // the id.
            converted.append(message_type.attr("user")(result));
            continue;
        }
        nb::object calls = get_or(message, "tool_calls", nb::none());
        if (equals_text(role, "assistant") && truthy(calls)) {
            nb::list contents;
            nb::object content = get_or(message, "content", nb::none());
            // Text comes ahead of the calls, and empty text is skipped. An assistant message with
            // content "" and two calls therefore gives exactly two content items.
            if (truthy(content)) contents.append(content);
            for (nb::handle entry : calls) {
                contents.append(schema.attr("ToolCall")(
                    nb::arg("id") = item(entry, "id"), nb::arg("name") = item(entry, "name"),
                    nb::arg("args") = plain_dict(item(entry, "arguments"))));
            }
            converted.append(message_type.attr("assistant")(contents));
            continue;
        }
        // Messages that are neither tool results nor assistant turns with calls end here,
        // including assistant turns with text alone. The content becomes a list of one item, an
        // empty string if it was missing, and the library validates the role.
        nb::dict fields;
        fields["role"] = role;
        nb::list contents;
        contents.append(get_or(message, "content", empty_text()));
        fields["contents"] = contents;
        converted.append(message_type.attr("model_validate")(fields));
    }
    return converted;
}

// If the base class cannot be imported the answer is false, and the callers then stay with plain
// dictionaries.
bool is_native_invoker(nb::handle invoker) {
    nb::object base = library_type("ostrel_inference.lm_invoker.lm_invoker", "BaseLMInvoker");
    return base.is_valid() && instance_of(invoker, base);
}

bool is_datasaur_invoker(nb::handle invoker) {
    nb::object datasaur =
        library_type("ostrel_inference.lm_invoker.datasaur_lm_invoker", "DatasaurLMInvoker");
    if (datasaur.is_valid() && instance_of(invoker, datasaur)) return true;
    return class_named_datasaur(invoker);
}

// The native form converts name and description to strings and copies the input schema one level.
// The dictionary form passes the three values through unchanged and shared. Both require a name
// and an input schema, while a missing description becomes empty.
nb::object project_tool(nb::handle schema, bool native) {
    if (native) {
        nb::object tool_type = pyrt::import("ostrel_core.schema").attr("Tool");
        nb::object name = text_of(item(schema, "name"));
        nb::object description = text_of(get_or(schema, "description", empty_text()));
        nb::object input_schema = plain_dict(item(schema, "input_schema"));
        return tool_type(nb::arg("name") = name, nb::arg("description") = description,
                         nb::arg("input_schema") = input_schema);
    }
    nb::dict tool;
    tool["name"] = item(schema, "name");
    tool["description"] = get_or(schema, "description", empty_text());
    tool["input_schema"] = item(schema, "input_schema");
    return tool;
}

nb::object resolve_call(nb::handle call, nb::handle schemas_by_name) {
    nb::object name = call.attr("name");
    // A call to an unregistered name is not an error here: the empty dictionary has no capability
    // id, so the name takes its place. A call "search" registered under "web.search" resolves to
    // "web.search"; without a registration it resolves to "search".
    nb::object schema = schemas_by_name.attr("get")(name, nb::dict());
    nb::object call_id = call.attr("id");
    nb::object registered = get_or(schema, "capability_id", nb::none());
    // An empty registered id counts as missing, so it too gives way to the name.
    nb::object capability_id = truthy(registered) ? text_of(registered) : text_of(name);
    nb::object arguments = plain_dict(call.attr("args"));
    static pyrt::LazyAttr tool_call{"dovrik_skill.executor.contracts", "ToolCallData"};
    return tool_call.get()(nb::arg("call_id") = call_id,
                           nb::arg("capability_id") = capability_id, nb::arg("name") = name,
                           nb::arg("arguments") = arguments);
}

// Used by the reply builder when an output has neither text nor calls. Only None means "no
// structured output"; values such as 0 or an empty list are still serialised, as "0" and "[]".
nb::object structured_text(nb::handle output) {
    nb::object value = attr_or(output, "structured_output", nb::none());
    if (value.is_none()) return nb::none();
    nb::object dump = optional_attr(value, "model_dump");
    // Pydantic-style models are turned into plain data first, since the JSON encoder does not
    // accept them directly.
    if (dump.is_valid()) value = dump();
    // A dictionary is serialised outside the try block, so its failure reaches the caller. Other
    // values that JSON cannot express, such as a set, fall back to their string form below.
    if (PyDict_Check(value.ptr())) return json_text(value);
    try {
        return json_text(value);
    } catch (nb::python_error& error) {
        // Only the two errors that the encoder raises for unsuitable values lead to the fallback;
        // others continue upwards.
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
    }
    return text_of(value);
}

nb::object copy_restore_value(nb::handle value) {
    PyObject* raw = value.ptr();
    // The exact type is required, so dictionary subclasses are shared and not rebuilt as plain
    // dictionaries that would lose their behaviour. For {"a": [1, obj]} the dictionary and the
    // list are new, while obj is the same object.
    if (PyDict_CheckExact(raw)) {
        // Each nested container adds a native call, and containers already visited are not
        // remembered, so one that contains itself would never reach an end. The guard bounds that
        // recursion.
        pyrt::RecursionGuard guard(" while copying an invoker setting");
        nb::dict copy;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* entry = nullptr;
        // Copy into a snapshot first: copying a value may run no Python code,
        // but the walk must not rely on that.
        nb::list pairs;
        while (PyDict_Next(raw, &position, &key, &entry)) {
            // The walk yields borrowed pointers; packing them into a tuple takes references that
            // keep key and value alive during the copying.
            pairs.append(nb::make_tuple(nb::handle(key), nb::handle(entry)));
        }
        for (nb::handle pair : pairs) {
            nb::handle pair_key = PyTuple_GET_ITEM(pair.ptr(), 0);
            // Keys are reused as they are, and only the values are copied.
            copy[pair_key] = copy_restore_value(PyTuple_GET_ITEM(pair.ptr(), 1));
        }
        return copy;
    }
    if (PyList_CheckExact(raw) || PyTuple_CheckExact(raw)) {
        pyrt::RecursionGuard guard(" while copying an invoker setting");
        nb::list items;
        // For a list this is a separate tuple, so later changes to the list cannot disturb the
        // loop. An exact tuple is simply returned again, as it cannot change.
        nb::object snapshot = nb::steal(PySequence_Tuple(raw));
        if (!snapshot.is_valid()) throw nb::python_error();
        for (nb::handle entry : snapshot) items.append(copy_restore_value(entry));
        if (PyList_CheckExact(raw)) return items;
        // Items are gathered in a list in both cases because a tuple cannot be filled step by
        // step; this restores the original type.
        return nb::steal(PyList_AsTuple(items.ptr()));
    }
    // Anything else, including list and tuple subclasses, is returned as the same object.
    return nb::borrow(value);
}

void add_projection_functions(nb::module_ module) {
    pyrt::def(module, "_project_message",
        [](nb::handle message) { return project_message(message); },
        nb::arg("message").none(),
        "Translate one neutral executor message into an adapter-owned intermediate shape.");
    pyrt::def(module, "_provider_messages",
        [](nb::handle invoker, nb::handle messages, nb::handle native, nb::handle datasaur) {
            return provider_messages(invoker, messages, native, datasaur);
        },
        nb::arg("invoker").none(), nb::arg("messages").none(),
        nb::kw_only(), nb::arg("native").none() = nb::none(),
        nb::arg("datasaur").none() = nb::none(),
        "Validate projected dictionaries into native Ostrel Message objects when available.");
    pyrt::def(module, "_is_native_invoker",
        [](nb::handle invoker) { return is_native_invoker(invoker); },
        nb::arg("invoker").none(),
        "Recognize Ostrel invokers by their base class, including application subclasses.");
    pyrt::def(module, "_is_datasaur_invoker",
        [](nb::handle invoker) { return is_datasaur_invoker(invoker); },
        nb::arg("invoker").none(),
        "Recognize Datasaur invokers without relying only on a module/class-name string.");
    pyrt::def(module, "_structured_text",
        [](nb::handle output) { return structured_text(output); },
        nb::arg("output").none(),
        "Serialize one provider structured output for the neutral text-only model contract.");
    pyrt::def(module, "_copy_restore_value",
        [](nb::handle value) { return copy_restore_value(value); },
        nb::arg("value").none(),
        "Copy ordinary containers while preserving opaque provider-owned objects.");
    // The flag has no default here, unlike in the message conversion: a schema alone says nothing
    // about the invoker, so the caller must choose the form.
    pyrt::def(module, "_project_tool",
        [](nb::handle schema, nb::handle native) { return project_tool(schema, truthy(native)); },
        nb::arg("schema").none(), nb::kw_only(),
        nb::arg("native").none());
    pyrt::def(module, "_resolve_call",
        [](nb::handle call, nb::handle schemas_by_name) {
            return resolve_call(call, schemas_by_name);
        },
        nb::arg("call").none(), nb::arg("schemas_by_name").none(),
        "Bind a native provider call back to its stable registered capability ID.");
}

}  // namespace dovrik_skill::ostrel

// One provider turn under the invocation lock. The invoker stays untouched
// until its configuration is saved; from then on the saved configuration is
// given back on every path, before the lock is released.
#include "dovrik_skill/adapters/ostrel_turn.h"

#include <array>
#include <string>

namespace dovrik_skill::ostrel {

namespace {

constexpr const char* kRestoreFailed = "failed to restore caller-owned invoker tools";
constexpr std::array<const char*, 3> kPrivateSettings{"_builtin_config", "_tool_dict",
                                                      "_image_generation"};
constexpr std::array<const char*, 2> kNativeState{"data_stores", "image_generation"};

nb::object monotonic_now() {
    static pyrt::LazyAttr monotonic{"time", "monotonic"};
    return monotonic.get()();
}

nb::object number_op(binaryfunc op, nb::handle left, nb::handle right) {
    PyObject* value = op(left.ptr(), right.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// A new list of the items of `value`; absent or falsy counts as empty.
nb::object list_of(nb::handle invoker, const char* name) {
    nb::object value = attr_or(invoker, name, nb::none());
    if (!truthy(value)) return nb::list();
    PyObject* items = PySequence_List(value.ptr());
    if (!items) throw nb::python_error();
    return nb::steal(items);
}

bool is_empty_list(nb::handle list) { return PyList_GET_SIZE(list.ptr()) == 0; }

// Assigns every saved (name, value) entry back onto the invoker.
void assign_all(nb::handle invoker, nb::handle saved) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(saved.ptr(), &position, &key, &value)) {
        if (PyObject_SetAttr(invoker.ptr(), key, value) < 0) throw nb::python_error();
    }
}

// The invoker's configuration as saved before the turn changes it.
struct SavedConfiguration {
    nb::object previous_tools;
    nb::object previous_native_tools;
    nb::dict previous_derived_state;
    nb::dict native_state;
};

SavedConfiguration save_configuration(nb::handle invoker) {
    SavedConfiguration saved;
    saved.previous_tools = list_of(invoker, "tools");
    saved.previous_native_tools = list_of(invoker, "native_tools");
    for (const char* name : kPrivateSettings) {
        nb::object value = optional_attr(invoker, name);
        if (value.is_valid()) saved.previous_derived_state[name] = copy_restore_value(value);
    }
    for (const char* name : kNativeState) {
        nb::object value = optional_attr(invoker, name);
        if (value.is_valid()) saved.native_state[name] = value;
    }
    return saved;
}

void check_model(nb::handle invoker, nb::handle requested) {
    nb::object reported = attr_or(invoker, "model_id", nb::none());
    if (!truthy(requested) || reported.is_none()) return;
    // The invoker's value is tested for being unequal (its `!=`), not for
    // failing to be equal: an object may define the two apart.
    PyObject* differs = PyObject_RichCompare(reported.ptr(), requested.ptr(), Py_NE);
    if (!differs) throw nb::python_error();
    if (!truthy(nb::steal(differs))) return;
    std::string message = "requested model_id ";
    message += nb::cast<std::string>(nb::repr(requested));
    message += " does not match invoker model_id ";
    message += nb::cast<std::string>(nb::repr(reported));
    pyrt::raise(PyExc_ValueError, message);
}

nb::object schema_name(nb::handle schema) {
    return text_of(get_or(schema, "name", nb::str("")));
}

nb::object schema_list(nb::handle tools) {
    if (tools.is_none()) return nb::list();
    PyObject* items = PySequence_List(tools.ptr());
    if (!items) throw nb::python_error();
    return nb::steal(items);
}

void check_unique_names(nb::handle schemas) {
    nb::object names = nb::steal(PySet_New(nullptr));
    if (!names.is_valid()) throw nb::python_error();
    for (nb::handle schema : schemas) {
        if (PySet_Add(names.ptr(), schema_name(schema).ptr()) < 0) throw nb::python_error();
    }
    if (PySet_GET_SIZE(names.ptr()) < PyList_GET_SIZE(schemas.ptr())) {
        pyrt::raise(PyExc_ValueError,
                    "tool names must be unique across the model-visible capability set");
    }
}

// Installs the run's tools. Returns false when the invoker cannot take tools
// and none are involved: the native state is then given back at once and the
// turn runs without tools and without a restore.
bool install_tools(nb::handle invoker, bool native, nb::handle projected,
                   const SavedConfiguration& saved) {
    try {
        if (native) {
            if (saved.native_state.contains("data_stores")) {
                nb::setattr(invoker, "data_stores", nb::list());
            }
            if (saved.native_state.contains("image_generation")) {
                nb::setattr(invoker, "image_generation", nb::bool_(false));
            }
        }
        invoker.attr("set_tools")(projected);
        return true;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_NotImplementedError)) throw;
        if (!is_empty_list(projected) || !is_empty_list(saved.previous_tools) ||
            !is_empty_list(saved.previous_native_tools)) {
            throw;
        }
    }
    assign_all(invoker, saved.native_state);
    return false;
}

// Runs one fallback assignment; an ordinary error is swallowed so that every
// other saved attribute still gets its chance, anything else leaves at once.
template <typename Assign>
void attempt(Assign&& assign) {
    try {
        assign();
    } catch (...) {
        nb::object failure = pyrt::current_exception_object();
        if (!is_ordinary_error(failure)) pyrt::raise_object(failure);
    }
}

// Gives the saved configuration back. A failed `set_tools` falls back to
// assigning every saved attribute, is logged, and fails a turn that had
// otherwise succeeded.
void restore(nb::handle invoker, bool native, const SavedConfiguration& saved, bool body_failed) {
    nb::object failure;
    try {
        if (native) assign_all(invoker, saved.native_state);
        nb::object combined = number_op(PyNumber_Add, saved.previous_tools,
                                        saved.previous_native_tools);
        invoker.attr("set_tools")(combined);
        return;
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (!is_ordinary_error(failure)) pyrt::raise_object(failure);

    attempt([&] { nb::setattr(invoker, "tools", saved.previous_tools); });
    attempt([&] {
        int present = PyObject_HasAttrStringWithError(invoker.ptr(), "native_tools");
        if (present < 0) throw nb::python_error();
        if (present) nb::setattr(invoker, "native_tools", saved.previous_native_tools);
    });
    for (auto* state : {&saved.native_state, &saved.previous_derived_state}) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(state->ptr(), &position, &key, &value)) {
            attempt([&] {
                if (PyObject_SetAttr(invoker.ptr(), key, value) < 0) throw nb::python_error();
            });
        }
    }

    logger().exception(failure, kRestoreFailed);
    if (!body_failed) pyrt::raise_from(PyExc_RuntimeError, kRestoreFailed, failure);
}

nb::object schemas_by_name(nb::handle schemas) {
    nb::dict by_name;
    for (nb::handle schema : schemas) by_name[schema_name(schema)] = plain_dict(schema);
    return by_name;
}

nb::object provider_messages_for(nb::handle runtime, nb::handle invoker, nb::handle messages) {
    nb::list intermediate;
    for (nb::handle message : messages) intermediate.append(project_message(message));
    return provider_messages(invoker, intermediate, runtime.attr("_native"),
                             runtime.attr("_datasaur"));
}

}  // namespace

nb::object monotonic_plus(nb::handle seconds) {
    return number_op(PyNumber_Add, monotonic_now(), seconds);
}

pyrt::Coro run_turn(nb::object runtime, TurnRequest request) {
    static pyrt::LazyAttr sleep{"asyncio", "sleep"};
    static pyrt::LazyAttr wait_for{"asyncio", "wait_for"};

    nb::object invoker = runtime.attr("_invoker");
    check_model(invoker, request.model_id);
    bool native = truthy(runtime.attr("_native"));
    nb::object schemas = schema_list(request.tools);
    check_unique_names(schemas);
    nb::list projected;
    for (nb::handle schema : schemas) projected.append(project_tool(schema, native));
    SavedConfiguration saved = save_configuration(invoker);
    bool restore_needed = true;

    nb::object reply;
    nb::object failure;
    try {
        restore_needed = install_tools(invoker, native, projected, saved);
        nb::object by_name = schemas_by_name(schemas);
        nb::object provider = provider_messages_for(runtime, invoker, request.messages);

        nb::object remaining = number_op(PyNumber_Subtract, request.deadline, monotonic_now());
        double seconds_left = PyFloat_AsDouble(remaining.ptr());
        if (seconds_left == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (seconds_left <= 0.0) {
            co_await sleep.get()(0);
            pyrt::raise_object(PyExc_TimeoutError);
        }
        nb::object invocation = invoker.attr("invoke")(provider, nb::arg("max_calls") = 1);
        nb::object output;
        if (request.executor_owned) {
            output = co_await invocation;
        } else {
            output = co_await wait_for.get()(invocation, nb::arg("timeout") = remaining);
        }
        reply = build_reply(output, by_name);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (restore_needed) restore(invoker, native, saved, failure.is_valid());
    if (failure.is_valid()) pyrt::raise_object(failure);
    co_return reply;
}

}  // namespace dovrik_skill::ostrel

// The default primitive factory: the sandbox library's public write and
// command primitives, imported only when the runtime first needs them.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

// Lowers the caller's max_bytes to kMaxStagedFileBytes when it is larger and passes a smaller
// value on unchanged. The objects are taken by value because the coroutine can outlive the call
// that made it.
pyrt::Coro write_through(nb::object library_write, nb::object request_type, nb::object transport,
                         nb::object relative_path, nb::object data, nb::object overwrite,
                         nb::object max_bytes) {
    nb::object cap = nb::int_(kMaxStagedFileBytes);
    // Compared as Python objects, so a number too large for a C integer still works. The answer is
    // 1, 0, or -1 with an exception set, which is why it isn't used as a plain bool.
    int above = PyObject_RichCompareBool(max_bytes.ptr(), cap.ptr(), Py_GT);
    if (above < 0) throw nb::python_error();
    nb::object request =
        request_type("relative_path"_a = relative_path, "data"_a = data,
                     "max_bytes"_a = above ? cap : max_bytes, "overwrite"_a = overwrite);
    co_return co_await library_write(transport, request);
}

pyrt::Coro run_through(nb::object library_run, nb::object transport, nb::object argv,
                       nb::kwargs options) {
    co_return co_await library_run(transport, argv, **options);
}

// An attribute that may be missing: a new reference, or an empty object.
nb::object optional_attr(nb::handle object, nb::handle name) {
    PyObject* value = nullptr;
    // A missing attribute gives 0 and a null value, which becomes the empty object; errors other
    // than AttributeError raised by the lookup are passed on.
    if (PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &value) < 0) throw nb::python_error();
    return nb::steal(value);
}

// `from <module> import <name>` as the host does it: the attribute, else a
// submodule of that name already in sys.modules, else the host's ImportError
// with its text and its `name`, `path` and `name_from`.
nb::object import_from(nb::handle module, const char* name_text) {
    nb::str name(name_text);
    nb::object value = optional_attr(module, name);
    if (value.is_valid()) return value;
    nb::object module_name = optional_attr(module, nb::str("__name__"));
    // The formats below need a real string for %U, so a `__name__` of another type is handled as
    // if it were missing.
    if (module_name.is_valid() && !is_text(module_name)) module_name = nb::object();
    if (module_name.is_valid()) {
        nb::object full = nb::steal(PyUnicode_FromFormat("%U.%U", module_name.ptr(), name.ptr()));
        if (!full.is_valid()) throw nb::python_error();
        // Null means either that the module isn't loaded or that the lookup failed; only the
        // pending exception tells the two apart. A found module is a new reference, which steal
        // takes over.
        PyObject* submodule = PyImport_GetModule(full.ptr());
        if (submodule) return nb::steal(submodule);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    nb::object shown = module_name.is_valid() ? module_name : nb::str("<unknown module name>");
    nb::object origin;
    nb::object spec = optional_attr(module, nb::str("__spec__"));
    bool initializing = false;
    if (spec.is_valid()) {
        nb::object has_location = optional_attr(spec, nb::str("has_location"));
        if (has_location.is_valid() && truthy(has_location)) {
            // The origin is used only when the spec says it is a location; otherwise the message
            // ends in "(unknown location)" and the error's path is None.
            origin = optional_attr(spec, nb::str("origin"));
            if (origin.is_valid() && !is_text(origin)) origin = nb::object();
        }
        nb::object flag = optional_attr(spec, nb::str("_initializing"));
        initializing = flag.is_valid() && truthy(flag);
    }
    // With name "run", module "pkg.mod" and origin "/x/mod.py" the plain form reads: cannot import
    // name 'run' from 'pkg.mod' (/x/mod.py). A module still being initialized gets the circular
    // import wording instead, with or without the origin.
    PyObject* text;
    if (spec.is_valid() && initializing) {
        text = origin.is_valid()
                   ? PyUnicode_FromFormat("cannot import name %R from partially initialized module "
                                          "%R (most likely due to a circular import) (%S)",
                                          name.ptr(), shown.ptr(), origin.ptr())
                   : PyUnicode_FromFormat("cannot import name %R from partially initialized module "
                                          "%R (most likely due to a circular import)",
                                          name.ptr(), shown.ptr());
    } else if (origin.is_valid()) {
        text = PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.ptr(), shown.ptr(),
                                    origin.ptr());
    } else {
        text = PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(),
                                    shown.ptr());
    }
    // One check covers the four formats above, since a failed format returns null with the
    // exception set.
    nb::object message = nb::steal(text);
    if (!message.is_valid()) throw nb::python_error();
    // `name` carries the module's name, while the attribute that could not be found goes into
    // `name_from` below. The placeholder for an unknown module appears in the message but not in
    // `name`, which is then None.
    nb::object error = nb::handle(PyExc_ImportError)(
        message, "name"_a = module_name.is_valid() ? module_name : nb::none(),
        "path"_a = origin.is_valid() ? origin : nb::none());
    nb::setattr(error, "name_from", name);
    pyrt::raise_object(error);
}

// Resolves the three library names before building either function, so a missing one fails here
// and not in the middle of a write or command. The order of the pair matters: `_write` takes index
// 0 of `_primitives()` and `_command` takes index 1.
nb::object primitive_pair() {
    nb::object primitives = pyrt::import("dovrik_sandbox.code_interpreter.primitives");
    nb::object library_run = import_from(primitives, "run_workspace_command");
    nb::object library_write = import_from(primitives, "write_workspace_file");
    nb::object request_type =
        import_from(pyrt::import("dovrik_sandbox.models"), "WorkspaceFileWriteRequest");

    // The lambda holds its own references to the library objects, so later calls need no further
    // import.
    nb::object write = pyrt::function(
        "write",
        [library_write, request_type](nb::object transport, nb::object relative_path,
                                      nb::object data, nb::object overwrite,
                                      nb::object max_bytes) {
            return write_through(library_write, request_type, transport, relative_path, data,
                                 overwrite, max_bytes);
        },
        nb::arg("transport").none(), nb::kw_only(),
        nb::arg("relative_path").none(), nb::arg("data").none(), nb::arg("overwrite").none(),
        nb::arg("max_bytes").none());
    nb::object run = pyrt::function(
        "run",
        [library_run](nb::object transport, nb::object argv, nb::kwargs options) {
            return run_through(library_run, transport, argv, options);
        },
        nb::arg("transport").none(), nb::arg("argv").none(), nb::arg("kwargs"));
    return nb::make_tuple(write, run);
}

}  // namespace

// Nothing is imported at this point; the library is loaded when the returned function is called.
nb::object make_primitive_factory() {
    return pyrt::function("public_dovrik_sandbox_primitives", &primitive_pair);
}

}  // namespace dovrik_skill::workspace_runtime

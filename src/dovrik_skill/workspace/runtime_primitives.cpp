// The default primitive factory: the sandbox library's public write and
// command primitives, imported only when the runtime first needs them.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

pyrt::Coro write_through(nb::object library_write, nb::object request_type, nb::object transport,
                         nb::object relative_path, nb::object data, nb::object overwrite,
                         nb::object max_bytes) {
    nb::object cap = nb::int_(kMaxStagedFileBytes);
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

nb::object primitive_pair() {
    nb::object primitives = pyrt::import("dovrik_sandbox.code_interpreter.primitives");
    nb::object library_run = primitives.attr("run_workspace_command");
    nb::object library_write = primitives.attr("write_workspace_file");
    nb::object request_type = pyrt::import("dovrik_sandbox.models").attr("WorkspaceFileWriteRequest");

    nb::object write = nb::cpp_function(
        [library_write, request_type](nb::object transport, nb::object relative_path,
                                      nb::object data, nb::object overwrite,
                                      nb::object max_bytes) {
            return write_through(library_write, request_type, transport, relative_path, data,
                                 overwrite, max_bytes);
        },
        nb::name("write"), nb::arg("transport").none(), nb::kw_only(),
        nb::arg("relative_path").none(), nb::arg("data").none(), nb::arg("overwrite").none(),
        nb::arg("max_bytes").none());
    nb::object run = nb::cpp_function(
        [library_run](nb::object transport, nb::object argv, nb::kwargs options) {
            return run_through(library_run, transport, argv, options);
        },
        nb::name("run"), nb::arg("transport").none(), nb::arg("argv").none(), nb::arg("options"));
    return nb::make_tuple(write, run);
}

}  // namespace

nb::object make_primitive_factory() {
    return nb::cpp_function(&primitive_pair, nb::name("public_dovrik_sandbox_primitives"));
}

}  // namespace dovrik_skill::workspace_runtime

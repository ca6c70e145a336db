// Writing one UTF-8 text file, after a fresh recount of the workspace proves
// that the result still fits the policy's file-count and total-byte limits.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

// Checks a path and a text body, projects what the workspace would hold afterwards, and sends the
// bytes when the projection fits. Control passes from the argument checks to the session's
// refreshed size map, then to the write and a check of the byte count it reports. Refusals for a
// bad argument or an oversized single file leave the session alone, while an exceeded aggregate
// limit or an ordinary write failure invalidates it before the error is raised.
constexpr const char* kInputInvalid = "workspace_input_invalid";
constexpr const char* kLimitExceeded = "workspace_limit_exceeded";

pyrt::Coro write_file(nb::object self, nb::object raw_path, nb::object raw_content,
                      nb::object scope) {
    nb::object relative = normalize_relative_path(raw_path, false);
    // The workspace root is a directory: it can never be the target of a write.
    if (equal(relative, nb::str(".")))
        fail("workspace_path_denied", "Malformed workspace path.");
    if (!is_text(raw_content)) fail(kInputInvalid, "Workspace write content must be text.");
    nb::object encode_error;
    nb::object body = utf8_bytes(raw_content, &encode_error);
    if (!body.is_valid())
        fail_from(kInputInvalid, "Workspace write content must be valid UTF-8.", encode_error);
    nb::object session = self.attr("_require_session")();
    nb::handle policy = session.attr("policy");
    // The size counts encoded bytes, not characters: a body of one "é" gives 2.
    nb::object body_size = nb::int_(PyBytes_GET_SIZE(body.ptr()));
    int too_large =
        PyObject_RichCompareBool(body_size.ptr(), policy.attr("max_file_bytes").ptr(), Py_GT);
    if (too_large < 0) throw nb::python_error();
    if (too_large) fail(kLimitExceeded, "Workspace write exceeds file limit.");
    // The default primitive pair carries no body above this ceiling, whatever
    // the policy allows; such a write is refused before anything is sent.
    if (PyBytes_GET_SIZE(body.ptr()) > kMaxStagedFileBytes)
        fail(kLimitExceeded, "Workspace write exceeds the sandbox write limit.");

    co_await self.attr("_refresh_file_sizes")(session, scope);

    // Read after the refresh has been awaited, so that the projection does not start from an older
    // map.
    nb::object file_sizes = session.attr("file_sizes");
    if (file_sizes.is_none() || !truthy(file_sizes)) file_sizes = nb::dict();
    // The map is keyed by the UTF-8 bytes of the path, so the str itself would not be found in it.
    nb::object raw_relative = relative.attr("encode")("utf-8");
    int contained = PySequence_Contains(file_sizes.ptr(), raw_relative.ptr());
    if (contained < 0) throw nb::python_error();
    bool present = contained != 0;
    nb::object old_size = present ? nb::object(file_sizes[raw_relative]) : nb::object(nb::int_(0));
    nb::object projected_files = nb::int_(nb::len(file_sizes) + (present ? 0 : 1));
    nb::object projected_bytes = nb::int_(0);
    // Sums the current sizes, then swaps the old size for the new one. With files of 100, 50 and
    // 25 bytes, replacing the 50 by 80 gives 175 - 50 + 80 = 205 and the file count stays 3; a new
    // file of 80 gives 255 and a count of 4.
    for (auto [key, size] : nb::borrow<nb::dict>(file_sizes)) {
        (void)key;
        projected_bytes = nb::steal(PyNumber_Add(projected_bytes.ptr(), size.ptr()));
        if (!projected_bytes.is_valid()) throw nb::python_error();
    }
    projected_bytes = nb::steal(PyNumber_Subtract(projected_bytes.ptr(), old_size.ptr()));
    if (!projected_bytes.is_valid()) throw nb::python_error();
    projected_bytes = nb::steal(PyNumber_Add(projected_bytes.ptr(), body_size.ptr()));
    if (!projected_bytes.is_valid()) throw nb::python_error();
    int too_many =
        PyObject_RichCompareBool(projected_files.ptr(), policy.attr("max_files").ptr(), Py_GT);
    int too_big = PyObject_RichCompareBool(projected_bytes.ptr(),
                                           policy.attr("max_total_bytes").ptr(), Py_GT);
    if (too_many < 0 || too_big < 0) throw nb::python_error();
    // Landing exactly on either limit is allowed.
    if (too_many || too_big) {
        co_await self.attr("_invalidate_session")(session, kLimitExceeded);
        fail(kLimitExceeded, "Workspace aggregate limits would be exceeded.");
    }

    nb::object result;
    // C++ forbids co_await inside a catch handler, so the exception is kept as an object and dealt
    // with after the block.
    nb::object failure;
    try {
        nb::dict options;
        options["relative_path"] = relative;
        options["data"] = body;
        options["overwrite"] = true;
        options["max_bytes"] = policy.attr("max_file_bytes");
        result = co_await self.attr("_write")(session, scope, **options);
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        // Cancellation, timeouts and non-ordinary exceptions travel on unchanged, and this branch
        // does not invalidate the session for them.
        if (is_cancellation(failure) || is_timeout_error(failure) || !is_ordinary_error(failure))
            pyrt::raise_object(failure);
        co_await self.attr("_invalidate_session")(session);
        fail_from(kOperationFailed, "Workspace write failed.", failure);
    }

    // A write whose result cannot be read leaves the file's state unknown.
    nb::object written;
    try {
        written = result_mapping(result).attr("get")("bytes_written");
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        if (is_ordinary_error(failure)) co_await self.attr("_invalidate_session")(session);
        pyrt::raise_object(failure);
    }
    // The reported count must equal the body size; 9 reported for a 10-byte body counts as a
    // failed write.
    if (!is_plain_int(written) || !equal(written, body_size)) {
        co_await self.attr("_invalidate_session")(session);
        fail(kOperationFailed, "Workspace write metadata was invalid.");
    }
    file_sizes[raw_relative] = body_size;
    nb::dict output;
    output["path"] = relative;
    output["bytes_written"] = written;
    // Tells whether the refreshed map listed the path before this write.
    output["overwritten"] = present;
    co_return output;
}

}  // namespace

// None is let through at the binding, so the checks in write_file decide what happens to it.
void add_write_methods(nb::dict ns) {
    ns["write_file"] = pyrt::method("write_file", &write_file, nb::arg("raw_path").none(),
                                    nb::arg("raw_content").none(), nb::arg("scope").none());
}

}  // namespace dovrik_skill::workspace_runtime

// The two read-only operations, listing and reading, run as fixed programs
// inside the sandbox, and the text helpers they share.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

constexpr const char* kSizeInvalid = "Invalid file size metadata.";
constexpr const char* kInputInvalid = "workspace_input_invalid";

// Turns output such as "12\n" into the Python int 12. Empty or non-numeric text fails in int() and
// is reported with that error as its cause; "-1" parses but is refused by the sign check. The
// value stays a Python int, so large sizes are not cut to a C type.
nb::object parse_byte_count(nb::handle stdout_text) {
    nb::object value;
    try {
        value = nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type))(stdout_text.attr("strip")());
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        fail_from(kOperationFailed, kSizeInvalid, error.value());
    }
    nb::object zero = nb::int_(0);
    int negative = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    if (negative) fail(kOperationFailed, kSizeInvalid);
    return value;
}

// A program that outlasted its time bound inside the sandbox is a time-out of
// the call, whatever else its result says.
void refuse_timed_out(nb::handle result) {
    // A result without the key counts as not timed out.
    if (truthy(result_mapping(result).attr("get")("timed_out", false)))
        fail(kCommandTimeout, "The workspace command timed out.");
}

// Read text whose UTF-8 form is longer than the bytes captured holds
// replacement characters for bytes that were not UTF-8. When the only one is
// the last character, where the read limit cut a multi-byte character of a
// longer file, the text before it is the read, cut at the last whole
// character; any other replaced byte means the file is not UTF-8 text.
// Returns the cut text, or an empty object when the file is not text.
nb::object whole_characters(nb::handle content, nb::handle captured, nb::handle limit,
                            nb::handle byte_count) {
    // Example with limit 5 and the 6-byte file "abcdé": the read holds "abcd" and the first byte
    // of "é", shown as one replacement character at index 4. The head is 4 bytes, so 5 - 4 = 1
    // byte was dropped and "abcd" is returned.
    Py_ssize_t length = PyUnicode_GetLength(content.ptr());
    Py_ssize_t first = PyUnicode_FindChar(content.ptr(), 0xFFFD, 0, length, 1);
    if (first == -2) throw nb::python_error();
    // A cut can explain the bad character only if it is the first and last one and the read
    // stopped exactly at the limit.
    if (first != length - 1 || !equal(captured, limit)) return nb::object();
    // If the file has no bytes beyond those captured, the broken sequence is the file's real
    // ending and not the work of the limit.
    int longer = PyObject_RichCompareBool(byte_count.ptr(), captured.ptr(), Py_GT);
    if (longer < 0) throw nb::python_error();
    if (!longer) return nb::object();
    nb::object head = nb::steal(PyUnicode_Substring(content.ptr(), 0, length - 1));
    if (!head.is_valid()) throw nb::python_error();
    Py_ssize_t head_bytes = 0;
    if (!PyUnicode_AsUTF8AndSize(head.ptr(), &head_bytes)) throw nb::python_error();
    // A UTF-8 character has at most four bytes, so an unfinished one accounts for one to three.
    long long dropped = nb::cast<long long>(captured) - static_cast<long long>(head_bytes);
    if (dropped < 1 || dropped > 3) return nb::object();
    return head;
}

// Every failure of the listing's own checks ends the workspace.
pyrt::Coro list_files(nb::object self, nb::object raw_path, nb::object scope) {
    // The path and session checks stand before the try block, so a bad path is refused without
    // ending a session.
    nb::object requested = normalize_relative_path(raw_path, true);
    nb::object session = self.attr("_require_session")();
    nb::object output;
    nb::object failure;
    try {
        nb::object result = co_await self.attr("_command")(
            session, scope, program_argv(kListScript, requested));
        if (!result_is_success(result)) fail(kOperationFailed, "Workspace listing failed.");
        nb::object records = parse_size_records(complete_text(result, "stdout"));
        // The total covers the records beyond the limit too, which is how truncation is known:
        // exactly kListingFileLimit records is a full listing, one more is a truncated one.
        Py_ssize_t total = PyList_GET_SIZE(records.ptr());
        nb::list files;
        for (Py_ssize_t i = 0; i < total && i < kListingFileLimit; ++i) {
            nb::handle record = PyList_GET_ITEM(records.ptr(), i);
            nb::dict entry;
            // A record holds the size at index 0 and the encoded path at index 1.
            entry["path"] = encoded_path(record[nb::int_(1)]);
            entry["size_bytes"] = record[nb::int_(0)];
            files.append(entry);
        }
        static pyrt::LazyAttr item_getter{"operator", "itemgetter"};
        // The sort orders the entries already kept; it does not choose which ones are kept.
        files.attr("sort")("key"_a = item_getter.get()("path"));
        nb::dict listing;
        listing["path"] = requested;
        listing["files"] = files;
        listing["truncated"] = total > kListingFileLimit;
        output = listing;
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        // Other exceptions, such as a cancellation, are raised again without invalidating the
        // session here. The failure was stored first because the await is not allowed in the
        // handler.
        if (is_execution_error(failure))
            co_await self.attr("_invalidate_session")(session, failure.attr("code"));
        pyrt::raise_object(failure);
    }
    co_return output;
}

// Runs two commands: one for the file's size, then one that reads at most the limit. The size from
// the first later shows whether the second saw the whole file.
pyrt::Coro read_file(nb::object self, nb::object raw_path, nb::object scope) {
    nb::object relative = normalize_relative_path(raw_path, false);
    nb::object session = self.attr("_require_session")();
    nb::object not_found = prefixed("Workspace file not found: ", relative);
    nb::object output;
    nb::object failure;
    try {
        nb::object sized = co_await self.attr("_command")(
            session, scope, program_argv(kStatScript, relative));
        // Must come before the success check, which also fails for a timed-out result and would
        // report the file as not found.
        refuse_timed_out(sized);
        if (!result_is_success(sized)) fail_text("workspace_not_found", not_found);
        nb::object byte_count = parse_byte_count(complete_text(sized, "stdout"));
        nb::object limit = nb::int_(kReadLimitBytes);
        // The lower of the fixed read limit and the session's output limit applies, so the read
        // program is not asked for more than the command may return.
        nb::object policy_limit = session.attr("policy").attr("max_command_output_bytes");
        int smaller = PyObject_RichCompareBool(policy_limit.ptr(), limit.ptr(), Py_LT);
        if (smaller < 0) throw nb::python_error();
        if (smaller) limit = policy_limit;
        nb::object result = co_await self.attr("_command")(
            session, scope, program_argv(kReadScript, relative, nb::str(limit)));
        refuse_timed_out(result);
        if (!result_is_success(result)) fail_text("workspace_not_found", not_found);
        nb::object mapping = result_mapping(result);
        // A missing entry comes back as None, which the type checks below refuse.
        nb::object captured = mapping.attr("get")("stdout_captured_byte_count");
        nb::object content = mapping.attr("get")("stdout");
        nb::object zero = nb::int_(0);
        bool invalid = !is_plain_int(captured) || !is_text(content);
        if (!invalid) {
            int negative = PyObject_RichCompareBool(captured.ptr(), zero.ptr(), Py_LT);
            if (negative < 0) throw nb::python_error();
            invalid = negative != 0;
        }
        if (invalid) fail(kOperationFailed, "Workspace read metadata was invalid.");
        nb::object encode_error;
        // Encoding fails for text with lone surrogates; the error is kept as the cause.
        nb::object encoded = utf8_bytes(content, &encode_error);
        if (!encoded.is_valid())
            fail_from(kOperationFailed, "Workspace read output was invalid.", encode_error);
        bool cut_character = false;
        // The captured count is of raw bytes, while a replacement character takes three bytes in
        // UTF-8. One bad byte in the text therefore makes the encoding two bytes longer than the
        // count.
        if (!equal(nb::int_(PyBytes_GET_SIZE(encoded.ptr())), captured)) {
            // Without a replacement character nothing explains the difference, so the counts
            // themselves are at fault and the file is not blamed.
            if (PyUnicode_FindChar(content.ptr(), 0xFFFD, 0, PyUnicode_GetLength(content.ptr()),
                                   1) == -1)
                fail(kOperationFailed, "Workspace read metadata was ambiguous.");
            content = whole_characters(content, captured, limit, byte_count);
            if (!content.is_valid())
                fail_text(kInputInvalid, prefixed("Workspace file is not UTF-8 text: ", relative));
            cut_character = true;
        }
        nb::object cut = truncate_utf8(content, limit);
        // Truncation has several sources: the sandbox's own flag, a character cut at the limit, or
        // a cut made just above. Failing those, a size of 10 with 4 bytes captured also counts.
        bool truncated = truthy(mapping.attr("get")("stdout_truncated", false)) || cut_character ||
                         truthy(cut[nb::int_(1)]);
        if (!truncated) {
            int more = PyObject_RichCompareBool(byte_count.ptr(), captured.ptr(), Py_GT);
            if (more < 0) throw nb::python_error();
            truncated = more != 0;
        }
        nb::dict read;
        read["path"] = relative;
        read["content"] = cut[nb::int_(0)];
        // This is the size of the file as measured by the first command, not the length of the
        // returned content.
        read["byte_count"] = byte_count;
        read["truncated"] = truncated;
        output = read;
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (failure.is_valid()) {
        if (is_execution_error(failure)) {
            std::string code = error_code(failure);
            // These codes concern the requested path or file, so the session stays usable. Other
            // execution errors, time-outs included, invalidate it.
            if (code != "workspace_path_denied" && code != "workspace_not_found" &&
                code != kInputInvalid)
                co_await self.attr("_invalidate_session")(session, failure.attr("code"));
        }
        pyrt::raise_object(failure);
    }
    co_return output;
}

}  // namespace

// Returns the text and whether it was cut, with the limit counted in UTF-8 bytes. "aé" is 3 bytes,
// so limit 2 leaves "a" and half of "é"; the half is dropped and the result is ("a", true). A size
// equal to the limit is not a cut.
nb::object truncate_utf8(nb::handle text, nb::handle limit) {
    nb::object encode_error;
    nb::object encoded = utf8_bytes(text, &encode_error);
    if (!encoded.is_valid())
        fail_from(kOperationFailed, "Workspace command output was invalid.", encode_error);
    Py_ssize_t bound = nb::cast<Py_ssize_t>(limit);
    Py_ssize_t size = PyBytes_GET_SIZE(encoded.ptr());
    if (size <= bound) return nb::make_tuple(text, false);
    // The size test has already failed for a negative limit, so even empty text comes back as
    // empty and marked as cut.
    if (bound < 0) bound = 0;
    // The bytes come from a valid encoding, so "ignore" can only drop an unfinished character at
    // the end.
    PyObject* head =
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.ptr()), bound, "ignore");
    if (!head) throw nb::python_error();
    return nb::make_tuple(nb::steal(head), true);
}

void add_read_methods(nb::dict ns) {
    ns["list_files"] = pyrt::method("list_files", &list_files, nb::arg("raw_path").none(),
                                    nb::arg("scope").none());
    ns["read_file"] = pyrt::method("read_file", &read_file, nb::arg("raw_path").none(),
                                   nb::arg("scope").none());
    // The leading handle is the class, which the helper doesn't need.
    ns["_parse_byte_count"] = pyrt::class_method(
        "_parse_byte_count", [](nb::handle, nb::handle text) { return parse_byte_count(text); },
        nb::arg("cls"), nb::arg("stdout").none());
    ns["_truncate_utf8"] = pyrt::class_method(
        "_truncate_utf8",
        [](nb::handle, nb::handle text, nb::handle limit) { return truncate_utf8(text, limit); },
        nb::arg("cls"), nb::arg("text").none(), nb::arg("limit").none());
}

}  // namespace dovrik_skill::workspace_runtime

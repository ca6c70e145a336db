// Workspace size accounting: the listing program's records parsed strictly,
// their printable path form, and the recount that holds the sandbox to the
// policy's per-file, file-count and total-byte limits.
#include "dovrik_skill/workspace/runtime_internal.h"

#include <cstring>

namespace dovrik_skill::workspace_runtime {

namespace {
// The listing program's text becomes pairs of size and raw path, which are checked against the
// policy and stored on the session as a map from path to size. refresh_file_sizes drives this: it
// runs the recount program through _command, parses its output, totals it in account_of and
// assigns the map only when every step has succeeded. A malformed record fails the whole recount
// instead of being skipped, since a dropped record would understate the usage. Ordinary failures
// other than timeouts and cancellation invalidate the session before they are raised.
constexpr const char* kAmbiguous = "Workspace filesystem metadata was ambiguous.";
constexpr const char* kLimitExceeded = "workspace_limit_exceeded";
}  // namespace

// Each line holds a decimal size, a space and the base64 form of the path bytes: "5 YS50eHQ="
// yields the pair 5 and a.txt. Base64 lets a path contain spaces, newlines or bytes that are not
// UTF-8 without breaking the line format. Empty output means no files and gives an empty list.
nb::object parse_size_records(nb::handle stdout_text) {
    static pyrt::LazyAttr a2b_base64{"binascii", "a2b_base64"};
    nb::list records;
    if (PyUnicode_GetLength(stdout_text.ptr()) == 0) return records;
    // A last line without its newline may have been cut short and still parse as a shorter, wrong
    // path, so the whole output is refused.
    if (!nb::cast<bool>(stdout_text.attr("endswith")("\n")))
        fail(kOperationFailed, "Workspace filesystem metadata was incomplete.");
    nb::object lines = stdout_text.attr("splitlines")();
    for (nb::handle line : lines) {
        // Splits at the first space only. A further space stays in the encoded part, where strict
        // base64 decoding rejects it.
        nb::object parts = line.attr("partition")(" ");
        nb::object size_text = parts[nb::int_(0)];
        nb::object separator = parts[nb::int_(1)];
        nb::object encoded = parts[nb::int_(2)];
        if (PyUnicode_GetLength(separator.ptr()) == 0 || PyUnicode_GetLength(encoded.ptr()) == 0)
            fail(kOperationFailed, kAmbiguous);
        nb::object size;
        nb::object raw;
        try {
            size = nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type))(size_text);
            nb::object ascii = encoded.attr("encode")("ascii");
            raw = a2b_base64.get()(ascii, "strict_mode"_a = true);
        } catch (nb::python_error& error) {
            // A bad number, a non-ASCII character and invalid base64 all raise ValueError or a
            // subclass of it, so one test covers them. Anything else, such as running out of
            // memory, is passed on unchanged.
            if (!error.matches(PyExc_ValueError)) throw;
            fail_from(kOperationFailed, kAmbiguous, error.value());
        }
        nb::object zero = nb::int_(0);
        int negative = PyObject_RichCompareBool(size.ptr(), zero.ptr(), Py_LT);
        if (negative < 0) throw nb::python_error();
        Py_ssize_t raw_size = PyBytes_GET_SIZE(raw.ptr());
        const char* bytes = PyBytes_AS_STRING(raw.ptr());
        // The length is tested before the first byte is read. Absolute paths and paths with a NUL
        // byte are refused, as is a negative size, which would lower the total.
        if (negative || raw_size == 0 || bytes[0] == '/' ||
            std::memchr(bytes, 0, static_cast<size_t>(raw_size)) != nullptr)
            fail(kOperationFailed, kAmbiguous);
        records.append(nb::make_tuple(size, raw));
    }
    return records;
}

// Percent-encodes the bytes outside the listed characters and the ASCII letters and digits. The
// percent sign itself is encoded too, so "a b%.txt" becomes "a b%25.txt" and cannot be mistaken
// for an escape.
nb::object encoded_path(nb::handle raw_path) {
    static pyrt::LazyAttr quote_from_bytes{"urllib.parse", "quote_from_bytes"};
    if (PyBytes_Check(raw_path.ptr()) && PyBytes_GET_SIZE(raw_path.ptr()) == 0) return nb::str("");
    return quote_from_bytes.get()(raw_path, "safe"_a = "/._-~ ");
}

namespace {

nb::object account_of(nb::handle records, nb::handle policy) {
    nb::dict account;
    nb::object total = nb::int_(0);
    for (nb::handle record : records) {
        nb::object size = record[nb::int_(0)];
        nb::object raw = record[nb::int_(1)];
        // A repeated path would be added to the total twice but fill only one entry of the map, so
        // the file count and the byte total would disagree.
        if (account.contains(raw)) fail(kOperationFailed, kAmbiguous);
        int above =
            PyObject_RichCompareBool(size.ptr(), policy.attr("max_file_bytes").ptr(), Py_GT);
        if (above < 0) throw nb::python_error();
        if (above) fail(kLimitExceeded, "A workspace file exceeds the file limit.");
        account[raw] = size;
        // The sum is a Python integer and cannot overflow, however large the reported sizes are.
        total = nb::steal(PyNumber_Add(total.ptr(), size.ptr()));
        if (!total.is_valid()) throw nb::python_error();
    }
    nb::object count = nb::int_(account.size());
    // Both limits are inclusive: with max_files at 100, one hundred files pass and the next one
    // fails.
    int too_many = PyObject_RichCompareBool(count.ptr(), policy.attr("max_files").ptr(), Py_GT);
    int too_big = PyObject_RichCompareBool(total.ptr(), policy.attr("max_total_bytes").ptr(), Py_GT);
    if (too_many < 0 || too_big < 0) throw nb::python_error();
    if (too_many || too_big) fail(kLimitExceeded, "Workspace aggregate limits are exceeded.");
    return account;
}

pyrt::Coro refresh_file_sizes(nb::object self, nb::object session, nb::object scope) {
    // Holds the exception past the handler, because C++ does not allow co_await inside a catch
    // block and invalidating the session has to be awaited.
    nb::object failure;
    try {
        // The bound fits max_files + 1 records of the longest path, so an
        // account over the file limit is reported as such; what the model's
        // commands may print has nothing to do with it.
        long long max_files = nb::cast<long long>(session.attr("policy").attr("max_files"));
        nb::dict options;
        options["max_output_bytes"] = nb::int_((max_files + 1) * kRecountRecordBytes);
        nb::object result = co_await self.attr("_command")(
            session, scope, program_argv(kRecountScript, nb::str(".")), **options);
        if (!result_is_success(result))
            fail(kOperationFailed, "Workspace accounting refresh failed.");
        nb::object records = parse_size_records(complete_text(result, "stdout"));
        nb::setattr(session, "file_sizes", account_of(records, session.attr("policy")));
    } catch (...) {
        failure = pyrt::current_exception_object();
    }
    if (!failure.is_valid()) co_return nb::none();
    // These leave unchanged and without invalidating the session here, so the caller sees the
    // original exception and decides what follows.
    if (is_cancellation(failure) || is_timeout_error(failure) || !is_ordinary_error(failure))
        pyrt::raise_object(failure);
    if (is_execution_error(failure)) {
        // The session is invalidated with the specific code of the error, for example the exceeded
        // limit. The general case below has no such code and raises a new execution error in place
        // of the original.
        co_await self.attr("_invalidate_session")(session, failure.attr("code"));
        pyrt::raise_object(failure);
    }
    co_await self.attr("_invalidate_session")(session);
    fail_from(kOperationFailed, "Workspace accounting refresh failed.", failure);
}

}  // namespace

void add_accounting_methods(nb::dict ns) {
    ns["_parse_size_records"] = pyrt::class_method(
        "_parse_size_records",
        [](nb::handle, nb::handle stdout_text) {
            // The binding accepts None for this argument, so the check here is what turns None and
            // other values that are not text into a TypeError.
            if (!is_text(stdout_text)) pyrt::raise(PyExc_TypeError, "stdout must be text");
            return parse_size_records(stdout_text);
        },
        nb::arg("cls"), nb::arg("stdout").none());
    ns["_encoded_path"] = pyrt::static_method(
        "_encoded_path", [](nb::handle raw_path) { return encoded_path(raw_path); },
        nb::arg("raw_path").none());
    ns["_refresh_file_sizes"] = pyrt::method("_refresh_file_sizes", &refresh_file_sizes,
                                             nb::arg("session").none(), nb::arg("scope").none(),
                                             "Account every path completely; ambiguity and quota "
                                             "excess stop all further work.");
}

}  // namespace dovrik_skill::workspace_runtime

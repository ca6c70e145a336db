// The path policy: the one gate every model-chosen path passes before it
// reaches the sandbox, and the guard that hands operations their session.
#include "dovrik_skill/workspace/runtime_internal.h"

#include <vector>

namespace dovrik_skill::workspace_runtime {

namespace {
constexpr const char* kDenied = "workspace_path_denied";
constexpr Py_UCS4 kFirstPrintableCodePoint = 32;
constexpr Py_UCS4 kDelCodePoint = 127;
}  // namespace

// Accepts only text already in normal form: the result is the stripped input itself, not a rebuilt
// path. "a//b", "./a" and "a/" are therefore refused rather than repaired. Text that is empty
// after stripping becomes "." when allow_missing is set.
nb::object normalize_relative_path(nb::handle raw_path, bool allow_missing) {
    if (!is_text(raw_path)) fail(kDenied, "Workspace path must be a string.");
    nb::object text = raw_path.attr("strip")();
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length == 0) {
        if (allow_missing) return nb::str(".");
        fail(kDenied, "Workspace path must not be empty.");
    }
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '\\' || ch == 0) fail(kDenied, "Backslash and NUL are not allowed.");
    }
    // Components as a pure POSIX path splits them: empty and "." segments
    // dropped, ".." kept.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> components;  // [start, end)
    bool traversal = false;
    Py_ssize_t start = 0;
    // Runs one step past the end so that the last component is closed too; the bound test comes
    // first, so index length is not read. "a/../b" yields starts 0, 2 and 5 with sizes 1, 2 and 1,
    // and the middle one sets traversal.
    for (Py_ssize_t i = 0; i <= length; ++i) {
        if (i < length && PyUnicode_READ(kind, data, i) != '/') continue;
        Py_ssize_t size = i - start;
        bool dot = size == 1 && PyUnicode_READ(kind, data, start) == '.';
        bool dot_dot = size == 2 && PyUnicode_READ(kind, data, start) == '.' &&
                       PyUnicode_READ(kind, data, start + 1) == '.';
        if (size > 0 && !dot) components.emplace_back(start, i);
        if (dot_dot) traversal = true;
        start = i + 1;
    }
    // Index 0 is in range because empty text has left the function above.
    if (PyUnicode_READ(kind, data, 0) == '/' || traversal)
        fail(kDenied, "Absolute and traversal paths are denied.");
    for (auto [begin, end] : components) {
        bool control = false;
        for (Py_ssize_t i = begin; i < end; ++i) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (ch == ':' || ch == '%') fail(kDenied, "Reserved path characters are denied.");
            // Only noted here, so a ':' or '%' later in the same component decides which message
            // is given.
            if (ch < kFirstPrintableCodePoint || ch == kDelCodePoint) control = true;
        }
        if (control) fail(kDenied, "Control characters are denied.");
    }
    // "." has no components and would join to "", so it must skip the comparison that refuses
    // other spellings.
    if (!equal(text, nb::str("."))) {
        nb::list parts;
        for (auto [begin, end] : components) {
            PyObject* part = PyUnicode_Substring(text.ptr(), begin, end);
            if (!part) throw nb::python_error();
            parts.append(nb::steal(part));
        }
        nb::object joined = nb::str("/").attr("join")(parts);
        if (!equal(joined, text)) fail(kDenied, "Malformed workspace path.");
    }
    return text;
}

namespace {

nb::object require_session(nb::handle self) {
    nb::object session = self.attr("_session");
    if (session.is_none()) fail("workspace_unavailable", "The workspace has not been prepared.");
    return session;
}

}  // namespace

void add_path_methods(nb::dict ns) {
    // none() lets Python's None through the binding, so it meets the text check and gets the path
    // error instead of a signature error.
    ns["normalize_relative_path"] = pyrt::static_method(
        "normalize_relative_path",
        [](nb::handle raw_path, bool allow_missing) {
            return normalize_relative_path(raw_path, allow_missing);
        },
        nb::arg("raw_path").none(), nb::kw_only(), nb::arg("allow_missing") = false);
    ns["_require_session"] = pyrt::method("_require_session", &require_session);
}

}  // namespace dovrik_skill::workspace_runtime

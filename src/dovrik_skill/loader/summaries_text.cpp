// Text helpers of the resource summaries: code-point access, stripping as
// str.strip() does, and the lazy line splitter.
#include "dovrik_skill/loader/summaries_internal.h"

namespace dovrik_skill::loader::summaries {

SummaryModule state;

CodePoints::CodePoints(nb::handle text)
    : kind_(PyUnicode_KIND(text.ptr())),
      data_(PyUnicode_DATA(text.ptr())),
      size_(PyUnicode_GET_LENGTH(text.ptr())) {}

void require_str(nb::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what,
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
}

nb::str slice(nb::handle text, Py_ssize_t start, Py_ssize_t end) {
    if (start == 0 && end == PyUnicode_GET_LENGTH(text.ptr())) return nb::borrow<nb::str>(text);
    PyObject* part = PyUnicode_Substring(text.ptr(), start, end);
    if (!part) throw nb::python_error();
    return nb::steal<nb::str>(part);
}

nb::str strip(nb::handle text) {
    CodePoints points(text);
    Py_ssize_t start = 0, end = points.size();
    while (start < end && Py_UNICODE_ISSPACE(points[start])) ++start;
    while (end > start && Py_UNICODE_ISSPACE(points[end - 1])) --end;
    return slice(text, start, end);
}

bool starts_with(nb::handle text, const char* ascii) {
    CodePoints points(text);
    Py_ssize_t i = 0;
    for (; ascii[i]; ++i) {
        if (i >= points.size() || points[i] != static_cast<unsigned char>(ascii[i])) return false;
    }
    return true;
}

bool is_empty(nb::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

bool pattern_matches(nb::handle pattern, nb::handle text) {
    return !pattern.attr("match")(text).is_none();
}

namespace {

bool is_line_boundary(Py_UCS4 ch) {
    switch (ch) {
        case 0x0A: case 0x0D: case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

}  // namespace

void find_line_end(const CodePoints& points, Py_ssize_t start, Py_ssize_t& end,
                   Py_ssize_t& next_start) {
    end = start;
    while (end < points.size() && !is_line_boundary(points[end])) ++end;
    next_start = end;
    if (end < points.size()) {
        bool crlf = points[end] == U'\r' && end + 1 < points.size() && points[end + 1] == U'\n';
        next_start += crlf ? 2 : 1;
    }
}

bool LineCursor::next(nb::str& line) {
    if (position_ >= points_.size()) return false;
    Py_ssize_t end, next_start;
    find_line_end(points_, position_, end, next_start);
    line = slice(text_, position_, end);
    position_ = next_start;
    return true;
}

}  // namespace dovrik_skill::loader::summaries

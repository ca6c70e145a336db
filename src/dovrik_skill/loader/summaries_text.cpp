// Text helpers of the resource summaries: code-point access, stripping as
// str.strip() does, and the lazy line splitter.
#include <cstdint>
#include <cstring>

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

// Where the first line boundary at or after `start` stands in one-byte text
// (code points below 256), or `size`. Eight bytes at a time are passed over
// while none of them is a control character or U+0085: the only code points
// below 256 that end a line.
Py_ssize_t one_byte_line_end(const unsigned char* text, Py_ssize_t start, Py_ssize_t size) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    Py_ssize_t i = start;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, sizeof word);
        std::uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
        std::uint64_t x85 = word ^ (0x85 * ones);
        std::uint64_t is_x85 = (x85 - ones) & ~x85 & highs;
        if ((below_space | is_x85) == 0) continue;
        // A flagged word may hold only tabs or other controls that end no line.
        for (Py_ssize_t k = i; k < i + 8; ++k) {
            if (is_line_boundary(text[k])) return k;
        }
    }
    while (i < size && !is_line_boundary(text[i])) ++i;
    return i;
}

}  // namespace

void find_line_end(const CodePoints& points, Py_ssize_t start, Py_ssize_t& end,
                   Py_ssize_t& next_start) {
    if (points.kind() == PyUnicode_1BYTE_KIND) {
        end = one_byte_line_end(static_cast<const unsigned char*>(points.data()), start, points.size());
    } else {
        end = start;
        while (end < points.size() && !is_line_boundary(points[end])) ++end;
    }
    next_start = end;
    if (end < points.size()) {
        bool crlf = points[end] == U'\r' && end + 1 < points.size() && points[end + 1] == U'\n';
        next_start += crlf ? 2 : 1;
    }
}

bool LineCursor::next_bounds(Py_ssize_t& start, Py_ssize_t& end) {
    if (position_ >= points_.size()) return false;
    Py_ssize_t next_start;
    start = position_;
    find_line_end(points_, position_, end, next_start);
    position_ = next_start;
    return true;
}

bool LineCursor::next(nb::str& line) {
    Py_ssize_t start, end;
    if (!next_bounds(start, end)) return false;
    line = slice(text_, start, end);
    return true;
}

}  // namespace dovrik_skill::loader::summaries

// Where frontmatter starts and ends in a SKILL.md text: the anchored block of
// _FRONTMATTER_RE and the close that _HERMES_FRONTMATTER_CLOSE_RE finds,
// located by direct scans that give the patterns' own answers on text.
#include "dovrik_skill/loader/frontmatter_events.h"

namespace dovrik_skill::loader::frontmatter {
namespace {

struct Chars {
    explicit Chars(PyObject* text)
        : kind(PyUnicode_KIND(text)), data(PyUnicode_DATA(text)), length(PyUnicode_GET_LENGTH(text)) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    bool fence_at(Py_ssize_t i) const {
        return i + 3 <= length && (*this)[i] == '-' && (*this)[i + 1] == '-' && (*this)[i + 2] == '-';
    }
    Py_ssize_t skip_blanks(Py_ssize_t i) const {
        while (i < length && ((*this)[i] == ' ' || (*this)[i] == '\t')) ++i;
        return i;
    }
    int kind;
    const void* data;
    Py_ssize_t length;
};

}  // namespace

std::optional<FrontmatterFences> find_frontmatter_fences(PyObject* text) {
    // \A---[ \t]*\r?\n
    Chars chars(text);
    if (!chars.fence_at(0)) return std::nullopt;
    Py_ssize_t i = chars.skip_blanks(3);
    if (i < chars.length && chars[i] == '\r') ++i;
    if (i >= chars.length || chars[i] != '\n') return std::nullopt;
    Py_ssize_t region_start = i + 1;
    // (.*?)^---[ \t]*\r?$\n? : the first line start from the region's start
    // on that holds a closing fence.
    for (Py_ssize_t line = region_start; line <= chars.length;) {
        if (chars.fence_at(line)) {
            Py_ssize_t j = chars.skip_blanks(line + 3);
            if (j < chars.length && chars[j] == '\r') {
                if (j + 1 == chars.length) return FrontmatterFences{region_start, line, j + 1};
                if (chars[j + 1] == '\n') return FrontmatterFences{region_start, line, j + 2};
            } else if (j == chars.length) {
                return FrontmatterFences{region_start, line, j};
            } else if (chars[j] == '\n') {
                return FrontmatterFences{region_start, line, j + 1};
            }
        }
        while (line < chars.length && chars[line] != '\n') ++line;
        if (line >= chars.length) break;
        ++line;
    }
    return std::nullopt;
}

std::optional<Py_ssize_t> find_hermes_close(PyObject* text, Py_ssize_t from) {
    // \n---\s*\n : a line feed, three hyphens, and a run of white space that
    // holds a line feed.
    Chars chars(text);
    for (Py_ssize_t i = from; i + 4 < chars.length + 1; ++i) {
        if (chars[i] != '\n' || !chars.fence_at(i + 1)) continue;
        for (Py_ssize_t j = i + 4; j < chars.length && Py_UNICODE_ISSPACE(chars[j]); ++j)
            if (chars[j] == '\n') return i;
    }
    return std::nullopt;
}

}  // namespace dovrik_skill::loader::frontmatter

// Shared between the files of the module dovrik_skill.loader.summaries: text
// helpers over Python strings, the lazy line splitter and the extractors.
#pragma once

#include <cstddef>
#include <functional>

#include "dovrik_skill/loader/summaries.h"
#include "pyrt/pyrt.h"

namespace dovrik_skill::loader::summaries {

// Module objects the extractors use, set once while the module executes
// (process lifetime).
struct SummaryModule {
    PyObject* module = nullptr;
    PyObject* hash_encoding_re = nullptr;   // _HASH_ENCODING_RE
    PyObject* pep263_re = nullptr;          // _PEP263_RE
    PyObject* fence_open_re = nullptr;      // _FENCE_OPEN_RE
    PyObject* atx_heading_re = nullptr;     // _ATX_HEADING_RE
    PyObject* hr_re = nullptr;              // _HR_RE
    PyObject* bare_heading_re = nullptr;    // _BARE_HEADING_RE
    PyObject* skipped_tokens = nullptr;     // _PY_SKIPPED_TOKENS
    PyObject* docstring_end_tokens = nullptr;  // _PY_DOCSTRING_END_TOKENS
    PyObject* string_token = nullptr;       // tokenize.STRING
};
extern SummaryModule state;

// A read-only view of the code points of a Python string.
class CodePoints {
public:
    explicit CodePoints(nb::handle text);
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    Py_ssize_t size() const { return size_; }
    int kind() const { return kind_; }
    const void* data() const { return data_; }

private:
    int kind_;
    const void* data_;
    Py_ssize_t size_;
};

// Raises TypeError unless `value` is a str.
void require_str(nb::handle value, const char* what);

nb::str slice(nb::handle text, Py_ssize_t start, Py_ssize_t end);
nb::str strip(nb::handle text);
bool starts_with(nb::handle text, const char* ascii);
bool is_empty(nb::handle text);
// Whether `pattern.match(text)` finds a match.
bool pattern_matches(nb::handle pattern, nb::handle text);

// The lines of a text exactly as str.splitlines() gives them (without their
// ends), produced one at a time.
class LineCursor {
public:
    explicit LineCursor(nb::handle text) : text_(nb::borrow(text)), points_(text) {}
    bool next(nb::str& line);
    // The bounds of the next line, without making a string of it.
    bool next_bounds(Py_ssize_t& start, Py_ssize_t& end);
    const CodePoints& points() const { return points_; }
    nb::str line(Py_ssize_t start, Py_ssize_t end) const { return slice(text_, start, end); }

private:
    nb::object text_;
    CodePoints points_;
    Py_ssize_t position_ = 0;
};

// Where the line starting at `start` ends, and where the next one begins.
void find_line_end(const CodePoints& points, Py_ssize_t start, Py_ssize_t& end,
                   Py_ssize_t& next_start);

nb::str text_summary(nb::handle text);
bool is_decorative_separator(nb::handle body);
nb::str hash_comment_summary(nb::handle text, nb::handle encoding_re);
nb::object decode_python_escape(nb::handle match);
nb::str python_docstring_line(nb::handle text);
nb::str python_summary(nb::handle text);
nb::tuple clean_block_comment_line(nb::handle raw);
nb::object single_line_comment(nb::handle line);
nb::str c_style_comment_summary(nb::handle text);
nb::str markdown_summary(nb::handle text);
// The docstring line of a Python text read through `readline`, which
// returns the next line with its "\n" (the empty string at the end).
nb::str python_docstring_line_from(nb::handle readline);
// The docstring line a module's leading string literal gives (its text as
// the tokenizer shows it, prefix and quotes included).
nb::str docstring_line_of_literal(nb::handle literal_text);

// The same rules on the bytes of valid UTF-8 text. A result is a stretch of
// those bytes, already stripped.
struct ByteRange {
    const unsigned char* begin = nullptr;
    const unsigned char* end = nullptr;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    bool empty() const { return begin == end; }
};

// Whether the bytes hold no zero byte and are strict UTF-8 (no overlong
// form, surrogate or code point above U+10FFFF), as the host's strict
// decoder accepts them.
bool valid_utf8_text(const unsigned char* data, std::size_t size);
ByteRange strip_bytes(ByteRange range);
bool starts_with(ByteRange range, const char* ascii);

// The lines of valid UTF-8 text, as str.splitlines() splits the decoded text.
class ByteLines {
public:
    explicit ByteLines(ByteRange text) : position_(text.begin), end_(text.end), window_(text.begin) {}
    bool next(ByteRange& line);

private:
    const unsigned char* position_;
    const unsigned char* end_;
    // The 64 bytes from `window_` are looked at together: a bit of
    // `specials_` is set for each byte of them not yet visited that is a
    // control character or not ASCII, the only bytes that can begin a line
    // boundary.
    const unsigned char* window_;
    std::uint64_t specials_ = 0;
    bool window_loaded_ = false;
};

// Whether a raw line (one of the first two) is an encoding declaration.
using EncodingTest = std::function<bool(ByteRange raw)>;
// The tests of _HASH_ENCODING_RE and _PEP263_RE on a raw line's bytes.
bool is_hash_encoding_line(ByteRange raw);
bool is_pep263_line(ByteRange raw);

ByteRange text_summary_bytes(ByteRange text);
ByteRange hash_comment_summary_bytes(ByteRange text, const EncodingTest& is_encoding_line);
ByteRange c_style_comment_summary_bytes(ByteRange text);
ByteRange markdown_summary_bytes(ByteRange text);

}  // namespace dovrik_skill::loader::summaries

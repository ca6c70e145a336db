// One-line summaries of resource files: the rule is chosen by the file's
// suffix and applied to its UTF-8 text; nothing in the file is ever run.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dovrik_skill/loader/summaries_internal.h"

namespace dovrik_skill::loader::summaries {
namespace {

constexpr Py_ssize_t kSummaryMaxChars = 200;

pyrt::LazyAttr pure_posix_path{"pathlib", "PurePosixPath"};

PyObject* text_summary_function = nullptr;  // the _DISPATCH default

nb::object keep(nb::object value, PyObject*& slot) {
    slot = nb::object(value).release().ptr();
    return value;
}

bool is_control(Py_UCS4 ch) { return ch < 0x20 || (ch >= 0x7F && ch <= 0x9F); }

// Replaces what must never reach a summary: surrogate code points (they
// cannot be encoded as UTF-8) and control characters, which could hide or
// garble what the summary shows. Whitespace controls become a space, the
// others U+FFFD. The length stays the same.
nb::str sanitize(nb::str summary) {
    CodePoints points(summary);
    // Most summaries hold nothing to replace: they are kept as they are.
    Py_ssize_t first = 0;
    while (first < points.size() && !is_control(points[first]) && !Py_UNICODE_IS_SURROGATE(points[first])) ++first;
    if (first == points.size()) return summary;
    std::u32string out;
    out.reserve(static_cast<std::size_t>(points.size()));
    for (Py_ssize_t i = 0; i < points.size(); ++i) {
        Py_UCS4 ch = points[i];
        bool control = is_control(ch);
        if (control || Py_UNICODE_IS_SURROGATE(ch)) ch = control && Py_UNICODE_ISSPACE(ch) ? U' ' : 0xFFFD;
        out.push_back(ch);
    }
    PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                 static_cast<Py_ssize_t>(out.size()));
    if (!result) throw nb::python_error();
    return nb::steal<nb::str>(result);
}

// The original extractors of _DISPATCH: while the table still holds them,
// their rules run natively on the bytes.
PyObject* hash_function = nullptr;
PyObject* python_function = nullptr;
PyObject* c_style_function = nullptr;
PyObject* markdown_function = nullptr;

nb::str decoded(ByteRange range) {
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(range.begin),
                                          static_cast<Py_ssize_t>(range.size()), "strict");
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// The str of an ASCII suffix. The first suffixes seen are kept, their hash
// with them, so that the common ones are neither made nor hashed again for
// the dispatch table's lookup.
nb::object suffix_text(std::string_view suffix) {
    struct Kept {
        std::string text;
        PyObject* value;
    };
    static std::vector<Kept> kept;
    for (const Kept& entry : kept)
        if (entry.text == suffix) return nb::borrow(entry.value);
    nb::str made(suffix.data(), suffix.size());
    if (PyObject_Hash(made.ptr()) == -1) throw nb::python_error();
    if (kept.size() < 32) kept.push_back(Kept{std::string(suffix), nb::object(made).release().ptr()});
    return made;
}

// The lower-cased suffix of PurePosixPath(path), taken natively for a
// plain "/"-joined text path whose last component is an ordinary name.
nb::object lowered_suffix(nb::handle path) {
    if (PyUnicode_Check(path.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
        if (text == nullptr) {
            PyErr_Clear();
        } else {
            std::string_view whole(text, static_cast<std::size_t>(size));
            std::size_t slash = whole.rfind('/');
            std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
            if (!name.empty() && name != ".") {
                std::size_t dot = name.rfind('.');
                if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) return nb::str("");
                std::string suffix(name.substr(dot));
                bool ascii = true;
                for (char& c : suffix) {
                    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
                    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                }
                if (ascii) return suffix_text(suffix);
            }
        }
    }
    return pure_posix_path.get()(path).attr("suffix").attr("lower")();
}

// A readline over the text's lines split at "\n", made into host strings
// one at a time, as the tokenizer asks for them. The bytes are borrowed:
// once the summary is made the readline is emptied, so a reference to it
// that outlived the call could never reach them.
struct ReadlineState {
    const unsigned char* position;
    const unsigned char* end;
};

nb::object lazy_readline(const std::shared_ptr<ReadlineState>& state) {
    return nb::cpp_function([state]() -> nb::str {
        const unsigned char* start = state->position;
        if (start >= state->end) return nb::str("");
        const void* newline = std::memchr(start, '\n', static_cast<std::size_t>(state->end - start));
        const unsigned char* stop = newline ? static_cast<const unsigned char*>(newline) + 1 : state->end;
        state->position = stop;
        return decoded({start, stop});
    });
}

// What the tokenizer makes of the start of a Python file, read from the
// bytes for the shapes where it is certain, so that the common files need
// no tokenizer at all: blank lines (spaces and tabs) and comment lines pass
// as its NL and COMMENT tokens; then comes the end of the text, or a name at
// the start of a line that is no string prefix (the first token is not a
// string, so there is no docstring whatever follows), or a string literal
// without prefix at the start of a line, closed by its quote and followed
// by nothing but blanks and the line's end, a comment or the end of the
// text (the token after it is NEWLINE, COMMENT or ENDMARKER). Every other
// shape, and any "\r" or form feed on the way, is left to the tokenizer.
struct LeadingToken {
    enum Kind { kNoDocstring, kLiteral, kAskTokenizer } kind = kAskTokenizer;
    ByteRange literal;  // kLiteral: the literal, quotes included
};

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_name_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The end of the literal opened at `open`, or null when it is not closed as
// the tokenizer closes it without doubt.
const unsigned char* literal_end(const unsigned char* open, const unsigned char* end) {
    unsigned char quote = *open;
    bool triple = end - open >= 3 && open[1] == quote && open[2] == quote;
    for (const unsigned char* p = open + (triple ? 3 : 1); p < end; ++p) {
        if (*p == '\r') return nullptr;
        if (*p == '\\') {
            if (p + 1 == end || p[1] == '\r') return nullptr;
            ++p;  // the escaped character, a line end too, belongs to the literal
            continue;
        }
        if (!triple && *p == '\n') return nullptr;  // unterminated
        if (*p != quote) continue;
        if (!triple) return p + 1;
        if (end - p >= 3 && p[1] == quote && p[2] == quote) return p + 3;
    }
    return nullptr;
}

LeadingToken leading_python_token(ByteRange text) {
    const unsigned char* p = text.begin;
    const unsigned char* end = text.end;
    while (p < end) {
        const unsigned char* line = p;
        while (p < end && is_blank(*p)) ++p;
        if (p == end) return {LeadingToken::kNoDocstring, {}};  // only the end marker follows
        if (*p == '\n') {
            ++p;
            continue;
        }
        if (*p == '#') {
            const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            const unsigned char* stop = newline ? static_cast<const unsigned char*>(newline) : end;
            if (std::memchr(p, '\r', static_cast<std::size_t>(stop - p))) return {};
            p = newline ? stop + 1 : end;
            continue;
        }
        if (p != line) return {};  // an indented first token
        if (is_name_start(*p)) {
            const unsigned char* q = p;
            while (q < end && is_name_char(*q)) ++q;
            if (q < end && (*q == '"' || *q == '\'' || *q >= 0x80)) return {};
            return {LeadingToken::kNoDocstring, {}};
        }
        if (*p != '"' && *p != '\'') return {};
        const unsigned char* close = literal_end(p, end);
        if (close == nullptr) return {};
        const unsigned char* after = close;
        while (after < end && is_blank(*after)) ++after;
        if (after < end && *after != '\n' && *after != '#') return {};
        if (after < end && *after == '#') {
            const void* newline = std::memchr(after, '\n', static_cast<std::size_t>(end - after));
            const unsigned char* stop = newline ? static_cast<const unsigned char*>(newline) : end;
            if (std::memchr(after, '\r', static_cast<std::size_t>(stop - after))) return {};
        }
        return {LeadingToken::kLiteral, {p, close}};
    }
    return {LeadingToken::kNoDocstring, {}};
}

nb::str python_docstring_of(ByteRange text) {
    LeadingToken leading = leading_python_token(text);
    if (leading.kind == LeadingToken::kNoDocstring) return nb::str("");
    if (leading.kind == LeadingToken::kLiteral) return docstring_line_of_literal(decoded(leading.literal));
    auto state = std::make_shared<ReadlineState>(ReadlineState{text.begin, text.end});
    struct Empty {
        ReadlineState* state;
        ~Empty() { state->position = state->end = nullptr; }
    } empty_after{state.get()};
    return python_docstring_line_from(lazy_readline(state));
}

// The first SUMMARY_MAX_CHARS code points of an already stripped stretch of
// valid UTF-8, as text: only those are ever decoded.
nb::str cut_summary(ByteRange found) {
    const unsigned char* p = found.begin;
    for (Py_ssize_t count = 0; p < found.end && count < kSummaryMaxChars; ++count) {
        unsigned char lead = *p;
        p += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return sanitize(decoded({found.begin, p}));
}

nb::object host_extractor_summary(nb::handle extractor, ByteRange text) {
    try {
        return extractor(decoded(text));
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_SyntaxError) ||
            error.matches(PyExc_RecursionError)) {
            return nb::str("");
        }
        throw;
    }
}

nb::str finished(nb::handle summary) {
    require_str(summary, "summary");
    nb::str stripped = strip(summary);
    Py_ssize_t size = PyUnicode_GET_LENGTH(stripped.ptr());
    return sanitize(slice(stripped, 0, size < kSummaryMaxChars ? size : kSummaryMaxChars));
}

nb::str summarize_resource(nb::handle path, nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    return summarize_resource_bytes(path, static_cast<const unsigned char*>(view.buf),
                                    static_cast<std::size_t>(view.len));
}

}  // namespace

nb::str summarize_resource_bytes(nb::handle path, const unsigned char* bytes, std::size_t size) {
    if (size == 0 || !valid_utf8_text(bytes, size)) return nb::str("");
    ByteRange text{bytes, bytes + size};
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) text.begin += 3;

    nb::object suffix = lowered_suffix(path);
    static pyrt::LazyName dispatch_name{"_DISPATCH"};
    nb::object dispatch = nb::handle(state.module).attr(dispatch_name.get());
    nb::object extractor;
    if (PyDict_CheckExact(dispatch.ptr())) {
        // dict.get(suffix, default), without the method call.
        PyObject* found = PyDict_GetItemWithError(dispatch.ptr(), suffix.ptr());
        if (found == nullptr && PyErr_Occurred()) throw nb::python_error();
        extractor = nb::borrow(found != nullptr ? found : text_summary_function);
    } else {
        extractor = dispatch.attr("get")(suffix, nb::handle(text_summary_function));
    }
    PyObject* rule = extractor.ptr();
    ByteRange found;
    if (rule == text_summary_function) {
        found = text_summary_bytes(text);
    } else if (rule == markdown_function) {
        found = markdown_summary_bytes(text);
    } else if (rule == c_style_function) {
        found = c_style_comment_summary_bytes(text);
    } else if (rule == hash_function) {
        found = hash_comment_summary_bytes(text, is_hash_encoding_line);
    } else if (rule == python_function) {
        nb::object line;
        try {
            line = python_docstring_of(text);
        } catch (nb::python_error& error) {
            if (error.matches(PyExc_ValueError) || error.matches(PyExc_SyntaxError) ||
                error.matches(PyExc_RecursionError)) {
                return nb::str("");
            }
            throw;
        }
        if (!is_empty(line)) return finished(line);
        found = hash_comment_summary_bytes(text, is_pep263_line);
    } else {
        return finished(host_extractor_summary(extractor, text));
    }
    if (found.empty()) return nb::str("");
    return cut_summary(found);
}

void require_loaded() {
    static bool loaded = false;
    if (!loaded) {
        pyrt::import("dovrik_skill.loader.summaries");
        loaded = true;
    }
}

namespace {

// The Python face of the line splitter: an iterator over the lines of one
// text, each split only when it is asked for.
nb::object make_line_iterator_class() {
    nb::dict ns;
    ns["__slots__"] = nb::make_tuple("_text", "_position");
    ns["__init__"] = pyrt::method("__init__", [](nb::handle self, nb::handle text) {
        require_str(text, "text");
        pyrt::set_frozen_field(self, "_text", text);
        pyrt::set_frozen_field(self, "_position", nb::int_(0));
    });
    ns["__iter__"] = pyrt::method("__iter__", [](nb::handle self) { return nb::borrow(self); });
    ns["__next__"] = pyrt::method("__next__", [](nb::handle self) -> nb::object {
        // Both attributes can be reassigned from Python: check them before
        // reading the text's storage.
        nb::object text = self.attr("_text");
        require_str(text, "text");
        Py_ssize_t position = nb::cast<Py_ssize_t>(self.attr("_position"));
        CodePoints points(text);
        if (position < 0) position = 0;
        if (position >= points.size()) {
            PyErr_SetNone(PyExc_StopIteration);
            throw nb::python_error();
        }
        Py_ssize_t end, next_start;
        find_line_end(points, position, end, next_start);
        pyrt::set_frozen_field(self, "_position", nb::int_(next_start));
        return slice(text, position, end);
    });
    return pyrt::make_class("dovrik_skill.loader.summaries", "_LineIterator",
                            nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                            ns);
}

nb::object compile(const char* pattern, bool ignore_case = false) {
    static pyrt::LazyAttr re_compile{"re", "compile"};
    static pyrt::LazyAttr re_ignorecase{"re", "IGNORECASE"};
    if (ignore_case) return re_compile.get()(pattern, re_ignorecase.get());
    return re_compile.get()(pattern);
}

nb::object frozen_set(nb::handle items) {
    PyObject* set = PyFrozenSet_New(items.ptr());
    if (!set) throw nb::python_error();
    return nb::steal(set);
}

}  // namespace
}  // namespace dovrik_skill::loader::summaries

PYRT_SUBMODULE(loader_summaries, "dovrik_skill.loader.summaries", false) {
    using namespace dovrik_skill::loader::summaries;
    m.attr("__doc__") = "Deterministic resource summary extraction.";
    state.module = nb::object(m).release().ptr();
    nb::object tokenize = pyrt::import("tokenize");

    m.attr("SUMMARY_MAX_CHARS") = kSummaryMaxChars;
    m.attr("_PEP263_RE") =
        keep(compile(R"re(^[ \t\f]*#.*?coding[:=][ \t]*([-_.a-zA-Z0-9]+))re"), state.pep263_re);
    m.attr("_HASH_ENCODING_RE") = keep(
        compile(R"re(^[ \t\f]*#.*?(?<![a-z])(?:file)?(?:en)?coding[:=][ \t]*[-_.a-z0-9]+)re", true),
        state.hash_encoding_re);
    m.attr("_FENCE_OPEN_RE") = keep(compile(R"re(^[ \t]{0,3}(`{3,}|~{3,}))re"), state.fence_open_re);
    m.attr("_ATX_HEADING_RE") =
        keep(compile(R"re(^[ \t]{0,3}#{1,6}[ \t]+(.*)$)re"), state.atx_heading_re);
    m.attr("_ATX_CLOSING_RE") = compile(R"re((?:^|[ \t]+)#+[ \t]*$)re");
    m.attr("_HR_RE") = keep(
        compile(R"re(^[ \t]{0,3}(?:(?:-[ \t]*){3,}|(?:\*[ \t]*){3,}|(?:_[ \t]*){3,})$)re"),
        state.hr_re);
    m.attr("_BARE_HEADING_RE") =
        keep(compile(R"re(^[ \t]{0,3}#{1,6}[ \t]*$)re"), state.bare_heading_re);
    m.attr("_LINE_BODY_RE") =
        compile("[^\n\r\x0b\x0c\x1c\x1d\x1e\u0085\u2028\u2029]*");
    m.attr("_DECORATIVE_CHARS") =
        frozen_set(nb::make_tuple(" ", "\t", "#", "/", "+", "-", "=", "*", "~", "_"));
    m.attr("_MAX_PEP263_LINES") = 2;
    m.attr("_PY_SKIPPED_TOKENS") =
        keep(frozen_set(nb::make_tuple(tokenize.attr("ENCODING"), tokenize.attr("NL"),
                                       tokenize.attr("NEWLINE"), tokenize.attr("COMMENT"))),
             state.skipped_tokens);
    m.attr("_PY_DOCSTRING_END_TOKENS") =
        keep(frozen_set(nb::make_tuple(tokenize.attr("NEWLINE"), tokenize.attr("ENDMARKER"),
                                       tokenize.attr("COMMENT"))),
             state.docstring_end_tokens);
    keep(tokenize.attr("STRING"), state.string_token);
    m.attr("_PY_TEXT_STRING_PREFIX_CHARS") = "rRuU";
    m.attr("_TRIPLE_QUOTES") = frozen_set(nb::make_tuple("\"\"\"", "'''"));
    m.attr("_PY_ESCAPE_RE") = compile(
        R"re(\\(\r\n|[\n\r\\'\"abfnrtv]|[0-7]{1,3}|x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|N\{[^}\n]*\}))re");
    nb::dict simple;
    simple["\r\n"] = "";
    simple["\n"] = "";
    simple["\r"] = "";
    simple["\\"] = "\\";
    simple["'"] = "'";
    simple["\""] = "\"";
    simple["a"] = "\a";
    simple["b"] = "\b";
    simple["f"] = "\f";
    simple["n"] = "\n";
    simple["r"] = "\r";
    simple["t"] = "\t";
    simple["v"] = "\v";
    m.attr("_PY_SIMPLE_ESCAPES") = simple;

    nb::object text_fn =
        keep(pyrt::function("_text_summary", &text_summary, nb::arg("text")), text_summary_function);
    nb::object hash_fn = keep(pyrt::function("_hash_comment_summary", &hash_comment_summary,
                                             nb::arg("text").none(),
                                             nb::arg("encoding_re").none() = nb::handle(state.hash_encoding_re)),
                              hash_function);
    nb::object python_fn =
        keep(pyrt::function("_python_summary", &python_summary, nb::arg("text")), python_function);
    nb::object c_style_fn =
        keep(pyrt::function("_c_style_comment_summary", &c_style_comment_summary, nb::arg("text")), c_style_function);
    nb::object markdown_fn =
        keep(pyrt::function("_markdown_summary", &markdown_summary, nb::arg("text")), markdown_function);
    nb::dict dispatch;
    dispatch[".py"] = python_fn;
    dispatch[".sh"] = hash_fn;
    dispatch[".bash"] = hash_fn;
    dispatch[".rb"] = hash_fn;
    dispatch[".js"] = c_style_fn;
    dispatch[".ts"] = c_style_fn;
    dispatch[".md"] = markdown_fn;
    m.attr("_DISPATCH") = dispatch;
    {
        static pyrt::LazyAttr callable{"collections.abc", "Callable"};
        nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        nb::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
        nb::list arguments;
        arguments.append(str_type);
        nb::object extractor_type = callable.get()[nb::make_tuple(arguments, str_type)];
        nb::dict annotations;
        annotations["_DISPATCH"] = dict_type[nb::make_tuple(str_type, extractor_type)];
        m.attr("__annotations__") = annotations;
    }

    pyrt::def(m, "summarize_resource",
        &summarize_resource, nb::arg("path").none(), nb::arg("data").none());
    nb::object line_iterator = make_line_iterator_class();
    pyrt::def(m, "_iter_lines",
        [line_iterator](nb::handle text) { return line_iterator(text); }, nb::arg("text").none());
    m.attr("_text_summary") = text_fn;
    m.attr("_is_decorative_separator") =
        pyrt::function("_is_decorative_separator", &is_decorative_separator, nb::arg("body"));
    m.attr("_hash_comment_summary") = hash_fn;
    m.attr("_decode_python_escape") =
        pyrt::function("_decode_python_escape", &decode_python_escape, nb::arg("match"));
    m.attr("_python_docstring_line") =
        pyrt::function("_python_docstring_line", &python_docstring_line, nb::arg("text"));
    m.attr("_python_summary") = python_fn;
    m.attr("_clean_block_comment_line") =
        pyrt::function("_clean_block_comment_line", &clean_block_comment_line, nb::arg("raw"));
    m.attr("_single_line_comment") =
        pyrt::function("_single_line_comment", &single_line_comment, nb::arg("line"));
    m.attr("_c_style_comment_summary") = c_style_fn;
    m.attr("_markdown_summary") = markdown_fn;
}

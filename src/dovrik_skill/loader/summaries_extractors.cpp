// The summary rules by kind of file: plain text, hash comments, Python
// docstrings, C-style comments and Markdown headings.
#include <string>

#include "dovrik_skill/loader/summaries_internal.h"

namespace dovrik_skill::loader::summaries {
namespace {

// Turns the text of a source or document file into a one-line summary, with one extractor for each
// kind of file. The extractors pull lines one at a time from a LineCursor and return as soon as
// the answer is settled, giving an empty string when nothing descriptive turns up. Python text
// goes through the tokenizer first: the leading string literal is unquoted, its escapes are
// decoded, and text_summary picks its first non-blank line; without one, the hash-comment rules
// take over. The compiled patterns and token sets come from the shared `state`, which must be
// filled in before the Python and Markdown extractors run.
pyrt::LazyAttr string_io{"io", "StringIO"};
pyrt::LazyAttr generate_tokens{"tokenize", "generate_tokens"};
pyrt::LazyAttr token_error{"tokenize", "TokenError"};
pyrt::LazyAttr unicode_lookup{"unicodedata", "lookup"};
pyrt::LazyAttr re_compile{"re", "compile"};
pyrt::LazyAttr re_escape{"re", "escape"};

// Line indexes 0 and 1 are tested for an encoding declaration; from index 2 on, such a line counts
// as an ordinary comment.
constexpr int kMaxPep263Lines = 2;

// PySet_Contains gives -1 on failure, such as an unhashable item, so that case is thrown rather
// than read as "not in the set".
bool contains(PyObject* set, nb::handle item) {
    int found = PySet_Contains(set, item.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// Blanks are in the set so that a spaced rule such as "- - -" is still decoration.
bool is_decorative_char(Py_UCS4 ch) {
    switch (ch) {
        case U' ': case U'\t': case U'#': case U'/': case U'+':
        case U'-': case U'=': case U'*': case U'~': case U'_':
            return true;
        default:
            return false;
    }
}

nb::str empty() { return nb::str(""); }

// The next item of a Python iterator, or an empty object at its end.
nb::object next_item(nb::handle iterator) {
    // PyIter_Next returns null both at the end and on an error; the pending exception tells the
    // two apart.
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(item);
}

// Reads the digits from `from` to the end without checking them, so the caller must have validated
// them for `base`. OR-ing with 0x20 folds "A" to "a", which gives 10. For "x41" from 1 in base 16
// the value is 4 * 16 + 1 = 65. Eight hexadecimal digits just fill the 32 bits.
Py_UCS4 parse_digits(const CodePoints& points, Py_ssize_t from, int base) {
    Py_UCS4 value = 0;
    for (Py_ssize_t i = from; i < points.size(); ++i) {
        Py_UCS4 ch = points[i];
        Py_UCS4 digit = ch <= U'9' ? ch - U'0' : (ch | 0x20) - U'a' + 10;
        value = value * base + digit;
    }
    return value;
}

// PyUnicode_FromOrdinal raises ValueError above 0x10FFFF, so decode_escape_text checks the range
// before calling this.
nb::object character(Py_UCS4 code_point) {
    PyObject* result = PyUnicode_FromOrdinal(static_cast<int>(code_point));
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

bool is_space_or_tab(Py_UCS4 ch) { return ch == U' ' || ch == U'\t'; }

// What _ATX_CLOSING_RE.sub("", title) gives, in one pass: the closing run of
// "#" (after spaces or tabs, or at the start) and the blanks around it are
// dropped. The pattern itself backtracks quadratically over long runs of
// blanks, which a hostile heading line can hold.
nb::str without_closing_run(nb::handle title) {
    CodePoints points(title);
    Py_ssize_t end = points.size();
    while (end > 0 && is_space_or_tab(points[end - 1])) --end;
    // With no closing run the title is returned as it was, trailing blanks included;
    // markdown_summary strips the result afterwards.
    if (end == 0 || points[end - 1] != U'#') return nb::borrow<nb::str>(title);
    Py_ssize_t run = end;
    while (run > 0 && points[run - 1] == U'#') --run;
    // A run attached to a word belongs to the title, so "C#" is kept whole. For "Title ## ", `end`
    // is 8, `run` is 6 and `start` is 5, which leaves "Title".
    if (run > 0 && !is_space_or_tab(points[run - 1])) return nb::borrow<nb::str>(title);
    Py_ssize_t start = run;
    while (start > 0 && is_space_or_tab(points[start - 1])) --start;
    return slice(title, 0, start);
}

// A fence closes on a run of the same character at least as long as the opening one, with nothing
// but blanks after it. An opening run of four therefore asks for {4,}, and a line of three stays
// inside the block.
nb::object closing_fence_pattern(nb::handle fence) {
    nb::str first = slice(fence, 0, 1);
    std::string pattern = "^[ \\t]{0,3}";
    pattern += nb::cast<std::string>(re_escape.get()(first));
    pattern += '{';
    pattern += std::to_string(PyUnicode_GET_LENGTH(fence.ptr()));
    pattern += ",}[ \\t]*$";
    return re_compile.get()(nb::str(pattern.c_str(), pattern.size()));
}

}  // namespace

nb::str text_summary(nb::handle text) {
    require_str(text, "text");
    LineCursor lines(text);
    nb::str line;
    while (lines.next(line)) {
        nb::str stripped = strip(line);
        if (!is_empty(stripped)) return stripped;
    }
    return empty();
}

// Empty or blank text is not a separator, so callers that want to skip it must also test for
// emptiness.
bool is_decorative_separator(nb::handle body) {
    require_str(body, "body");
    nb::str stripped = strip(body);
    CodePoints points(stripped);
    if (points.size() == 0) return false;
    for (Py_ssize_t i = 0; i < points.size(); ++i) {
        if (!is_decorative_char(points[i])) return false;
    }
    return true;
}

nb::str hash_comment_summary(nb::handle text, nb::handle encoding_re) {
    require_str(text, "text");
    LineCursor lines(text);
    nb::str raw;
    for (int index = 0; lines.next(raw); ++index) {
        nb::str line = strip(raw);
        // A "#!" line is passed over at index 0 alone; further down it is read as a comment whose
        // body starts with "!".
        if (index == 0 && starts_with(line, "#!")) continue;
        // The pattern gets the raw line, not the stripped one, because its match is anchored at
        // the line's own start. Blank lines advance `index` too, so they use up the two-line
        // allowance.
        if (index < kMaxPep263Lines && pattern_matches(encoding_re, raw)) continue;
        if (is_empty(line)) continue;
        // The first line of anything but comment ends the search, so comments below code are not
        // used.
        if (!starts_with(line, "#")) return empty();
        nb::str body = strip(slice(line, 1, PyUnicode_GET_LENGTH(line.ptr())));
        if (!is_empty(body) && !is_decorative_separator(body)) return body;
    }
    return empty();
}

namespace {

// The text one escape denotes: `escape` is what follows the backslash,
// `whole` the escape as written (returned when it names no character).
nb::object decode_escape_text(nb::handle escape, nb::handle whole) {
    require_str(escape, "escape");
    CodePoints points(escape);
    Py_UCS4 first = points.size() ? points[0] : 0;
    // A backslash before a line break joins the lines, so the pair yields no text. "\r\n" is the
    // one two-character form of this; the one-character forms are in the switch.
    if (points.size() == 2 && first == U'\r' && points[1] == U'\n') return empty();
    if (points.size() == 1) {
        switch (first) {
            case U'\n': case U'\r': return empty();
            case U'\\': case U'\'': case U'"': return nb::borrow(escape);
            case U'a': return character(0x07);
            case U'b': return character(0x08);
            case U'f': return character(0x0C);
            case U'n': return character(0x0A);
            case U'r': return character(0x0D);
            case U't': return character(0x09);
            case U'v': return character(0x0B);
            // A single octal digit such as "0" also has length one and falls through to the number
            // parsing below.
            default: break;
        }
    }
    if (first == U'N') {
        // Drops the leading "N{" and the closing "}" to leave the bare character name.
        nb::str name = slice(escape, 2, points.size() - 1);
        try {
            return unicode_lookup.get()(name);
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_KeyError)) throw;
            return nb::borrow(whole);
        }
    }
    // The hexadecimal forms skip their letter, while an octal escape starts with its first digit:
    // "x41" and "101" both give 65, "A".
    Py_UCS4 code_point = (first == U'x' || first == U'u' || first == U'U')
                             ? parse_digits(points, 1, 16)
                             : parse_digits(points, 0, 8);
    // An eight-digit escape can exceed the Unicode range: "U00110000" gives 0x110000 and stays as
    // written. Three octal digits reach 511 at most.
    if (code_point > 0x10FFFF) return nb::borrow(whole);
    return character(code_point);
}

bool is_hex(Py_UCS4 ch) {
    return (ch >= U'0' && ch <= U'9') || (ch >= U'a' && ch <= U'f') || (ch >= U'A' && ch <= U'F');
}

// This list must agree with the one-character cases in decode_escape_text; a character listed here
// but not there would be parsed as an octal digit.
bool is_simple_escape(Py_UCS4 ch) {
    switch (ch) {
        case U'\n': case U'\r': case U'\\': case U'\'': case U'"': case U'a': case U'b':
        case U'f': case U'n': case U'r': case U't': case U'v':
            return true;
        default:
            return false;
    }
}

// Whether `count` hexadecimal digits follow position `from`.
bool hex_digits_at(const CodePoints& points, Py_ssize_t from, Py_ssize_t count) {
    if (from + count > points.size()) return false;
    for (Py_ssize_t i = from; i < from + count; ++i) {
        if (!is_hex(points[i])) return false;
    }
    return true;
}

// What _PY_ESCAPE_RE.sub(_decode_python_escape, value) gives, in one pass.
// The pattern's character-name branch rescans the rest of the line from every
// backslash, which is quadratic on a hostile line of unclosed names; here a
// name scan that found no closing brace is remembered, so no later name
// before the same stop is scanned again.
nb::object decode_escapes(nb::handle value) {
    require_str(value, "value");
    CodePoints points(value);
    const Py_ssize_t size = points.size();
    nb::list parts;
    Py_ssize_t copied = 0;       // start of the text not yet taken into parts
    Py_ssize_t unclosed_to = -1;  // a name started before this stop has no "}"
    // A backslash that is the last character has nothing to escape and stays in the text.
    for (Py_ssize_t at = 0; at + 1 < size; ++at) {
        if (points[at] != U'\\') continue;
        Py_UCS4 next = points[at + 1];
        Py_ssize_t end = -1;  // end of the escape beginning at `at`, if one does
        // Tested before the simple escapes, since "\r" is one of them: taking it alone would leave
        // the "\n" behind in the text.
        if (next == U'\r' && at + 2 < size && points[at + 2] == U'\n') {
            end = at + 3;
        } else if (is_simple_escape(next)) {
            end = at + 2;
        } else if (next >= U'0' && next <= U'7') {
            // Takes up to three octal digits, so a backslash followed by "1012" decodes "101" to
            // "A" and leaves "2" as text.
            end = at + 2;
            while (end < size && end < at + 4 && points[end] >= U'0' && points[end] <= U'7') ++end;
        } else if (next == U'x' || next == U'u' || next == U'U') {
            Py_ssize_t digits = next == U'x' ? 2 : next == U'u' ? 4 : 8;
            // With too few digits `end` stays -1 and the backslash is kept literally.
            if (hex_digits_at(points, at + 2, digits)) end = at + 2 + digits;
        } else if (next == U'N' && at + 2 < size && points[at + 2] == U'{' &&
                   at + 3 > unclosed_to) {
            Py_ssize_t scan = at + 3;
            while (scan < size && points[scan] != U'}' && points[scan] != U'\n') ++scan;
            if (scan < size && points[scan] == U'}') {
                end = scan + 1;
            } else {
                unclosed_to = scan;
            }
        }
        if (end < 0) continue;
        parts.append(slice(value, copied, at));
        parts.append(decode_escape_text(slice(value, at + 1, end), slice(value, at, end)));
        copied = end;
        // The loop's increment then lands on `end`, so the second backslash of an escaped pair
        // cannot begin another escape: two backslashes and "n" give a backslash and "n", not a
        // line break.
        at = end - 1;
    }
    // An escape is at least two characters long, so 0 means none was found and the original string
    // can be returned unchanged.
    if (copied == 0) return nb::borrow(value);
    parts.append(slice(value, copied, size));
    return nb::str("").attr("join")(parts);
}

}  // namespace

// Takes a match whose group 1 is the text after the backslash and whose group 0 is the whole
// escape.
nb::object decode_python_escape(nb::handle match) {
    return decode_escape_text(match.attr("group")(1), match.attr("group")(0));
}

nb::str python_docstring_line(nb::handle text) {
    require_str(text, "text");
    nb::object readline;
    try {
        readline = string_io.get()(text).attr("readline");
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_ValueError)) return empty();
        throw;
    }
    return python_docstring_line_from(readline);
}

nb::str python_docstring_line_from(nb::handle readline) {
    try {
        // Tokens are pulled one by one, no further than the one after the literal, so a tokenizing
        // error later in the text does not matter.
        nb::object tokens = generate_tokens.get()(readline);
        nb::object token;
        do {
            token = next_item(tokens);
            if (!token.is_valid()) return empty();  // the stream ended
        } while (contains(state.skipped_tokens, token.attr("type")));
        nb::object type = token.attr("type");
        if (!type.equal(nb::handle(state.string_token))) return empty();
        nb::object after = next_item(tokens);
        // The literal is accepted when the next token's type is in the end set or the stream stops
        // there. This look-ahead lets a string that merely begins a longer statement be refused.
        if (after.is_valid() && !contains(state.docstring_end_tokens, after.attr("type"))) {
            return empty();
        }

        nb::object literal_text = token.attr("string");
        require_str(literal_text, "token string");
        return docstring_line_of_literal(literal_text);
    } catch (nb::python_error& error) {
        // Text that cannot be tokenized counts as having no docstring, which lets python_summary
        // fall back to comments; other exceptions propagate.
        if (error.matches(token_error.get()) || error.matches(PyExc_SyntaxError) ||
            error.matches(PyExc_ValueError) || error.matches(PyExc_StopIteration)) {
            return empty();
        }
        throw;
    }
}

nb::str docstring_line_of_literal(nb::handle literal_text) {
    try {
        nb::str literal = nb::borrow<nb::str>(literal_text);
        CodePoints points(literal);
        Py_ssize_t start = 0;
        bool raw = false;
        for (; start < points.size(); ++start) {
            Py_UCS4 ch = points[start];
            // Other prefix letters, such as "b" or "f", stop the loop here and then fail the quote
            // test below, so those literals give no summary.
            if (ch != U'r' && ch != U'R' && ch != U'u' && ch != U'U') break;
            if (ch == U'r' || ch == U'R') raw = true;
        }
        if (start >= points.size() || (points[start] != U'"' && points[start] != U'\'')) {
            return empty();
        }
        Py_ssize_t remaining = points.size() - start;
        Py_UCS4 quote = points[start];
        // The length test keeps `""` an empty single-quoted literal. For `r"""Hi"""`, `start` is 1
        // and the size 9, so the value runs from 4 to 6.
        bool triple = remaining >= 3 && points[start + 1] == quote && points[start + 2] == quote;
        Py_ssize_t quote_length = triple ? 3 : 1;
        Py_ssize_t value_end = points.size() - quote_length;
        // The end is clamped to the start, so a literal too short to hold both quotes gives an
        // empty value and not a reversed range.
        nb::object value = slice(literal, start + quote_length,
                                 value_end > start + quote_length ? value_end
                                                                  : start + quote_length);
        if (!raw) {
            value = decode_escapes(value);
        }
        // Lines are chosen after decoding, so an escaped line break at the front of the literal
        // ends an empty first line and the text behind it is used.
        return text_summary(value);
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_ValueError)) return empty();
        throw;
    }
}

nb::str python_summary(nb::handle text) {
    nb::str line = python_docstring_line(text);
    if (!is_empty(line)) return line;
    return hash_comment_summary(text, nb::handle(state.pep263_re));
}

nb::tuple clean_block_comment_line(nb::handle raw) {
    require_str(raw, "raw");
    nb::str close("*/");
    Py_ssize_t at = PyUnicode_Find(raw.ptr(), close.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw nb::python_error();
    bool closed = at >= 0;
    nb::str kept = closed ? slice(raw, 0, at) : nb::borrow<nb::str>(raw);
    nb::str text = strip(kept);
    if (starts_with(text, "*")) text = strip(slice(text, 1, PyUnicode_GET_LENGTH(text.ptr())));
    return nb::make_tuple(text, closed);
}

// None means the line is no "//" comment, while an empty string means it is one without
// descriptive text; c_style_comment_summary goes on to the block test for the first and to the
// next line for the second. The line must already be stripped.
nb::object single_line_comment(nb::handle line) {
    require_str(line, "line");
    if (!starts_with(line, "//")) return nb::none();
    nb::str rest = strip(slice(line, 2, PyUnicode_GET_LENGTH(line.ptr())));
    if (is_decorative_separator(rest)) return empty();
    return rest;
}

nb::str c_style_comment_summary(nb::handle text) {
    require_str(text, "text");
    LineCursor lines(text);
    nb::str raw;
    bool in_block = false;
    // The comment text of one block-comment line, when it is descriptive.
    auto block_content = [&in_block](nb::handle part) -> nb::object {
        nb::tuple cleaned = clean_block_comment_line(part);
        // Updated before the content is judged, so a decorative line that also closes the block
        // still ends it.
        in_block = !nb::cast<bool>(cleaned[1]);
        nb::object content = cleaned[0];
        if (!is_empty(content) && !is_decorative_separator(content)) return content;
        return nb::object();
    };
    for (int index = 0; lines.next(raw); ++index) {
        nb::str line = strip(raw);
        if (index == 0 && starts_with(line, "#!")) continue;
        if (is_empty(line)) continue;
        // Checked before the "//" test, because inside a block those characters are ordinary text.
        if (in_block) {
            nb::object content = block_content(line);
            if (content.is_valid()) return nb::borrow<nb::str>(content);
            continue;
        }
        nb::object comment = single_line_comment(line);
        if (!comment.is_none()) {
            if (!is_empty(comment)) return nb::borrow<nb::str>(comment);
            continue;
        }
        if (!starts_with(line, "/*")) return empty();
        nb::object content = block_content(slice(line, 2, PyUnicode_GET_LENGTH(line.ptr())));
        if (content.is_valid()) return nb::borrow<nb::str>(content);
    }
    return empty();
}

nb::str markdown_summary(nb::handle text) {
    require_str(text, "text");
    LineCursor lines(text);
    const CodePoints& points = lines.points();
    Py_ssize_t start, end;
    nb::object first_prose;
    nb::object fence_close;
    Py_UCS4 fence_char = 0;
    while (lines.next_bounds(start, end)) {
        // The first code point after at most three blanks of indentation.
        Py_ssize_t i = start;
        while (i - start < 3 && i < end && (points[i] == U' ' || points[i] == U'\t')) ++i;
        // After four blanks the marker is itself a blank, so a deeply indented "#" or fence is not
        // treated as markup; 0 stands for a line with nothing left.
        Py_UCS4 marker = i < end ? points[i] : 0;
        if (fence_close.is_valid()) {
            // Comparing the first character avoids making a string and running the pattern for
            // most fenced lines. A fence that is never closed hides the rest of the text.
            if (marker == fence_char && pattern_matches(fence_close, lines.line(start, end))) {
                fence_close = nb::object();
            }
            continue;
        }
        bool may_be_markup = marker == U'`' || marker == U'~' || marker == U'#' ||
                             marker == U'-' || marker == U'*' || marker == U'_';
        // Once the first prose line is known only markup can change the
        // summary: plain lines are passed over without making strings.
        if (!may_be_markup && first_prose.is_valid()) continue;
        nb::str raw = lines.line(start, end);
        if (may_be_markup) {
            // Tried before headings and rules, because everything up to the closing fence must be
            // ignored.
            nb::object fence = nb::handle(state.fence_open_re).attr("match")(raw);
            if (!fence.is_none()) {
                nb::object run = fence.attr("group")(1);
                fence_close = closing_fence_pattern(run);
                fence_char = marker;
                continue;
            }
        }
        nb::str line = strip(raw);
        if (is_empty(line)) continue;
        if (may_be_markup) {
            nb::object heading = nb::handle(state.atx_heading_re).attr("match")(raw);
            if (!heading.is_none()) {
                nb::object title = heading.attr("group")(1);
                require_str(title, "heading");
                nb::str stripped = strip(without_closing_run(title));
                // A heading with text wins at once, even over prose seen earlier: "Intro" followed
                // by "# Title" gives "Title". A heading left empty is passed over.
                if (!is_empty(stripped)) return stripped;
                continue;
            }
            if (pattern_matches(nb::handle(state.hr_re), raw) ||
                pattern_matches(nb::handle(state.bare_heading_re), raw)) {
                continue;
            }
        }
        // Kept as a fallback while the search for a heading goes on; later prose does not replace
        // it.
        if (!first_prose.is_valid()) first_prose = line;
    }
    return first_prose.is_valid() ? nb::borrow<nb::str>(first_prose) : empty();
}

}  // namespace dovrik_skill::loader::summaries

// The common small frontmatter, read natively: block mappings with plain keys,
// plain, quoted and block scalars, block sequences of scalars and nested block
// mappings, all on LF or CR LF lines without tabs. Each construct is read as
// PyYAML's pure-Python scanner reads it (the reference); anything else, and
// anything a profile would refuse (repeated keys, uneven nested mappings, a
// top level that is no mapping), is declined, and the caller takes the engines'
// path instead.
#include <optional>
#include <vector>

#include "dovrik_skill/loader/frontmatter_events.h"

namespace dovrik_skill::loader::frontmatter {
namespace {

// Real frontmatter nests two or three levels; deeper documents take the
// engines' path, which knows the recursion limits.
constexpr std::size_t kSubsetNestingLimit = 16;
constexpr Py_ssize_t kSubsetKeyLength = 128;

struct Declined {};

struct Line {
    Py_ssize_t start;  // first character
    Py_ssize_t end;    // the line break (or the end of the text)
    Py_ssize_t indent;
    bool has_break;
    bool blank() const { return start + indent == end; }
};

bool is_key_start(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_key_char(Py_UCS4 c) { return is_key_start(c) || c == '-' || c == '.'; }

// Characters that open something other than a plain scalar (or may).
bool is_indicator(Py_UCS4 c) {
    switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
    case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
        return true;
    default:
        return false;
    }
}

int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The replacement of a one-character escape of a double-quoted scalar.
std::optional<Py_UCS4> escape_replacement(Py_UCS4 c) {
    switch (c) {
    case '0': return 0x00;
    case 'a': return 0x07;
    case 'b': return 0x08;
    case 't': return 0x09;
    case 'n': return 0x0A;
    case 'v': return 0x0B;
    case 'f': return 0x0C;
    case 'r': return 0x0D;
    case 'e': return 0x1B;
    case ' ': return 0x20;
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    case 'N': return 0x85;
    case '_': return 0xA0;
    case 'L': return 0x2028;
    case 'P': return 0x2029;
    default: return std::nullopt;
    }
}

// Over the characters of one str kind (one, two or four bytes each).
template <typename Char>
class SubsetReader {
public:
    explicit SubsetReader(PyObject* text) : text_(text) {
        data_ = static_cast<const Char*>(PyUnicode_DATA(text));
        length_ = PyUnicode_GET_LENGTH(text);
    }

    std::optional<SubsetDocument> read() {
        try {
            split_lines();
            return document();
        } catch (const Declined&) {
            return std::nullopt;
        }
    }

private:
    [[noreturn]] static void decline() { throw Declined{}; }

    Py_UCS4 at(Py_ssize_t i) const { return i < length_ ? static_cast<Py_UCS4>(data_[i]) : 0; }

    // Lines of LF or CR LF. Characters outside the printable set both
    // engines read alike, tabs and lone carriage returns are declined.
    void split_lines() {
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i <= length_; ++i) {
            Py_UCS4 c = at(i);
            bool last = i == length_;
            bool line_feed = c == '\n' && !last;
            bool crlf = c == '\r' && at(i + 1) == '\n' && i + 1 < length_;
            if (line_feed || crlf || last) {
                if (last && start == length_) break;
                Py_ssize_t indent = 0;
                while (start + indent < i && at(start + indent) == ' ') ++indent;
                lines_.push_back(Line{start, i, indent, !last});
                if (crlf) ++i;
                start = i + 1;
                continue;
            }
            if (c >= 0x20 && c < 0x7F) continue;
            if (c < 0xA0 || c == 0x2028 || c == 0x2029 || c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF) ||
                c == 0xFFFE || c == 0xFFFF)
                decline();
        }
    }

    bool insignificant(const Line& line) const { return line.blank() || at(line.start + line.indent) == '#'; }

    // The index of the next line holding a token, from `from`.
    std::size_t next_significant(std::size_t from) const {
        while (from < lines_.size() && insignificant(lines_[from])) ++from;
        return from;
    }

    // Moves to the next line holding a token; false when the block whose
    // entries stand at `indent` ends before it (a less indented line or the
    // text's end).
    bool next_entry(Py_ssize_t indent) {
        line_ = next_significant(line_);
        if (line_ == lines_.size() || lines_[line_].indent < indent) return false;
        if (lines_[line_].indent > indent) decline();
        return true;
    }

    void event(EventKind kind) { events_.push_back(kind); }

    nb::object substring(Py_ssize_t from, Py_ssize_t to) const {
        return checked(PyUnicode_Substring(text_, from, to));
    }

    nb::object from_code_points(const std::vector<Py_UCS4>& chars) const {
        return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(),
                                                 static_cast<Py_ssize_t>(chars.size())));
    }

    std::optional<SubsetDocument> document() {
        event(EventKind::stream_start);
        event(EventKind::document_start);
        std::size_t first = next_significant(0);
        if (first == lines_.size()) decline();  // empty: the top level is no mapping
        Py_ssize_t indent = lines_[first].indent;
        line_ = first;
        nb::dict locations;
        nb::object root = mapping(indent, 1, &locations);
        if (next_significant(line_) != lines_.size()) decline();
        event(EventKind::document_end);
        event(EventKind::stream_end);
        return SubsetDocument{root, locations, relaxation_, std::move(events_)};
    }

    // A key at `line`, column `indent`: its end (after the colon).
    Py_ssize_t key_end(const Line& line, Py_ssize_t indent) const {
        Py_ssize_t i = line.start + indent;
        if (!is_key_start(at(i))) decline();
        while (i < line.end && is_key_char(at(i))) ++i;
        if (i - (line.start + indent) > kSubsetKeyLength || i >= line.end || at(i) != ':') decline();
        if (i + 1 < line.end && at(i + 1) != ' ') decline();
        return i + 1;
    }

    nb::object mapping(Py_ssize_t indent, std::size_t depth, nb::dict* locations) {
        if (depth > kSubsetNestingLimit) decline();
        event(EventKind::mapping_start);
        nb::dict result;
        Py_ssize_t child_mapping_column = -1;
        while (next_entry(indent)) {
            const Line& line = lines_[line_];
            Py_ssize_t after_colon = key_end(line, indent);
            event(EventKind::scalar);
            nb::object key = substring(line.start + indent, after_colon - 1);
            int present = PyDict_Contains(result.ptr(), key.ptr());
            if (present < 0) throw nb::python_error();
            if (present) decline();
            if (locations) {
                nb::object location = nb::make_tuple(nb::int_(line_ + 1), nb::int_(indent));
                if (PyDict_SetItem(locations->ptr(), key.ptr(), location.ptr()) < 0) throw nb::python_error();
            }
            nb::object value = node(after_colon, indent, depth, true, &child_mapping_column);
            if (PyDict_SetItem(result.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        }
        event(EventKind::mapping_end);
        return result;
    }

    nb::object sequence(Py_ssize_t indent, std::size_t depth, bool indentless) {
        if (depth > kSubsetNestingLimit) decline();
        event(EventKind::sequence_start);
        nb::list result;
        while (next_entry(indent)) {
            const Line& line = lines_[line_];
            Py_ssize_t dash = line.start + indent;
            bool entry = at(dash) == '-' && (dash + 1 == line.end || at(dash + 1) == ' ');
            if (!entry) {
                if (indentless) break;  // the next key of the mapping around it
                decline();
            }
            nb::object item = node(dash + 1, indent, depth, false, nullptr);
            if (PyList_Append(result.ptr(), item.ptr()) < 0) throw nb::python_error();
        }
        event(EventKind::sequence_end);
        return result;
    }

    // The node after a key's colon or an entry's dash at `position` of the
    // current line, inside a block whose indentation is `indent`.
    nb::object node(Py_ssize_t position, Py_ssize_t indent, std::size_t depth, bool mapping_value,
                    Py_ssize_t* child_mapping_column) {
        const Line& line = lines_[line_];
        while (position < line.end && at(position) == ' ') ++position;
        Py_UCS4 c = position < line.end ? at(position) : 0;
        if (c == 0 || c == '#') return nested(indent, depth, mapping_value, child_mapping_column);
        nb::object value;
        if (c == '"' || c == '\'') {
            Py_ssize_t end = 0;
            value = c == '"' ? double_quoted(position, end) : single_quoted(position, end);
            end_of_line(end);
            event(EventKind::scalar);
        } else if (c == '[') {
            value = flow_sequence(position);
        } else if (c == '|' || c == '>') {
            value = block_scalar(position, indent);
            event(EventKind::scalar);
            return value;
        } else if (is_indicator(c)) {
            decline();
        } else {
            value = plain(position, indent);
            event(EventKind::scalar);
        }
        ++line_;
        // Nothing may continue the scalar on deeper lines.
        std::size_t next = next_significant(line_);
        if (next < lines_.size() && lines_[next].indent > indent) decline();
        return value;
    }

    // What follows a colon or dash with nothing after it on its line: a
    // nested block on the next lines, or the empty scalar.
    nb::object nested(Py_ssize_t indent, std::size_t depth, bool mapping_value, Py_ssize_t* child_mapping_column) {
        ++line_;
        std::size_t next = next_significant(line_);
        if (next < lines_.size()) {
            const Line& below = lines_[next];
            Py_ssize_t first = below.start + below.indent;
            bool entry = at(first) == '-' && (first + 1 == below.end || at(first + 1) == ' ');
            if (below.indent > indent) {
                if (!mapping_value) decline();  // a collection in a sequence entry
                line_ = next;
                if (entry) return sequence(below.indent, depth + 1, false);
                // Sibling mapping values start in one column.
                if (*child_mapping_column < 0) *child_mapping_column = below.indent;
                else if (*child_mapping_column != below.indent) decline();
                return mapping(below.indent, depth + 1, nullptr);
            }
            if (below.indent == indent && entry && mapping_value) {
                line_ = next;
                return sequence(indent, depth + 1, true);
            }
        }
        event(EventKind::scalar);
        return substring(0, 0);
    }

    // After a quoted scalar or flow collection closing at `position`:
    // spaces, then the line's end or a comment.
    void end_of_line(Py_ssize_t position) const {
        const Line& line = lines_[line_];
        Py_ssize_t i = position;
        while (i < line.end && at(i) == ' ') ++i;
        if (i < line.end && (at(i) != '#' || i == position)) decline();
    }

    // A quoted scalar that closes on its line; `end` is set after its quote.
    nb::object single_quoted(Py_ssize_t position, Py_ssize_t& end) {
        const Line& line = lines_[line_];
        std::vector<Py_UCS4> chars;
        Py_ssize_t i = position + 1;
        for (;;) {
            if (i >= line.end) decline();  // continues on the next line
            Py_UCS4 c = at(i);
            if (c == '\'') {
                if (at(i + 1) != '\'' || i + 1 >= line.end) break;
                chars.push_back('\'');
                i += 2;
                continue;
            }
            chars.push_back(c);
            ++i;
        }
        end = i + 1;
        return from_code_points(chars);
    }

    nb::object double_quoted(Py_ssize_t position, Py_ssize_t& end) {
        const Line& line = lines_[line_];
        std::vector<Py_UCS4> chars;
        Py_ssize_t i = position + 1;
        for (;;) {
            if (i >= line.end) decline();
            Py_UCS4 c = at(i);
            if (c == '"') break;
            if (c != '\\') {
                chars.push_back(c);
                ++i;
                continue;
            }
            Py_UCS4 escape = at(++i);
            if (i >= line.end) decline();  // an escaped line break
            if (std::optional<Py_UCS4> replaced = escape_replacement(escape)) {
                chars.push_back(*replaced);
                ++i;
                continue;
            }
            int digits = escape == 'x' ? 2 : escape == 'u' ? 4 : escape == 'U' ? 8 : 0;
            if (digits == 0 || i + digits >= line.end) decline();
            unsigned long long code = 0;
            for (int k = 1; k <= digits; ++k) {
                int value = hex_value(at(i + k));
                if (value < 0) decline();
                code = code * 16 + static_cast<unsigned>(value);
            }
            // Surrogates and what lies past the last code point are the
            // engines' to report.
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) decline();
            chars.push_back(static_cast<Py_UCS4>(code));
            i += digits + 1;
        }
        end = i + 1;
        return from_code_points(chars);
    }

    // The run of a plain scalar on one line from `position`: after its last
    // non-space character; `comment` is set when a comment ends it. A colon
    // before a space or the line's end would make it a key.
    Py_ssize_t plain_run(const Line& line, Py_ssize_t position, bool& comment) const {
        Py_ssize_t end = position;
        comment = false;
        for (Py_ssize_t i = position; i < line.end; ++i) {
            Py_UCS4 c = at(i);
            if (c == ' ') {
                if (i + 1 < line.end && at(i + 1) == '#') {
                    comment = true;
                    break;
                }
                continue;
            }
            if (c == ':' && (i + 1 == line.end || at(i + 1) == ' ')) decline();
            end = i + 1;
        }
        return end;
    }

    // A plain scalar in a block whose indentation is `indent`; it goes on
    // over the lines below that are deeper than the block, each line break
    // folded to a space, or to the blank lines it spans.
    nb::object plain(Py_ssize_t position, Py_ssize_t indent) {
        bool comment = false;
        Py_ssize_t end = plain_run(lines_[line_], position, comment);
        std::vector<Py_UCS4> chars;
        bool continued = false;
        std::size_t j = line_ + 1;
        while (!comment) {
            std::size_t breaks = 0;
            while (j < lines_.size() && lines_[j].blank() && lines_[j].has_break) {
                ++breaks;
                ++j;
            }
            if (j >= lines_.size() || lines_[j].blank()) break;
            const Line& next = lines_[j];
            Py_ssize_t first = next.start + next.indent;
            if (next.indent <= indent || at(first) == '#') break;
            if (is_indicator(at(first))) decline();
            if (!continued) {
                for (Py_ssize_t k = position; k < end; ++k) chars.push_back(at(k));
                continued = true;
            }
            chars.insert(chars.end(), breaks == 0 ? 1 : breaks, breaks == 0 ? ' ' : '\n');
            Py_ssize_t run_end = plain_run(next, first, comment);
            for (Py_ssize_t k = first; k < run_end; ++k) chars.push_back(at(k));
            line_ = j++;
        }
        return continued ? from_code_points(chars) : substring(position, end);
    }

    // A flow sequence of plain and quoted scalars that closes on its line;
    // the strict profile refuses it, so the lenient profile's relaxation
    // points at the first one.
    nb::object flow_sequence(Py_ssize_t position) {
        const Line& line = lines_[line_];
        if (relaxation_.is_none())
            relaxation_ = nb::make_tuple(text("nonportable_frontmatter"), nb::int_(line_ + 2),
                                         nb::int_(position - line.start + 1));
        event(EventKind::sequence_start);
        nb::list result;
        Py_ssize_t i = position + 1;
        auto skip_spaces = [&] {
            while (i < line.end && at(i) == ' ') ++i;
        };
        skip_spaces();
        if (at(i) == ']' && i < line.end) {
            ++i;
        } else {
            for (;;) {
                Py_UCS4 c = i < line.end ? at(i) : 0;
                nb::object item;
                if (c == '"' || c == '\'') {
                    Py_ssize_t quote = i;
                    item = c == '"' ? double_quoted(quote, i) : single_quoted(quote, i);
                } else {
                    item = flow_plain(i);
                }
                event(EventKind::scalar);
                if (PyList_Append(result.ptr(), item.ptr()) < 0) throw nb::python_error();
                skip_spaces();
                c = i < line.end ? at(i) : 0;
                if (c == ']') {
                    ++i;
                    break;
                }
                if (c != ',') decline();
                ++i;
                skip_spaces();
                if (i >= line.end || at(i) == ']') decline();  // a trailing comma
            }
        }
        event(EventKind::sequence_end);
        end_of_line(i);
        return result;
    }

    // A plain scalar inside a flow sequence, from `i` (moved past it) to a
    // comma or the closing bracket; only characters both readings treat as
    // text, a colon before other text included.
    nb::object flow_plain(Py_ssize_t& i) {
        const Line& line = lines_[line_];
        Py_ssize_t start = i;
        Py_UCS4 first = i < line.end ? at(i) : 0;
        bool starts = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                      (first >= '0' && first <= '9') || first == '_' || first == '.' || first == '/' ||
                      first == '(' || first == '$' || first >= 0xA0;
        if (!starts) decline();
        Py_ssize_t end = i;
        for (; i < line.end; ++i) {
            Py_UCS4 c = at(i);
            if (c == ',' || c == ']') break;
            switch (c) {
            case '[': case '{': case '}': case '?': case '#': case '"': case '\'':
                decline();
            case ':': {
                Py_UCS4 after = i + 1 < line.end ? at(i + 1) : 0;
                if (after == 0 || after == ' ' || after == ',' || after == '[' || after == ']' || after == '{' ||
                    after == '}')
                    decline();
                break;
            }
            default:
                break;
            }
            if (c != ' ') end = i + 1;
        }
        return substring(start, end);
    }

    // Whether a line holds only spaces, and no more than `indent` of them.
    bool break_line(const Line& line, Py_ssize_t indent) const {
        return line.blank() && line.end - line.start <= indent;
    }

    // A literal or folded block scalar whose header is at `position`.
    nb::object block_scalar(Py_ssize_t position, Py_ssize_t indent) {
        const Line& header = lines_[line_];
        bool folded = at(position) == '>';
        int chomping = 0;  // -1 strip, 0 clip, +1 keep
        Py_ssize_t i = position + 1;
        if (i < header.end && (at(i) == '-' || at(i) == '+')) chomping = at(i++) == '-' ? -1 : 1;
        if (i < header.end && at(i) != ' ') decline();  // indentation digits and the rest
        Py_ssize_t spaces = i;
        while (i < header.end && at(i) == ' ') ++i;
        if (i < header.end && (at(i) != '#' || i == spaces)) decline();
        if (!header.has_break) decline();

        // The indentation: the deepest of the leading blank lines and the
        // first line with text, at least one more than the block's.
        std::size_t j = line_ + 1;
        Py_ssize_t min_indent = indent + 1 < 1 ? 1 : indent + 1;
        Py_ssize_t max_indent = 0;
        std::size_t breaks = 0;
        bool at_end = false;
        for (;; ++j) {
            if (j >= lines_.size()) {
                at_end = true;
                break;
            }
            if (lines_[j].indent > max_indent) max_indent = lines_[j].indent;
            if (!lines_[j].blank()) break;
            if (!lines_[j].has_break) {
                at_end = true;
                break;
            }
            ++breaks;
        }
        Py_ssize_t block_indent = max_indent > min_indent ? max_indent : min_indent;

        std::vector<Py_UCS4> chars;
        bool line_break = false;
        if (!at_end && lines_[j].indent == block_indent) {
            for (;;) {
                chars.insert(chars.end(), breaks, '\n');
                const Line& content = lines_[j];
                Py_ssize_t from = content.start + block_indent;
                bool leading_non_space = at(from) != ' ';
                for (Py_ssize_t k = from; k < content.end; ++k) chars.push_back(at(k));
                line_break = content.has_break;
                ++j;
                breaks = 0;
                bool ended = !line_break;
                while (!ended && j < lines_.size() && break_line(lines_[j], block_indent)) {
                    if (!lines_[j].has_break) {
                        ended = true;
                        break;
                    }
                    ++breaks;
                    ++j;
                }
                if (ended || j >= lines_.size() || lines_[j].indent < block_indent) break;
                // The next line holds text at the indentation (or more spaces).
                if (folded && leading_non_space && at(lines_[j].start + block_indent) != ' ') {
                    if (breaks == 0) chars.push_back(' ');
                } else {
                    chars.push_back('\n');
                }
            }
        }
        if (chomping >= 0 && line_break) chars.push_back('\n');
        if (chomping > 0) chars.insert(chars.end(), breaks, '\n');
        line_ = j;
        // What follows the scalar belongs to the blocks around it.
        std::size_t next = next_significant(line_);
        if (next < lines_.size() && lines_[next].indent > indent) decline();
        return from_code_points(chars);
    }

    PyObject* text_;
    const Char* data_;
    Py_ssize_t length_;
    std::vector<Line> lines_;
    std::size_t line_ = 0;
    std::vector<EventKind> events_;
    nb::object relaxation_ = nb::none();
};

}  // namespace

std::optional<SubsetDocument> read_block_subset(nb::handle region) {
    if (!PyUnicode_CheckExact(region.ptr())) return std::nullopt;
    PyObject* text = region.ptr();
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return SubsetReader<Py_UCS1>(text).read();
    case PyUnicode_2BYTE_KIND:
        return SubsetReader<Py_UCS2>(text).read();
    default:
        return SubsetReader<Py_UCS4>(text).read();
    }
}

}  // namespace dovrik_skill::loader::frontmatter

// Surrogate code points in frontmatter text. A double-quoted YAML scalar can
// spell any code point as an escape, so a character beyond U+FFFF written the
// way JSON writes it ("\ud83d\ude00") arrives as two lone surrogates, and
// text holding a lone surrogate has no UTF-8 form. Normalization joins each
// high surrogate that is followed at once by a low one into the character
// the pair encodes, and refuses any other surrogate, naming the field and the
// scalar's position.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "dovrik_skill/loader/frontmatter_internal.h"

using namespace nb::literals;

namespace dovrik_skill::loader::frontmatter {
namespace {

constexpr Py_UCS4 kFirstHigh = 0xD800;
constexpr Py_UCS4 kFirstLow = 0xDC00;
constexpr Py_UCS4 kLastLow = 0xDFFF;

bool is_surrogate(Py_UCS4 c) { return c >= kFirstHigh && c <= kLastLow; }
bool is_high(Py_UCS4 c) { return c >= kFirstHigh && c < kFirstLow; }
bool is_low(Py_UCS4 c) { return c >= kFirstLow && c <= kLastLow; }

template <typename Char>
Py_ssize_t first_surrogate(const Char* chars, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i)
        if (is_surrogate(chars[i])) return i;
    return length;
}

template <typename Char>
nb::object joined_pairs(nb::handle text, const Char* chars, Py_ssize_t length, bool in_key) {
    Py_ssize_t first = first_surrogate(chars, length);
    if (first == length) return nb::borrow(text);
    std::vector<Py_UCS4> joined(chars, chars + first);
    joined.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = first; i < length; ++i) {
        Py_UCS4 c = chars[i];
        if (!is_surrogate(c)) {
            joined.push_back(c);
        } else if (is_high(c) && i + 1 < length && is_low(chars[i + 1])) {
            joined.push_back(0x10000 + ((c - kFirstHigh) << 10) + (chars[i + 1] - kFirstLow));
            ++i;
        } else {
            throw UnpairedSurrogate{nb::borrow(text), c, in_key, {}};
        }
    }
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, joined.data(),
                                             static_cast<Py_ssize_t>(joined.size())));
}

// UTF-8 of `text` with each surrogate written as its \uXXXX escape, so the
// message that shows it can itself be written out.
std::string escaped_surrogates(nb::handle text) {
    nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The field's path from the root: keys joined by dots, list items as [index].
std::string field_path(const UnpairedSurrogate& fault) {
    std::string path;
    for (auto segment = fault.path.rbegin(); segment != fault.path.rend(); ++segment) {
        if (PyLong_Check(segment->ptr())) {
            path += '[';
            path += nb::cast<std::string>(nb::str(*segment));
            path += ']';
        } else {
            if (!path.empty()) path += ".";
            path += escaped_surrogates(*segment);
        }
    }
    return path;
}

std::string escape_of(Py_UCS4 code_point) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code_point));
    return escape;
}

// The zero-based SKILL.md position of a region's mark, the region starting
// at `line` and `column` of the text.
std::pair<nb::object, nb::object> text_position(nb::handle mark, Py_ssize_t line, Py_ssize_t column) {
    nb::object mark_line = attr_or_none(mark, "line");
    nb::object mark_column = attr_or_none(mark, "column");
    if (!is_int(mark_line) || !is_int(mark_column)) return {nb::none(), nb::none()};
    Py_ssize_t region_line = nb::cast<Py_ssize_t>(mark_line);
    Py_ssize_t region_column = nb::cast<Py_ssize_t>(mark_column);
    return {nb::int_(region_line + line), nb::int_(region_line == 0 ? region_column + column : region_column)};
}

// The position of the first scalar of `region` whose text equals `scalar`;
// none when the region does not hold it or is not YAML the pure-Python
// parser reads (that parser is the one that lets surrogate escapes through).
std::pair<nb::object, nb::object> scalar_in_region(nb::handle yaml, nb::handle region, nb::handle scalar,
                                                   Py_ssize_t line, Py_ssize_t column) {
    nb::object scalar_event = yaml.attr("ScalarEvent");
    try {
        PureLoader parser(yaml.attr("BaseLoader"), region);
        return parser.run([&](nb::handle pure) -> std::pair<nb::object, nb::object> {
            nb::object check_event = pure.attr("check_event");
            nb::object get_event = pure.attr("get_event");
            while (truthy(check_event())) {
                nb::object event = get_event();
                if (nb::isinstance(event, scalar_event) && nb::object(event.attr("value")).equal(scalar))
                    return text_position(event.attr("start_mark"), line, column);
            }
            return {nb::none(), nb::none()};
        });
    } catch (const nb::python_error& error) {
        if (!error.matches(yaml.attr("YAMLError"))) throw;
    }
    return {nb::none(), nb::none()};
}

// Where `scalar` stands in the frontmatter of `content`: the anchored region
// the portable profiles read (it starts on the second line), else the region
// the Hermes-compatible reader loads (three characters into the first line,
// after any byte-order mark).
std::pair<nb::object, nb::object> scalar_position(nb::handle content, nb::handle scalar) {
    if (content.is_none() || !PyUnicode_Check(content.ptr())) return {nb::none(), nb::none()};
    nb::object yaml = import_yaml();
    nb::object anchored = frontmatter_region(content);
    if (!anchored.is_none()) {
        auto position = scalar_in_region(yaml, anchored, scalar, 1, 0);
        if (!position.first.is_none()) return position;
    }
    nb::object hermes = hermes_frontmatter_region(content);
    if (hermes.is_none()) return {nb::none(), nb::none()};
    Py_ssize_t bom = nb::cast<bool>(content.attr("startswith")("\xef\xbb\xbf")) ? 1 : 0;
    return scalar_in_region(yaml, hermes, scalar, 0, 3 + bom);
}

}  // namespace

nb::object join_surrogate_pairs(nb::handle text, bool in_key) {
    PyObject* raw = text.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
    switch (PyUnicode_KIND(raw)) {
        case PyUnicode_2BYTE_KIND:
            return joined_pairs(text, PyUnicode_2BYTE_DATA(raw), length, in_key);
        case PyUnicode_4BYTE_KIND:
            return joined_pairs(text, PyUnicode_4BYTE_DATA(raw), length, in_key);
        default:  // one byte per character: no surrogate fits
            return nb::borrow(text);
    }
}

nb::object unpaired_surrogate_error(const UnpairedSurrogate& fault, nb::handle content) {
    std::string message = fault.in_key ? "Frontmatter field name '" : "Frontmatter field '";
    message += field_path(fault);
    message += "' holds an unpaired surrogate escape " + escape_of(fault.code_point);
    auto [line, column] = scalar_position(content, fault.scalar);
    return frontmatter_load_error(nb::str(message.data(), message.size()), text("invalid_document"), line, column);
}

}  // namespace dovrik_skill::loader::frontmatter

// file:// locator decoding: the Skills root URI of a locator becomes the
// resolved filesystem path of the root, or a LoadError at site "source_uri".
//
// The decoded URI path is percent-decoded exactly once: the filesystem path
// is made from it without any further decoding, so an escaped escape such as
// %252e stays the literal text %2e and can never turn into a dot, a
// separator or a control character behind the checks.
#include "dovrik_skill/loader/local_internal.h"
#include "dovrik_skill/loader/platform/posix_paths.h"

#include <optional>

namespace dovrik_skill::loader::local {
namespace {

constexpr Py_UCS4 kFirstPrintableCodePoint = 32;
constexpr Py_UCS4 kDelCodePoint = 127;
constexpr Py_UCS4 kC1ControlEndCodePoint = 159;
constexpr int kPercentEscapeDigits = 2;
constexpr const char* kSite = "source_uri";

[[noreturn]] void refuse(std::string_view message, const char* code, nb::handle cause = nb::handle()) {
    raise_load_error(message, code, kSite, cause);
}

bool is_control(Py_UCS4 c) {
    return c < kFirstPrintableCodePoint || (c >= kDelCodePoint && c <= kC1ControlEndCodePoint);
}

bool has_control(nb::handle text) {
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (is_control(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

std::string repr_text(nb::handle value) {
    return text_of(nb::steal(PyObject_Repr(value.ptr())));
}

int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

void append_utf8(std::string& out, Py_UCS4 c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool contains(nb::handle text, const char* needle) {
    int found = PySequence_Contains(text.ptr(), nb::str(needle).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

nb::str require_text(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) refuse("Invalid file URI", "invalid_uri");
    return nb::borrow<nb::str>(value);
}

}  // namespace

nb::str strict_unquote(nb::handle text_in) {
    nb::str text = require_text(text_in);
    // A character with no UTF-8 form (a lone surrogate) is bad input like
    // any other undecodable path.
    nb::object encoded = nb::steal(PyUnicode_AsUTF8String(text.ptr()));
    if (!encoded.is_valid()) {
        nb::object cause = take_raised_exception();
        refuse("URI path is not valid UTF-8", "invalid_uri", cause);
    }
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n;) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c != '%') {
            append_utf8(bytes, c);
            ++i;
            continue;
        }
        int high = -1, low = -1;
        if (i + kPercentEscapeDigits < n) {
            high = hex_value(PyUnicode_READ(kind, data, i + 1));
            low = hex_value(PyUnicode_READ(kind, data, i + 2));
        }
        if (high < 0 || low < 0) {
            nb::object escape = nb::steal(PyUnicode_Substring(s, i, std::min<Py_ssize_t>(i + 3, n)));
            refuse("Malformed percent escape: " + repr_text(escape), "invalid_uri");
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 3;
    }
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (decoded == nullptr) {
        nb::object cause = take_raised_exception();
        refuse("URI path is not valid UTF-8", "invalid_uri", cause);
    }
    return nb::steal<nb::str>(decoded);
}

nb::str decode_source_path(nb::handle source_in, nb::handle parsed_path) {
    nb::str source = require_text(source_in);
    if (has_control(source)) refuse("Control characters are not allowed in URI", "invalid_uri");
    nb::str decoded = strict_unquote(parsed_path);
    nb::object parts = source.attr("partition")(":");
    bool absolute = !nb::str(parts[1]).equal(nb::str("")) &&
                    nb::cast<bool>(parts[2].attr("startswith")("///")) &&
                    nb::cast<bool>(decoded.attr("startswith")("/"));
    if (!absolute) refuse("Absolute file URI path is required", "invalid_uri");
    bool traversal = contains(decoded, "//");
    if (!traversal) {
        for (nb::handle piece : decoded.attr("split")("/")) {
            nb::str segment = nb::borrow<nb::str>(piece);
            if (segment.equal(nb::str(".")) || segment.equal(nb::str(".."))) {
                traversal = true;
                break;
            }
        }
    }
    if (traversal) refuse("Parent-directory segments are not allowed in the source", "path_traversal");
    if (has_control(decoded)) refuse("Control characters are not allowed in URI path", "path_traversal");
    return decoded;
}

// "/C:/Skills" -> "C:\\Skills", with no percent-decoding on the way: the
// host's URL-to-path conversion would decode the path a second time. As that
// conversion does, the drive letter is upper-cased, "|" stands for the
// drive's colon, a trailing separator below the drive root is dropped, and a
// further ":" or "|" in the path is refused. A path that is not a leading
// "/", one ASCII drive letter, its colon and a rooted rest is refused too.
nb::str windows_source_path(nb::handle raw_in) {
    nb::str raw = require_text(raw_in);
    PyObject* s = raw.ptr();
    Py_ssize_t size = PyUnicode_GET_LENGTH(s);
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < size ? PyUnicode_READ_CHAR(s, i) : 0; };
    Py_UCS4 letter = at(1);
    bool drive_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (at(0) != '/' || !drive_letter || (at(2) != ':' && at(2) != '|') || at(3) != '/')
        refuse("Absolute Windows drive path is required", "invalid_uri");
    nb::str rest = nb::borrow<nb::str>(raw[nb::slice(Py_ssize_t(3), size)]);
    if (contains(rest, ":") || contains(rest, "|")) refuse("Invalid file URI path", "invalid_uri");
    if (size > 4 && at(size - 1) == '/') rest = nb::borrow<nb::str>(rest[nb::slice(Py_ssize_t(0), Py_ssize_t(-1))]);
    Py_UCS4 upper = letter >= 'a' ? letter - ('a' - 'A') : letter;
    nb::str drive = nb::steal<nb::str>(PyUnicode_FromOrdinal(static_cast<int>(upper)));
    return nb::str(drive + nb::str(":") + nb::str(rest.attr("replace")("/", "\\")));
}

nb::str filesystem_source_path(nb::handle raw_in) {
    if constexpr (is_windows_platform()) return windows_source_path(raw_in);
    // On POSIX hosts the decoded URI path is the absolute path itself.
    nb::str raw = require_text(raw_in);
    if (!nb::cast<bool>(raw.attr("startswith")("/"))) refuse("Absolute file URI path is required", "invalid_uri");
    return raw;
}

namespace {

// The decoding through the host's URL parser and path resolution: every
// source, and the only way for the refused ones.
std::pair<nb::object, nb::object> parse_source_uri_by_host(nb::handle source_in) {
    static pyrt::LazyAttr urlparse{"urllib.parse", "urlparse"};
    static pyrt::LazyAttr path_type{"pathlib", "Path"};
    nb::str source = require_text(source_in);
    nb::object parsed;
    try {
        parsed = urlparse.get()(source);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        refuse("Invalid file URI", "invalid_uri", pyrt::exception_of(error));
    }
    nb::object scheme = parsed.attr("scheme");
    if (!nb::str(scheme).equal(nb::str("file")))
        refuse("Unsupported scheme: " + repr_text(scheme) + "; only 'file' is accepted", "unsupported_scheme");
    nb::object netloc = parsed.attr("netloc");
    if (nb::len(netloc) != 0) refuse("Authority component is not allowed: " + repr_text(netloc), "invalid_uri");
    if (nb::len(nb::object(parsed.attr("query"))) != 0 || nb::len(nb::object(parsed.attr("fragment"))) != 0)
        refuse("Query and fragment components are not allowed", "invalid_uri");
    nb::str decoded = decode_source_path(source, parsed.attr("path"));
    if (contains(decoded, "\\")) refuse("Backslash is not allowed in the URI path", "path_traversal");
    nb::object lowered = source.attr("lower")();
    if (contains(lowered, "%2f") || contains(lowered, "%5c"))
        refuse("Encoded separator detected in URI", "path_traversal");
    nb::str fs_path = filesystem_source_path(decoded);
    nb::object root;
    try {
        root = path_type.get()(fs_path).attr("resolve")();
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError) && !error.matches(PyExc_RuntimeError))
            throw;
        refuse("Invalid file URI path", "invalid_uri", pyrt::exception_of(error));
    }
    return {decoded, root};
}

bool is_control_byte(unsigned char byte, unsigned char next) {
    return byte < kFirstPrintableCodePoint || byte == kDelCodePoint ||
           (byte == 0xC2 && next >= 0x80 && next <= kC1ControlEndCodePoint);
}

bool has_control_bytes(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        if (is_control_byte(static_cast<unsigned char>(utf8[i]), next)) return true;
    }
    return false;
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && std::tolower(static_cast<unsigned char>(text[i + j])) == needle[j]) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

// The decoded URI path of a source of the common shape that every check
// accepts, as UTF-8 bytes not yet proven valid; none for any other source.
// The shape is "file:///" followed by text without a control character, "?"
// or "#": the host's URL parser strips nothing from it and splits it into
// the scheme "file", an empty authority, no query, no fragment and the path
// that starts at the third "/". Every refusal is left to the host's way, so
// that its error, message and cause stay exactly the same.
std::optional<std::string> accepted_plain_path(std::string_view source) {
    constexpr std::string_view kPrefix = "file:///";
    if (source.substr(0, kPrefix.size()) != kPrefix || has_control_bytes(source)) return std::nullopt;
    if (source.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    if (contains_ignoring_ascii_case(source, "%2f") || contains_ignoring_ascii_case(source, "%5c"))
        return std::nullopt;
    std::string_view path = source.substr(kPrefix.size() - 1);
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded.push_back(path[i]);
            continue;
        }
        int high = i + kPercentEscapeDigits < path.size() ? hex_value(static_cast<unsigned char>(path[i + 1])) : -1;
        int low = high < 0 ? -1 : hex_value(static_cast<unsigned char>(path[i + 2]));
        if (low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += kPercentEscapeDigits;
    }
    if (decoded.find("//") != std::string::npos || decoded.find('\\') != std::string::npos ||
        has_control_bytes(decoded))
        return std::nullopt;
    for (std::size_t begin = 1; begin <= decoded.size();) {
        std::size_t end = std::min(decoded.find('/', begin), decoded.size());
        std::string_view segment(decoded.data() + begin, end - begin);
        if (segment == "." || segment == "..") return std::nullopt;
        begin = end + 1;
    }
    return decoded;
}

// The root of a source that is decoded without the host: the decoded path
// (valid UTF-8) is the root path, its links resolved natively.
std::optional<SourceRoot> plain_source_root(nb::handle source) {
#ifdef _WIN32
    (void)source;  // a Windows path takes the host's way
    return std::nullopt;
#else
    if (!PyUnicode_Check(source.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (utf8 == nullptr) {  // a lone surrogate: the host's way reports it
        PyErr_Clear();
        return std::nullopt;
    }
    std::optional<std::string> decoded = accepted_plain_path({utf8, static_cast<std::size_t>(size)});
    if (!decoded) return std::nullopt;
    PyObject* text = PyUnicode_DecodeUTF8(decoded->data(), static_cast<Py_ssize_t>(decoded->size()), "strict");
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    nb::str decoded_text = nb::steal<nb::str>(text);
    return SourceRoot{decoded_text, decode_name(platform::resolve_links(*decoded))};
#endif
}

bool is_uri_safe(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '.' || byte == '-' || byte == '~' || byte == '/';
}

}  // namespace

SourceRoot resolve_source_root(nb::handle source) {
    if (std::optional<SourceRoot> plain = plain_source_root(source)) return *plain;
    auto [decoded, root] = parse_source_uri_by_host(source);
    return SourceRoot{nb::borrow<nb::str>(decoded), nb::str(root)};
}

std::pair<nb::object, nb::object> parse_source_uri(nb::handle source) {
    static pyrt::LazyAttr path_type{"pathlib", "Path"};
    if (std::optional<SourceRoot> plain = plain_source_root(source)) return {plain->decoded, path_type.get()(plain->root)};
    return parse_source_uri_by_host(source);
}

nb::str root_uri(nb::handle root) {
    if constexpr (is_windows_platform()) {
        static pyrt::LazyAttr path_type{"pathlib", "Path"};
        return nb::borrow<nb::str>(path_type.get()(root).attr("as_uri")());
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string path = encode_name(root);
    std::string uri = "file://";
    uri.reserve(uri.size() + path.size());
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (is_uri_safe(byte)) {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[byte >> 4]);
            uri.push_back(kHex[byte & 0xF]);
        }
    }
    return nb::str(uri.data(), uri.size());
}

void add_locator(nb::module_ m) {
    nb::object hex = nb::steal(PyFrozenSet_New(nb::str("0123456789abcdefABCDEF").ptr()));
    m.attr("_HEX_DIGITS") = hex;
    m.attr("_PERCENT_ESCAPE_DIGITS") = kPercentEscapeDigits;
    m.attr("_FIRST_PRINTABLE_CODE_POINT") = static_cast<int>(kFirstPrintableCodePoint);
    m.attr("_DEL_CODE_POINT") = static_cast<int>(kDelCodePoint);
    m.attr("_C1_CONTROL_END_CODE_POINT") = static_cast<int>(kC1ControlEndCodePoint);
    pyrt::def(m, "_strict_unquote", [](nb::handle text) { return strict_unquote(text); }, nb::arg("text").none());
    pyrt::def(m, "_decode_source_path", [](nb::handle source, nb::handle parsed_path) {
        return decode_source_path(source, parsed_path);
    }, nb::arg("source").none(), nb::arg("parsed_path").none());
    pyrt::def(m, "_filesystem_source_path", [](nb::handle raw_path) { return filesystem_source_path(raw_path); },
              nb::arg("raw_path").none());
    pyrt::def(m, "_windows_source_path", [](nb::handle raw_path) { return windows_source_path(raw_path); },
              nb::arg("raw_path").none());
    pyrt::def(m, "_parse_source_uri", [](nb::handle source) {
        auto [decoded, root] = parse_source_uri(source);
        return nb::make_tuple(decoded, root);
    }, nb::arg("source").none());
}

}  // namespace dovrik_skill::loader::local

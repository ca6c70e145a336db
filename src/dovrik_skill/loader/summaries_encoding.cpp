// The encoding-declaration lines of hash-comment and Python files, matched
// on a line's UTF-8 bytes as the module's patterns match its text:
//   _HASH_ENCODING_RE  ^[ \t\f]*#.*?(?<![a-z])(?:file)?(?:en)?coding[:=][ \t]*[-_.a-z0-9]+
//                      (case-insensitive)
//   _PEP263_RE         ^[ \t\f]*#.*?coding[:=][ \t]*([-_.a-zA-Z0-9]+)
// A line holds no line break, so ".*?" passes over anything: a pattern
// matches when the tail it asks for starts somewhere after the "#".
#include <string>

#include "dovrik_skill/loader/summaries_internal.h"

namespace dovrik_skill::loader::summaries {
namespace {

// The code points of valid UTF-8.
std::u32string code_points(ByteRange raw) {
    std::u32string points;
    points.reserve(raw.size());
    for (const unsigned char* p = raw.begin; p < raw.end;) {
        unsigned char lead = *p;
        int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (int k = 1; k < length; ++k) point = (point << 6) | (p[k] & 0x3F);
        points.push_back(point);
        p += length;
    }
    return points;
}

// Where the text after the "#" opening the line begins, or npos.
std::size_t after_hash(const std::u32string& line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
    return i < line.size() && line[i] == '#' ? i + 1 : std::u32string::npos;
}

// What the host's case-insensitive matching makes of a letter: its two
// ASCII cases, and for "i" also the dotted capital and the dotless small
// i, which case-fold to it.
bool is_letter_ignoring_case(char32_t c, char letter) {
    if (c == static_cast<char32_t>(letter) || c == static_cast<char32_t>(letter - 'a' + 'A')) return true;
    return letter == 'i' && (c == 0x130 || c == 0x131);
}

// [a-z] ignoring case: the ASCII letters, and the four other code points
// that fold into them (dotted capital I, dotless i, long s, Kelvin sign).
bool is_ascii_letter_ignoring_case(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0x130 || c == 0x131 || c == 0x17F ||
           c == 0x212A;
}

// Whether `word` (lower-case ASCII) is at `at`, ignoring case or not; moves
// `at` past it when it is.
bool take_word(const std::u32string& line, std::size_t& at, const char* word, bool ignore_case) {
    std::size_t i = at;
    for (const char* w = word; *w; ++w, ++i) {
        if (i >= line.size()) return false;
        if (ignore_case ? !is_letter_ignoring_case(line[i], *w) : line[i] != static_cast<char32_t>(*w)) return false;
    }
    at = i;
    return true;
}

// [:=][ \t]* and then one character of the name class at `at`.
template <typename NameCharacter>
bool declaration_follows(const std::u32string& line, std::size_t at, NameCharacter is_name_character) {
    if (at >= line.size() || (line[at] != ':' && line[at] != '=')) return false;
    ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at < line.size() && is_name_character(line[at]);
}

}  // namespace

bool is_hash_encoding_line(ByteRange raw) {
    std::u32string line = code_points(raw);
    std::size_t start = after_hash(line);
    if (start == std::u32string::npos) return false;
    auto name_character = [](char32_t c) {
        return is_ascii_letter_ignoring_case(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    };
    for (std::size_t k = start; k < line.size(); ++k) {
        if (is_ascii_letter_ignoring_case(line[k - 1])) continue;  // (?<![a-z])
        for (bool file : {true, false}) {
            for (bool en : {true, false}) {
                std::size_t at = k;
                if (file && !take_word(line, at, "file", true)) continue;
                if (en && !take_word(line, at, "en", true)) continue;
                if (take_word(line, at, "coding", true) && declaration_follows(line, at, name_character)) return true;
            }
        }
    }
    return false;
}

bool is_pep263_line(ByteRange raw) {
    std::u32string line = code_points(raw);
    std::size_t start = after_hash(line);
    if (start == std::u32string::npos) return false;
    auto name_character = [](char32_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    };
    for (std::size_t k = start; k < line.size(); ++k) {
        std::size_t at = k;
        if (take_word(line, at, "coding", false) && declaration_follows(line, at, name_character)) return true;
    }
    return false;
}

}  // namespace dovrik_skill::loader::summaries

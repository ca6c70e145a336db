// The summary rules applied to the UTF-8 bytes of a file, without making a
// host string of the whole text: only the summary itself becomes one. Lines
// split, and text strips, exactly as the host's str.splitlines() and
// str.strip() do on the decoded text.
#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DOVRIK_AVX2_X86 1
#endif

#include "dovrik_skill/loader/summaries_internal.h"

namespace dovrik_skill::loader::summaries {
namespace {

using Byte = unsigned char;

// The code point starting at `p` of valid UTF-8, and its length.
Py_UCS4 decode_forward(const Byte* p, int& length) {
    Byte lead = p[0];
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if (lead < 0xE0) {
        length = 2;
        return (Py_UCS4(lead & 0x1F) << 6) | (p[1] & 0x3F);
    }
    if (lead < 0xF0) {
        length = 3;
        return (Py_UCS4(lead & 0x0F) << 12) | (Py_UCS4(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    }
    length = 4;
    return (Py_UCS4(lead & 0x07) << 18) | (Py_UCS4(p[1] & 0x3F) << 12) | (Py_UCS4(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
}

// The code point ending just before `end` of valid UTF-8, and its length.
Py_UCS4 decode_backward(const Byte* begin, const Byte* end, int& length) {
    const Byte* p = end - 1;
    while (p > begin && (*p & 0xC0) == 0x80) --p;
    return decode_forward(p, length);
}

bool is_blank(Byte c) { return c == ' ' || c == '\t'; }

#ifdef DOVRIK_AVX2_X86
// Whether the processor has AVX2; most text is long runs of plain ASCII,
// which it checks, and scans for line boundaries, 32 or 64 bytes at a time.
bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool kAvx2 = has_avx2();

// The bytes of `chunk` that are zero or not ASCII have their top bit set.
__attribute__((target("avx2"), always_inline)) inline __m256i odd(__m256i chunk) {
    return _mm256_or_si256(chunk, _mm256_cmpeq_epi8(chunk, _mm256_setzero_si256()));
}

// The length of the leading whole 32-byte chunks of `data` that hold only
// ASCII bytes other than zero.
__attribute__((target("avx2"))) std::size_t plain_ascii_prefix(const Byte* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
        if (_mm256_movemask_epi8(_mm256_or_si256(odd(first), odd(second))) != 0) break;
    }
    for (; i + 32 <= size; i += 32)
        if (_mm256_movemask_epi8(odd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)))) != 0) break;
    return i;
}

// From `window` on, the first whole 64-byte window holding a byte below 0x20
// or from 0x80 up: moves `window` there and returns a bit for each such
// byte, or returns 0 with `window` at the first window that is not whole.
__attribute__((target("avx2"))) std::uint64_t next_specials_wide(const Byte*& window, const Byte* end) {
    const __m256i space = _mm256_set1_epi8(0x20);
    for (; end - window >= 64; window += 64) {
        // Signed comparisons: bytes from 0x80 up count as below 0x20 too.
        auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpgt_epi8(space, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window)))));
        auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpgt_epi8(space, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 32)))));
        if ((low | high) != 0) return (std::uint64_t{high} << 32) | low;
    }
    return 0;
}
#endif

}  // namespace

bool valid_utf8_text(const Byte* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
#ifdef DOVRIK_AVX2_X86
        if (kAvx2 && size - i >= 32) {
            std::size_t plain = plain_ascii_prefix(data + i, size - i);
            i += plain;
            if (plain != 0) continue;
        }
#endif
#ifdef __SSE2__
        // Sixteen ASCII bytes at a time, none of them zero.
        if (i + 16 <= size) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            __m128i zero = _mm_cmpeq_epi8(chunk, _mm_setzero_si128());
            if (_mm_movemask_epi8(_mm_or_si128(chunk, zero)) == 0) {
                i += 16;
                continue;
            }
        }
#endif
        // Eight ASCII bytes at a time, none of them zero.
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
            if (((word | ((word - ones) & ~word)) & highs) == 0) {
                i += 8;
                continue;
            }
        }
        Byte lead = data[i];
        if (lead == 0) return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        Byte low = 0x80, high = 0xBF;  // bounds of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;        // no overlong form
            else if (lead == 0xED) high = 0x9F;  // no surrogate
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            else if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (i + length > size) return false;
        if (data[i + 1] < low || data[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if ((data[i + k] & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

ByteRange strip_bytes(ByteRange range) {
    const Byte* begin = range.begin;
    const Byte* end = range.end;
    int length;
    while (begin < end && Py_UNICODE_ISSPACE(decode_forward(begin, length))) begin += length;
    while (end > begin && Py_UNICODE_ISSPACE(decode_backward(begin, end, length))) end -= length;
    return {begin, end};
}

namespace {

// From `window` on, the first 64-byte window (the last may be shorter)
// holding a control character or a byte that is not ASCII: moves `window`
// there and returns a bit for each such byte, or returns 0 at the end.
std::uint64_t next_specials(const Byte*& window, const Byte* end) {
#ifdef DOVRIK_AVX2_X86
    if (kAvx2) {
        if (std::uint64_t found = next_specials_wide(window, end)) return found;
    }
#endif
    for (; window < end; window += std::min<std::ptrdiff_t>(64, end - window)) {
        std::size_t size = std::min<std::size_t>(64, static_cast<std::size_t>(end - window));
        std::uint64_t found = 0;
#ifdef __SSE2__
        if (size == 64) {
            const __m128i space = _mm_set1_epi8(0x20);
            for (int i = 0; i < 4; ++i) {
                // A signed comparison: bytes from 0x80 up count as below 0x20 too.
                __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 16 * i));
                found |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmplt_epi8(chunk, space)))}
                         << (16 * i);
            }
            if (found != 0) return found;
            continue;
        }
#endif
        for (std::size_t i = 0; i < size; ++i)
            if (window[i] < 0x20 || window[i] >= 0x80) found |= std::uint64_t{1} << i;
        if (found != 0) return found;
    }
    return 0;
}

}  // namespace

bool ByteLines::next(ByteRange& line) {
    if (position_ >= end_) return false;
    for (;;) {
        if (specials_ == 0) {
            if (window_loaded_) window_ += std::min<std::ptrdiff_t>(64, end_ - window_);
            window_loaded_ = true;
            specials_ = next_specials(window_, end_);
            if (specials_ == 0) break;
        }
        const Byte* p = window_ + __builtin_ctzll(specials_);
        specials_ &= specials_ - 1;
        if (p < position_) continue;  // inside a boundary already taken
        Byte c = *p;
        if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
            line = {position_, p};
            position_ = p + ((c == '\r' && p + 1 < end_ && p[1] == '\n') ? 2 : 1);
            return true;
        }
        if (c == 0xC2 && p + 1 < end_ && p[1] == 0x85) {  // U+0085
            line = {position_, p};
            position_ = p + 2;
            return true;
        }
        if (c == 0xE2 && p + 2 < end_ && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {  // U+2028, U+2029
            line = {position_, p};
            position_ = p + 3;
            return true;
        }
    }
    line = {position_, end_};
    position_ = end_;
    return true;
}

bool starts_with(ByteRange range, const char* ascii) {
    std::size_t n = std::strlen(ascii);
    return range.size() >= n && std::memcmp(range.begin, ascii, n) == 0;
}

bool is_decorative(ByteRange body) {
    ByteRange stripped = strip_bytes(body);
    if (stripped.empty()) return false;
    for (const Byte* p = stripped.begin; p < stripped.end; ++p) {
        switch (*p) {
            case ' ': case '\t': case '#': case '/': case '+': case '-': case '=': case '*': case '~': case '_':
                break;
            default:
                return false;
        }
    }
    return true;
}

ByteRange text_summary_bytes(ByteRange text) {
    ByteLines lines(text);
    ByteRange line;
    while (lines.next(line)) {
        ByteRange stripped = strip_bytes(line);
        if (!stripped.empty()) return stripped;
    }
    return {};
}

ByteRange hash_comment_summary_bytes(ByteRange text, const EncodingTest& is_encoding_line) {
    ByteLines lines(text);
    ByteRange raw;
    for (int index = 0; lines.next(raw); ++index) {
        ByteRange line = strip_bytes(raw);
        if (index == 0 && starts_with(line, "#!")) continue;
        if (index < 2 && is_encoding_line(raw)) continue;
        if (line.empty()) continue;
        if (*line.begin != '#') return {};
        ByteRange body = strip_bytes({line.begin + 1, line.end});
        if (!body.empty() && !is_decorative(body)) return body;
    }
    return {};
}

namespace {

// (text, closed) of one block-comment line.
ByteRange clean_block_line(ByteRange raw, bool& closed) {
    const Byte* close = raw.begin;
    closed = false;
    for (; close + 1 < raw.end; ++close) {
        if (close[0] == '*' && close[1] == '/') {
            closed = true;
            break;
        }
    }
    ByteRange text = strip_bytes({raw.begin, closed ? close : raw.end});
    if (!text.empty() && *text.begin == '*') text = strip_bytes({text.begin + 1, text.end});
    return text;
}

}  // namespace

ByteRange c_style_comment_summary_bytes(ByteRange text) {
    ByteLines lines(text);
    ByteRange raw;
    bool in_block = false;
    for (int index = 0; lines.next(raw); ++index) {
        ByteRange line = strip_bytes(raw);
        if (index == 0 && starts_with(line, "#!")) continue;
        if (line.empty()) continue;
        ByteRange block;
        if (!in_block) {
            if (starts_with(line, "//")) {
                ByteRange rest = strip_bytes({line.begin + 2, line.end});
                if (!rest.empty() && !is_decorative(rest)) return rest;
                continue;
            }
            if (!starts_with(line, "/*")) return {};
            block = {line.begin + 2, line.end};
        } else {
            block = line;
        }
        bool closed;
        ByteRange content = clean_block_line(block, closed);
        in_block = !closed;
        if (!content.empty() && !is_decorative(content)) return content;
    }
    return {};
}

namespace {

// The blanks of indentation before `p` in `line`: at most three count.
const Byte* after_indent(ByteRange line, std::size_t& blanks) {
    const Byte* p = line.begin;
    while (p < line.end && is_blank(*p)) ++p;
    blanks = static_cast<std::size_t>(p - line.begin);
    return p;
}

bool only_blanks(const Byte* p, const Byte* end) {
    for (; p < end; ++p)
        if (!is_blank(*p)) return false;
    return true;
}

// The closing run of "#" (after blanks, or at the start) and the blanks
// around it, dropped from a heading text.
ByteRange without_closing_run(ByteRange title) {
    const Byte* end = title.end;
    while (end > title.begin && is_blank(end[-1])) --end;
    if (end == title.begin || end[-1] != '#') return title;
    const Byte* run = end;
    while (run > title.begin && run[-1] == '#') --run;
    if (run > title.begin && !is_blank(run[-1])) return title;
    const Byte* start = run;
    while (start > title.begin && is_blank(start[-1])) --start;
    return {title.begin, start};
}

}  // namespace

ByteRange markdown_summary_bytes(ByteRange text) {
    ByteLines lines(text);
    ByteRange raw;
    ByteRange first_prose;
    bool have_prose = false;
    Byte fence_char = 0;
    std::size_t fence_length = 0;  // an open fence when non-zero
    while (lines.next(raw)) {
        std::size_t blanks;
        const Byte* first = after_indent(raw, blanks);
        bool indented_at_most_three = blanks <= 3 && first < raw.end;
        Byte marker = indented_at_most_three ? *first : 0;
        if (fence_length != 0) {
            if (marker == fence_char) {
                const Byte* p = first;
                while (p < raw.end && *p == fence_char) ++p;
                if (static_cast<std::size_t>(p - first) >= fence_length && only_blanks(p, raw.end)) fence_length = 0;
            }
            continue;
        }
        if (marker == '`' || marker == '~') {
            const Byte* p = first;
            while (p < raw.end && *p == marker) ++p;
            if (p - first >= 3) {
                fence_char = marker;
                fence_length = static_cast<std::size_t>(p - first);
                continue;
            }
        }
        bool may_be_markup = marker == '#' || marker == '-' || marker == '*' || marker == '_';
        if (!may_be_markup && have_prose) continue;
        ByteRange line = strip_bytes(raw);
        if (line.empty()) continue;
        if (marker == '#') {
            const Byte* p = first;
            while (p < raw.end && *p == '#') ++p;
            std::size_t hashes = static_cast<std::size_t>(p - first);
            if (hashes <= 6 && p < raw.end && is_blank(*p)) {
                while (p < raw.end && is_blank(*p)) ++p;
                ByteRange heading = strip_bytes(without_closing_run({p, raw.end}));
                if (!heading.empty()) return heading;
                continue;
            }
            if (hashes <= 6 && p == raw.end) continue;  // a bare heading marker
        } else if (marker == '-' || marker == '*' || marker == '_') {
            std::size_t count = 0;
            const Byte* p = first;
            for (; p < raw.end; ++p) {
                if (*p == marker) ++count;
                else if (!is_blank(*p)) break;
            }
            if (p == raw.end && count >= 3) continue;  // a thematic break
        }
        if (!have_prose) {
            first_prose = line;
            have_prose = true;
        }
    }
    return first_prose;
}

}  // namespace dovrik_skill::loader::summaries

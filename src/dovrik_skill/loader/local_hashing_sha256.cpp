// SHA-256 over plain bytes: the x86 SHA extensions when the processor has
// them, a portable implementation otherwise. Touches no host object, so it
// may run on any thread without the GIL.
#include "dovrik_skill/loader/local_hashing.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Set only where the intrinsics headers exist; without it the accelerated functions and the
// processor check are not compiled, and the portable ones are used for everything.
#define DOVRIK_SHA_X86 1
#endif

namespace dovrik_skill::loader::local {
namespace {

// One constant per round, in round order. The accelerated path loads four neighbours at a time
// from index 4 * group, so the table must stay contiguous.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The state each message starts from, in the order a to h in which portable_blocks reads it.
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using BlockFunction = PairedSha256::BlockFunction;
using PairFunction = PairedSha256::PairFunction;

// `n` must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Updates `state` in place and adds no padding, so a message can be hashed over several calls as
// long as its blocks come in order. Zero blocks leave the state as it is.
void portable_blocks(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[64];
        // Words are big-endian whatever the machine: bytes 01 02 03 04 give 0x01020304. Reading
        // byte by byte also means `data` needs no alignment.
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(data[4 * i]) << 24) | (std::uint32_t(data[4 * i + 1]) << 16) |
                   (std::uint32_t(data[4 * i + 2]) << 8) | std::uint32_t(data[4 * i + 3]);
        // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
        // Sums wrap modulo 2^32, as the algorithm requires.
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            // Both sums are taken before any variable moves. In the shifts below, `e` must take
            // `d` before `d` is overwritten by `c`.
            std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The state from before the block is added to the result of its rounds, which chains one
        // block to the next.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef DOVRIK_SHA_X86
// `Lanes` independent messages, the same number of blocks each. The rounds
// of one message form a chain of dependent `sha256rnds2` instructions whose
// latency, not the processor's throughput, bounds a single stream; the
// rounds of a second message interleaved in the same stream fill the gaps.
// Two lanes keep every value in the sixteen registers these instructions
// can use; a third would spill.
template <int Lanes>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void accelerated_lanes(
    std::uint32_t* const states[Lanes], const unsigned char* const inputs[Lanes], std::size_t blocks) {
    // Reverses the bytes inside each 32-bit word, since the message is big-endian and these vector
    // loads are little-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i state0[Lanes], state1[Lanes];  // ABEF and CDGH, the order the instructions use
    const unsigned char* data[Lanes];
    for (int lane = 0; lane < Lanes; ++lane) {
        // Vector names list words from the highest to the lowest. The stored a, b, c, d becomes
        // CDAB and e, f, g, h becomes EFGH; joining their halves then gives ABEF and CDGH.
        __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&states[lane][0])), 0xB1);
        __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&states[lane][4])), 0x1B);
        state0[lane] = _mm_alignr_epi8(cdab, efgh, 8);
        state1[lane] = _mm_blend_epi16(efgh, cdab, 0xF0);
        data[lane] = inputs[lane];
    }
    for (; blocks > 0; --blocks) {
        __m128i abef[Lanes], cdgh[Lanes], words[Lanes][4];
        for (int lane = 0; lane < Lanes; ++lane) {
            // Kept for the addition after the last round, because the rounds overwrite both state
            // vectors.
            abef[lane] = state0[lane];
            cdgh[lane] = state1[lane];
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i)
                words[lane][i] =
                    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[lane] + 16 * i)), byte_swap);
            data[lane] += 64;
        }
#pragma GCC unroll 16
        // Sixteen groups of four rounds make the 64 rounds; each step is done for every lane
        // before the next step, which is what interleaves the messages.
        for (int group = 0; group < 16; ++group) {
            const __m128i round = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * group]));
            __m128i message[Lanes];
            for (int lane = 0; lane < Lanes; ++lane) {
                __m128i* w = words[lane];
                // The first four groups use the loaded words. After that `w` is a ring of the last
                // sixteen words, and the oldest vector is replaced: group 4 overwrites w[0] with
                // words 16 to 19.
                if (group >= 4) {
                    __m128i next = _mm_sha256msg1_epu32(w[group % 4], w[(group + 1) % 4]);
                    // Adds the words seven places back, which straddle two vectors: for words 16
                    // to 19 these are words 9 to 12.
                    next = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) % 4], w[(group + 2) % 4], 4));
                    w[group % 4] = _mm_sha256msg2_epu32(next, w[(group + 3) % 4]);
                }
                message[lane] = _mm_add_epi32(w[group % 4], round);
            }
            // One instruction does two rounds with the low two message words and yields the new
            // ABEF, while the old ABEF serves as the new CDGH. The result therefore goes into
            // state1, and the second call, with the roles swapped, puts both names right again.
            for (int lane = 0; lane < Lanes; ++lane)
                state1[lane] = _mm_sha256rnds2_epu32(state1[lane], state0[lane], message[lane]);
            // 0x0E moves the upper two message words down to where the instruction reads them.
            for (int lane = 0; lane < Lanes; ++lane)
                state0[lane] = _mm_sha256rnds2_epu32(state0[lane], state1[lane], _mm_shuffle_epi32(message[lane], 0x0E));
        }
        for (int lane = 0; lane < Lanes; ++lane) {
            state0[lane] = _mm_add_epi32(state0[lane], abef[lane]);
            state1[lane] = _mm_add_epi32(state1[lane], cdgh[lane]);
        }
    }
    // Undoes the reordering done on entry, so that `state` is back in the a to h order that
    // finish() and the portable code expect.
    for (int lane = 0; lane < Lanes; ++lane) {
        __m128i feba = _mm_shuffle_epi32(state0[lane], 0x1B);
        __m128i dchg = _mm_shuffle_epi32(state1[lane], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&states[lane][0]), _mm_blend_epi16(feba, dchg, 0xF0));  // DCBA
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&states[lane][4]), _mm_alignr_epi8(dchg, feba, 8));     // HGFE
    }
}

// May be called only when has_sha_extensions() is true; on another processor its instructions
// would fault.
__attribute__((target("sha,sse4.1,ssse3"))) void accelerated_blocks(std::uint32_t state[8], const unsigned char* data,
                                                                    std::size_t blocks) {
    std::uint32_t* const states[1] = {state};
    const unsigned char* const inputs[1] = {data};
    accelerated_lanes<1>(states, inputs, blocks);
}

// Both inputs must hold at least `blocks` whole blocks, so the caller passes the smaller of the
// two counts.
__attribute__((target("sha,sse4.1,ssse3"))) void accelerated_pair(std::uint32_t first_state[8],
                                                                  const unsigned char* first,
                                                                  std::uint32_t second_state[8],
                                                                  const unsigned char* second, std::size_t blocks) {
    std::uint32_t* const states[2] = {first_state, second_state};
    const unsigned char* const inputs[2] = {first, second};
    accelerated_lanes<2>(states, inputs, blocks);
}

// SSSE3 and SSE4.1 are checked as well, because the byte shuffles and blends need them. Their bits
// are read before the second query, which overwrites `c`. A processor without either query leaf
// counts as having no extensions.
bool has_sha_extensions() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}
#endif

// Gives the portable code the same signature as the accelerated pair, so advance() need not know
// which one it calls; the messages are simply hashed in turn.
void portable_pair(std::uint32_t first_state[8], const unsigned char* first, std::uint32_t second_state[8],
                   const unsigned char* second, std::size_t blocks) {
    portable_blocks(first_state, first, blocks);
    portable_blocks(second_state, second, blocks);
}

#ifdef DOVRIK_SHA_X86
// Evaluated once at start-up, in order of definition: this must stay above the two pointers chosen
// from it.
const bool kShaExtensions = has_sha_extensions();
const BlockFunction kBestBlocks = kShaExtensions ? &accelerated_blocks : &portable_blocks;
const PairFunction kBestPair = kShaExtensions ? &accelerated_pair : &portable_pair;
#else
const BlockFunction kBestBlocks = &portable_blocks;
const PairFunction kBestPair = &portable_pair;
#endif

// The digest of a message of `size` bytes whose whole blocks are already in
// `state`: its last partial block and the padding.
Sha256Digest finish(BlockFunction blocks, std::uint32_t state[8], const unsigned char* data, std::size_t size) {
    // `data` is the start of the message, not of its tail: 150 bytes give 2 whole blocks and a
    // rest of 22 bytes, copied from offset 128.
    std::size_t whole = size / 64;
    unsigned char tail[128] = {};
    std::size_t rest = size - whole * 64;
    std::memcpy(tail, data + whole * 64, rest);
    tail[rest] = 0x80;
    // The padding needs 9 bytes, the 0x80 marker and an 8-byte length. A rest of 55 just fits one
    // block; 56 needs a second. The zeros between come from the cleared array.
    std::size_t tail_blocks = rest + 9 <= 64 ? 1 : 2;
    // Widened before the multiplication, so that the bit count does not overflow where std::size_t
    // has 32 bits.
    std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    // The length goes big-endian into the last 8 bytes: a 3-byte message has 24 bits, so tail[63]
    // is 24 and the seven bytes before it are 0.
    for (int i = 0; i < 8; ++i) tail[tail_blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    blocks(state, tail, tail_blocks);
    Sha256Digest digest;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state[i] >> (24 - 8 * j));
    return digest;
}

// A message under 64 bytes has no whole blocks here and is hashed by finish() alone.
Sha256Digest digest_with(BlockFunction blocks, const unsigned char* data, std::size_t size) {
    std::uint32_t state[8];
    std::memcpy(state, kInitial, sizeof state);
    blocks(state, data, size / 64);
    return finish(blocks, state, data, size);
}

}  // namespace

// `accelerated` is only a preference: the best functions are themselves the portable ones when the
// processor lacks the extensions.
PairedSha256::PairedSha256(bool accelerated)
    : blocks_(accelerated ? kBestBlocks : &portable_blocks), pair_(accelerated ? kBestPair : &portable_pair) {}

// Call only while has_free_lane() is true: with both lanes busy, lane 1 would be chosen and its
// message lost. Only the pointer is kept, and nothing is hashed until advance().
int PairedSha256::start(const unsigned char* data, std::size_t size) {
    int lane = lanes_[0].busy ? 1 : 0;
    Lane& target = lanes_[lane];
    std::memcpy(target.state, kInitial, sizeof target.state);
    target.data = data;
    target.size = size;
    target.hashed_blocks = 0;
    target.busy = true;
    return lane;
}

std::size_t PairedSha256::advance(std::size_t solo_bytes, Finished finished[2]) {
    if (idle()) return 0;
    Lane& first = lanes_[0];
    Lane& second = lanes_[1];
    // Counts whole blocks only. A message shorter than 64 bytes has none left from the start, so
    // it ends at the next advance().
    auto left = [](const Lane& lane) { return lane.size / 64 - lane.hashed_blocks; };
    if (first.busy && second.busy) {
        // With 10 and 3 blocks left, both lanes move on by 3: the second message ends and the
        // first resumes at its fourth block, beside a new partner if one is started.
        std::size_t blocks = std::min(left(first), left(second));
        pair_(first.state, first.data + 64 * first.hashed_blocks, second.state, second.data + 64 * second.hashed_blocks,
              blocks);
        first.hashed_blocks += blocks;
        second.hashed_blocks += blocks;
    } else {
        Lane& only = first.busy ? first : second;
        // At least one block is allowed, so that a `solo_bytes` below 64 still makes progress and
        // callers that loop until idle come to an end.
        std::size_t blocks = std::min(left(only), std::max<std::size_t>(solo_bytes / 64, 1));
        blocks_(only.state, only.data + 64 * only.hashed_blocks, blocks);
        only.hashed_blocks += blocks;
    }
    std::size_t count = 0;
    // Both lanes are checked, since messages with equal block counts left end together. The lane
    // is freed only after its digest has been taken from its state.
    for (int lane = 0; lane < 2; ++lane) {
        Lane& candidate = lanes_[lane];
        if (!candidate.busy || left(candidate) != 0) continue;
        finished[count++] = Finished{lane, finish(blocks_, candidate.state, candidate.data, candidate.size)};
        candidate.busy = false;
    }
    return count;
}

std::vector<Sha256Digest> sha256_paired(const std::vector<std::span<const unsigned char>>& messages, bool accelerated) {
    std::vector<Sha256Digest> digests(messages.size());
    std::size_t in_lane[2] = {};
    PairedSha256 hasher(accelerated);
    std::size_t next = 0;
    // Continues after the last message has been started, until both lanes are empty.
    while (next < messages.size() || !hasher.idle()) {
        while (hasher.has_free_lane() && next < messages.size()) {
            in_lane[hasher.start(messages[next].data(), messages[next].size())] = next;
            ++next;
        }
        PairedSha256::Finished finished[2];
        std::size_t count = hasher.advance(kSoloHashBytes, finished);
        // Messages may end out of order, so in_lane maps each lane back to its message's index.
        // The digests are stored before the lanes are refilled, which overwrites that index.
        for (std::size_t i = 0; i < count; ++i) digests[in_lane[finished[i].lane]] = finished[i].digest;
    }
    return digests;
}

Sha256Digest sha256(const unsigned char* data, std::size_t size, bool accelerated) {
    return digest_with(accelerated ? kBestBlocks : &portable_blocks, data, size);
}

nb::str hex_digest(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Two digits for each of the 32 bytes, high half first: 0xa7 becomes "a7". There is no
    // terminating zero, so the length is passed explicitly.
    char text[64];
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return nb::str(text, sizeof text);
}

}  // namespace dovrik_skill::loader::local

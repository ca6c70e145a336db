// The SHA-256 of resource bytes and the helper threads that compute it
// (internal to dovrik_skill.loader.local).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader::local {

using Sha256Digest = std::array<unsigned char, 32>;
struct HashPool;

// The digest of plain bytes; touches no host object. `accelerated` false
// forces the portable implementation (the processor's SHA instructions are
// used otherwise, when it has them).
Sha256Digest sha256(const unsigned char* data, std::size_t size, bool accelerated = true);
nb::str hex_digest(const Sha256Digest& digest);

// Two messages hashed at once, their rounds interleaved in one instruction
// stream: with the processor's SHA instructions that is much faster per core
// than one message after the other. A lane is refilled as soon as its
// message ends, so long and short messages pair with whatever comes next.
// The buffers must stay alive and unchanged until their message is finished.
class PairedSha256 {
public:
    // Hash whole 64-byte blocks of one message, or of two at once.
    using BlockFunction = void (*)(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);
    using PairFunction = void (*)(std::uint32_t first_state[8], const unsigned char* first,
                                  std::uint32_t second_state[8], const unsigned char* second, std::size_t blocks);

    explicit PairedSha256(bool accelerated = true);

    struct Finished {
        int lane;
        Sha256Digest digest;
    };

    bool has_free_lane() const { return !lanes_[0].busy || !lanes_[1].busy; }
    bool idle() const { return !lanes_[0].busy && !lanes_[1].busy; }
    // Starts a message in a free lane and returns that lane (0 or 1).
    int start(const unsigned char* data, std::size_t size);
    // Hashes both lanes until one of their messages ends, or, with one lane
    // busy, at most about `solo_bytes` of it, so that a message arriving
    // meanwhile can join it. Writes the messages that ended (0, 1 or 2) to
    // `finished` and returns how many.
    std::size_t advance(std::size_t solo_bytes, Finished finished[2]);

private:
    struct Lane {
        std::uint32_t state[8];
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        std::size_t hashed_blocks = 0;  // whole 64-byte blocks already in `state`
        bool busy = false;
    };
    BlockFunction blocks_;
    PairFunction pair_;
    Lane lanes_[2];
};

// How much of a lone message is hashed before looking for a partner.
constexpr std::size_t kSoloHashBytes = 64 * 1024;

// The digests of `messages`, hashed two at a time on the calling thread.
std::vector<Sha256Digest> sha256_paired(const std::vector<std::span<const unsigned char>>& messages,
                                        bool accelerated = true);

// The digests of one load's files. A small buffer is hashed at once on the
// calling thread; each larger one is a job for a small pool of native
// threads sized to the machine, so that hashing runs behind the reads. The
// threads start when work comes, poll briefly for more when their jobs are
// done (one at a time) and end after a short while without work; when none
// can start, the calling thread hashes the job (GIL released). When several
// megabytes wait to be hashed, add() waits (GIL released) before handing
// over more. wait() takes back the jobs no thread has started and hashes
// them itself. Each buffer must stay alive and unchanged until its slot is
// ready, wait() returns or the batch is destroyed. The destructor drops the
// jobs not yet started and waits for the running ones, so no job outlives
// the load that made it. The GIL, where held, is released while waiting.
class DigestBatch {
public:
    DigestBatch() = default;
    DigestBatch(const DigestBatch&) = delete;
    DigestBatch& operator=(const DigestBatch&) = delete;
    ~DigestBatch();

    // Takes this process's hashing pool, with the GIL held, so that add()
    // may then hand jobs over from a stretch without the GIL.
    void prepare();
    // The slot the digest of `data` will be found in. With the GIL held, or
    // without it after prepare(); the buffer is hashed here when no pool
    // was prepared and the GIL is not held.
    std::size_t add(const unsigned char* data, std::size_t size);
    // Waits until every digest is known.
    void wait();
    const Sha256Digest& digest(std::size_t slot) const { return slots_[slot].digest; }
    // Whether the digest in `slot` is known, so its buffer may be let go.
    bool ready(std::size_t slot) const { return slots_[slot].ready.load(std::memory_order_acquire); }

    struct Slot {
        Sha256Digest digest{};
        std::atomic<bool> ready{false};
    };

    // Guarded by the pool's lock.
    std::size_t pending = 0;
    // Bytes handed over and not hashed yet (guarded by the pool's lock).
    std::size_t queued_bytes = 0;

    struct Pending {
        const unsigned char* data;
        std::size_t size;
        Slot* slot;
    };

private:
    void submit(std::vector<Pending> items);
    // Takes this batch's jobs still queued off the queue, their items
    // appended to `taken` when it is given.
    void drop_queued(std::vector<Pending>* taken);
    // Waits for the jobs workers have taken.
    void wait_for_jobs();

    // The pool this batch handed jobs to, none while it has handed none.
    HashPool* pool_ = nullptr;
    // The pool jobs go to, once prepare() or a first hand-over took it.
    HashPool* handoff_ = nullptr;
    std::deque<Slot> slots_;  // stable addresses while workers write
};

// This process's hashing threads (0 before its first job and once they have
// ended idle) and the jobs queued or running across every load, for tests.
std::pair<std::size_t, std::size_t> hashing_pool_state();

}  // namespace dovrik_skill::loader::local

// SHA-256 of resource bytes, with large inputs hashed on a helper thread
// (internal to dovrik_skill.loader.local).
//
// The host's hashlib releases the GIL while it hashes a large buffer, so a
// helper thread that takes the GIL only to start and finish each digest lets
// hashing run while the scan goes on reading files and building summaries.
// `start` returns once a helper has begun the digest, so that the caller's
// next GIL-bound step cannot hold the digest back. A few helpers serve one
// scan; small inputs are hashed inline, where a hand-over would cost more
// than it saves.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader::local {

class Sha256Hasher {
public:
    // A digest in progress or done: its lower-case hexadecimal text.
    class Digest {
    public:
        Digest() = default;
        Digest(const Digest&) = delete;
        Digest& operator=(const Digest&) = delete;
        ~Digest() {
            Py_XDECREF(hexdigest_);
            Py_XDECREF(error_);
        }
        nb::object result();  // waits (GIL released) and returns or raises
    private:
        friend class Sha256Hasher;
        Sha256Hasher* owner_ = nullptr;
        nb::object data_;
        PyObject* hexdigest_ = nullptr;  // owned, set by the helper
        PyObject* error_ = nullptr;      // owned, set by the helper
        bool started_ = false;
        bool done_ = false;
    };

    Sha256Hasher() = default;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    // Stops and joins the helper; digests not yet taken are dropped.
    ~Sha256Hasher();

    std::shared_ptr<Digest> start(nb::object data);

private:
    void run();
    void wait_for(Digest& digest);

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    std::deque<std::shared_ptr<Digest>> queue_;
    bool stopping_ = false;
    std::size_t idle_ = 0;
    std::vector<std::thread> helpers_;
};

// hashlib.sha256(data).hexdigest()
nb::object sha256_hex(nb::handle data);

}  // namespace dovrik_skill::loader::local

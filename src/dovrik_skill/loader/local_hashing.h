// The SHA-256 and one-line summary of resource bytes, with large inputs
// handled on helper threads (internal to dovrik_skill.loader.local).
//
// The host's hashlib releases the GIL while it hashes a large buffer, so a
// helper thread that holds the GIL only to start and finish a digest lets the
// hashing run while the scan builds the summary (GIL-bound work) and goes on
// with the next files. `start` returns once a helper has begun, so that the
// caller's next GIL-bound step cannot hold the digest back. A few helpers
// serve one scan; small inputs are handled inline, where a hand-over would
// cost more than it saves.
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
    // Work in progress or done: the lower-case hexadecimal SHA-256 and the
    // summary of one resource.
    class Digest {
    public:
        Digest() = default;
        Digest(const Digest&) = delete;
        Digest& operator=(const Digest&) = delete;
        ~Digest() {
            Py_XDECREF(hexdigest_);
            Py_XDECREF(summary_);
            Py_XDECREF(error_);
        }
        nb::object result();   // the hexdigest; waits (GIL released) or raises
        nb::object summary();  // valid after result()
    private:
        friend class Sha256Hasher;
        Sha256Hasher* owner_ = nullptr;
        nb::object data_;
        PyObject* hexdigest_ = nullptr;  // owned, set by the helper
        PyObject* summary_ = nullptr;    // owned, set by the helper
        PyObject* error_ = nullptr;      // owned, set by the helper
        bool started_ = false;
        bool done_ = false;
    };

    Sha256Hasher() = default;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    // Stops and joins the helper; digests not yet taken are dropped.
    ~Sha256Hasher();

    std::shared_ptr<Digest> start(nb::object path, nb::object data);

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

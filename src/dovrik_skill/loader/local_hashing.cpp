// SHA-256 and summary of resource bytes, large inputs hashed on helper threads.
#include "dovrik_skill/loader/local_hashing.h"

#include <algorithm>

namespace dovrik_skill::loader::local {
namespace {

// Inputs below this size are hashed on the calling thread.
constexpr Py_ssize_t kHelperThreshold = 256 * 1024;
constexpr std::size_t kMaxHelpers = 4;

std::size_t helper_limit() {
    std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, kMaxHelpers);
}

nb::handle sha256_constructor() {
    static pyrt::LazyAttr sha256{"hashlib", "sha256"};
    return sha256.get();
}

nb::handle summarizer() {
    static pyrt::LazyAttr summarize{"dovrik_skill.loader.summaries", "summarize_resource"};
    return summarize.get();
}

}  // namespace

nb::object sha256_hex(nb::handle data) { return sha256_constructor()(data).attr("hexdigest")(); }

nb::object Sha256Hasher::Digest::result() {
    if (owner_ != nullptr) owner_->wait_for(*this);
    if (error_ != nullptr) {
        nb::object error = nb::steal(std::exchange(error_, nullptr));
        pyrt::raise_object(error);
    }
    return nb::borrow(hexdigest_);
}

nb::object Sha256Hasher::Digest::summary() { return nb::borrow(summary_); }

std::shared_ptr<Sha256Hasher::Digest> Sha256Hasher::start(nb::object path, nb::object data) {
    auto digest = std::make_shared<Digest>();
    if (PyBytes_GET_SIZE(data.ptr()) < kHelperThreshold) {
        digest->hexdigest_ = sha256_hex(data).release().ptr();
        digest->summary_ = summarizer()(path, data).release().ptr();
        digest->done_ = true;
        return digest;
    }
    sha256_constructor();  // imported here, with the GIL held
    digest->owner_ = this;
    digest->data_ = data;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(digest);
        if (idle_ == 0 && helpers_.size() < helper_limit()) helpers_.emplace_back([this] { run(); });
    }
    work_ready_.notify_one();
    // Wait, without the GIL, until a helper holds the digest's GIL-free part.
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> lock(mutex_);
        work_done_.wait(lock, [&] { return digest->started_; });
    }
    Py_END_ALLOW_THREADS
    // The summary is GIL-bound work: done here while the helper hashes.
    digest->summary_ = summarizer()(path, data).release().ptr();
    return digest;
}

void Sha256Hasher::wait_for(Digest& digest) {
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> lock(mutex_);
        work_done_.wait(lock, [&] { return digest.done_; });
    }
    Py_END_ALLOW_THREADS
}

void Sha256Hasher::run() {
    // One thread state for the helper's whole life; the GIL is held only to
    // start and finish each digest.
    PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState* state = PyEval_SaveThread();
    for (;;) {
        std::shared_ptr<Digest> digest;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_;
            work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (stopping_) break;
            digest = queue_.front();
            queue_.pop_front();
        }
        PyEval_RestoreThread(state);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            digest->started_ = true;
        }
        work_done_.notify_all();
        PyObject* hasher = PyObject_CallOneArg(sha256_constructor().ptr(), digest->data_.ptr());
        PyObject* hexdigest = hasher ? PyObject_CallMethod(hasher, "hexdigest", nullptr) : nullptr;
        Py_XDECREF(hasher);
        PyObject* error = hexdigest ? nullptr : PyErr_GetRaisedException();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            digest->hexdigest_ = hexdigest;
            digest->error_ = error;
            digest->done_ = true;
        }
        // References are dropped while the GIL is held: this may be the last.
        digest->data_.reset();
        digest.reset();
        state = PyEval_SaveThread();
        work_done_.notify_all();
    }
    PyEval_RestoreThread(state);
    PyGILState_Release(gil);
}

Sha256Hasher::~Sha256Hasher() {
    if (helpers_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    Py_BEGIN_ALLOW_THREADS
    for (std::thread& helper : helpers_) helper.join();
    Py_END_ALLOW_THREADS
}

}  // namespace dovrik_skill::loader::local

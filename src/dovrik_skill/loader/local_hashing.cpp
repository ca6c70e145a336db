// The helper threads that hash large resource buffers, and the per-load
// batch that hands work to them and waits for it.
#include "dovrik_skill/loader/local_hashing.h"
#include "pyrt/gil.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace dovrik_skill::loader::local {
namespace {

#if defined(_WIN32)
using ProcessId = int;
ProcessId current_process() { return ::_getpid(); }
#else
using ProcessId = pid_t;
ProcessId current_process() { return ::getpid(); }
#endif

// Below this size a buffer is hashed at once on the calling thread: handing
// it over would cost about as much as hashing it. Every larger buffer is a
// job of its own, so that a worker starts on it while the next files are
// read.
constexpr std::size_t kInlineHashBytes = 4 * 1024;
// While this much is handed over and not hashed yet, the reading thread
// waits before it hands over more: the reads stay only a little ahead of
// the hashing, so the buffers in flight (and their memory) stay few.
constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxHashThreads = 8;
// A worker with no work for this long ends; a steady stream of loads keeps
// the workers it needs.
constexpr std::chrono::milliseconds kIdleExit{1500};
// A worker whose jobs are done first polls for more this long before it
// sleeps: the jobs of a load come a few at a time, and waking a sleeping
// thread takes tens of microseconds, longer than hashing a small job.
constexpr std::chrono::microseconds kPollBeforeSleep{100};

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

struct HashPool {
    struct Job {
        std::vector<DigestBatch::Pending> items;
        DigestBatch* batch;
    };

    // A job a worker has taken from the queue: its items go into the worker's
    // two hashing lanes one after the other, beside those of other jobs.
    struct TakenJob {
        Job job;
        std::size_t started = 0;   // items given to a lane
        std::size_t finished = 0;  // items whose digest is stored
        std::size_t bytes = 0;     // their sizes
    };

    std::mutex lock;
    std::condition_variable work;
    std::condition_variable done;
    std::deque<Job> queue;
    // queue.size(), written with `lock` held, for workers that poll.
    std::atomic<std::size_t> queued_jobs{0};
    std::size_t capacity = 1;
    std::size_t threads = 0;  // workers alive
    std::size_t waiting = 0;  // workers polling or waiting for a job
    std::size_t polling = 0;  // of those, the ones polling: they need no wake-up
    std::size_t running = 0;  // jobs taken by a worker and not finished
    ProcessId owner = 0;

    // Starts a worker when a queued job has no waiting worker to take it.
    // A thread that cannot start (no memory for its stack, a thread limit)
    // is no error: the workers alive take the job, or, with none, the
    // caller hashes it. Returns whether any worker is alive. Called with
    // `lock` held.
    bool start_worker_if_needed() {
        if (queue.size() > waiting && threads < capacity) {
            try {
                std::thread([this] { serve(); }).detach();
                ++threads;
            } catch (const std::exception&) {
            }
        }
        return threads > 0;
    }

    // Called with `lock` held after every change to the queue.
    void queue_changed() { queued_jobs.store(queue.size(), std::memory_order_relaxed); }

    // Returns once a job is queued or kPollBeforeSleep has passed.
    void poll_for_work() {
        auto until = std::chrono::steady_clock::now() + kPollBeforeSleep;
        while (queued_jobs.load(std::memory_order_relaxed) == 0) {
            for (int i = 0; i < 32; ++i) pause_briefly();
            if (std::chrono::steady_clock::now() >= until) return;
        }
    }

    // Each worker hashes two buffers at once. A lane whose buffer ends takes
    // the next item of the jobs the worker holds, or else a job from the
    // queue; the worker waits for work only when both lanes are empty, and
    // ends when none comes for kIdleExit (it then holds no job).
    void serve() {
        PairedSha256 hasher;
        std::list<TakenJob> taken;  // stable addresses for the lanes
        std::list<TakenJob>::iterator lane_job[2];
        const DigestBatch::Pending* lane_item[2] = {};
        for (;;) {
            while (hasher.has_free_lane()) {
                auto source = std::find_if(taken.begin(), taken.end(), [](const TakenJob& held) {
                    return held.started < held.job.items.size();
                });
                if (source == taken.end()) {
                    std::unique_lock<std::mutex> held(lock);
                    if (hasher.idle()) {
                        ++waiting;
                        // One worker polls at a time: more would take the
                        // cores the loading threads need.
                        if (queue.empty() && polling == 0) {
                            ++polling;
                            held.unlock();
                            poll_for_work();
                            held.lock();
                            --polling;
                        }
                        bool has_work = work.wait_for(held, kIdleExit, [this] { return !queue.empty(); });
                        --waiting;
                        if (!has_work) {
                            --threads;
                            return;  // touches nothing of the pool once the lock is let go
                        }
                    }
                    if (queue.empty()) break;
                    taken.push_back(TakenJob{std::move(queue.front())});
                    queue.pop_front();
                    queue_changed();
                    ++running;
                    source = std::prev(taken.end());
                }
                const DigestBatch::Pending& item = source->job.items[source->started++];
                int lane = hasher.start(item.data, item.size);
                lane_job[lane] = source;
                lane_item[lane] = &item;
            }
            PairedSha256::Finished finished[2];
            std::size_t count = hasher.advance(kSoloHashBytes, finished);
            for (std::size_t i = 0; i < count; ++i) {
                int lane = finished[i].lane;
                lane_item[lane]->slot->digest = finished[i].digest;
                lane_item[lane]->slot->ready.store(true, std::memory_order_release);
                TakenJob& job = *lane_job[lane];  // both lanes may hold items of one job
                job.bytes += lane_item[lane]->size;
                if (++job.finished < job.job.items.size()) continue;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    --running;
                    job.job.batch->queued_bytes -= job.bytes;
                    --job.job.batch->pending;
                }
                done.notify_all();
                taken.erase(lane_job[lane]);
            }
        }
    }
};

namespace {

// Taken only with the GIL held, and never across a release of it, so no
// other thread holds it when the process forks.
std::mutex g_pool_creation;
HashPool* g_pool = nullptr;

std::size_t machine_threads() {
    std::size_t count = 0;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    if (count == 0) count = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(count, 1, kMaxHashThreads);
}

// This process's pool, made at its first use; it starts no thread itself.
HashPool& pool() {
    std::lock_guard<std::mutex> guard(g_pool_creation);
    ProcessId self = current_process();
    if (g_pool == nullptr || g_pool->owner != self) {
        auto* created = new HashPool();
        created->owner = self;
        created->capacity = machine_threads();
        g_pool = created;  // a forked child's inherited pool is left as it was
    }
    return *g_pool;
}

// The digests of one job's items, on the calling thread.
void hash_here(const std::vector<DigestBatch::Pending>& items) {
    std::vector<std::span<const unsigned char>> messages;
    messages.reserve(items.size());
    for (const DigestBatch::Pending& item : items) messages.emplace_back(item.data, item.size);
    std::vector<Sha256Digest> digests;
    {
        pyrt::GilReleaseIfHeld release;
        digests = sha256_paired(messages);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].slot->digest = digests[i];
        items[i].slot->ready.store(true, std::memory_order_release);
    }
}

}  // namespace

std::size_t DigestBatch::add(const unsigned char* data, std::size_t size) {
    std::size_t slot = slots_.size();
    Slot& target = slots_.emplace_back();
    if (size < kInlineHashBytes) {
        target.digest = sha256(data, size);
        target.ready.store(true, std::memory_order_relaxed);
        return slot;
    }
    submit({Pending{data, size, &target}});
    return slot;
}

void DigestBatch::prepare() {
    if (handoff_ == nullptr) handoff_ = &pool();
}

void DigestBatch::submit(std::vector<Pending> items) {
    // Without the GIL the pool must be the one prepare() took: the pools'
    // creation lock is only ever taken with the GIL held (see pool()).
    if (handoff_ == nullptr && !pyrt::holds_gil()) {
        hash_here(items);
        return;
    }
    prepare();
    HashPool& shared = *handoff_;
    std::size_t bytes = 0;
    for (const Pending& item : items) bytes += item.size;
    {
        std::unique_lock<std::mutex> held(shared.lock);
        if (queued_bytes > kMaxQueuedBytes) {
            held.unlock();
            pyrt::GilReleaseIfHeld release;  // the pool's lock is never held while the GIL is taken back
            held.lock();
            shared.done.wait(held, [this] { return queued_bytes <= kMaxQueuedBytes / 2; });
            held.unlock();
        }
    }
    bool handed = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.queue.push_back(HashPool::Job{std::move(items), this});
        handed = shared.start_worker_if_needed();
        if (handed) {
            pool_ = &shared;
            ++pending;
            queued_bytes += bytes;
            // A polling worker sees the job without the system call that
            // wakes a sleeping one; it checks the queue under the lock
            // before it sleeps, so the job cannot be missed.
            wake = shared.polling == 0;
        } else {
            items = std::move(shared.queue.back().items);
            shared.queue.pop_back();
        }
        shared.queue_changed();
    }
    if (handed) {
        if (wake) shared.work.notify_one();
    } else {
        hash_here(items);  // no worker could start
    }
}

void DigestBatch::drop_queued(std::vector<Pending>* taken) {
    if (pool_ == nullptr) return;
    HashPool& shared = *pool_;
    std::lock_guard<std::mutex> guard(shared.lock);
    auto mine = [this](const HashPool::Job& job) { return job.batch == this; };
    if (taken != nullptr) {
        // Room for every item first, so that nothing below can fail.
        std::size_t items = taken->size();
        for (const HashPool::Job& job : shared.queue)
            if (mine(job)) items += job.items.size();
        taken->reserve(items);
    }
    for (const HashPool::Job& job : shared.queue) {
        if (!mine(job)) continue;
        for (const Pending& item : job.items) queued_bytes -= item.size;
        --pending;
        if (taken != nullptr) taken->insert(taken->end(), job.items.begin(), job.items.end());
    }
    shared.queue.erase(std::remove_if(shared.queue.begin(), shared.queue.end(), mine), shared.queue.end());
    shared.queue_changed();
}

void DigestBatch::wait_for_jobs() {
    if (pool_ == nullptr) return;
    HashPool& shared = *pool_;
    std::unique_lock<std::mutex> held(shared.lock);
    if (pending == 0) return;
    held.unlock();
    // The pool's lock is never held while the GIL is taken back: a thread
    // holding the GIL may be waiting for that lock.
    pyrt::GilReleaseIfHeld release;
    held.lock();
    shared.done.wait(held, [this] { return pending == 0; });
    held.unlock();
}

void DigestBatch::wait() {
    // The jobs no worker has taken yet come back and are hashed here,
    // beside the jobs already in flight: left queued, they would keep this
    // thread waiting for a worker to be free.
    std::vector<Pending> items;
    drop_queued(&items);
    if (!items.empty()) hash_here(items);
    wait_for_jobs();
}

DigestBatch::~DigestBatch() {
    drop_queued(nullptr);
    wait_for_jobs();
}

std::pair<std::size_t, std::size_t> hashing_pool_state() {
    std::lock_guard<std::mutex> guard(g_pool_creation);
    // In a child made by fork() the inherited pool is the parent's: the
    // child's own holds nothing until it hashes.
    if (g_pool == nullptr || g_pool->owner != current_process()) return {0, 0};
    std::lock_guard<std::mutex> held(g_pool->lock);
    return {g_pool->threads, g_pool->queue.size() + g_pool->running};
}

}  // namespace dovrik_skill::loader::local

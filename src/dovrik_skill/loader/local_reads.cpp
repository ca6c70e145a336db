// Bounded reads and SKILL.md loading.
#include "dovrik_skill/loader/local_reads.h"

#include "dovrik_skill/loader/local_stretch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

namespace dovrik_skill::loader::local {
namespace {

// Reads files under a size limit and turns SKILL.md into text plus its raw bytes. load_skill_md
// calls read_bounded, which opens the file below a directory descriptor, borrows a spare buffer,
// lets read_bounded_into fill it, and copies the result into a bytes object. The spare buffers are
// shared by all threads behind one mutex. Much of the work can run without the GIL, so errors
// raised there go through with_gil.
constexpr std::int64_t kReadChunk = 65536;
// The spare read buffers kept between files and loads: fresh memory for
// every large file would be faulted in page by page on each load. A load
// holds the buffers of the files still being hashed, several megabytes of
// them, so that many are kept, each found again by its size.
constexpr std::size_t kSpareBufferBytes = 16 * 1024 * 1024;
// A larger buffer is freed when it is given back, so one huge file cannot take up the pool.
constexpr std::size_t kMaxSpareBuffer = 4 * 1024 * 1024;
// The count limit takes effect before the byte limit only when buffers average less than 32 KiB
// (16 MiB / 512).
constexpr std::size_t kMaxSpareBuffers = 512;

// The lock guards both fields. bytes is the sum of the keys in by_capacity and must change with
// each insertion and removal; a multimap is used because several buffers may have the same
// capacity.
struct SpareBuffers {
    std::mutex lock;
    std::multimap<std::size_t, std::unique_ptr<unsigned char[]>> by_capacity;
    std::size_t bytes = 0;
};

SpareBuffers& spares() {
    static auto* kept = new SpareBuffers();  // never destroyed: used until the process ends
    return *kept;
}

// The most bytes a bounded read takes: one past the limit, so that a larger
// file is seen. A negative limit reads like a limit of 0.
std::int64_t read_cap(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 0, LLONG_MAX - 1) + 1; }

}  // namespace

// One byte more than the reported size, so the read that finds the end needs no larger buffer,
// held between 1 and the cap. With a limit of 1000, a hint of 200 gives 201, 5000 gives 1001 and
// -5 gives 1. A hint of LLONG_MAX uses the cap, since adding 1 would overflow.
std::size_t first_read_size(std::int64_t limit, std::int64_t size_hint) {
    std::int64_t cap = read_cap(limit);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(size_hint < LLONG_MAX ? size_hint + 1 : cap, 1, cap));
}

namespace {

// Creates Python objects, so it must run with the GIL held.
[[noreturn]] void read_failed(const std::string& description, const platform::FsError& failure) {
    nb::object exc = os_error_object(failure);
    raise_error(make_load_error("Cannot safely read " + description + ": " + text_of(exc), "resolution_error"), exc);
}

}  // namespace

ReadBuffer take_read_buffer(std::size_t wanted) {
    SpareBuffers& kept = spares();
    std::lock_guard<std::mutex> guard(kept.lock);
    // The smallest spare that is large enough: with 64 KiB and 256 KiB kept, a request for 100 KiB
    // gets the 256 KiB one. If none fits, the empty buffer returned leaves the allocation to
    // read_bounded_into.
    auto fitting = kept.by_capacity.lower_bound(wanted);
    if (fitting == kept.by_capacity.end()) return ReadBuffer{};
    ReadBuffer buffer{std::move(fitting->second), fitting->first};
    kept.by_capacity.erase(fitting);
    kept.bytes -= buffer.capacity;
    return buffer;
}

// Takes ownership either way: a buffer that is not kept is freed when the parameter goes out of
// scope.
void give_back_read_buffer(ReadBuffer buffer) {
    if (!buffer.bytes || buffer.capacity > kMaxSpareBuffer) return;
    SpareBuffers& kept = spares();
    std::lock_guard<std::mutex> guard(kept.lock);
    if (kept.by_capacity.size() >= kMaxSpareBuffers || kept.bytes + buffer.capacity > kSpareBufferBytes) return;
    kept.bytes += buffer.capacity;
    kept.by_capacity.emplace(buffer.capacity, std::move(buffer.bytes));
}

std::size_t read_bounded_into(platform::Fd fd, std::int64_t limit, std::int64_t size_hint,
                              const Describe& description, nb::handle cancel_event, ReadBuffer& buffer) {
    NativeStretch stretch(false);
    return read_bounded_into(std::move(fd), limit, size_hint, description, CancelProbe(cancel_event), stretch, buffer);
}

// Takes over the descriptor and returns the number of bytes placed in buffer. With a limit of 10,
// cap is 11 and bound is 10: a file of 10 bytes passes, while a longer one stops at 11 and raises,
// so the error reports 11 bytes however large the file is.
std::size_t read_bounded_into(platform::Fd fd, std::int64_t limit, std::int64_t size_hint,
                              const Describe& description, const CancelProbe& probe, NativeStretch& stretch,
                              ReadBuffer& buffer) {
    std::int64_t cap = read_cap(limit);
    std::int64_t bound = cap - 1;
    // Replaces the buffer without copying, so it may be used only before the first read.
    auto reserve = [&buffer](std::int64_t wanted) {
        auto size = static_cast<std::size_t>(wanted);
        if (buffer.capacity >= size) return;
        auto grown = std::make_unique_for_overwrite<unsigned char[]>(size);
        buffer.bytes = std::move(grown);
        buffer.capacity = size;
    };
    // Enough room for the status size and the end-of-file probe, grown by
    // doubling when the file turns out larger; a larger buffer from an
    // earlier file is used as it is.
    reserve(static_cast<std::int64_t>(first_read_size(limit, size_hint)));
    // A spare buffer can be larger than the cap; only the part up to the cap counts, so the read
    // stays bounded.
    std::int64_t capacity = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.capacity), cap);
    std::int64_t used = 0;
    try {
        while (used < cap) {
            // Tested before each read of at most 64 KiB, which limits how long a cancellation goes
            // unnoticed.
            probe.check(stretch);
            if (used == capacity) {
                // With a capacity of 201 and a cap of 1001, the minimum of 65536 beats the doubled
                // 402, and the cap then cuts it to 1001.
                std::int64_t grown = std::min(cap, std::max<std::int64_t>(capacity * 2, kReadChunk));
                auto larger = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(grown));
                std::memcpy(larger.get(), buffer.bytes.get(), static_cast<std::size_t>(used));
                buffer.bytes = std::move(larger);
                buffer.capacity = static_cast<std::size_t>(grown);
                capacity = grown;
            }
            std::int64_t want = std::min({kReadChunk, cap - used, capacity - used});
            std::size_t got = platform::read_some(fd.get(), reinterpret_cast<char*>(buffer.bytes.get()) + used,
                                                  static_cast<std::size_t>(want));
            if (got == 0) break;
            used += static_cast<std::int64_t>(got);
            // A short read ending exactly at the reported size is taken as the end, which saves a
            // further read. For a 200-byte file, 201 bytes are wanted and 200 arrive, so one read
            // is enough. A short read anywhere else continues.
            if (static_cast<std::int64_t>(got) < want && used == size_hint) break;
        }
    } catch (const platform::FsError& failure) {
        fd.reset();
        // The description is a callable, so its text is built only when there is an error to
        // report.
        stretch.with_gil([&] { read_failed(description(), failure); });
    }
    fd.reset();
    if (used > bound)
        stretch.with_gil([&] {
            raise_load_error(description() + " exceeds size limit (" + group_thousands(bound) + " bytes): " +
                                 group_thousands(used) + " bytes",
                             "oversize");
        });
    return static_cast<std::size_t>(used);
}

nb::object read_bounded(int directory_fd, const std::vector<std::string>& parts, std::int64_t limit,
                        const std::string& description, nb::handle cancel_event) {
    return read_bounded(directory_fd, parts, limit, description, CancelProbe(cancel_event));
}

nb::object read_bounded(int directory_fd, const std::vector<std::string>& parts, std::int64_t limit,
                        const std::string& description, const CancelProbe& probe) {
    if (parts.empty()) pyrt::raise(PyExc_ValueError, "relative file path cannot be empty");
    // Declared outside the block because the bytes object is made after the stretch has ended.
    ReadBuffer buffer;
    std::size_t used = 0;
    {
        // The open, the status and the read: one stretch without the GIL
        // where the cancellation test is native.
        NativeStretch stretch(stretch_allowed(probe));
        platform::Fd fd;
        platform::FileStatus status;
        try {
            fd = open_relative_file(directory_fd, parts, &status);
        } catch (const platform::FsError& failure) {
            stretch.with_gil([&] {
                nb::object exc = os_error_object(failure);
                // Only a file that does not exist is reported as missing; other failures to open
                // it share the invalid_file_type code.
                if (failure.kind == platform::FsErrorKind::NotFound)
                    raise_error(make_load_error(description + " not found", "missing_file"), exc);
                raise_error(make_load_error("Cannot safely open " + description + ": " + text_of(exc),
                                            "invalid_file_type"),
                            exc);
            });
        }
        // Checked on the status delivered with the open, before anything is read, so a directory
        // or pipe is refused.
        if (!status.is_regular()) {
            fd.reset();
            stretch.with_gil([&] { raise_load_error(description + " must be a regular file", "invalid_file_type"); });
        }
        buffer = take_read_buffer(first_read_size(limit, status.size));
        used = read_bounded_into(std::move(fd), limit, status.size, [&] { return description; }, probe, stretch,
                                 buffer);
    }
    nb::object data = nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.bytes.get()),
                                                          static_cast<Py_ssize_t>(used)));
    give_back_read_buffer(std::move(buffer));
    // Tested after the buffer has gone back, so a failed allocation does not cost the pool a
    // buffer.
    if (!data) throw nb::python_error();
    return data;
}

std::pair<nb::object, nb::object> load_skill_md(int skill_fd, nb::handle limits, nb::handle cancel_event) {
    return load_skill_md(skill_fd, limits, CancelProbe(cancel_event));
}

std::pair<nb::object, nb::object> load_skill_md(int skill_fd, nb::handle limits, const CancelProbe& probe) {
    probe.check();
    nb::object raw;
    try {
        raw = read_bounded(skill_fd, {"SKILL.md"}, limit_of(limits, "max_skill_md_bytes"), "SKILL.md", probe);
    } catch (nb::python_error& failure) {
        // Load errors are marked with the place they came from; other exceptions pass unchanged.
        if (failure.matches(load_error_type())) at_site(failure.value(), "skill_file");
        throw;
    }
    // Strict decoding turns an invalid byte into an error instead of a replacement character, so
    // accepted text matches the bytes that get hashed.
    PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()), "strict");
    if (text == nullptr) {
        nb::object exc = take_raised_exception();
        raise_load_error("SKILL.md is not valid UTF-8: " + text_of(exc), "encoding_error", "skill_file", exc);
    }
    return {nb::steal(text), raw};
}

// Registers the Python forms. Their first argument, path or skill_dir, is accepted but ignored:
// the file is found through the descriptor alone.
void add_reads(nb::module_ m) {
    pyrt::def(m, "_read_bounded",
              [](nb::handle, std::int64_t limit, std::string description, int directory_fd, nb::handle relative_parts,
                 nb::handle cancel_event) {
                  std::vector<std::string> parts;
                  for (nb::handle part : relative_parts) parts.push_back(encode_name(part));
                  if (parts.empty()) pyrt::raise(PyExc_ValueError, "relative file path cannot be empty");
                  return read_bounded(directory_fd, parts, limit, description, cancel_event);
              },
              nb::arg("path"), nb::arg("limit"), nb::kw_only(), nb::arg("description"), nb::arg("directory_fd"),
              nb::arg("relative_parts"), nb::arg("cancel_event").none() = nb::none());
    pyrt::def(m, "_load_skill_md",
              [](nb::handle, nb::handle limits, int skill_fd, nb::handle cancel_event) {
                  auto [text, raw] = load_skill_md(skill_fd, limits, cancel_event);
                  return nb::make_tuple(text, raw);
              },
              nb::arg("skill_dir"), nb::arg("limits"), nb::arg("skill_fd"), nb::arg("cancel_event").none() = nb::none());
}

}  // namespace dovrik_skill::loader::local

// Bounded reads and SKILL.md loading (internal to dovrik_skill.loader.local).
#pragma once

#include <memory>

#include "dovrik_skill/loader/local_internal.h"
#include "dovrik_skill/loader/local_stretch.h"

namespace dovrik_skill::loader::local {

// The text naming the file in messages, built only when one is needed.
using Describe = std::function<std::string()>;

// Room for the bytes of one file, reused from file to file so that a load
// does not fault in fresh memory for every large file.
struct ReadBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t capacity = 0;
};

// The room a bounded read of a file of `size_hint` bytes (its status size)
// starts with: the whole file and the end-of-file probe, within the bound.
std::size_t first_read_size(std::int64_t limit, std::int64_t size_hint);

// The smallest of the process's spare buffers holding at least `wanted`
// bytes (empty when there is none), and one handed back for a later file or
// load. Only a bounded amount of memory is kept; larger or surplus buffers
// are freed.
ReadBuffer take_read_buffer(std::size_t wanted);
void give_back_read_buffer(ReadBuffer buffer);

// Reads at most `limit` + 1 bytes from an opened regular file into
// `buffer`, in chunks of at most 64 KiB with a cancellation test before
// each, and fails with "oversize" when the file holds more than `limit`
// bytes; returns the count of bytes read. `size_hint` (the status size) only
// sizes the first buffer; the bound comes from the count of bytes actually
// read, and a read that comes back short with exactly the status size in
// hand is taken as the end of the file without a further probe. Takes
// ownership of `fd`.
std::size_t read_bounded_into(platform::Fd fd, std::int64_t limit, std::int64_t size_hint,
                              const Describe& description, nb::handle cancel_event, ReadBuffer& buffer);
// The same inside a stretch, with the load's cancellation test; the text of
// `description` is made only with the GIL held.
std::size_t read_bounded_into(platform::Fd fd, std::int64_t limit, std::int64_t size_hint,
                              const Describe& description, const CancelProbe& probe, NativeStretch& stretch,
                              ReadBuffer& buffer);

// Opens `parts` below `directory_fd` without following links, checks that
// it is a regular file and reads it with the bound above.
nb::object read_bounded(int directory_fd, const std::vector<std::string>& parts, std::int64_t limit,
                        const std::string& description, nb::handle cancel_event);
// The same with the load's cancellation test: the open, the status and the
// read run as one stretch without the GIL where that test is native.
nb::object read_bounded(int directory_fd, const std::vector<std::string>& parts, std::int64_t limit,
                        const std::string& description, const CancelProbe& probe);

// SKILL.md of the held Skill directory: (text, raw bytes).
std::pair<nb::object, nb::object> load_skill_md(int skill_fd, nb::handle limits, nb::handle cancel_event);
std::pair<nb::object, nb::object> load_skill_md(int skill_fd, nb::handle limits, const CancelProbe& probe);

}  // namespace dovrik_skill::loader::local

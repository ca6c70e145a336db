// The no-follow file layer of the loader (POSIX hosts: posix_fs.cpp; Windows
// hosts: windows_fs.cpp over the Windows handle and listing layer).
//
// Nothing below the filesystem root is opened by path: every child is opened
// by one name relative to its parent's descriptor, with O_NOFOLLOW so that a
// symbolic link fails the open instead of being followed, and O_NONBLOCK so
// that a FIFO or device swapped in for a file can never block the opener.
// A file's type is checked before the open (from the listing when the
// listing names it a regular file, else from the entry's own status), so no
// listed device, FIFO or socket is ever opened, and again with fstat on the
// descriptor itself before anything is read. A directory is opened with
// O_DIRECTORY as well: the kernel then refuses anything but a directory
// (a link too, with O_NOFOLLOW) before it opens it, so the open alone is the
// check. Only when that open fails is the entry's own status read, so that a
// link is still reported as a link and not as "not a directory", and every
// failure has the text and kind it has when the status comes first.
//
// Failures are FsError values of three kinds (not found, not a directory,
// other), each with a text; callers tell outcomes apart by kind alone.
// On POSIX hosts every function here releases the GIL around its system
// calls when the caller holds it and touches no host object, so a stretch of
// native work may also call them with the GIL already released. The Windows
// layer calls the host and must be called with the GIL held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dovrik_skill::loader::platform {

enum class FsErrorKind { NotFound, NotADirectory, Other };

struct FsError {
    FsErrorKind kind;
    int error_number;       // 0 when the failure has no errno
    std::string message;
    std::string filename;   // empty when the failure names no file
};

// An owned descriptor, closed once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor; a failure to close is ignored.
    void reset() noexcept;

private:
    int fd_ = -1;
};

struct FileStatus {
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool is_directory() const;
    bool is_regular() const;
};

// Opens the filesystem root "/" as a directory.
Fd open_root_directory();

// Opens one child `name` of the directory held by `parent_fd`, refusing a
// link ("Refusing reparse-point path: <name>"), a non-directory when
// `directory` is set (not-a-directory kind) and anything but a regular file
// otherwise ("Path is not a regular file: <name>").
Fd open_child(int parent_fd, const std::string& name, bool directory);

// open_child(parent_fd, name, false) that also gives the opened file's
// status, with the GIL released once around all of its system calls. When
// the listing already showed a regular file (`listed_regular`), that stands
// for the status taken before the open; the opened descriptor's own status
// is checked either way.
Fd open_child_file(int parent_fd, const std::string& name, bool listed_regular, FileStatus& status);

FileStatus status_of(int fd);
// The status of `path` without following a final link.
FileStatus status_of_path_nofollow(const std::string& path);
Fd duplicate(int fd);

// Reads up to `size` bytes into `buffer`; returns the count (0 at the end).
std::size_t read_some(int fd, char* buffer, std::size_t size);

// One child of a listed directory: its stored name and whether it is a
// directory. A link counts as a directory when its target is one, as the
// directory attribute of a link does on other platforms; opening it is
// refused all the same.
struct DirectoryEntry {
    std::string name;
    bool is_directory = false;
    bool is_regular = false;  // the listing itself says: a regular file
};

// A run of entries of one listing (the first `size` of `entries`; the rest
// keep their memory for the next run).
struct EntryBatch {
    std::vector<DirectoryEntry> entries;
    std::size_t size = 0;
    bool ended = false;   // the listing has no entries after these
    bool failed = false;  // and it ended with `failure`, after these
    FsError failure{FsErrorKind::Other, 0, {}, {}};
};

// A listing of a held directory, restarted from its first entry; "." and
// ".." are skipped. On Linux the kernel's listing is read from the held
// descriptor itself (a duplicate would share its offset anyway); where that
// cannot start, and on other hosts, it is read through a private duplicate
// with the C library's directory stream, whose failures it then reports.
class DirectoryStream {
public:
    // With `private_copy`, the listing holds a duplicate of the descriptor
    // of its own, so that it stays valid whatever becomes of the caller's
    // descriptor while the listing is open.
    explicit DirectoryStream(int directory_fd, bool private_copy = false);
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    ~DirectoryStream();

    // The next entry, false at the end of the listing.
    bool next(DirectoryEntry& entry);
    // Up to `limit` further entries, read with the GIL released once for
    // all of them. A failure is kept in the batch behind the entries read
    // before it, so that they are handled first, as one by one.
    void next_batch(EntryBatch& batch, std::size_t limit);

private:
    // DIR* or, when `raw_`, the kernel listing's buffer (POSIX); the Python
    // listing iterator (Windows).
    void* dir_ = nullptr;
    int fd_ = -1;  // the listed descriptor, for relative status queries
    bool raw_ = false;
    Fd copy_;      // the private duplicate of a raw listing, if any
};

}  // namespace dovrik_skill::loader::platform

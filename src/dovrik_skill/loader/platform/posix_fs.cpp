// The no-follow file layer of the loader on POSIX hosts.
#ifndef _WIN32

#include "dovrik_skill/loader/platform/posix_fs.h"
#include "pyrt/gil.h"

#include <Python.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace dovrik_skill::loader::platform {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#ifdef O_DIRECTORY
// Opens a directory and nothing else, never through a final link.
constexpr int kDirectoryFlags = kOpenFlags | O_DIRECTORY;
#endif

[[noreturn]] void fail_errno(int error_number, const std::string& what, const std::string& name) {
    FsErrorKind kind = FsErrorKind::Other;
    if (error_number == ENOENT) kind = FsErrorKind::NotFound;
    else if (error_number == ENOTDIR) kind = FsErrorKind::NotADirectory;
    throw FsError{kind, error_number, what + name, name};
}

FileStatus from_stat(const struct stat& st) {
    FileStatus status;
    status.mode = st.st_mode;
    status.size = static_cast<std::int64_t>(st.st_size);
    status.device = st.st_dev;
    status.inode = st.st_ino;
    return status;
}

// The type checks, shared by every open: before the open on the entry's
// own status, and after it on the opened descriptor.
void check_type(const struct stat& st, const std::string& label, bool directory) {
    if (S_ISLNK(st.st_mode)) throw FsError{FsErrorKind::Other, 0, "Refusing reparse-point path: " + label, {}};
    if (directory && !S_ISDIR(st.st_mode)) throw FsError{FsErrorKind::NotADirectory, 0, label, {}};
    if (!directory && !S_ISREG(st.st_mode))
        throw FsError{FsErrorKind::Other, 0, "Path is not a regular file: " + label, {}};
}

void check_opened(const Fd& fd, const std::string& label, bool directory) {
    struct stat st;
    int rc;
    {
        pyrt::GilReleaseIfHeld release;
        rc = ::fstat(fd.get(), &st);
    }
    if (rc != 0) fail_errno(errno, "fstat failed for ", label);
    check_type(st, label, directory);
}

}  // namespace

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool FileStatus::is_directory() const { return S_ISDIR(mode); }
bool FileStatus::is_regular() const { return S_ISREG(mode); }

Fd open_root_directory() {
    int fd;
#ifdef O_DIRECTORY
    {
        pyrt::GilReleaseIfHeld release;
        fd = ::open("/", kDirectoryFlags);
    }
    if (fd >= 0) return Fd(fd);
#endif
    // The open and the check after it, which tell every failure apart.
    {
        pyrt::GilReleaseIfHeld release;
        fd = ::open("/", kOpenFlags);
    }
    if (fd < 0) fail_errno(errno, "open failed for ", "/");
    Fd owned(fd);
    check_opened(owned, "/", true);
    return owned;
}

namespace {

// The open of open_child with the entry's own status read first, so that a
// device, FIFO or socket is never opened at all (opening a device node can
// act on the device), and the opened descriptor's status checked after it
// (an entry swapped in between).
Fd open_child_status_first(int parent_fd, const std::string& name, bool directory) {
    struct stat st;
    int fd = -1;
    int error_number = 0;
    {
        pyrt::GilReleaseIfHeld release;
        if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) error_number = errno;
    }
    if (error_number != 0) fail_errno(error_number, "openat failed for ", name);
    check_type(st, name, directory);
    {
        pyrt::GilReleaseIfHeld release;
        fd = ::openat(parent_fd, name.c_str(), kOpenFlags);
        if (fd < 0) error_number = errno;
    }
    if (fd < 0) {
        if (error_number == ELOOP)
            throw FsError{FsErrorKind::Other, 0, "Refusing reparse-point path: " + name, {}};
        fail_errno(error_number, "openat failed for ", name);
    }
    Fd owned(fd);
    check_opened(owned, name, directory);
    return owned;
}

}  // namespace

Fd open_child(int parent_fd, const std::string& name, bool directory) {
    // A name is one component: a separator or NUL would let the system walk
    // further than the one step asked for.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        throw FsError{FsErrorKind::Other, 0, "Invalid child name: " + name, {}};
#ifdef O_DIRECTORY
    if (directory) {
        // The kernel refuses a link or any other non-directory before it
        // opens anything; a failed open is told apart by the entry's status.
        int fd;
        {
            pyrt::GilReleaseIfHeld release;
            fd = ::openat(parent_fd, name.c_str(), kDirectoryFlags);
        }
        if (fd >= 0) return Fd(fd);
    }
#endif
    return open_child_status_first(parent_fd, name, directory);
}

Fd open_child_file(int parent_fd, const std::string& name, bool listed_regular, FileStatus& status) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        throw FsError{FsErrorKind::Other, 0, "Invalid child name: " + name, {}};
    // The same steps as open_child: the entry's own status, the no-follow
    // open, and the opened descriptor's status, which is also the result.
    struct stat before, after;
    int fd = -1;
    int stat_error = 0, open_error = 0, fstat_error = 0;
    {
        pyrt::GilReleaseIfHeld release;
        if (listed_regular) before.st_mode = S_IFREG;
        else if (::fstatat(parent_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) stat_error = errno;
        if (stat_error == 0 && S_ISREG(before.st_mode)) {
            fd = ::openat(parent_fd, name.c_str(), kOpenFlags);
            if (fd < 0) open_error = errno;
            else if (::fstat(fd, &after) != 0) fstat_error = errno;
        }
    }
    Fd owned(fd);
    if (stat_error != 0) fail_errno(stat_error, "openat failed for ", name);
    if (!S_ISREG(before.st_mode)) check_type(before, name, false);
    if (open_error != 0) {
        if (open_error == ELOOP) throw FsError{FsErrorKind::Other, 0, "Refusing reparse-point path: " + name, {}};
        fail_errno(open_error, "openat failed for ", name);
    }
    if (fstat_error != 0) fail_errno(fstat_error, "fstat failed for ", name);
    check_type(after, name, false);
    status = from_stat(after);
    return owned;
}

FileStatus status_of(int fd) {
    struct stat st;
    int rc;
    {
        pyrt::GilReleaseIfHeld release;
        rc = ::fstat(fd, &st);
    }
    if (rc != 0) fail_errno(errno, "fstat failed for descriptor ", std::to_string(fd));
    return from_stat(st);
}

FileStatus status_of_path_nofollow(const std::string& path) {
    struct stat st;
    int rc;
    {
        pyrt::GilReleaseIfHeld release;
        rc = ::lstat(path.c_str(), &st);
    }
    if (rc != 0) fail_errno(errno, "lstat failed for ", path);
    return from_stat(st);
}

Fd duplicate(int fd) {
    int copy;
    {
        pyrt::GilReleaseIfHeld release;
        copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    if (copy < 0) fail_errno(errno, "dup failed for descriptor ", std::to_string(fd));
    return Fd(copy);
}

std::size_t read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n;
        int error_number = 0;
        {
            pyrt::GilReleaseIfHeld release;
            n = ::read(fd, buffer, size);
            if (n < 0) error_number = errno;
        }
        if (n >= 0) return static_cast<std::size_t>(n);
        if (error_number == EINTR) {
            // Signal handlers run where the GIL is held; without it the read
            // is simply tried again.
            if (pyrt::holds_gil() && PyErr_CheckSignals() != 0) PyErr_Clear();
            continue;
        }
        throw FsError{FsErrorKind::Other, error_number, std::string("read failed: ") + std::strerror(error_number), {}};
    }
}

namespace {

// The type of one listed entry: from the listing, or, where the listing does
// not tell, from the entry's own status (nothing is opened through it).
void classify_entry(int fd, const char* name, unsigned char type, DirectoryEntry& entry) {
    bool is_directory = false;
    bool is_regular = false;
    if (type == DT_REG) {
        is_regular = true;
    } else if (type == DT_DIR) {
        is_directory = true;
    } else if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) is_directory = true;
            else if (S_ISLNK(st.st_mode) && ::fstatat(fd, name, &st, 0) == 0) is_directory = S_ISDIR(st.st_mode);
        }
    }
    entry.name.assign(name);
    entry.is_directory = is_directory;
    entry.is_regular = is_regular;
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The next entry of `dir` other than "." and "..". Returns false at the end
// of the listing or on a failure, whose errno is then left in
// `error_number`. Makes no host call and leaves the GIL as it is.
bool read_entry(DIR* dir, int fd, DirectoryEntry& entry, int& error_number) {
    for (;;) {
        errno = 0;
        struct dirent* item = ::readdir(dir);
        if (item == nullptr) {
            error_number = errno;
            return false;
        }
        if (is_dot_or_dot_dot(item->d_name)) continue;
        classify_entry(fd, item->d_name, item->d_type, entry);
        return true;
    }
}

#ifdef __linux__

// The kernel's listing of a descriptor, read by getdents64 into a buffer of
// the C library's directory stream size, and taken record by record as the
// C library's readdir takes it: a record without an inode number (a deleted
// entry) is skipped, and ENOENT (a directory already removed) ends the
// listing like its end.
struct RawListing {
    static constexpr std::size_t kBytes = 32768;
    std::size_t size = 0;
    std::size_t offset = 0;
    bool ended = false;
    alignas(alignof(struct dirent64)) char data[kBytes];
};

// Reads the next run of records; false (errno kept in `error_number`) on a
// failure other than ENOENT.
bool fill(RawListing& raw, int fd, int& error_number) {
    long n = ::syscall(SYS_getdents64, fd, raw.data, RawListing::kBytes);
    raw.offset = 0;
    raw.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n > 0) return true;
    raw.ended = true;
    if (n == 0 || errno == ENOENT) return true;
    error_number = errno;
    return false;
}

bool read_raw_entry(RawListing& raw, int fd, DirectoryEntry& entry, int& error_number) {
    for (;;) {
        if (raw.offset >= raw.size) {
            if (raw.ended || !fill(raw, fd, error_number) || raw.size == 0) return false;
        }
        const char* record = raw.data + raw.offset;
        unsigned short length;
        std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
        ino64_t inode;
        std::memcpy(&inode, record + offsetof(struct dirent64, d_ino), sizeof inode);
        raw.offset += length;
        const char* name = record + offsetof(struct dirent64, d_name);
        if (inode == 0 || is_dot_or_dot_dot(name)) continue;
        auto type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
        classify_entry(fd, name, type, entry);
        return true;
    }
}

#endif  // __linux__

FsError listing_failure(int error_number) {
    return FsError{FsErrorKind::Other, error_number,
                   std::string("Directory listing failed: ") + std::strerror(error_number), {}};
}

}  // namespace

DirectoryStream::DirectoryStream(int directory_fd, bool private_copy) {
#ifdef __linux__
    {
        // The held descriptor (or its own duplicate) is read from its first
        // entry. Where that does not start, the C library's stream below
        // tells why, with its own failures.
        std::unique_ptr<RawListing> raw(new RawListing);
        Fd copy;
        int error_number = 0;
        bool started = false;
        {
            pyrt::GilReleaseIfHeld release;
            int fd = directory_fd;
            if (private_copy) {
                copy = Fd(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
                fd = copy.get();
            }
            started = fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0 && fill(*raw, fd, error_number);
        }
        if (started) {
            fd_ = private_copy ? copy.get() : directory_fd;
            copy_ = std::move(copy);
            dir_ = raw.release();
            raw_ = true;
            return;
        }
    }
#else
    (void)private_copy;
#endif
    Fd copy = duplicate(directory_fd);
    DIR* dir;
    int error_number = 0;
    {
        pyrt::GilReleaseIfHeld release;
        dir = ::fdopendir(copy.get());
        if (dir == nullptr) error_number = errno;
        else ::rewinddir(dir);
    }
    if (dir == nullptr) fail_errno(error_number, "fdopendir failed for descriptor ", std::to_string(directory_fd));
    fd_ = copy.release();
    dir_ = dir;
}

DirectoryStream::~DirectoryStream() {
#ifdef __linux__
    if (raw_) {
        delete static_cast<RawListing*>(dir_);
        return;
    }
#endif
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

namespace {

bool next_entry(void* dir, bool raw, int fd, DirectoryEntry& entry, int& error_number) {
#ifdef __linux__
    if (raw) return read_raw_entry(*static_cast<RawListing*>(dir), fd, entry, error_number);
#else
    (void)raw;
#endif
    return read_entry(static_cast<DIR*>(dir), fd, entry, error_number);
}

}  // namespace

bool DirectoryStream::next(DirectoryEntry& entry) {
    int error_number = 0;
    bool more;
    {
        pyrt::GilReleaseIfHeld release;
        more = next_entry(dir_, raw_, fd_, entry, error_number);
    }
    if (!more && error_number != 0) throw listing_failure(error_number);
    return more;
}

void DirectoryStream::next_batch(EntryBatch& batch, std::size_t limit) {
    batch.size = 0;
    if (batch.ended) return;
    if (limit == 0) limit = 1;
    int error_number = 0;
    {
        pyrt::GilReleaseIfHeld release;
        while (batch.size < limit) {
            // Entries are made as the listing needs them: a short listing
            // does not build a whole run's worth.
            if (batch.size == batch.entries.size()) batch.entries.emplace_back();
            if (!next_entry(dir_, raw_, fd_, batch.entries[batch.size], error_number)) {
                batch.ended = true;
                break;
            }
            ++batch.size;
        }
    }
    if (error_number != 0) {
        batch.failed = true;
        batch.failure = listing_failure(error_number);
    }
}

}  // namespace dovrik_skill::loader::platform

#endif  // _WIN32

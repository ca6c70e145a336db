// The no-follow file layer of the loader on Windows hosts: the same contract
// as the POSIX layer, served by the module's Windows handle and listing layer
// (NtOpenFile relative to the parent's handle, reparse points refused,
// NtQueryDirectoryFile listings) and the C runtime's descriptor calls.
#ifdef _WIN32

#include "dovrik_skill/loader/platform/posix_fs.h"

#include <io.h>
#include <sys/stat.h>

#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader::platform {
namespace {

// The platform failure for the Python OSError in flight.
[[noreturn]] void rethrow_as_fs_error(nb::python_error& error) {
    // Call this only from inside a catch block: the bare throw raises the exception being handled
    // again, so a Python error that is no OSError (a MemoryError, say) leaves as the original
    // nb::python_error and not as an FsError.
    if (!error.matches(PyExc_OSError)) throw;
    nb::object exc = nb::borrow(error.value());
    FsErrorKind kind = FsErrorKind::Other;
    // Both classes are subclasses of OSError, so they are picked out after the general check; any
    // other OSError keeps the kind Other.
    if (error.matches(PyExc_FileNotFoundError)) kind = FsErrorKind::NotFound;
    else if (error.matches(PyExc_NotADirectoryError)) kind = FsErrorKind::NotADirectory;
    nb::object errno_value = exc.attr("errno");
    // An OSError built from one text has None for errno, strerror and filename. OSError("refused")
    // thus becomes kind Other, number 0, message "refused" (taken from str) and an empty filename.
    int number = errno_value.is_none() ? 0 : nb::cast<int>(errno_value);
    nb::object strerror = exc.attr("strerror");
    nb::object filename = exc.attr("filename");
    std::string message = local::text_of(strerror.is_none() ? nb::object(nb::str(exc)) : strerror);
    std::string name = filename.is_none() ? std::string() : local::text_of(filename);
    throw FsError{kind, number, message, name};
}

FileStatus from_python_stat(nb::handle st) {
    FileStatus status;
    status.mode = nb::cast<std::uint32_t>(st.attr("st_mode"));
    status.size = nb::cast<std::int64_t>(st.attr("st_size"));
    status.device = nb::cast<std::uint64_t>(st.attr("st_dev"));
    status.inode = nb::cast<std::uint64_t>(st.attr("st_ino"));
    return status;
}

}  // namespace

void Fd::reset() noexcept {
    // The member is set to -1 before _close runs, so a later reset or the destructor finds nothing
    // to close and cannot hit a reused descriptor number.
    if (fd_ >= 0) ::_close(std::exchange(fd_, -1));
}

// The type is a field of several bits, so it is masked and compared whole: mode 0x41FF & 0xF000
// gives 0x4000, a directory.
bool FileStatus::is_directory() const { return (mode & _S_IFMT) == _S_IFDIR; }
bool FileStatus::is_regular() const { return (mode & _S_IFMT) == _S_IFREG; }

Fd open_root_directory() {
    throw FsError{FsErrorKind::Other, 0, "Windows paths are opened from their drive root", {}};
}

Fd open_child(int parent_fd, const std::string& name, bool directory) {
    try {
        nb::dict kwargs;
        kwargs["directory"] = directory;
        // With surrogateescape a byte that is not valid UTF-8 becomes a lone surrogate (0xFF turns
        // into U+DCFF), so such a name still decodes.
        nb::object text = nb::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                                         "surrogateescape"));
        if (!text.is_valid()) throw nb::python_error();
        return Fd(nb::cast<int>(local::step("_open_windows_child")(parent_fd, text, **kwargs)));
    } catch (nb::python_error& error) {
        rethrow_as_fs_error(error);
    }
}

// The listing's hint is not used: the status is read from the opened descriptor. If that read
// throws, the local Fd closes the descriptor and `status` is left as it was.
Fd open_child_file(int parent_fd, const std::string& name, bool, FileStatus& status) {
    Fd fd = open_child(parent_fd, name, false);
    status = status_of(fd.get());
    return fd;
}

FileStatus status_of(int fd) {
    static pyrt::LazyAttr fstat{"os", "fstat"};
    try {
        return from_python_stat(fstat.get()(fd));
    } catch (nb::python_error& error) {
        rethrow_as_fs_error(error);
    }
}

FileStatus status_of_path_nofollow(const std::string& path) {
    static pyrt::LazyAttr lstat{"os", "lstat"};
    try {
        nb::object text = nb::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()),
                                                         "surrogateescape"));
        if (!text.is_valid()) throw nb::python_error();
        return from_python_stat(lstat.get()(text));
    } catch (nb::python_error& error) {
        rethrow_as_fs_error(error);
    }
}

Fd duplicate(int fd) {
    // The copy is closed on its own but shares the file position, so reading through one
    // descriptor moves the other.
    int copy = ::_dup(fd);
    if (copy < 0) throw FsError{FsErrorKind::Other, errno, "dup failed", {}};
    return Fd(copy);
}

std::size_t read_some(int fd, char* buffer, std::size_t size) {
    int n;
    // The macro opens a block, so `n` is declared before it. The throw waits until after the
    // closing macro, as leaving earlier would skip taking the GIL back.
    Py_BEGIN_ALLOW_THREADS
    n = ::_read(fd, buffer, static_cast<unsigned int>(size));
    Py_END_ALLOW_THREADS
    if (n < 0) throw FsError{FsErrorKind::Other, errno, "read failed", {}};
    return static_cast<std::size_t>(n);
}

DirectoryStream::DirectoryStream(int directory_fd, bool) : fd_(directory_fd) {
    try {
        nb::object listing = local::step("_windows_listdir_iter")(directory_fd);
        // release() hands the iterator's reference to `dir_` without dropping it; the destructor
        // gives it back, so the stream must be destroyed with the GIL held.
        dir_ = listing.release().ptr();
    } catch (nb::python_error& error) {
        rethrow_as_fs_error(error);
    }
}

DirectoryStream::~DirectoryStream() { Py_XDECREF(static_cast<PyObject*>(dir_)); }

bool DirectoryStream::next(DirectoryEntry& entry) {
    try {
        nb::object item = nb::steal(PyIter_Next(static_cast<PyObject*>(dir_)));
        if (!item.is_valid()) {
            // PyIter_Next returns null both at the end and on failure; only a pending Python error
            // tells the two apart.
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        entry.name = local::encode_name(item[0]);
        entry.is_directory = nb::cast<bool>(item[1]);
        return true;
    } catch (nb::python_error& error) {
        rethrow_as_fs_error(error);
    }
}

void DirectoryStream::next_batch(EntryBatch& batch, std::size_t limit) {
    batch.size = 0;
    // `ended` is never cleared here, so further calls with the same batch give size 0 without
    // touching the iterator. A new listing needs a batch whose flags are reset.
    if (batch.ended) return;
    // A limit of 0 would return an empty batch that has not ended, and a caller looping until the
    // end would make no progress.
    if (limit == 0) limit = 1;
    if (batch.entries.size() < limit) batch.entries.resize(limit);
    try {
        while (batch.size < limit) {
            // The slot is filled in place and counted only after success. With limit 4, three
            // entries give size 3 and `ended`; exactly four give size 4 without `ended`, and the
            // next call returns size 0 with it.
            if (!next(batch.entries[batch.size])) {
                batch.ended = true;
                break;
            }
            ++batch.size;
        }
    } catch (const FsError& failure) {
        // Only FsError is kept in the batch; any other exception passes through to the caller.
        // `size` still counts the entries read before the failure.
        batch.ended = true;
        batch.failed = true;
        batch.failure = failure;
    }
}

}  // namespace dovrik_skill::loader::platform

#endif  // _WIN32

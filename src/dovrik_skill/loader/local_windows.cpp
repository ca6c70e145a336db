// The Windows handle and listing layer of the local provider: no-follow
// opens through CreateFileW (the drive root only) and NtOpenFile (one name
// relative to the parent's handle), wrapped at once into read-only C runtime
// descriptors, and directory listings through paged NtQueryDirectoryFile
// batches of FILE_ID_BOTH_DIR_INFORMATION records, parsed strictly.
//
// The native calls come from platform::WindowsNative: the real ones on
// Windows; elsewhere a stand-in installed with _install_windows_native, so
// that this layer's own logic runs on any host.
#include <cerrno>
#include <memory>
#include <sys/stat.h>

#include "dovrik_skill/loader/local_internal.h"
#include "dovrik_skill/loader/platform/windows_native.h"

namespace dovrik_skill::loader::local {
namespace {

using platform::NativeHandle;

// The same bit means listing on a directory handle and reading data on a file handle, so the two
// names share the value 1.
constexpr std::uint32_t kFileListDirectory = 1;
constexpr std::uint32_t kFileReadData = 1;
constexpr std::uint32_t kFileTraverse = 0x20;
constexpr std::uint32_t kFileReadAttributes = 0x80;
constexpr std::uint32_t kSynchronize = 0x100000;
// Comes to 0x1000A1, against 0x100081 for files: only directories ask for traverse. Synchronize is
// needed in both because NtOpenFile is called with the synchronous I/O option.
constexpr std::uint32_t kDirectoryAccess = kFileListDirectory | kFileTraverse | kFileReadAttributes | kSynchronize;
constexpr std::uint32_t kFileAccess = kFileReadData | kFileReadAttributes | kSynchronize;
// Read, write and delete sharing together, so an open here does not stop other processes from
// using or removing the entry.
constexpr std::uint32_t kShareAll = 7;
constexpr std::uint32_t kOpenExisting = 3;
constexpr std::uint32_t kBackupSemantics = 0x2000000;
// One value serves both calls: CreateFileW takes it among its flags and NtOpenFile among its
// options. It opens a link itself and not its target.
constexpr std::uint32_t kOpenReparsePoint = 0x200000;
constexpr std::uint32_t kFileDirectoryFile = 1;
constexpr std::uint32_t kFileNonDirectoryFile = 64;
constexpr std::uint32_t kFileSynchronousIoNonalert = 32;
constexpr std::uint32_t kObjCaseInsensitive = 64;
constexpr std::uint32_t kReparsePointAttribute = 1024;
constexpr std::uint32_t kDirectoryAttribute = 16;
// The status constants are 64-bit so that they stay positive. A native status is a signed 32-bit
// number and must be masked with 0xFFFFFFFF before it is compared: -1073741772 becomes 0xC0000034.
constexpr std::int64_t kStatusObjectNameNotFound = 0xC0000034;
constexpr std::int64_t kStatusObjectPathNotFound = 0xC000003A;
constexpr std::int64_t kStatusNotADirectory = 0xC0000103;
constexpr std::int32_t kFileIdBothDirectoryInformation = 37;
constexpr std::int64_t kStatusNoMoreFiles = 0x80000006;
constexpr std::int64_t kErrorNoMoreFiles = 18;
constexpr std::int64_t kStatusBufferOverflow = 0x80000005;
// The fixed part of a record before its name; within it the parser reads the next offset at 0, the
// attributes at 56 and the name length at 60.
constexpr std::size_t kNameOffset = 104;
constexpr std::size_t kRecordAlignment = 8;
constexpr std::size_t kInitialBuffer = 65536;
// Seven doublings of the initial buffer: 65536 * 128.
constexpr std::size_t kMaxBuffer = 8388608;
// Used by two separate counters, the growth loop of native_query and the repeat count of
// BatchPager.
constexpr int kMaxQueryAttempts = 8;
// The largest UNICODE_STRING MaximumLength that keeps its byte counts even:
// 32766 UTF-16 code units and the terminator.
constexpr std::size_t kMaxNameRecordBytes = 65534;
// The C runtime's open flags on Windows.
constexpr int kOpenReadOnly = 0;
constexpr int kOpenBinary = 0x8000;
constexpr int kOpenNoInherit = 0x80;

[[noreturn]] void os_error(const std::string& message) { pyrt::raise(PyExc_OSError, message); }

// The native calls forwarded to a Python stand-in object.
class PythonNative final : public platform::WindowsNative {
public:
    explicit PythonNative(nb::object impl) : impl_(std::move(impl)) {}

    NativeHandle create_file(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition, std::uint32_t flags, std::uint32_t* last_error) override {
        nb::object text = nb::steal(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(path.data()),
                                                          static_cast<Py_ssize_t>(path.size() * 2), "strict",
                                                          nullptr));
        if (!text.is_valid()) throw nb::python_error();
        nb::object result = impl_.attr("CreateFileW")(text, access, share, disposition, flags);
        std::int64_t handle = nb::cast<std::int64_t>(result[0]);
        *last_error = nb::cast<std::uint32_t>(result[1]);
        return handle == -1 ? platform::kInvalidHandleValue : static_cast<NativeHandle>(handle);
    }

    std::int32_t nt_open_file(NativeHandle* handle, std::uint32_t access, NativeHandle root_directory,
                              const std::vector<char16_t>& name, std::uint16_t length, std::uint16_t maximum_length,
                              std::uint32_t attributes, std::uint32_t share, std::uint32_t options) override {
        nb::bytes buffer(reinterpret_cast<const char*>(name.data()), name.size() * 2);
        nb::object result =
            impl_.attr("NtOpenFile")(root_directory, buffer, length, maximum_length, attributes, access, share, options);
        *handle = nb::cast<NativeHandle>(result[1]);
        return nb::cast<std::int32_t>(result[0]);
    }

    std::int32_t nt_query_directory_file(NativeHandle handle, std::vector<char>& buffer,
                                         std::int32_t information_class, bool return_single_entry, bool restart_scan,
                                         std::int64_t* information) override {
        nb::object result = impl_.attr("NtQueryDirectoryFile")(handle, buffer.size(), information_class,
                                                               return_single_entry, restart_scan);
        nb::bytes data = nb::cast<nb::bytes>(result[2]);
        std::size_t size = std::min(buffer.size(), static_cast<std::size_t>(data.size()));
        std::copy_n(data.c_str(), size, buffer.begin());
        *information = nb::cast<std::int64_t>(result[1]);
        return nb::cast<std::int32_t>(result[0]);
    }

    int open_osfhandle(NativeHandle handle, int flags) override {
        return nb::cast<int>(impl_.attr("open_osfhandle")(handle, flags));
    }
    NativeHandle get_osfhandle(int fd) override { return nb::cast<NativeHandle>(impl_.attr("get_osfhandle")(fd)); }
    void close_handle(NativeHandle handle) override { impl_.attr("CloseHandle")(handle); }
    void nt_close(NativeHandle handle) override { impl_.attr("NtClose")(handle); }
    void close_descriptor(int fd) override { impl_.attr("close")(fd); }
    platform::DescriptorStatus fstat(int fd) override {
        nb::object result = impl_.attr("fstat")(fd);
        platform::DescriptorStatus status;
        if (result.is_none()) {  // the stand-in's failed status query
            status.known = false;
            return status;
        }
        status.mode = nb::cast<std::uint32_t>(result[0]);
        status.file_attributes = nb::cast<std::uint32_t>(result[1]);
        return status;
    }

private:
    nb::object impl_;
};

PythonNative* g_stand_in = nullptr;  // process lifetime once installed

platform::WindowsNative& native() {
    if (g_stand_in != nullptr) return *g_stand_in;
    if (platform::WindowsNative* system = platform::system_windows_native()) return *system;
    os_error("Windows native calls are not available on this host");
}

// Turns a status into the number put in an exception. Signed and unsigned forms of one status give
// the same result: -1073741790 and 3221225506, both 0xC0000022, become 1073741790. The two
// not-found statuses and the not-a-directory status become real errno values, which
// open_windows_child uses to choose the exception type.
std::int64_t status_errno(std::int64_t status) {
    std::int64_t code = status & 0xFFFFFFFF;
    if (code == kStatusObjectNameNotFound || code == kStatusObjectPathNotFound) return ENOENT;
    if (code == kStatusNotADirectory) return ENOTDIR;
    if (status < 0) return -status;
    if (status & 0x80000000) return (std::int64_t(1) << 32) - status;
    return status;
}

// The UTF-16LE code units of `name` followed by one zero.
std::vector<char16_t> utf16_buffer(nb::handle name) {
    // The strict handler raises on a lone surrogate, so a name that has no exact UTF-16 form is
    // never altered into another one.
    nb::object encoded = nb::steal(PyUnicode_AsEncodedString(name.ptr(), "utf-16-le", "strict"));
    if (!encoded.is_valid()) throw nb::python_error();
    const char* data = PyBytes_AS_STRING(encoded.ptr());
    std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()));
    // Two bytes make one unit, and the extra unit is the terminator: "ab" encodes to 4 bytes and
    // yields 3 units. Callers subtract that one to get the length.
    std::vector<char16_t> units(size / 2 + 1, 0);
    std::memcpy(units.data(), data, size);
    return units;
}

// The after-open tests; closes `fd` before any failure leaves.
void check_opened(int fd, nb::handle label, bool directory) {
    // From here on the descriptor belongs to this function until the checks pass. Callers must not
    // close it when this throws, or it would be closed twice.
    platform::WindowsNative& calls = native();
    try {
        platform::DescriptorStatus status = calls.fstat(fd);
        if (!status.known) os_error("Cannot read the status of " + text_of(label));
        // The opens ask for the link itself, so a link can open successfully and is refused only
        // by this attribute test.
        if (status.file_attributes & kReparsePointAttribute)
            os_error("Refusing reparse-point path: " + text_of(label));
        if (directory && !S_ISDIR(status.mode)) pyrt::raise_object(nb::handle(PyExc_NotADirectoryError)(label));
        if (!directory && !S_ISREG(status.mode)) os_error("Path is not a regular file: " + text_of(label));
    } catch (...) {
        calls.close_descriptor(fd);
        throw;
    }
}

int open_windows_path(nb::handle path, bool directory) {
    nb::str text = nb::str(path);
    std::vector<char16_t> units = utf16_buffer(text);
    // The terminator is left out, since the wide string keeps its own length.
    std::u16string wide(units.data(), units.size() - 1);
    platform::WindowsNative& calls = native();
    std::uint32_t last_error = 0;
    // CreateFileW opens a directory only when backup semantics are given.
    std::uint32_t flags = kOpenReparsePoint | (directory ? kBackupSemantics : 0);
    NativeHandle handle = calls.create_file(wide, directory ? kDirectoryAccess : kFileAccess, kShareAll,
                                            kOpenExisting, flags, &last_error);
    if (handle == platform::kInvalidHandleValue)
        pyrt::raise_object(nb::handle(PyExc_OSError)(last_error, nb::str("CreateFileW failed for ") + text, text));
    int fd;
    // Until open_osfhandle succeeds the raw handle is owned here and must be closed on any
    // failure.
    try {
        fd = calls.open_osfhandle(handle, kOpenReadOnly | kOpenBinary | kOpenNoInherit);
        if (fd < 0) os_error("open_osfhandle failed for " + text_of(text));
    } catch (...) {
        calls.close_handle(handle);
        throw;
    }
    // The descriptor now owns the handle, and closing the descriptor closes both. The check
    // therefore stays outside the try block, whose handler would close the handle a second time.
    check_opened(fd, path, directory);
    return fd;
}

int open_windows_child(int parent_fd, nb::handle name, bool directory) {
    platform::WindowsNative& calls = native();
    // Borrowed from the parent's descriptor, which must stay open during the call; it is not
    // closed here.
    NativeHandle root = calls.get_osfhandle(parent_fd);
    std::vector<char16_t> units = utf16_buffer(name);
    // In bytes and without the terminator: "ab" gives 4, passed on as length 4 and maximum length
    // 6. At 32767 units the maximum length would be 65536, which wraps to 0 in 16 bits.
    std::size_t length = (units.size() - 1) * 2;
    // The name's byte counts are 16-bit: a longer name would wrap around and
    // name a shorter entry, so it is refused before anything is opened.
    if (length + 2 > kMaxNameRecordBytes)
        pyrt::raise_object(nb::handle(PyExc_OSError)(ENAMETOOLONG, nb::str("NtOpenFile failed for ") + nb::str(name)));
    // The directory or non-directory option lets the system refuse the wrong type at the open
    // itself; check_opened then tests what was really opened.
    std::uint32_t options = (directory ? kFileDirectoryFile : kFileNonDirectoryFile) | kFileSynchronousIoNonalert |
                            kOpenReparsePoint;
    NativeHandle handle = 0;
    std::int32_t status = calls.nt_open_file(&handle, directory ? kDirectoryAccess : kFileAccess, root, units,
                                             static_cast<std::uint16_t>(length),
                                             static_cast<std::uint16_t>(length + 2), kObjCaseInsensitive, kShareAll,
                                             options);
    // Any nonzero status counts as failure, positive ones included.
    if (status != 0) {
        std::int64_t e = status_errno(status);
        nb::object message = nb::str("NtOpenFile failed for ") + nb::str(name);
        if (e == ENOENT) pyrt::raise_object(nb::handle(PyExc_FileNotFoundError)(e, message, name));
        if (e == ENOTDIR) pyrt::raise_object(nb::handle(PyExc_NotADirectoryError)(e, message, name));
        // Other statuses carry the converted number and the message, but no file name attribute as
        // the two cases above do.
        pyrt::raise_object(nb::handle(PyExc_OSError)(e, message));
    }
    int fd;
    try {
        fd = calls.open_osfhandle(handle, kOpenReadOnly | kOpenBinary);
        if (fd < 0) os_error("open_osfhandle failed for " + text_of(name));
    } catch (...) {
        // A handle from NtOpenFile is released through nt_close, whereas open_windows_path uses
        // close_handle for its own.
        calls.nt_close(handle);
        throw;
    }
    check_opened(fd, name, directory);
    return fd;
}

// Assembles the value byte by byte, so neither the alignment of the record nor the host's byte
// order matters.
std::uint32_t read_u32(const unsigned char* data) {
    return std::uint32_t(data[0]) | (std::uint32_t(data[1]) << 8) | (std::uint32_t(data[2]) << 16) |
           (std::uint32_t(data[3]) << 24);
}

bool is_dot_name(nb::handle name) {
    return nb::str(name).equal(nb::str(".")) || nb::str(name).equal(nb::str(".."));
}

// The entries of one complete batch, parsed strictly and handed out lazily.
struct BatchParser {
    // Holding the bytes object keeps the memory alive that the parser reads between calls.
    nb::bytes payload;
    // Start of the next unread record; it equals the payload size once the batch is used up.
    std::size_t offset = 0;

    // Returns the next entry as a pair of name and directory flag, or an invalid object at the
    // end. A record is checked in full, its link to the next one included, before its entry is
    // handed out. Earlier entries may already have been delivered when a later record raises.
    nb::object next() {
        const auto* data = reinterpret_cast<const unsigned char*>(payload.c_str());
        std::size_t size = payload.size();
        while (offset < size) {
            // The loop condition keeps the offset below the size, so the subtraction cannot wrap,
            // and the fixed fields read next lie inside the payload.
            if (size - offset < kNameOffset) os_error("Truncated Windows directory information record");
            std::uint32_t next_offset = read_u32(data + offset);
            std::uint32_t attributes = read_u32(data + offset + 56);
            std::uint32_t name_length = read_u32(data + offset + 60);
            std::size_t name_end = offset + kNameOffset + name_length;
            if (name_length == 0) os_error("Windows directory entry has an empty name");
            if (name_end > size || name_length % 2 != 0) os_error("Truncated Windows directory entry name");
            // A value of -1 fixes little-endian order, so a leading U+FEFF remains part of the
            // name and is not consumed as a byte-order mark.
            int byteorder = -1;
            PyObject* decoded = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(data + offset + kNameOffset),
                                                      static_cast<Py_ssize_t>(name_length), "strict", &byteorder);
            if (decoded == nullptr) {
                nb::object cause = take_raised_exception();
                raise_error(nb::handle(PyExc_OSError)("Windows directory entry has invalid UTF-16"), cause);
            }
            nb::object name = nb::steal(decoded);
            // Only the directory bit is reported. An entry that also has the reparse-point bit is
            // still listed as a directory, and is refused when it is opened.
            nb::object entry = nb::make_tuple(name, nb::bool_((attributes & kDirectoryAttribute) != 0));
            // A next offset of zero marks the last record; only zero padding may follow its name.
            if (next_offset == 0) {
                for (std::size_t i = name_end; i < size; ++i)
                    if (data[i] != 0) os_error("Unexpected bytes after final Windows directory entry");
                // Setting the offset to the end makes later calls return the end marker.
                offset = size;
                if (!is_dot_name(name)) return entry;
                return nb::object();
            }
            if (next_offset % kRecordAlignment != 0) os_error("Windows directory entry offset is not 8-byte aligned");
            // For a one-letter name in the first record, name_end is 0 + 104 + 2 = 106, so 104 is
            // refused here as overlapping and 112 is the smallest offset that passes both tests.
            if (next_offset < name_end - offset) os_error("Windows directory entry offset overlaps its name");
            if (offset + next_offset >= size) os_error("Invalid Windows directory entry offset");
            // The offset grows with every record, so the loop ends, and moving it before the
            // return lets the next call resume at the following record. The "." and ".." records
            // are validated like the others and then skipped.
            offset += next_offset;
            if (!is_dot_name(name)) return entry;
        }
        return nb::object();
    }
};

using QueryStep = std::function<std::pair<std::int64_t, nb::object>(bool restart_scan)>;

// Pages through batches until the system reports the listing complete.
struct BatchPager {
    QueryStep query;
    // Stays true until one batch has been fully consumed, so incomplete answers before that ask
    // for the scan from its start again.
    bool restart = true;
    // Incomplete answers in a row; a consumed batch resets it.
    int repeats = 0;
    bool finished = false;
    std::unique_ptr<BatchParser> batch;

    // Hands out entries from the current batch and queries for another when it runs dry. A batch
    // holding only dot names yields nothing and leads straight to the next query. An invalid
    // object means the listing is complete.
    nb::object next() {
        while (!finished) {
            if (batch) {
                nb::object entry = batch->next();
                if (entry.is_valid()) return entry;
                batch.reset();
                restart = false;
                repeats = 0;
            }
            auto [status, payload] = query(restart);
            std::int64_t code = status & 0xFFFFFFFF;
            // Both the native status and the plain Windows error number end the listing. When this
            // is the first answer, the listing is empty.
            if (code == kStatusNoMoreFiles || code == kErrorNoMoreFiles) {
                finished = true;
                break;
            }
            // A success without data is not taken as the end, since only the no-more-files codes
            // mean that. It is queried again up to eight times, and the ninth incomplete answer in
            // a row raises.
            if (code == kStatusBufferOverflow || (code == 0 && nb::len(payload) == 0)) {
                if (++repeats > kMaxQueryAttempts) {
                    finished = true;
                    os_error("Windows directory enumeration did not produce a complete batch");
                }
                continue;
            }
            if (code != 0) {
                // Set before raising, so that a later call reports the end and does not query
                // again.
                finished = true;
                pyrt::raise_object(nb::handle(PyExc_OSError)(status, "Windows directory enumeration failed"));
            }
            batch = std::make_unique<BatchParser>(BatchParser{nb::cast<nb::bytes>(payload)});
        }
        return nb::object();
    }
};

// The callback shares ownership of the pager, so its position lasts as long as the callback does.
nb::object lazy(std::shared_ptr<BatchPager> pager) {
    return make_iterator([pager]() { return pager->next(); });
}

// Adapts a Python callable that takes the restart flag and returns a pair of status and payload.
QueryStep python_query(nb::object query) {
    return [query](bool restart_scan) -> std::pair<std::int64_t, nb::object> {
        nb::object result = query(nb::bool_(restart_scan));
        return {nb::cast<std::int64_t>(result[0]), result[1]};
    };
}

// The native query step of one listing; the buffer size grows for the rest
// of the listing whenever a batch does not fit or comes back empty.
QueryStep native_query(NativeHandle handle) {
    // Shared by later calls of this step, so a size that once proved necessary is kept for the
    // following batches.
    auto buffer_size = std::make_shared<std::size_t>(kInitialBuffer);
    return [handle, buffer_size](bool restart_scan) -> std::pair<std::int64_t, nb::object> {
        platform::WindowsNative& calls = native();
        for (int attempt = 0;;) {
            std::vector<char> buffer(*buffer_size, 0);
            std::int64_t used = 0;
            std::int32_t status = calls.nt_query_directory_file(handle, buffer, kFileIdBothDirectoryInformation,
                                                                false, restart_scan, &used);
            // The count comes from the native call and is checked before it is used to cut the
            // bytes out of the buffer.
            if (used < 0 || static_cast<std::uint64_t>(used) > buffer.size())
                os_error("Windows directory enumeration returned an invalid byte count");
            nb::object batch = nb::bytes(buffer.data(), static_cast<std::size_t>(used));
            std::int64_t code = std::int64_t(status) & 0xFFFFFFFF;
            bool incomplete = code == kStatusBufferOverflow || (code == 0 && used == 0);
            // Errors and no-more-files also return here; BatchPager interprets them.
            if (!incomplete) return {status, batch};
            ++attempt;
            // From 65536 bytes, seven doublings reach the maximum and the eighth query is the last
            // one in this call. An answer that is still incomplete goes back to BatchPager, which
            // counts it and may ask again at the maximum size.
            if (*buffer_size >= kMaxBuffer || attempt > kMaxQueryAttempts) return {status, batch};
            *buffer_size = std::min(*buffer_size * 2, kMaxBuffer);
        }
    };
}

nb::object windows_listdir_iter(int directory_fd) {
    auto pager = std::make_shared<BatchPager>();
    auto started = std::make_shared<bool>(false);
    // Nothing native is called until the first entry is requested. The handle is then borrowed
    // from the descriptor, so the caller must keep the descriptor open until the iteration is
    // over; it is not closed here.
    return make_iterator([pager, started, directory_fd]() -> nb::object {
        if (!*started) {
            *started = true;
            pager->query = native_query(native().get_osfhandle(directory_fd));
        }
        return pager->next();
    });
}

// Drains the iterator, so an error in any batch raises and the entries gathered before it are not
// returned.
nb::list all_of(nb::handle iterator) {
    nb::list items;
    for (nb::handle item : iterator) items.append(item);
    return items;
}

}  // namespace

// Registers the constants and functions of this layer on the module, including the parsing and
// paging steps on their own, which can then run on supplied payloads or query callables without a
// native handle.
void add_windows_layer(nb::module_ m) {
    m.attr("_WINDOWS_FILE_LIST_DIRECTORY") = kFileListDirectory;
    m.attr("_WINDOWS_FILE_READ_DATA") = kFileReadData;
    m.attr("_WINDOWS_FILE_TRAVERSE") = kFileTraverse;
    m.attr("_WINDOWS_FILE_READ_ATTRIBUTES") = kFileReadAttributes;
    m.attr("_WINDOWS_SYNCHRONIZE") = kSynchronize;
    m.attr("_WINDOWS_DIRECTORY_ACCESS") = kDirectoryAccess;
    m.attr("_WINDOWS_FILE_ACCESS") = kFileAccess;
    m.attr("_WINDOWS_SHARE_ALL") = kShareAll;
    m.attr("_WINDOWS_OPEN_EXISTING") = kOpenExisting;
    m.attr("_WINDOWS_BACKUP_SEMANTICS") = kBackupSemantics;
    m.attr("_WINDOWS_OPEN_REPARSE_POINT") = kOpenReparsePoint;
    m.attr("_WINDOWS_STATUS_OBJECT_NAME_NOT_FOUND") = kStatusObjectNameNotFound;
    m.attr("_WINDOWS_STATUS_OBJECT_PATH_NOT_FOUND") = kStatusObjectPathNotFound;
    m.attr("_WINDOWS_STATUS_NOT_A_DIRECTORY") = kStatusNotADirectory;
    m.attr("_WINDOWS_FILE_ID_BOTH_DIRECTORY_INFORMATION") = kFileIdBothDirectoryInformation;
    m.attr("_WINDOWS_STATUS_NO_MORE_FILES") = kStatusNoMoreFiles;
    m.attr("_WINDOWS_ERROR_NO_MORE_FILES") = kErrorNoMoreFiles;
    m.attr("_WINDOWS_STATUS_BUFFER_OVERFLOW") = kStatusBufferOverflow;
    m.attr("_WINDOWS_DIRECTORY_NAME_OFFSET") = kNameOffset;
    m.attr("_WINDOWS_DIRECTORY_RECORD_ALIGNMENT") = kRecordAlignment;
    m.attr("_WINDOWS_DIRECTORY_INITIAL_BUFFER") = kInitialBuffer;
    m.attr("_WINDOWS_DIRECTORY_MAX_BUFFER") = kMaxBuffer;
    m.attr("_WINDOWS_DIRECTORY_MAX_QUERY_ATTEMPTS") = kMaxQueryAttempts;

    pyrt::def(m, "_install_windows_native", [](nb::object stand_in) {
        // Installed once per process and never freed: listings in flight may
        // still reach it.
        g_stand_in = stand_in.is_none() ? nullptr : new PythonNative(std::move(stand_in));
    }, nb::arg("stand_in").none());
    pyrt::def(m, "_windows_status_errno", [](std::int64_t status) { return status_errno(status); }, nb::arg("status"));
    // Same arithmetic as open_windows_child, but without its upper limit: "ab" gives (4, 6), and
    // so does one character outside the basic plane, which takes two units.
    pyrt::def(m, "_windows_utf16_name_lengths", [](nb::handle name) {
        std::size_t n = (utf16_buffer(name).size() - 1) * 2;
        return nb::make_tuple(n, n + 2);
    }, nb::arg("name"));
    // Splits a path into its root and the names to open one by one below it. "C:/a//b" gives the
    // root "C:\" and the names ("a", "b"), because slashes are unified and empty pieces dropped. A
    // path without a drive, such as "/a", raises the load error.
    pyrt::def(m, "_windows_root_components", [](nb::handle path) {
        static pyrt::LazyAttr splitdrive{"ntpath", "splitdrive"};
        // Off Windows the pure class is used, since Path there would follow POSIX rules.
        static pyrt::LazyAttr windows_path{"pathlib", is_windows_platform() ? "Path" : "PureWindowsPath"};
        nb::object split = splitdrive.get()(nb::str(path));
        nb::str drive = nb::cast<nb::str>(split[0]);
        if (nb::len(drive) == 0)
            pyrt::raise_object(make_load_error("Windows root path must be absolute", "unsupported_platform"));
        nb::list names;
        for (nb::handle piece : nb::object(split[1]).attr("replace")("/", "\\").attr("split")("\\"))
            if (nb::len(piece) != 0) names.append(piece);
        return nb::make_tuple(windows_path.get()(drive + nb::str("\\")), nb::tuple(names));
    }, nb::arg("path"));
    pyrt::def(m, "_open_windows_path", [](nb::handle path, bool directory) { return open_windows_path(path, directory); },
              nb::arg("path"), nb::kw_only(), nb::arg("directory"));
    pyrt::def(m, "_open_windows_child", [](int parent_fd, nb::handle name, bool directory) {
        return open_windows_child(parent_fd, name, directory);
    }, nb::arg("parent_fd"), nb::arg("name"), nb::kw_only(), nb::arg("directory"));
    // The lazy form delivers the records before a malformed one; the list form below raises
    // without returning any.
    pyrt::def(m, "_iter_windows_directory_batch", [](nb::bytes payload) {
        auto parser = std::make_shared<BatchParser>(BatchParser{payload});
        return make_iterator([parser]() { return parser->next(); });
    }, nb::arg("payload"));
    pyrt::def(m, "_parse_windows_directory_batch", [](nb::bytes payload) {
        BatchParser parser{payload};
        nb::list items;
        for (nb::object item = parser.next(); item.is_valid(); item = parser.next()) items.append(item);
        return items;
    }, nb::arg("payload"));
    pyrt::def(m, "_iter_windows_listdir_batches", [](nb::object query) {
        auto pager = std::make_shared<BatchPager>();
        pager->query = python_query(std::move(query));
        return lazy(pager);
    }, nb::arg("query"));
    pyrt::def(m, "_windows_listdir_batches", [](nb::object query) {
        auto pager = std::make_shared<BatchPager>();
        pager->query = python_query(std::move(query));
        return all_of(lazy(pager));
    }, nb::arg("query"));
    pyrt::def(m, "_windows_listdir_iter", [](int directory_fd) { return windows_listdir_iter(directory_fd); },
              nb::arg("directory_fd"));
    pyrt::def(m, "_windows_listdir", [](int directory_fd) { return all_of(windows_listdir_iter(directory_fd)); },
              nb::arg("directory_fd"));
}

}  // namespace dovrik_skill::loader::local

// The real native Windows calls of the loader's Windows layer.
#include "dovrik_skill/loader/platform/windows_native.h"

#ifdef _WIN32

#include <windows.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace dovrik_skill::loader::platform {
namespace {

using NtOpenFileFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
using NtQueryDirectoryFileFn = LONG(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, int,
                                            BOOLEAN, PUNICODE_STRING, BOOLEAN);
using NtCloseFn = LONG(NTAPI*)(HANDLE);

// ntdll.dll is mapped into every Windows process, so its module handle is looked up without
// loading it or taking a reference. The caller must cast the result to the function's exact
// signature.
FARPROC ntdll(const char* name) { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name); }

// The class holds no data, so one object can serve all callers; ownership of handles and
// descriptors stays with them.
class Win32Native final : public WindowsNative {
public:
    NativeHandle create_file(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition, std::uint32_t flags, std::uint32_t* last_error) override {
        HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), access, share, nullptr, disposition,
                                    flags, nullptr);
        // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. The error code is read
        // at once, before another call can replace it, and `*last_error` is written only on this
        // path.
        if (handle == INVALID_HANDLE_VALUE) {
            *last_error = GetLastError();
            return kInvalidHandleValue;
        }
        return reinterpret_cast<NativeHandle>(handle);
    }

    std::int32_t nt_open_file(NativeHandle* handle, std::uint32_t access, NativeHandle root_directory,
                              const std::vector<char16_t>& name, std::uint16_t length, std::uint16_t maximum_length,
                              std::uint32_t attributes, std::uint32_t share, std::uint32_t options) override {
        auto open = reinterpret_cast<NtOpenFileFn>(ntdll("NtOpenFile"));
        UNICODE_STRING text;
        // Both lengths count bytes, not characters: for "ab" with its terminating zero, `length`
        // is 4 and `maximum_length` is 6.
        text.Length = length;
        text.MaximumLength = maximum_length;
        text.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(name.data()));
        OBJECT_ATTRIBUTES object;
        // A root handle makes the name relative to that directory.
        InitializeObjectAttributes(&object, &text, attributes, reinterpret_cast<HANDLE>(root_directory), nullptr);
        IO_STATUS_BLOCK status_block{};
        HANDLE opened = nullptr;
        // The raw NTSTATUS is the result to test, negative meaning an error; no last-error value
        // is involved.
        LONG status = open(&opened, access, &object, &status_block, share, options);
        *handle = reinterpret_cast<NativeHandle>(opened);
        return status;
    }

    std::int32_t nt_query_directory_file(NativeHandle handle, std::vector<char>& buffer,
                                         std::int32_t information_class, bool return_single_entry, bool restart_scan,
                                         std::int64_t* information) override {
        auto query = reinterpret_cast<NtQueryDirectoryFileFn>(ntdll("NtQueryDirectoryFile"));
        // The zeroed block makes `*information` 0 if the call fails without writing it.
        IO_STATUS_BLOCK status_block{};
        // The buffer's current size is the room offered, so the caller must size it beforehand; it
        // is not shrunk afterwards, and `*information` tells how much was filled. No event or
        // completion routine is passed, and the null name filter asks for all entries.
        LONG status = query(reinterpret_cast<HANDLE>(handle), nullptr, nullptr, nullptr, &status_block,
                            buffer.data(), static_cast<ULONG>(buffer.size()), information_class,
                            return_single_entry, nullptr, restart_scan);
        *information = static_cast<std::int64_t>(status_block.Information);
        return status;
    }

    int open_osfhandle(NativeHandle handle, int flags) override {
        // On success the descriptor takes over the handle, which must then be closed through the
        // descriptor alone. On -1 the handle still belongs to the caller.
        return _open_osfhandle(static_cast<intptr_t>(handle), flags);
    }
    // The handle stays owned by the descriptor and must not be closed separately. A failure gives
    // -1, which widens to kInvalidHandleValue.
    NativeHandle get_osfhandle(int fd) override { return static_cast<NativeHandle>(_get_osfhandle(fd)); }
    void close_handle(NativeHandle handle) override { CloseHandle(reinterpret_cast<HANDLE>(handle)); }
    void nt_close(NativeHandle handle) override {
        reinterpret_cast<NtCloseFn>(ntdll("NtClose"))(reinterpret_cast<HANDLE>(handle));
    }
    // This closes the underlying handle as well.
    void close_descriptor(int fd) override { _close(fd); }
    DescriptorStatus fstat(int fd) override {
        // Either query failing leaves the status unknown, and the open is
        // refused: a reparse point must never pass for want of its attributes.
        DescriptorStatus status;
        struct _stat64 st;
        BY_HANDLE_FILE_INFORMATION info;
        if (_fstat64(fd, &st) != 0 ||
            !GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info)) {
            // `mode` and `file_attributes` are still 0 here, which could be taken for real values,
            // so `known` has to be tested first.
            status.known = false;
            return status;
        }
        status.mode = st.st_mode;
        // The C runtime's status has no attribute field, hence the second query: a directory that
        // is a reparse point shows as 0x410 here (0x400 with 0x10).
        status.file_attributes = info.dwFileAttributes;
        return status;
    }
};

}  // namespace

WindowsNative* system_windows_native() {
    // Built on the first call, with initialization guarded by the language against concurrent
    // callers. The pointer is to static storage, so callers must not delete it.
    static Win32Native native;
    return &native;
}

}  // namespace dovrik_skill::loader::platform

#else

namespace dovrik_skill::loader::platform {
// Callers have to test for null before using the result.
WindowsNative* system_windows_native() { return nullptr; }
}  // namespace dovrik_skill::loader::platform

#endif

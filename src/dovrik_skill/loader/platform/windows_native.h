// The native Windows calls behind the loader's Windows handle and listing
// layer: CreateFileW, NtOpenFile, NtQueryDirectoryFile, the C runtime's
// descriptor conversion and descriptor status. On Windows the real calls
// are compiled in; elsewhere a stand-in can be installed so that the
// layer's own logic runs against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovrik_skill::loader::platform {

using NativeHandle = std::uint64_t;
constexpr NativeHandle kInvalidHandleValue = ~NativeHandle(0);  // a pointer-sized -1

struct DescriptorStatus {
    bool known = true;                  // false when the status could not be read
    std::uint32_t mode = 0;             // st_mode
    std::uint32_t file_attributes = 0;  // st_file_attributes (0 when absent)
};

// A Windows failure of one of the calls below, mapped by the caller.
class WindowsNative {
public:
    virtual ~WindowsNative() = default;

    // Returns the handle, or kInvalidHandleValue with `*last_error` set.
    virtual NativeHandle create_file(const std::u16string& path, std::uint32_t access, std::uint32_t share,
                                     std::uint32_t disposition, std::uint32_t flags,
                                     std::uint32_t* last_error) = 0;
    // `name` holds the UTF-16 code units and one terminating zero; `length`
    // and `maximum_length` are the UNICODE_STRING byte counts.
    virtual std::int32_t nt_open_file(NativeHandle* handle, std::uint32_t access, NativeHandle root_directory,
                                      const std::vector<char16_t>& name, std::uint16_t length,
                                      std::uint16_t maximum_length, std::uint32_t attributes,
                                      std::uint32_t share, std::uint32_t options) = 0;
    // Fills `buffer` and returns the status; `*information` is the byte
    // count the system reports (signed, so that a broken count is seen).
    virtual std::int32_t nt_query_directory_file(NativeHandle handle, std::vector<char>& buffer,
                                                 std::int32_t information_class, bool return_single_entry,
                                                 bool restart_scan, std::int64_t* information) = 0;
    virtual int open_osfhandle(NativeHandle handle, int flags) = 0;
    virtual NativeHandle get_osfhandle(int fd) = 0;
    virtual void close_handle(NativeHandle handle) = 0;  // CloseHandle
    virtual void nt_close(NativeHandle handle) = 0;      // NtClose
    virtual void close_descriptor(int fd) = 0;           // os.close
    virtual DescriptorStatus fstat(int fd) = 0;
};

// The real calls on Windows, nullptr elsewhere.
WindowsNative* system_windows_native();

}  // namespace dovrik_skill::loader::platform

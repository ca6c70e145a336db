// Shared pieces of the module dovrik_skill.loader.local, which spans several
// C++ sources (locator, platform bridge, resolution, reads, scan, provider,
// worker threads, inventory). Internal to the module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "pyrt/pyrt.h"
#include "dovrik_skill/loader/platform/posix_fs.h"

namespace dovrik_skill::loader {

// Whether the cancel event (or None) is set: the flag of a plain
// threading.Event is read from the instance, any other event is asked
// through its is_set().
bool cancel_requested(nb::handle cancel_event);

}  // namespace dovrik_skill::loader

namespace dovrik_skill::loader::local {

// The module object of dovrik_skill.loader.local (borrowed; process lifetime).
nb::handle module_object();
void remember_module(nb::module_ m);

// The interned str of a literal name, for attribute lookups made at every
// load.
nb::object interned_name(const char* name);

// A module attribute looked up at every call, so that the frontmatter steps
// living in the same module are reached through their names.
nb::object step(const char* name);

// Records and the exception of dovrik_skill.loader.contracts.
nb::handle load_error_type();
nb::handle load_limits_type();

// LoadError(message, code=code), not raised.
nb::object make_load_error(std::string_view message, const char* code);
// Records a raise site through the module's `_at_site` step.
void at_site(nb::handle error, const char* site);
// Raises `error` with `cause` as its __cause__ (no cause when empty).
[[noreturn]] void raise_error(nb::handle error, nb::handle cause = nb::handle());
// Builds, tags (when `site` is given) and raises a LoadError.
[[noreturn]] void raise_load_error(std::string_view message, const char* code,
                                   const char* site = nullptr, nb::handle cause = nb::handle());

// The Python OSError (FileNotFoundError, NotADirectoryError or OSError) for
// a failure of the platform layer.
nb::object os_error_object(const platform::FsError& error);
[[noreturn]] void raise_os_error(const platform::FsError& error);
// The exception set in the interpreter's error indicator, which is cleared.
inline nb::object take_raised_exception() { return nb::steal(PyErr_GetRaisedException()); }

// str(exception).
std::string text_of(nb::handle exception);

// An integer limit of LoadLimits, saturated to the int64 range.
std::int64_t limit_of(nb::handle limits, const char* name);
// 100000 -> "100,000".
std::string group_thousands(std::int64_t value);

// The effective limits: `limits` when true, else a default LoadLimits.
nb::object effective_limits(nb::handle limits);

// A record of the frozen dataclass `type` from its field values, made as its
// generated __init__ makes it (a fresh instance, each field set in
// declaration order, then its __post_init__ if it has one) without keyword
// arguments or an interpreter frame. `fields` names the fields in
// declaration order, one for each value.
nb::object make_record(nb::handle type, std::span<pyrt::LazyName> fields, std::span<const nb::handle> values);
// LoadLimits(), made that way from the values of a default instance.
nb::object default_load_limits();

// Filesystem names: bytes as stored <-> text as the host decodes them.
nb::str decode_name(const std::string& name);
std::string encode_name(nb::handle name);  // os.fsencode

// True only on Windows hosts: the provider's opening and listing code takes
// its native Windows branch there and its POSIX branch everywhere else.
constexpr bool is_windows_platform() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

// The locator parse: (decoded URI path, resolved root path object).
std::pair<nb::object, nb::object> parse_source_uri(nb::handle source);
// The same parse giving the resolved root path as text, without making a
// path object; str(path) of the parse above.
struct SourceRoot {
    nb::str decoded;
    nb::str root;
};
SourceRoot resolve_source_root(nb::handle source);
// The file URI of a resolved root path, as the host's path objects give it.
nb::str root_uri(nb::handle root);

// Raises LoadError "Skill loading cancelled" once the event is set.
void check_cancelled(nb::handle cancel_event);

// NFKC form of a text.
nb::str nfkc(nb::handle text);
// Whether every byte is ASCII: such a name decodes to itself and is its own
// NFKC form.
bool is_ascii(std::string_view bytes);

// A Python iterator over a C++ step function, which returns an empty object
// at the end. Used for the lazy listings the module hands out.
nb::object make_iterator(std::function<nb::object()> next);

// Opens an absolute directory path one component at a time without
// following a link (FsError on failure; LoadError "unsupported_platform" for
// a path that is not absolute).
platform::Fd open_directory_path(nb::handle path);
platform::Fd open_child_directory(int parent_fd, nb::handle name);
// The host's filesystem encoding of a text (os.fsencode), false (and no
// error set) when `text` is not one or cannot be encoded.
bool encode_path(nb::handle text, std::string& bytes);
// The walk of open_directory_path over an absolute POSIX path's bytes; makes
// no host call, so it may run with the GIL released.
platform::Fd open_directory_bytes(std::string_view path);
// Opens the file named by `parts` below `directory_fd`, one no-follow step
// per component; the opened file's status goes to `status` when given.
platform::Fd open_relative_file(int directory_fd, const std::vector<std::string>& parts,
                                platform::FileStatus* status = nullptr);

// The lazy listing of a held directory as (name, is_directory) pairs.
nb::object directory_entries(int directory_fd);
// Hands each (name, is_directory) pair of `entries` to `visit`, checking the
// cancel event before each one; the entry past `max_entries` raises an
// "oversize" LoadError, tagged with `oversize_site` when one is given.
void scan_directory_entries(nb::handle entries, nb::handle cancel_event, std::int64_t max_entries,
                            const char* oversize_site,
                            const std::function<void(nb::handle item)>& visit);

// Registration of each part of the module, in module order.
void add_cancellation(nb::module_ m);
void add_locator(nb::module_ m);
void add_platform_bridge(nb::module_ m);
void add_windows_layer(nb::module_ m);
void add_resolution(nb::module_ m);
void add_reads(nb::module_ m);
void add_resource_scan(nb::module_ m);
void add_thread_runner(nb::module_ m);
void add_provider(nb::module_ m);

}  // namespace dovrik_skill::loader::local

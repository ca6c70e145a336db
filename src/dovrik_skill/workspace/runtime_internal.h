// Internal interface between the source files of dovrik_skill.workspace.runtime.
//
// The runtime classes are plain Python classes whose methods are C++; each
// source file adds its group of methods to the class namespace. Methods call
// each other through attribute lookup on `self`, so every step stays the
// runtime's own named operation.
#pragma once

#include "pyrt/pyrt.h"

#include <string>
#include <string_view>

namespace dovrik_skill::workspace_runtime {

using namespace nb::literals;

inline constexpr const char* kModule = "dovrik_skill.workspace.runtime";
inline constexpr const char* kPythonCommand = "python3";
inline constexpr const char* kHashScript =
    "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())";
inline constexpr const char* kStatScript = "import os,sys; print(os.path.getsize(sys.argv[1]))";
inline constexpr const char* kReadScript =
    "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read(int(sys.argv[2])))";
inline constexpr const char* kListScript =
    "import base64,os,sys; root=sys.argv[1]; [(print(str(os.stat(os.path.join(d,n)).st_size)+' "
    "'+base64.b64encode(os.fsencode(os.path.relpath(os.path.join(d,n), '.'))).decode('ascii'))) "
    "for d,_,ns in os.walk(root) for n in ns if os.path.isfile(os.path.join(d,n))]";
// The recount's listing: the records of kListScript, but a directory it cannot
// list or an entry it cannot examine fails the program, so no file escapes the
// account. Links that lead nowhere (or in a circle) are not files and are
// skipped, as the listing skips them.
inline constexpr const char* kRecountScript =
    "import base64,errno,os,stat,sys\n"
    "def refuse(error): raise error\n"
    "for d,_,ns in os.walk(sys.argv[1], onerror=refuse):\n"
    "    for n in ns:\n"
    "        p=os.path.join(d,n)\n"
    "        try: s=os.stat(p)\n"
    "        except OSError as error:\n"
    "            if error.errno in (errno.ENOENT, errno.ELOOP): continue\n"
    "            raise\n"
    "        if stat.S_ISREG(s.st_mode): print(str(s.st_size)+' '+base64.b64encode("
    "os.fsencode(os.path.relpath(p, '.'))).decode('ascii'))\n";
// The most bytes one recount record takes: a size of at most 20 digits, a
// space, the Base64 form of a path shorter than the 4096-byte path limit that
// bounds every path the recount can examine, and a line feed.
inline constexpr long long kRecountRecordBytes = 20 + 1 + 4 * ((4096 + 2) / 3) + 1;
inline constexpr long long kMaxStagedFileBytes = 16777216;
inline constexpr long long kReadLimitBytes = 100000;
inline constexpr Py_ssize_t kListingFileLimit = 500;
inline constexpr const char* kDefaultWorkspaceId = "workspace";

inline constexpr const char* kOperationFailed = "workspace_operation_failed";
inline constexpr const char* kCommandTimeout = "workspace_command_timeout";
inline constexpr const char* kOperationTimedOut = "The workspace operation timed out.";

// Objects the module makes once; never released.
struct ModuleState {
    PyObject* module = nullptr;
    PyObject* execution_error = nullptr;  // WorkspaceExecutionError
    PyObject* session = nullptr;          // _Session
    PyObject* call_scope = nullptr;       // _CallScope
    PyObject* late_create = nullptr;      // _LateCreate
    PyObject* no_transport = nullptr;     // _NO_TRANSPORT
    PyObject* descriptors = nullptr;      // _DESCRIPTORS
};
ModuleState& state();

pyrt::Logger& logger();

// ---- errors ----------------------------------------------------------------
nb::object execution_error(std::string_view code, std::string_view message);
[[noreturn]] void fail(std::string_view code, std::string_view message);
[[noreturn]] void fail_from(std::string_view code, std::string_view message, nb::handle cause);
// A message made of a fixed prefix and a path as given (any text, lone
// surrogates included), joined as text without a round trip through UTF-8.
nb::object prefixed(const char* prefix, nb::handle path);
[[noreturn]] void fail_text(std::string_view code, nb::handle message);
[[noreturn]] void fail_text_from(std::string_view code, nb::handle message, nb::handle cause);
bool is_execution_error(nb::handle exception);
bool is_workspace_error(nb::handle exception);  // WorkspaceError of the contracts module
bool is_timeout_error(nb::handle exception);
bool is_cancellation(nb::handle exception);
bool is_ordinary_error(nb::handle exception);  // derives from Exception
std::string error_code(nb::handle exception);

// ---- host helpers ------------------------------------------------------------
nb::handle asyncio_attr(const char* name);
nb::object cancelled_error();
double monotonic_now();
using pyrt::truthy;
bool is_text(nb::handle value);
bool is_plain_int(nb::handle value);
bool same(nb::handle a, nb::handle b);
using pyrt::equal;
nb::object new_set();
void set_add(nb::handle set, nb::handle item);
template <typename... Items>
nb::object make_set(const Items&... items) {
    nb::object set = new_set();
    (set_add(set, items), ...);
    return set;
}
bool set_has(nb::handle set, nb::handle item);
bool task_done(nb::handle task);
nb::object create_task(nb::object awaitable);
// The consuming done-callback: retrieves and drops a task's outcome.
nb::handle consume_callback();
// A task that finishes once the cancellation token's wait() does; an empty
// object when there is no token.
nb::object start_token_waiter(nb::handle token);
// asyncio.wait over a task and, when there is one, the token waiter, returning
// at the first that finishes or at the time-out (awaited by the caller).
nb::object first_completed(nb::handle task, nb::handle waiter, nb::handle timeout);
// Cancels a token waiter that is still pending; its outcome is consumed when
// it finishes.
void drop_token_waiter(nb::handle waiter);
// Closes an unstarted coroutine so its body never runs.
void close_unstarted(nb::handle operation);
// Encodes text as UTF-8; empty object (and the error set aside in `*error`)
// when it holds a lone surrogate.
nb::object utf8_bytes(nb::handle text, nb::object* error);
nb::object run_key(nb::handle owner, nb::handle request_id);

// ---- lock sections -------------------------------------------------------------
// Acquires `self._lock` (awaited by the caller) and releases it.
nb::object lock_acquire(nb::handle self);
void lock_release(nb::handle self);

// ---- shared pure functions -------------------------------------------------------
nb::object result_mapping(nb::handle result);
bool result_is_success(nb::handle result);
nb::object result_text(nb::handle result, const char* key);
nb::object result_number(nb::handle result, const char* key);
nb::object complete_text(nb::handle result, const char* stream);
nb::object parse_size_records(nb::handle stdout_text);
nb::object encoded_path(nb::handle raw_path);
nb::object truncate_utf8(nb::handle text, nb::handle limit);  // (text, cut)
nb::object normalize_relative_path(nb::handle raw_path, bool allow_missing);
nb::object operation_timeout(nb::handle scope);  // _timeout
nb::object program_argv_base(const char* script);
// ["python3", "-c", script, arguments...]
template <typename... Arguments>
nb::object program_argv(const char* script, const Arguments&... arguments) {
    nb::object argv = program_argv_base(script);
    (nb::borrow<nb::list>(argv).append(arguments), ...);
    return argv;
}

// ---- descriptors -------------------------------------------------------------------
nb::object capability_descriptors();
void add_descriptor_functions(nb::module_ module);

// ---- class namespaces --------------------------------------------------------------
void add_construction_methods(nb::dict ns);
void add_session_methods(nb::dict ns);
void add_creation_methods(nb::dict ns);
void add_race_methods(nb::dict ns);
void add_result_methods(nb::dict ns);
void add_accounting_methods(nb::dict ns);
void add_staging_methods(nb::dict ns);
void add_path_methods(nb::dict ns);
void add_read_methods(nb::dict ns);
void add_write_methods(nb::dict ns);
void add_command_methods(nb::dict ns);

nb::object make_primitive_factory();
nb::object make_tool_runtime_class();
nb::object make_lazy_workspace_tool_runtime(nb::handle runtime_class, nb::handle tool_class,
                                            nb::handle default_factory);

}  // namespace dovrik_skill::workspace_runtime

// Resource staging: every resource of the bound Skill is re-read locally under
// path and type checks, proved equal to its entry (length and SHA-256),
// written into the sandbox, and hashed again inside the sandbox.
#include "dovrik_skill/workspace/runtime_internal.h"

namespace dovrik_skill::workspace_runtime {

namespace {

// Copies a Skill's resources into a session's sandbox and refuses the whole set at the first
// mismatch. `stage_resources` checks count and total size before it touches a file, then passes
// each resource through `read_verified_resource` and `_write`. Hashing in the sandbox starts after
// the last write. Failures are raised with workspace error codes and nothing is undone here;
// ending the session is left to the caller.
constexpr const char* kPathDenied = "workspace_path_denied";
constexpr const char* kHashMismatch = "workspace_hash_mismatch";

nb::handle os_attr(const char* name) {
    static pyrt::LazyValue os{[] { return pyrt::import("os"); }};
    PyObject* value = PyObject_GetAttrString(os.get().ptr(), name);
    if (!value) throw nb::python_error();
    // The result is a borrowed handle that stays valid because the module still holds the
    // attribute. Code that keeps a value for longer, such as the open flags below, takes its own
    // reference.
    Py_DECREF(value);
    return value;
}

nb::handle os_path_attr(const char* name) { return os_attr("path").attr(name); }


// The resource path as the sandbox will see it must itself be a canonical
// workspace-relative path: a document naming "x/../../y" could otherwise
// resolve inside the local Skill directory yet land outside the workspace.
void check_staged_path(nb::handle resource) {
    nb::object path = resource.attr("path");
    bool canonical = false;
    try {
        nb::object normalized = normalize_relative_path(path, false);
        // A path that normalisation would change is refused rather than corrected, so the entry's
        // path and the staged path are the same text. The workspace root "." is refused too, since
        // it cannot name a file.
        canonical = equal(normalized, path) && !equal(normalized, nb::str("."));
    } catch (nb::python_error& error) {
        // An execution error from the normaliser just means that the path is not canonical; other
        // errors are real failures and pass through.
        if (!is_execution_error(error.value())) throw;
    }
    if (!canonical) fail_text(kPathDenied, prefixed("Invalid staged path: ", path));
}

bool is_regular_descriptor(nb::handle fd) {
    static pyrt::LazyAttr is_regular{"stat", "S_ISREG"};
    // Asks the open descriptor, not the path, so the answer holds for the very object that will be
    // read even if the path is replaced afterwards.
    nb::object status = os_attr("fstat")(fd);
    return truthy(is_regular.get()(status.attr("st_mode")));
}

// Returns the bytes of one resource after a chain of checks: path form, location, declared size,
// file type, and finally length and digest of what was read. The cheaper checks come first, so an
// oversized or misplaced entry is refused without being opened.
nb::object read_verified_resource(nb::object skill, nb::object resource, nb::object policy) {
    static pyrt::LazyAttr sha256{"hashlib", "sha256"};
    nb::object path = resource.attr("path");
    nb::object denied = prefixed("Invalid staged path: ", path);
    check_staged_path(resource);

    // Links in the root are resolved as well, because the containment test below compares two
    // resolved paths as text.
    nb::object root = os_path_attr("realpath")(skill.attr("source").attr("skill_path"),
                                               "strict"_a = true);
    if (!truthy(os_path_attr("isdir")(root))) {
        nb::object error = nb::handle(PyExc_NotADirectoryError)(
            20, "Skill directory is not a directory", root);
        pyrt::raise_object(error);
    }
    nb::object candidate = os_path_attr("join")(root, path);
    nb::object resolved;
    try {
        // Strict resolution raises for a missing file, which is reported as a denied path with the
        // system error as cause.
        resolved = os_path_attr("realpath")(candidate, "strict"_a = true);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OSError)) throw;
        fail_text_from(kPathDenied, denied, error.value());
    }
    // The separator closes a gap in the prefix test: with the root "/s/skill", the path
    // "/s/skill-old/a" starts with the root but not with "/s/skill/". The root itself passes this
    // test and is refused below as not being a file.
    nb::object prefix = nb::steal(PyNumber_Add(root.ptr(), os_attr("sep").ptr()));
    if (!prefix.is_valid()) throw nb::python_error();
    if (!equal(resolved, root) && !nb::cast<bool>(resolved.attr("startswith")(prefix)))
        fail_text(kPathDenied, denied);

    // Compared as Python integers, so large sizes cannot overflow. A size equal to the limit is
    // allowed, and -1 means that the comparison itself raised.
    int too_large = PyObject_RichCompareBool(resource.attr("size_bytes").ptr(),
                                             policy.attr("max_file_bytes").ptr(), Py_GT);
    if (too_large < 0) throw nb::python_error();
    if (too_large) fail_text("workspace_limit_exceeded", prefixed("Staged file exceeds policy: ", path));

    if (truthy(os_path_attr("islink")(resolved)) || !truthy(os_path_attr("isfile")(resolved)))
        fail_text(kPathDenied, denied);

    static pyrt::LazyAttr io_open{"io", "open"};
    nb::object flags = nb::borrow(os_attr("O_RDONLY"));
    nb::object os_module = pyrt::import("os");
    // Without blocking: a FIFO or device swapped in after the type check opens
    // at once and is refused by the descriptor check below.
    for (const char* name : {"O_NOFOLLOW", "O_CLOEXEC", "O_BINARY", "O_NONBLOCK"}) {
        // Flags the platform lacks are skipped. Where `O_NOFOLLOW` exists, a link put in place of
        // the file after the checks makes the open fail.
        if (PyObject_HasAttrString(os_module.ptr(), name)) {
            flags = nb::steal(PyNumber_Or(flags.ptr(), os_attr(name).ptr()));
            if (!flags.is_valid()) throw nb::python_error();
        }
    }
    nb::object data;
    nb::object fd;
    bool owned_by_reader = false;
    try {
        fd = os_attr("open")(resolved, flags);
        if (!is_regular_descriptor(fd)) {
            os_attr("close")(fd);
            // Clearing `fd` records that it is closed, so the handler below cannot close the same
            // number twice.
            fd = nb::object();
            fail_text(kPathDenied, denied);
        }
        nb::object reader = io_open.get()(fd, "rb");
        // From here the reader owns the descriptor and closes it. The handler closes `fd` itself
        // only when the failure came before this point.
        owned_by_reader = true;
        // One byte more than declared is enough to notice growth. For an entry of 10 bytes at most
        // 11 are read, so a file of 5000 bytes yields 11 and fails the length check without being
        // loaded whole.
        nb::object limit = nb::steal(PyNumber_Add(resource.attr("size_bytes").ptr(),
                                                  nb::int_(1).ptr()));
        if (!limit.is_valid()) throw nb::python_error();
        try {
            data = reader.attr("read")(limit);
        } catch (...) {
            reader.attr("close")();
            throw;
        }
        reader.attr("close")();
    } catch (nb::python_error& error) {
        if (is_execution_error(error.value())) throw;
        if (fd.is_valid() && !owned_by_reader) {
            try {
                os_attr("close")(fd);
            } catch (nb::python_error&) {
            }
        }
        // Only system errors become a staging failure; others keep their type.
        if (!error.matches(PyExc_OSError)) throw;
        fail_from("workspace_staging_failed", "Could not safely read a staged file.",
                  error.value());
    }
    nb::object changed = prefixed("Staged content changed: ", path);
    if (!equal(nb::int_(PyBytes_GET_SIZE(data.ptr())), resource.attr("size_bytes")))
        fail_text(kHashMismatch, changed);
    nb::object digest = sha256.get()(data).attr("hexdigest")();
    if (!equal(digest, resource.attr("sha256"))) fail_text(kHashMismatch, changed);
    return data;
}

pyrt::Coro stage_resources(nb::object self, nb::object session, nb::object scope) {
    nb::object skill = session.attr("skill");
    nb::object policy = session.attr("policy");
    // Taken once as a tuple so that the totals, the writes and the hashes cover the same
    // resources.
    nb::object resources = nb::steal(PySequence_Tuple(skill.attr("resources").ptr()));
    if (!resources.is_valid()) throw nb::python_error();
    nb::object total = nb::int_(0);
    for (nb::handle resource : resources) {
        total = nb::steal(PyNumber_Add(total.ptr(), resource.attr("size_bytes").ptr()));
        if (!total.is_valid()) throw nb::python_error();
    }
    nb::object count = nb::int_(PyTuple_GET_SIZE(resources.ptr()));
    // Both limits are inclusive: with `max_files` at 3, three resources pass and four are refused.
    int too_many = PyObject_RichCompareBool(count.ptr(), policy.attr("max_files").ptr(), Py_GT);
    int too_big = PyObject_RichCompareBool(total.ptr(), policy.attr("max_total_bytes").ptr(), Py_GT);
    if (too_many < 0 || too_big < 0) throw nb::python_error();
    if (too_many || too_big)
        fail("workspace_limit_exceeded", "Skill resources exceed workspace policy.");

    nb::handle read = self.attr("_read_verified_resource");
    for (nb::handle resource : resources) {
        nb::object data = read(skill, resource, policy);
        nb::dict options;
        options["relative_path"] = resource.attr("path");
        options["data"] = data;
        // A session whose earlier staging did not complete may be staged again, and its files may
        // already exist.
        options["overwrite"] = true;
        options["max_bytes"] = policy.attr("max_file_bytes");
        co_await self.attr("_write")(session, scope, **options);
    }
    // A separate loop, so that each file is hashed after the last write; a later write that
    // altered an earlier file would show up here.
    for (nb::handle resource : resources) {
        nb::object path = resource.attr("path");
        nb::object result =
            co_await self.attr("_command")(session, scope, program_argv(kHashScript, path));
        nb::object changed = prefixed("Staged content changed: ", path);
        // A hash command that fails counts as a mismatch, since the content could not be
        // confirmed.
        if (!result_is_success(result)) fail_text(kHashMismatch, changed);
        // Stripping removes the line end around the printed digest, which would otherwise break
        // the comparison.
        nb::object digest = complete_text(result, "stdout").attr("strip")();
        if (!equal(digest, resource.attr("sha256"))) fail_text(kHashMismatch, changed);
    }
    co_return nb::none();
}

}  // namespace

void add_staging_methods(nb::dict ns) {
    ns["_stage_resources"] = pyrt::method("_stage_resources", &stage_resources,
                                          nb::arg("session").none(), nb::arg("scope").none());
    // Registered as static because it needs no runtime state; `stage_resources` still looks it up
    // through `self` and passes skill, resource and policy.
    ns["_read_verified_resource"] = pyrt::static_method(
        "_read_verified_resource", &read_verified_resource, nb::arg("skill").none(),
        nb::arg("resource").none(), nb::arg("policy").none());
}

}  // namespace dovrik_skill::workspace_runtime

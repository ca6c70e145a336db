// Skill directory resolution and identity: the Skills root and the Skill
// directory are opened and held without following a link, the ref must be
// the directory entry as stored, and at the end of a load both published
// paths must still name the held directories.
#include "dovrik_skill/loader/local_internal.h"
#include "dovrik_skill/loader/local_resolution.h"

#include <optional>

#include "dovrik_skill/loader/local_stretch.h"

namespace dovrik_skill::loader::local {
namespace {

// root / name. A root given as text is a resolved POSIX path ("/" or
// without a trailing "/") and the name one checked ref (no "/", never "."
// or ".."), so the host's path join is their plain concatenation.
nb::object join(nb::handle root, nb::handle name) {
    if (is_windows_platform() || !PyUnicode_Check(root.ptr()) || !PyUnicode_Check(name.ptr()))
        return root.attr("__truediv__")(name);
    nb::str text = nb::borrow<nb::str>(root);
    bool filesystem_root = PyUnicode_GET_LENGTH(text.ptr()) == 1;
    PyObject* joined = PyUnicode_Concat(filesystem_root ? text.ptr() : nb::str(text + nb::str("/")).ptr(), name.ptr());
    if (joined == nullptr) throw nb::python_error();
    return nb::steal(joined);
}

}  // namespace

nb::object directory_open_error(nb::handle path, nb::handle exc) {
    std::string where = text_of(path);
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_FileNotFoundError))
        return make_load_error("Skill directory not found: " + where, "missing_file");
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_NotADirectoryError))
        return make_load_error("Skill path is not a directory: " + where, "not_a_directory");
    return make_load_error("Cannot safely open Skill directory: " + text_of(exc), "symlink_escape");
}

namespace {

// The root path walk, the Skill directory open and its status as one
// stretch without the GIL, for a root and ref whose bytes the host gives;
// failures are then classified as the walk one step at a time classifies them.
bool resolve_in_stretch(nb::handle root, nb::handle ref, nb::handle skill_dir, ResolvedSkill& resolved) {
    std::string root_bytes, ref_bytes;
    if (!encode_path(root, root_bytes) || root_bytes.empty() || root_bytes[0] != '/' || !encode_path(ref, ref_bytes))
        return false;
    // An open of a directory is its type check: the Skill directory's
    // status is read only at the end of the load, for its identity.
    platform::Fd root_fd;
    platform::Fd skill_fd;
    std::optional<platform::FsError> failure;
    {
        NativeStretch stretch(true);
        try {
            root_fd = open_directory_bytes(root_bytes);
            skill_fd = platform::open_child(root_fd.get(), ref_bytes, true);
        } catch (const platform::FsError& error) {
            failure = error;
        }
    }
    if (failure) {
        const char* where = root_fd.valid() ? "skill_directory" : "source_root";
        skill_fd.reset();
        root_fd.reset();
        nb::object exc = os_error_object(*failure);
        nb::object error = directory_open_error(skill_dir, exc);
        at_site(error, where);
        raise_error(error, exc);
    }
    resolved.root_fd = std::move(root_fd);
    resolved.skill_fd = std::move(skill_fd);
    return true;
}

}  // namespace

ResolvedSkill resolve_skill_dir(nb::handle root, nb::handle ref, bool stretch) {
    nb::object skill_dir = join(root, ref);
    if (stretch && !is_windows_platform()) {
        ResolvedSkill resolved{skill_dir, platform::Fd(), platform::Fd()};
        if (resolve_in_stretch(root, ref, skill_dir, resolved)) return resolved;
    }
    platform::Fd root_fd;
    platform::Fd skill_fd;
    auto site = [&]() { return root_fd.valid() ? "skill_directory" : "source_root"; };
    try {
        root_fd = open_directory_path(root);
        skill_fd = open_child_directory(root_fd.get(), ref);
        // On POSIX hosts the open of a directory is its type check.
        if (is_windows_platform() && !platform::status_of(skill_fd.get()).is_directory())
            raise_load_error("Skill path is not a regular directory: " + text_of(skill_dir), "not_a_directory");
    } catch (const platform::FsError& failure) {
        const char* where = site();
        skill_fd.reset();
        root_fd.reset();
        nb::object exc = os_error_object(failure);
        nb::object error = directory_open_error(skill_dir, exc);
        at_site(error, where);
        raise_error(error, exc);
    } catch (nb::python_error& failure) {
        const char* where = site();
        skill_fd.reset();
        root_fd.reset();
        if (failure.matches(load_error_type())) {
            at_site(failure.value(), where);
            throw;
        }
        if (!failure.matches(PyExc_OSError)) throw;
        nb::object exc = pyrt::exception_of(failure);
        nb::object error = directory_open_error(skill_dir, exc);
        at_site(error, where);
        raise_error(error, exc);
    }
    return ResolvedSkill{skill_dir, std::move(root_fd), std::move(skill_fd)};
}

platform::Fd open_source_root(nb::handle root_path) {
    try {
        return open_directory_path(root_path);
    } catch (const platform::FsError& failure) {
        nb::object exc = os_error_object(failure);
        nb::object error = directory_open_error(root_path, exc);
        at_site(error, "source_root");
        raise_error(error, exc);
    } catch (nb::python_error& failure) {
        if (failure.matches(load_error_type())) {
            at_site(failure.value(), "source_root");
            throw;
        }
        if (!failure.matches(PyExc_OSError)) throw;
        nb::object exc = pyrt::exception_of(failure);
        nb::object error = directory_open_error(root_path, exc);
        at_site(error, "source_root");
        raise_error(error, exc);
    }
}

void require_exact_directory_entry(nb::handle entries, nb::handle ref, nb::handle cancel_event,
                                   std::int64_t max_entries) {
    nb::str wanted = nfkc(ref);
    bool found = false;
    check_cancelled(cancel_event);
    try {
        scan_directory_entries(entries, cancel_event, max_entries, "skill_root_scan",
                               [&](nb::handle item) {
                                   nb::object name = item[0];
                                   int is_directory = PyObject_IsTrue(nb::object(item[1]).ptr());
                                   if (is_directory < 0) throw nb::python_error();
                                   if (is_directory == 1 && nfkc(name).equal(wanted)) found = true;
                               });
    } catch (nb::python_error& failure) {
        if (failure.matches(load_error_type()) || !failure.matches(PyExc_OSError)) throw;
        nb::object exc = pyrt::exception_of(failure);
        raise_load_error("Cannot enumerate Skill root: " + text_of(exc), "resolution_error", "skill_root_scan", exc);
    }
    if (!found) {
        nb::object quoted = nb::steal(PyObject_Repr(ref.ptr()));
        raise_load_error("Skill directory entry must match (NFKC) " + text_of(quoted), "invalid_ref", "skill_entry");
    }
}

namespace {

// The entries a listing hands over per release of the GIL.
constexpr std::size_t kListingBatch = 256;

// The exact-entry check over the kernel's listing of the held root: names
// are compared as bytes where the name is ASCII (its own NFKC form), and
// only other names of directories are decoded and normalized by the host.
// The cancel event is tested and the entry counted once per entry, in
// listing order, and the whole listing is read, as for any listing. With a
// native cancellation test the listing runs as one stretch without the GIL.
void require_exact_root_entry(int root_fd, nb::handle ref, const CancelProbe& probe, std::int64_t max_entries) {
    nb::str wanted = nfkc(ref);
    // The bytes an ASCII name must equal; none can when the ref's NFKC form
    // is not ASCII.
    bool ascii_wanted = PyUnicode_IS_ASCII(wanted.ptr());
    std::string wanted_bytes;
    if (ascii_wanted)
        wanted_bytes.assign(static_cast<const char*>(PyUnicode_DATA(wanted.ptr())),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(wanted.ptr())));
    bool found = false;
    probe.check();
    try {
        NativeStretch stretch(stretch_allowed(probe));
        platform::DirectoryStream stream(root_fd);
        platform::EntryBatch batch;
        std::int64_t count = 0;
        do {
            // Past the limit only one more entry is needed to fail. The
            // entries still allowed are counted before the one more, so a
            // limit of the widest value does not overflow.
            std::int64_t left = max_entries - count;
            stream.next_batch(batch, left >= 0 && left < static_cast<std::int64_t>(kListingBatch) - 1
                                         ? static_cast<std::size_t>(left) + 1 : kListingBatch);
            for (std::size_t i = 0; i < batch.size; ++i) {
                const platform::DirectoryEntry& entry = batch.entries[i];
                probe.check(stretch);
                if (++count > max_entries)
                    stretch.with_gil([max_entries] {
                        raise_load_error("Skill root scan exceeds entry limit (" + std::to_string(max_entries) + ")",
                                         "oversize", "skill_root_scan");
                    });
                if (found || !entry.is_directory) continue;
                if (is_ascii(entry.name))
                    found = ascii_wanted && entry.name == wanted_bytes;
                else
                    found = stretch.with_gil([&] { return nfkc(decode_name(entry.name)).equal(wanted); });
            }
            if (batch.failed) throw batch.failure;
        } while (!batch.ended);
    } catch (const platform::FsError& failure) {
        nb::object exc = os_error_object(failure);
        raise_load_error("Cannot enumerate Skill root: " + text_of(exc), "resolution_error", "skill_root_scan", exc);
    }
    if (!found) {
        nb::object quoted = nb::steal(PyObject_Repr(ref.ptr()));
        raise_load_error("Skill directory entry must match (NFKC) " + text_of(quoted), "invalid_ref", "skill_entry");
    }
}

}  // namespace

void require_exact_directory_identity(int root_fd, nb::handle ref, nb::handle limits, const CancelProbe& probe,
                                      nb::handle cancel_event) {
    std::int64_t max_entries = limit_of(limits, "max_skill_root_scan_entries");
    if constexpr (is_windows_platform())
        require_exact_directory_entry(directory_entries(root_fd), ref, cancel_event, max_entries);
    else
        require_exact_root_entry(root_fd, ref, probe, max_entries);
}

void require_exact_directory_identity(int root_fd, nb::handle ref, nb::handle limits, nb::handle cancel_event) {
    require_exact_directory_identity(root_fd, ref, limits, CancelProbe(cancel_event), cancel_event);
}

void verify_directory_identity(nb::handle path, int descriptor, const std::string& label) {
    try {
        platform::FileStatus held = platform::status_of(descriptor);
        platform::FileStatus named = platform::status_of_path_nofollow(encode_name(path));
        if (!named.is_directory() || named.device != held.device || named.inode != held.inode)
            pyrt::raise_object(make_load_error(label + " changed during load", "resolution_error"));
    } catch (const platform::FsError& failure) {
        raise_error(make_load_error(label + " changed during load", "resolution_error"), os_error_object(failure));
    }
}

void verify_skill_identity(nb::handle root, int root_fd, nb::handle skill_dir, int skill_fd, bool stretch) {
    std::string root_bytes, skill_bytes;
    if (!stretch || is_windows_platform() || !encode_path(root, root_bytes) || !encode_path(skill_dir, skill_bytes)) {
        verify_directory_identity(root, root_fd, "Skill root directory");
        verify_directory_identity(skill_dir, skill_fd, "Skill directory");
        return;
    }
    // The four status reads as one stretch; their outcomes are then judged
    // in the order of the checks one by one.
    struct Status {
        platform::FileStatus status;
        std::optional<platform::FsError> failure;
    };
    Status held_root, named_root, held_skill, named_skill;
    {
        NativeStretch released(true);
        auto take = [](Status& into, auto&& read) {
            try {
                into.status = read();
            } catch (const platform::FsError& error) {
                into.failure = error;
            }
        };
        take(held_root, [&] { return platform::status_of(root_fd); });
        if (!held_root.failure) take(named_root, [&] { return platform::status_of_path_nofollow(root_bytes); });
        take(held_skill, [&] { return platform::status_of(skill_fd); });
        if (!held_skill.failure) take(named_skill, [&] { return platform::status_of_path_nofollow(skill_bytes); });
    }
    auto judge = [](const Status& held, const Status& named, const std::string& label) {
        const std::optional<platform::FsError>& failure = held.failure ? held.failure : named.failure;
        if (failure)
            raise_error(make_load_error(label + " changed during load", "resolution_error"), os_error_object(*failure));
        if (!named.status.is_directory() || named.status.device != held.status.device ||
            named.status.inode != held.status.inode)
            pyrt::raise_object(make_load_error(label + " changed during load", "resolution_error"));
    };
    judge(held_root, named_root, "Skill root directory");
    judge(held_skill, named_skill, "Skill directory");
}

void add_resolution(nb::module_ m) {
    auto as_os_error = [](auto&& body) {
        try {
            return body();
        } catch (const platform::FsError& error) {
            raise_os_error(error);
        }
    };
    pyrt::def(m, "_open_directory_path", [as_os_error](nb::handle path) {
        return as_os_error([&] { return open_directory_path(path).release(); });
    }, nb::arg("path"));
    pyrt::def(m, "_open_child_directory", [as_os_error](int parent_fd, nb::handle name) {
        return as_os_error([&] { return open_child_directory(parent_fd, name).release(); });
    }, nb::arg("parent_fd"), nb::arg("name"));
    pyrt::def(m, "_directory_open_error", [](nb::handle path, nb::handle exc) { return directory_open_error(path, exc); },
              nb::arg("path"), nb::arg("exc"));
    pyrt::def(m, "_skill_directory_open_error", [](nb::handle root, nb::handle ref, nb::handle exc) {
        return directory_open_error(join(root, ref), exc);
    }, nb::arg("root"), nb::arg("ref"), nb::arg("exc"));
    pyrt::def(m, "_resolve_skill_dir", [](nb::handle root, nb::handle ref) {
        ResolvedSkill resolved = resolve_skill_dir(root, ref);
        int root_fd = resolved.root_fd.release();
        int skill_fd = resolved.skill_fd.release();
        return nb::make_tuple(resolved.skill_dir, root_fd, skill_fd);
    }, nb::arg("root"), nb::arg("ref"));
    pyrt::def(m, "_open_source_root", [](nb::handle root_path) { return open_source_root(root_path).release(); },
              nb::arg("root_path"));
    pyrt::def(m, "_require_exact_directory_entry",
              [](nb::handle entries, nb::handle ref, nb::handle cancel_event, std::int64_t max_entries) {
                  require_exact_directory_entry(entries, ref, cancel_event, max_entries);
              },
              nb::arg("entries"), nb::arg("ref"), nb::kw_only(), nb::arg("cancel_event").none() = nb::none(),
              nb::arg("max_entries"));
    pyrt::def(m, "_require_exact_directory_identity",
              [](int root_fd, nb::handle ref, nb::handle limits, nb::handle cancel_event) {
                  require_exact_directory_identity(root_fd, ref, limits, cancel_event);
              },
              nb::arg("root_fd"), nb::arg("ref"), nb::arg("limits"), nb::arg("cancel_event").none());
    pyrt::def(m, "_verify_directory_identity", [](nb::handle path, int descriptor, std::string label) {
        verify_directory_identity(path, descriptor, label);
    }, nb::arg("path"), nb::arg("descriptor"), nb::arg("label"));
    pyrt::def(m, "_verify_skill_identity", [](nb::handle root, int root_fd, nb::handle skill_dir, int skill_fd) {
        verify_skill_identity(root, root_fd, skill_dir, skill_fd, false);
    }, nb::arg("root"), nb::arg("root_fd"), nb::arg("skill_dir"), nb::arg("skill_fd"));
}

}  // namespace dovrik_skill::loader::local

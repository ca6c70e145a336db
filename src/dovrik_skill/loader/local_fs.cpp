// The bridge between the provider and the platform's no-follow file layer:
// branch selection, lazy directory listings and the module's view of them.
#include "dovrik_skill/loader/local_internal.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

namespace dovrik_skill::loader::local {
namespace {

// The state behind `_EntryIterator`. An invalid object from `next` means the end; None would be an
// ordinary item.
struct StepIterator {
    std::function<nb::object()> next;
};

nb::object pair(const platform::DirectoryEntry& entry) {
    return nb::make_tuple(decode_name(entry.name), nb::bool_(entry.is_directory));
}

// The POSIX listing of a held descriptor, opened at the first step and
// closed when the listing ends or the iterator is dropped.
nb::object posix_directory_entries(int directory_fd) {
    // std::function needs a copyable closure, which a unique_ptr capture would prevent. The shared
    // pointers also make copies of the closure share one stream and one end flag.
    auto stream = std::make_shared<std::unique_ptr<platform::DirectoryStream>>();
    auto finished = std::make_shared<bool>(false);
    return make_iterator([directory_fd, stream, finished]() -> nb::object {
        // Keeps an ended listing ended; without it, another step would find the stream empty and
        // open the directory again.
        if (*finished) return nb::object();
        try {
            // The caller's descriptor may be closed while the listing is
            // still open: the listing reads a duplicate of its own.
            if (!*stream) *stream = std::make_unique<platform::DirectoryStream>(directory_fd, true);
            platform::DirectoryEntry entry;
            if ((*stream)->next(entry)) return pair(entry);
        } catch (const platform::FsError& error) {
            *finished = true;
            // The stream is closed before the error is raised, and with the flag already set the
            // next step reports the end instead of retrying.
            stream->reset();
            raise_os_error(error);
        }
        *finished = true;
        stream->reset();
        return nb::object();
    });
}

}  // namespace

// The cast works only after add_platform_bridge has registered StepIterator with the binding
// library.
nb::object make_iterator(std::function<nb::object()> next) {
    return nb::cast(StepIterator{std::move(next)}, nb::rv_policy::move);
}

// Both branches give an iterator, but the Windows one is looked up on the module by name at call
// time.
nb::object directory_entries(int directory_fd) {
    if constexpr (is_windows_platform()) return step("_windows_listdir_iter")(directory_fd);
    return posix_directory_entries(directory_fd);
}

// Feeds entries to `visit` one by one, testing for cancellation before each is counted. With a
// limit of 2, the third entry raises before it is visited, while a directory of exactly 2 passes.
// Entries are pulled lazily, so an oversized directory is not read to its end.
void scan_directory_entries(nb::handle entries, nb::handle cancel_event, std::int64_t max_entries,
                            const char* oversize_site,
                            const std::function<void(nb::handle item)>& visit) {
    std::int64_t count = 0;
    nb::object iterator = nb::steal(PyObject_GetIter(entries.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    for (;;) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
            // PyIter_Next returns null both at the end and on failure; only the pending error
            // tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        check_cancelled(cancel_event);
        if (++count > max_entries)
            raise_load_error("Skill root scan exceeds entry limit (" + std::to_string(max_entries) + ")",
                             "oversize", oversize_site);
        visit(item);
    }
}

// Opens `name` relative to the held parent descriptor. Failures differ by branch: the Windows step
// raises a Python error, the POSIX call throws FsError.
platform::Fd open_child_directory(int parent_fd, nb::handle name) {
    if constexpr (is_windows_platform()) {
        nb::dict kwargs;
        kwargs["directory"] = true;
        return platform::Fd(nb::cast<int>(step("_open_windows_child")(parent_fd, name, **kwargs)));
    }
    return platform::open_child(parent_fd, encode_name(name), true);
}

// Opens a directory by walking down from the root, one component at a time, each relative to the
// descriptor of the one before. The returned descriptor belongs to the caller.
platform::Fd open_directory_path(nb::handle path) {
    static pyrt::LazyAttr fspath{"os", "fspath"};
    nb::str text = nb::cast<nb::str>(fspath.get()(path));
    if constexpr (is_windows_platform()) {
        nb::object split = step("_windows_root_components")(path);
        nb::dict kwargs;
        kwargs["directory"] = true;
        platform::Fd current(nb::cast<int>(step("_open_windows_path")(split[0], **kwargs)));
        // Each assignment closes the previous descriptor after its child has been opened.
        for (nb::handle name : split[1]) current = open_child_directory(current.get(), name);
        return current;
    }
    // Both walks below start at the root, so a relative path would silently be read as an absolute
    // one.
    if (!nb::cast<bool>(text.attr("startswith")("/"))) {
        nb::object error = make_load_error("Root path must be absolute", "unsupported_platform");
        pyrt::raise_object(error);
    }
    std::string bytes;
    if (encode_path(text, bytes)) return open_directory_bytes(bytes);
    // A component the host cannot encode fails where the walk reaches it.
    platform::Fd current = platform::open_root_directory();
    for (nb::handle piece : text.attr("split")("/")) {
        // A leading, doubled or trailing slash yields empty pieces, which name no component.
        if (nb::len(piece) == 0) continue;
        // The previous descriptor closes as soon as its child is open.
        current = open_child_directory(current.get(), piece);
    }
    return current;
}

// Returns false, with no Python error left pending and `bytes` untouched, when the text cannot be
// encoded. The caller then has to take its own fallback.
bool encode_path(nb::handle text, std::string& bytes) {
    if (!PyUnicode_Check(text.ptr())) return false;
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(text.ptr(), &encoded)) {
        PyErr_Clear();
        return false;
    }
    bytes.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return true;
}

// Expects an absolute path but does not check it. For "/a//b" the slices are empty, "a", empty and
// "b"; the empty ones are skipped, and `start` ends at 6, past the length of 5. "/" alone returns
// the root descriptor. Components such as ".." are passed on as they stand.
platform::Fd open_directory_bytes(std::string_view path) {
    platform::Fd current = platform::open_root_directory();
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // The previous descriptor closes as soon as its child is open.
        if (end > start) current = platform::open_child(current.get(), std::string(path.substr(start, end - start)), true);
        start = end + 1;
    }
    return current;
}

// All parts but the last are directories. For {"a", "b", "f"} it opens a from `directory_fd`, b
// from a, and f from b. `directory_fd` stays open and owned by the caller; `status`, when given,
// is passed to the final open to be filled.
platform::Fd open_relative_file(int directory_fd, const std::vector<std::string>& parts,
                                platform::FileStatus* status) {
    // Needed before parts.back() and parts[0], which are undefined on an empty vector.
    if (parts.empty()) pyrt::raise(PyExc_ValueError, "relative file path cannot be empty");
    platform::FileStatus opened;
    auto open_file = [&](int parent_fd) {
        return platform::open_child_file(parent_fd, parts.back(), false, status != nullptr ? *status : opened);
    };
    // The first step is taken from the held descriptor itself.
    platform::Fd current;
    try {
        // A single part is the file itself, so no intermediate directory is opened.
        if (parts.size() == 1) return open_file(directory_fd);
        current = platform::open_child(directory_fd, parts[0], true);
    } catch (const platform::FsError& failure) {
        // A descriptor that is not open fails as its duplicate would.
        if (failure.error_number == EBADF) platform::duplicate(directory_fd);
        // Other failures, and an EBADF for which the duplicate did not throw, continue with the
        // original error.
        throw;
    }
    // Starts at 1 because parts[0] is already open, and leaves the last part for open_file.
    // Writing `i + 1 < size` avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i)
        current = platform::open_child(current.get(), parts[i], true);
    return open_file(current.get());
}

void add_platform_bridge(nb::module_ m) {
    nb::object entry_iterator = nb::class_<StepIterator>(m, "_EntryIterator");
    entry_iterator.attr("__iter__") =
        pyrt::method("__iter__", [](nb::handle self) { return nb::borrow(self); });
    entry_iterator.attr("__next__") = pyrt::method("__next__", [](StepIterator& self) {
        nb::object item = self.next();
        // An invalid object is turned into StopIteration here, which ends a Python for loop.
        if (!item.is_valid()) throw nb::stop_iteration();
        return item;
    });

    pyrt::def(m, "_is_windows_platform", []() { return is_windows_platform(); });
    pyrt::def(m, "_directory_flags", []() -> int {
        // Zero marks a flag the host's headers do not define. Either one missing makes the
        // function raise, since the flags would then not enforce a directory opened without
        // following a link.
        int directory = 0, nofollow = 0;
#ifdef O_DIRECTORY
        directory = O_DIRECTORY;
#endif
#ifdef O_NOFOLLOW
        nofollow = O_NOFOLLOW;
#endif
        if (directory == 0 || nofollow == 0 || is_windows_platform())
            pyrt::raise_object(make_load_error("Platform cannot safely confine Skill paths", "unsupported_platform"));
        return O_RDONLY | directory | nofollow;
    });
    pyrt::def(m, "_iter_posix_directory_entries", [](int directory_fd) { return posix_directory_entries(directory_fd); },
              nb::arg("directory_fd"));
    pyrt::def(m, "_directory_entries", [](int directory_fd) { return directory_entries(directory_fd); },
              nb::arg("directory_fd"));
    pyrt::def(m, "_open_relative_file", [](int directory_fd, nb::handle parts) {
        std::vector<std::string> names;
        // All names are encoded before anything is opened, so one that cannot be encoded fails
        // without touching the file system.
        for (nb::handle part : parts) names.push_back(encode_name(part));
        try {
            // Hands the raw descriptor to the Python caller, who must close it; without release()
            // it would be closed on return.
            return open_relative_file(directory_fd, names).release();
        } catch (const platform::FsError& error) {
            raise_os_error(error);
        }
    }, nb::arg("directory_fd"), nb::arg("parts"));
}

}  // namespace dovrik_skill::loader::local

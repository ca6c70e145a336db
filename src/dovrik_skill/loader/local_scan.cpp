// Resource scanning: every regular file below the held Skill directory but
// the top-level SKILL.md becomes a ResourceEntry, under the count, byte and
// scan-entry budgets, with every access anchored at held descriptors and no
// link ever followed.
//
// A subdirectory is opened when the traversal visits it, not when it is
// listed, so a wide tree never holds one descriptor per pending sibling. A
// directory's descriptor stays open while children listed from it are still
// pending, and at most kMaxHeldDirectories of those are kept: beyond that the
// least recently used is closed and reopened on demand by descending again,
// one no-follow step per name, from the nearest held ancestor. A deep tree
// therefore cannot exhaust descriptors either.
#include "dovrik_skill/loader/local_scan.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "dovrik_skill/loader/local_hashing.h"
#include "dovrik_skill/loader/local_reads.h"
#include "dovrik_skill/loader/local_stretch.h"
#include "dovrik_skill/loader/summaries.h"

namespace dovrik_skill::loader::local {
namespace {

constexpr std::size_t kMaxHeldDirectories = 32;
// The entries a directory's listing hands over per release of the GIL.
constexpr std::size_t kListingBatch = 64;
// The bytes a stretch of the scan reads before the host takes the files:
// about what the hashing threads take as one job, so that they start on a
// large Skill's files while the stretch after it reads on.
constexpr std::size_t kStretchBytes = 256 * 1024;
constexpr const char* kExcludedNames[] = {".git", ".hg", ".svn", ".venv", "__pycache__", "node_modules"};
constexpr const char* kScriptExtensions[] = {".py", ".sh", ".bash", ".js", ".ts", ".rb"};
constexpr const char* kAssetExtensions[] = {".json", ".yaml", ".yml", ".toml", ".csv", ".xml",
                                            ".png", ".jpg", ".jpeg", ".gif", ".svg", ".pdf"};
constexpr const char* kReferenceExtensions[] = {".md", ".txt", ".rst", ".adoc", ".html", ".htm"};
constexpr const char* kForbiddenCharacters = "<>:|?*%\"";
constexpr const char* kDevicePattern = "(?i)(?:con|prn|aux|nul|com[1-9\u00b9\u00b2\u00b3]|lpt[1-9\u00b9\u00b2\u00b3])(?:\\.[^/]*)?$";

PyObject* g_device_pattern = nullptr;  // compiled once at module execution

bool is_excluded(const std::string& name) {
    for (const char* excluded : kExcludedNames)
        if (name == excluded) return true;
    return false;
}

bool is_device_name(nb::handle component) {
    // Every device name begins with one of these letters, in either case.
    Py_UCS4 first = PyUnicode_GET_LENGTH(component.ptr()) > 0 ? PyUnicode_READ_CHAR(component.ptr(), 0) : 0;
    if (first >= 'A' && first <= 'Z') first += 'a' - 'A';
    if (first != 'c' && first != 'p' && first != 'a' && first != 'n' && first != 'l') return false;
    nb::object match = nb::borrow(g_device_pattern).attr("fullmatch")(component);
    return !match.is_none();
}

bool is_valid_component(nb::handle component) {
    PyObject* s = component.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    if ((n == 1 && PyUnicode_READ(kind, data, 0) == '.') ||
        (n == 2 && PyUnicode_READ(kind, data, 0) == '.' && PyUnicode_READ(kind, data, 1) == '.'))
        return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\\' || (c < 128 && std::strchr(kForbiddenCharacters, static_cast<int>(c)) != nullptr && c != 0))
            return false;
    }
    if (n > 0) {
        Py_UCS4 last = PyUnicode_READ(kind, data, n - 1);
        if (last == '.' || last == ' ') return false;
    }
    if (is_device_name(component)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 32 || (c >= 127 && c <= 159)) return false;
        // A name whose bytes are not valid text (decoded with surrogate
        // escapes) could never be written into the document's JSON.
        if (c >= 0xD800 && c <= 0xDFFF) return false;
    }
    return true;
}

// is_valid_component for a name whose bytes are all ASCII (its own text),
// without the host: the device pattern, matched case-insensitively over the
// whole name, asks for con, prn, aux or nul, or com or lpt and a digit 1-9,
// then nothing or a "." and anything (a name holds no "/").
bool is_valid_ascii_component(std::string_view name) {
    if (name == "." || name == "..") return false;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127 || c == '\\' || std::strchr(kForbiddenCharacters, c) != nullptr) return false;
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return false;
    if (name.size() < 3) return true;
    auto lower = [&name](std::size_t i) {
        char c = name[i];
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    std::string_view stem{};
    char head[3] = {lower(0), lower(1), lower(2)};
    std::string_view first(head, 3);
    if (first == "con" || first == "prn" || first == "aux" || first == "nul")
        stem = name.substr(0, 3);
    else if ((first == "com" || first == "lpt") && name.size() >= 4 && name[3] >= '1' && name[3] <= '9')
        stem = name.substr(0, 4);
    else
        return true;
    std::string_view rest = name.substr(stem.size());
    return !rest.empty() && rest[0] != '.';
}

bool in_set(const std::string& suffix, const char* const* begin, const char* const* end) {
    return std::any_of(begin, end, [&](const char* item) { return suffix == item; });
}

// The kind of a resource from the lower-cased suffix of its final name.
const char* classify_name(nb::handle name) {
    PyObject* s = name.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t dot = PyUnicode_FindChar(s, '.', 0, n, -1);
    if (dot <= 0 || dot == n - 1) return "reference";
    std::string text;
    if (PyUnicode_IS_ASCII(s)) {
        // Lower-cased here: for ASCII text it is what str.lower() gives.
        const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
        for (Py_ssize_t i = dot; i < n; ++i) {
            char c = data[i];
            text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    } else {
        nb::object suffix = nb::steal(PyUnicode_Substring(s, dot, n));
        if (!suffix.is_valid()) throw nb::python_error();
        text = text_of(suffix.attr("lower")());
    }
    if (in_set(text, std::begin(kScriptExtensions), std::end(kScriptExtensions))) return "script";
    if (in_set(text, std::begin(kAssetExtensions), std::end(kAssetExtensions))) return "asset";
    return "reference";
}

// The kind as a host string, made once per kind.
nb::handle kind_text(const char* kind) {
    static pyrt::LazyName script{"script"};
    static pyrt::LazyName asset{"asset"};
    static pyrt::LazyName reference{"reference"};
    if (std::strcmp(kind, "script") == 0) return script.get();
    if (std::strcmp(kind, "asset") == 0) return asset.get();
    return reference.get();
}

// ResourceEntry(path, kind, size_bytes, sha256, summary). The record is a
// frozen dataclass with slots and no __post_init__, whose __init__ only
// sets the five fields with object.__setattr__: the same object state is
// made here directly, without running that initialiser.
nb::object make_entry(nb::handle type, nb::handle path, nb::handle kind, nb::handle size, nb::handle sha256,
                      nb::handle summary) {
    static pyrt::LazyName fields[] = {pyrt::LazyName{"path"}, pyrt::LazyName{"kind"}, pyrt::LazyName{"size_bytes"},
                                      pyrt::LazyName{"sha256"}, pyrt::LazyName{"summary"}};
    nb::handle values[] = {path, kind, size, sha256, summary};
    return make_record(type, fields, values);
}

nb::object frozen_set(const char* const* begin, const char* const* end) {
    nb::list items;
    for (auto it = begin; it != end; ++it) items.append(nb::str(*it));
    return nb::steal(PyFrozenSet_New(items.ptr()));
}

// One directory of the traversal. Its descriptor may be closed while the
// directory is still needed and is then reopened from its parent.
class DirectoryNode;

class HeldDirectories {
public:
    void opened(DirectoryNode* node);
    void closed(DirectoryNode* node) { held_.erase(std::remove(held_.begin(), held_.end(), node), held_.end()); }
    std::uint64_t tick() { return ++clock_; }

private:
    std::vector<DirectoryNode*> held_;
    std::uint64_t clock_ = 0;
};

class DirectoryNode {
public:
    DirectoryNode(HeldDirectories& held, std::shared_ptr<DirectoryNode> parent, std::string name, int anchor_fd)
        : held_(held), parent_(std::move(parent)), name_(std::move(name)), anchor_fd_(anchor_fd) {}
    DirectoryNode(const DirectoryNode&) = delete;
    DirectoryNode& operator=(const DirectoryNode&) = delete;
    ~DirectoryNode() {
        close();
        // The ancestors are released one at a time, so a deep tree cannot
        // exhaust the stack with nested destructors.
        std::shared_ptr<DirectoryNode> ancestor = std::move(parent_);
        while (ancestor && ancestor.use_count() == 1) {
            std::shared_ptr<DirectoryNode> next = std::move(ancestor->parent_);
            ancestor.reset();
            ancestor = std::move(next);
        }
    }

    // The descriptor, opened (again) when needed. Throws FsError. The Skill
    // directory's own is the load's held descriptor, taken as it is; it
    // counts among the held ones all the same, so that which directories
    // stay open does not depend on it.
    int fd() {
        last_used_ = held_.tick();
        if (!held()) {
            if (parent_) fd_ = platform::open_child(parent_->fd(), name_, true);
            else anchored_ = true;
            last_used_ = held_.tick();
            held_.opened(this);
        }
        return parent_ ? fd_.get() : anchor_fd_;
    }
    void close() {
        if (held()) {
            fd_.reset();
            anchored_ = false;
            held_.closed(this);
        }
    }
    bool held() const { return fd_.valid() || anchored_; }
    std::uint64_t last_used() const { return last_used_; }
    // Whether this is the Skill directory itself.
    bool top_level() const { return !parent_ && name_.empty(); }

private:
    HeldDirectories& held_;
    // A node keeps only its own name and its parent: the paths of a deep
    // tree are never held once per ancestor.
    std::shared_ptr<DirectoryNode> parent_;
    std::string name_;
    int anchor_fd_;
    platform::Fd fd_;
    bool anchored_ = false;  // the Skill directory's node: its descriptor is in use
    std::uint64_t last_used_ = 0;
};

void HeldDirectories::opened(DirectoryNode* node) {
    held_.push_back(node);
    while (held_.size() > kMaxHeldDirectories) {
        // Never the node just opened, nor the ancestors it was opened
        // through: those were used last.
        auto victim = std::min_element(held_.begin(), held_.end(), [](DirectoryNode* a, DirectoryNode* b) {
            return a->last_used() < b->last_used();
        });
        if (*victim == node) break;
        (*victim)->close();
    }
}

// prefix + "/" + name, made as one string.
nb::str child_path(nb::handle prefix, nb::handle name) {
    Py_ssize_t head = PyUnicode_GET_LENGTH(prefix.ptr());
    if (head == 0) return nb::borrow<nb::str>(name);
    Py_ssize_t tail = PyUnicode_GET_LENGTH(name.ptr());
    Py_UCS4 widest = std::max(PyUnicode_MAX_CHAR_VALUE(prefix.ptr()), PyUnicode_MAX_CHAR_VALUE(name.ptr()));
    nb::object joined = nb::steal(PyUnicode_New(head + 1 + tail, widest));
    if (!joined.is_valid()) throw nb::python_error();
    if (PyUnicode_CopyCharacters(joined.ptr(), 0, prefix.ptr(), 0, head) < 0 ||
        PyUnicode_WriteChar(joined.ptr(), head, '/') < 0 ||
        PyUnicode_CopyCharacters(joined.ptr(), head + 1, name.ptr(), 0, tail) < 0)
        throw nb::python_error();
    return nb::steal<nb::str>(joined.release());
}

// A listed subdirectory waiting to be visited, with its POSIX path from the
// Skill directory and whether every component of that path passes the
// component rules.
struct PendingDirectory {
    std::shared_ptr<DirectoryNode> parent;
    std::string name;
    nb::object posix_path;
    bool valid_components;
};

class ResourceScan {
public:
    ResourceScan(int skill_fd, nb::handle limits, const CancelProbe& probe)
        : skill_fd_(skill_fd), probe_(probe), stretch_(stretch_allowed(probe)),
          max_scan_entries_(limit_of(limits, "max_resource_scan_entries")),
          max_count_(limit_of(limits, "max_resource_count")),
          max_total_bytes_(limit_of(limits, "max_total_resources_bytes")),
          max_resource_bytes_(limit_of(limits, "max_resource_bytes")) {}

    void run() {
        // Files read in a stretch have their digests started there.
        if (stretch_) digests_.prepare();
        std::vector<PendingDirectory> pending;
        auto root = std::make_shared<DirectoryNode>(held_, nullptr, std::string(), skill_fd_);
        visit(root, nb::str(""), true, pending);
        root.reset();
        while (!pending.empty()) {
            PendingDirectory next = std::move(pending.back());
            pending.pop_back();
            auto node = std::make_shared<DirectoryNode>(held_, std::move(next.parent), std::move(next.name),
                                                        skill_fd_);
            visit(node, next.posix_path, next.valid_components, pending);
        }
    }

private:
    [[noreturn]] void scan_failed(const platform::FsError& failure) {
        nb::object exc = os_error_object(failure);
        raise_load_error("Cannot scan resource directory: " + text_of(exc), "resolution_error", "resource", exc);
    }

    void visit(const std::shared_ptr<DirectoryNode>& node, nb::handle posix_path, bool valid_components,
               std::vector<PendingDirectory>& pending) {
        probe_.check();
        std::unique_ptr<platform::DirectoryStream> stream;
        try {
            // Opening the directory again where needed, and its listing,
            // which reads the node's descriptor: while it is listed, only
            // that descriptor is used, so none is closed under it.
            NativeStretch stretch(stretch_);
            stream = std::make_unique<platform::DirectoryStream>(node->fd());
        } catch (const platform::FsError& failure) {
            scan_failed(failure);
        }
        platform::EntryBatch batch;
        do {
            stream->next_batch(batch, kListingBatch);
            std::size_t next = 0;
            while (next < batch.size) {
                if (stretch_) next = visit_in_stretch(node, posix_path, valid_components, pending, batch, next);
                if (next < batch.size) visit_entry(node, posix_path, valid_components, pending, batch.entries[next++]);
            }
            if (batch.failed) scan_failed(batch.failure);
        } while (!batch.ended);
    }

    // One listed entry, with the GIL held.
    void visit_entry(const std::shared_ptr<DirectoryNode>& node, nb::handle posix_path, bool valid_components,
                     std::vector<PendingDirectory>& pending, const platform::DirectoryEntry& entry) {
        probe_.check();
        if (++scanned_entries_ > max_scan_entries_) raise_entry_limit();
        if (entry.is_directory && is_excluded(entry.name)) return;
        nb::str text_name = decode_name(entry.name);
        if (entry.is_directory) {
            pending.push_back(PendingDirectory{node, entry.name, child_path(posix_path, text_name),
                                               valid_components && is_valid_component(text_name)});
            return;
        }
        process_file(node, posix_path, valid_components, entry.name, text_name, entry.is_regular);
    }

    // What a stretch found for one entry, handed to the host in listing
    // order once the stretch ends.
    struct NativeOutcome {
        std::size_t entry;
        bool directory;
        bool valid;          // a directory's: its path passes the component rules
        ReadBuffer buffer;   // a file's bytes
        std::size_t size = 0;
        std::size_t slot = 0;  // where the file's digest will be found
    };

    // The entries of `batch` from `start` on, as visit_entry handles them,
    // in one stretch without the GIL: ASCII names need no host to be
    // decoded or checked, and each file is opened, read and counted
    // against the budgets in the stretch. The stretch ends at a name the
    // host must decode, at a failure, or when the bytes read reach
    // kStretchBytes; then, with the GIL, the directories found are queued and
    // the files accepted (digest, summary, path) in listing order, and a
    // failure is raised after them, where visit_entry would have raised it.
    // Returns the index of the first entry not handled.
    std::size_t visit_in_stretch(const std::shared_ptr<DirectoryNode>& node, nb::handle posix_path,
                                 bool valid_components, std::vector<PendingDirectory>& pending,
                                 const platform::EntryBatch& batch, std::size_t start) {
        // Held by the scan: the files' digests are started in the stretch,
        // so their buffers must outlive any failure raised before they are
        // accepted (the digests are destroyed first and wait for them).
        std::vector<NativeOutcome>& outcomes = stretch_outcomes_;
        outcomes.clear();
        std::exception_ptr failure;
        bool file_failure = false;
        std::size_t next = start;
        {
            NativeStretch stretch(true);
            std::size_t read_bytes = 0;
            for (; next < batch.size && read_bytes < kStretchBytes; ++next) {
                const platform::DirectoryEntry& entry = batch.entries[next];
                if (!is_ascii(entry.name)) break;
                bool read_started = false;
                try {
                    probe_.check(stretch);
                    if (++scanned_entries_ > max_scan_entries_) stretch.with_gil([this] { raise_entry_limit(); });
                    if (entry.is_directory && is_excluded(entry.name)) continue;
                    bool valid = valid_components && is_valid_ascii_component(entry.name);
                    if (entry.is_directory) {
                        outcomes.push_back(NativeOutcome{next, true, valid, ReadBuffer{}});
                        continue;
                    }
                    file_failure = true;
                    probe_.check(stretch);
                    file_failure = false;
                    if (node->top_level() && entry.name == "SKILL.md") continue;
                    file_failure = true;
                    auto native_path = [&] { return child_path(posix_path, decode_name(entry.name)); };
                    if (!valid) stretch.with_gil([&] { raise_invalid_component(native_path()); });
                    NativeOutcome& file = outcomes.emplace_back(NativeOutcome{next, false, true, ReadBuffer{}});
                    read_started = true;
                    file.size = read_file(stretch, *node, entry.name, entry.is_regular, native_path, file.buffer);
                    // Hashing starts now, while the next files are read.
                    file.slot = digests_.add(file.buffer.bytes.get(), file.size);
                    read_bytes += file.size;
                    file_failure = false;
                } catch (...) {
                    failure = std::current_exception();
                    if (read_started) outcomes.pop_back();
                    break;
                }
            }
        }
        for (NativeOutcome& outcome : outcomes) {
            const platform::DirectoryEntry& entry = batch.entries[outcome.entry];
            nb::str text_name = decode_name(entry.name);
            if (outcome.directory) {
                pending.push_back(PendingDirectory{node, entry.name, child_path(posix_path, text_name), outcome.valid});
                continue;
            }
            tagged([&] {
                accept(child_path(posix_path, text_name), text_name, std::move(outcome.buffer), outcome.size,
                       outcome.slot);
            });
        }
        if (failure) {
            if (file_failure) tagged([&] { std::rethrow_exception(failure); });
            std::rethrow_exception(failure);
        }
        return next;
    }

    // A LoadError of one file's step is tagged with the raise site
    // "resource" (cancellation stays untagged).
    template <class Step>
    void tagged(Step&& step) {
        try {
            step();
        } catch (nb::python_error& failure) {
            if (failure.matches(load_error_type())) at_site(failure.value(), "resource");
            throw;
        }
    }

    void process_file(const std::shared_ptr<DirectoryNode>& dir, nb::handle dir_path, bool dir_valid,
                      const std::string& name, nb::str text_name, bool listed_regular) {
        tagged([&] { process_file_checked(dir, dir_path, dir_valid, name, text_name, listed_regular); });
    }

    [[noreturn]] void raise_entry_limit() {
        raise_load_error("Resource scan exceeds entry limit (" + std::to_string(max_scan_entries_) + ")", "oversize",
                         "resource");
    }

    [[noreturn]] static void raise_invalid_component(nb::handle native_path) {
        raise_load_error("Resource path contains invalid component: " + text_of(native_path), "path_traversal");
    }

    // The open, the status and the bounded read of one file, its count and
    // byte budgets checked between them; the host's part (the file's path
    // for a message, the errors) runs with the GIL taken back.
    template <class NativePath>
    std::size_t read_file(NativeStretch& stretch, DirectoryNode& dir, const std::string& name, bool listed_regular,
                          const NativePath& native_path, ReadBuffer& buffer) {
        platform::Fd fd;
        platform::FileStatus status;
        try {
            fd = platform::open_child_file(dir.fd(), name, listed_regular, status);
        } catch (const platform::FsError& failure) {
            stretch.with_gil([&] {
                nb::object exc = os_error_object(failure);
                raise_load_error("Cannot safely inspect resource " + text_of(native_path()) + ": " + text_of(exc),
                                 "resolution_error", nullptr, exc);
            });
        }
        if (count_ >= max_count_)
            stretch.with_gil([&] {
                raise_load_error("Resource count exceeds limit (" + std::to_string(max_count_) + ")", "oversize");
            });
        if (total_bytes_ + status.size > max_total_bytes_)
            stretch.with_gil([&] {
                raise_load_error("Total resource bytes exceed limit (" + group_thousands(max_total_bytes_) + ")",
                                 "oversize");
            });
        std::int64_t remaining = max_total_bytes_ - total_bytes_;
        std::int64_t limit = std::min(max_resource_bytes_, remaining);
        buffer = take_read_buffer(first_read_size(limit, status.size));
        std::size_t size = read_bounded_into(
            std::move(fd), limit, status.size, [&] { return "resource " + text_of(native_path()); }, probe_, stretch,
            buffer);
        count_ += 1;
        total_bytes_ += static_cast<std::int64_t>(size);
        return size;
    }

    void process_file_checked(const std::shared_ptr<DirectoryNode>& dir, nb::handle dir_path, bool dir_valid,
                              const std::string& name, nb::str text_name, bool listed_regular) {
        probe_.check();
        if (dir->top_level() && name == "SKILL.md") return;
        nb::str path = child_path(dir_path, text_name);
        nb::str native_path = path;
        if constexpr (is_windows_platform()) native_path = nb::borrow<nb::str>(path.attr("replace")("/", "\\"));
        if (!dir_valid || !is_valid_component(text_name)) raise_invalid_component(native_path);
        ReadBuffer buffer;
        std::size_t size = 0;
        {
            // The open, the status and the read: one stretch without the GIL
            // where the cancellation test is native.
            NativeStretch stretch(stretch_);
            size = read_file(stretch, *dir, name, listed_regular, [&] { return native_path; }, buffer);
        }
        accept(std::move(path), text_name, std::move(buffer), size);
    }

    // One accepted file: its digest is started (on the hashing threads for
    // a large file) and its summary made while later files are read. The
    // buffer is held by the scan before a hashing thread may read it, so a
    // summary that fails cannot free it under that thread; it goes back to
    // the spares once the digest is known, so a load holds only the buffers
    // still being hashed.
    void accept(nb::str path, nb::handle name, ReadBuffer buffer, std::size_t size) {
        std::size_t slot = digests_.add(buffer.bytes.get(), size);
        accept(std::move(path), name, std::move(buffer), size, slot);
    }

    // One accepted file whose digest is already started in `slot`.
    void accept(nb::str path, nb::handle name, ReadBuffer buffer, std::size_t size, std::size_t slot) {
        std::size_t index = accepted_.size();
        AcceptedFile& file =
            accepted_.emplace_back(AcceptedFile{std::move(path), nullptr, size, std::move(buffer), slot, nb::object()});
        file.summary = summaries::summarize_resource_bytes(file.path, file.buffer.bytes.get(), size);
        file.kind = classify_name(name);
        release_hashed();
        if (!digests_.ready(file.slot)) {
            hashing_.push_back(index);
        } else {
            give_back_read_buffer(std::move(file.buffer));
            file.buffer = ReadBuffer{};
        }
    }

    void release_hashed() {
        auto done = [this](std::size_t index) {
            AcceptedFile& file = accepted_[index];
            if (!digests_.ready(file.slot)) return false;
            give_back_read_buffer(std::move(file.buffer));
            file.buffer = ReadBuffer{};
            return true;
        };
        hashing_.erase(std::remove_if(hashing_.begin(), hashing_.end(), done), hashing_.end());
    }

public:
    // The ResourceEntry records sorted by path, once every digest is known.
    nb::list entries() {
        static pyrt::LazyAttr resource_entry{"dovrik_skill.loader.contracts", "ResourceEntry"};
        digests_.wait();
        release_hashed();
        std::sort(accepted_.begin(), accepted_.end(), [](const AcceptedFile& a, const AcceptedFile& b) {
            return PyUnicode_Compare(a.path.ptr(), b.path.ptr()) < 0;
        });
        nb::list entries;
        for (AcceptedFile& file : accepted_) {
            entries.append(make_entry(resource_entry.get(), file.path, kind_text(file.kind), nb::int_(file.size),
                                      hex_digest(digests_.digest(file.slot)), file.summary));
        }
        return entries;
    }

private:
    struct AcceptedFile {
        nb::str path;
        const char* kind;
        std::size_t size;
        ReadBuffer buffer;  // held until its digest is known
        std::size_t slot;
        nb::object summary;
    };

    int skill_fd_;
    const CancelProbe& probe_;
    bool stretch_;
    std::int64_t max_scan_entries_, max_count_, max_total_bytes_, max_resource_bytes_;
    std::int64_t scanned_entries_ = 0, count_ = 0, total_bytes_ = 0;
    HeldDirectories held_;
    std::vector<AcceptedFile> accepted_;
    std::vector<std::size_t> hashing_;  // accepted files whose digest is pending
    std::vector<NativeOutcome> stretch_outcomes_;  // the last stretch's, until accepted
    // Declared after the buffers it reads: destroyed first, it waits for
    // the jobs still reading them.
    DigestBatch digests_;
};

nb::object last_component(nb::handle path) {
    static pyrt::LazyAttr fspath{"os", "fspath"};
    nb::str text = nb::cast<nb::str>(fspath.get()(path));
    if constexpr (is_windows_platform()) text = nb::cast<nb::str>(text.attr("replace")("\\", "/"));
    return text.attr("rsplit")("/", 1)[-1];
}

}  // namespace

std::pair<nb::object, nb::object> scan_resources(int skill_fd, nb::handle limits, nb::handle cancel_event) {
    return scan_resources(skill_fd, limits, CancelProbe(cancel_event));
}

std::pair<nb::object, nb::object> scan_resources(int skill_fd, nb::handle limits, const CancelProbe& probe) {
    summaries::require_loaded();
    ResourceScan scan(skill_fd, limits, probe);
    scan.run();
    return {nb::tuple(scan.entries()), nb::tuple()};
}

nb::object build_provenance(nb::handle provider, nb::handle provider_version, nb::handle content_sha256) {
    static pyrt::LazyAttr provenance{"dovrik_skill.loader.contracts", "ProvenanceInfo"};
    static pyrt::LazyName fields[] = {pyrt::LazyName{"provider"}, pyrt::LazyName{"provider_version"},
                                      pyrt::LazyName{"content_sha256"}};
    nb::handle values[] = {provider, provider_version, content_sha256};
    return make_record(provenance.get(), fields, values);
}

void add_resource_scan(nb::module_ m) {
    static pyrt::LazyAttr compile{"re", "compile"};
    nb::object pattern = compile.get()(nb::str(kDevicePattern));
    g_device_pattern = nb::object(pattern).release().ptr();
    m.attr("_WINDOWS_DEVICE_COMPONENT") = pattern;
    m.attr("_EXCLUDED_RESOURCE_NAMES") = frozen_set(std::begin(kExcludedNames), std::end(kExcludedNames));
    nb::list forbidden;
    for (const char* c = kForbiddenCharacters; *c; ++c) forbidden.append(nb::str(c, 1));
    m.attr("_FORBIDDEN_RESOURCE_CHARACTERS") = nb::steal(PyFrozenSet_New(forbidden.ptr()));
    m.attr("_SUPPORTED_SCRIPT_EXTENSIONS") = frozen_set(std::begin(kScriptExtensions), std::end(kScriptExtensions));
    m.attr("_SUPPORTED_ASSET_EXTENSIONS") = frozen_set(std::begin(kAssetExtensions), std::end(kAssetExtensions));
    m.attr("_SUPPORTED_REFERENCE_EXTENSIONS") =
        frozen_set(std::begin(kReferenceExtensions), std::end(kReferenceExtensions));

    pyrt::def(m, "_classify_resource", [](nb::handle path) { return classify_name(last_component(path)); },
              nb::arg("path"));
    pyrt::def(m, "_is_valid_relative_path", [](nb::handle rel_parts) {
        for (nb::handle component : rel_parts) {
                if (!PyUnicode_Check(component.ptr())) return false;
                if (!is_valid_component(component)) return false;
        }
        return true;
    }, nb::arg("rel_parts"));
    pyrt::def(m, "_scan_resources", [](nb::handle, nb::handle limits, int skill_fd, nb::handle cancel_event) {
        auto [entries, omitted] = scan_resources(skill_fd, limits, cancel_event);
        return nb::make_tuple(entries, omitted);
    }, nb::arg("skill_dir"), nb::arg("limits"), nb::arg("skill_fd"), nb::arg("cancel_event").none() = nb::none());
    pyrt::def(m, "_sha256_hex", [](nb::bytes data, bool accelerated) {
        return hex_digest(sha256(static_cast<const unsigned char*>(data.data()), data.size(), accelerated));
    }, nb::arg("data"), nb::kw_only(), nb::arg("accelerated") = true);
    pyrt::def(m, "_sha256_paired_hex", [](nb::sequence messages, bool accelerated) {
        std::vector<nb::bytes> held;
        std::vector<std::span<const unsigned char>> spans;
        for (nb::handle message : messages) {
            held.push_back(nb::cast<nb::bytes>(message));
            spans.emplace_back(static_cast<const unsigned char*>(held.back().data()), held.back().size());
        }
        nb::list digests;
        for (const Sha256Digest& digest : sha256_paired(spans, accelerated)) digests.append(hex_digest(digest));
        return digests;
    }, nb::arg("messages"), nb::kw_only(), nb::arg("accelerated") = true);
    pyrt::def(m, "_hashing_pool_state", []() {
        auto [threads, jobs] = hashing_pool_state();
        return nb::make_tuple(threads, jobs);
    });
    pyrt::def(m, "_build_provenance", [](nb::handle provider, nb::handle version, nb::handle digest) {
        return build_provenance(provider, version, digest);
    }, nb::arg("provider"), nb::arg("provider_version"), nb::arg("content_sha256"));
}

}  // namespace dovrik_skill::loader::local

// Link resolution of an absolute path on POSIX hosts.
#ifndef _WIN32

#include "dovrik_skill/loader/platform/posix_paths.h"
#include "pyrt/gil.h"

#include <Python.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <unordered_map>
#include <vector>

namespace dovrik_skill::loader::platform {
namespace {

// One item of the stack of parts still to resolve. A marker stands just
// above the path of a link whose target parts follow: when it is popped the
// target is resolved, and the link's path below it is recorded.
struct Pending {
    std::string text;
    bool marker = false;
};

// Pushes the parts of `text` split at "/" so that the first pops first.
void push_parts(std::vector<Pending>& stack, const std::string& text) {
    std::size_t end = text.size();
    for (;;) {
        std::size_t slash = end == 0 ? std::string::npos : text.rfind('/', end - 1);
        std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
        stack.push_back(Pending{text.substr(begin, end - begin)});
        if (slash == std::string::npos) break;
        end = slash;
    }
}

std::optional<std::string> read_link(const std::string& path) {
    char buffer[PATH_MAX + 1];
    ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (size < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(size));
}

}  // namespace

std::string resolve_links(const std::string& path) {
    pyrt::GilRelease release;
    std::vector<Pending> rest;
    push_parts(rest, path);
    std::string resolved = "/";
    // Links met so far: their resolved target, or none while still resolving.
    std::unordered_map<std::string, std::optional<std::string>> seen;
    while (!rest.empty()) {
        Pending name = std::move(rest.back());
        rest.pop_back();
        if (name.marker) {
            std::string link = std::move(rest.back().text);
            rest.pop_back();
            seen[link] = resolved;
            continue;
        }
        if (name.text.empty() || name.text == ".") continue;
        if (name.text == "..") {
            resolved.erase(resolved.rfind('/'));
            if (resolved.empty()) resolved = "/";
            continue;
        }
        std::string candidate = resolved == "/" ? "/" + name.text : resolved + "/" + name.text;
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = std::move(candidate);
            continue;
        }
        auto known = seen.find(candidate);
        if (known != seen.end()) {
            // A resolved link reuses its target; one still being resolved is
            // a loop and stays as it is.
            resolved = known->second ? *known->second : candidate;
            continue;
        }
        std::optional<std::string> target = read_link(candidate);
        if (!target) {
            resolved = std::move(candidate);
            continue;
        }
        seen.emplace(candidate, std::nullopt);
        if (!target->empty() && target->front() == '/') resolved = "/";
        rest.push_back(Pending{std::move(candidate)});
        rest.push_back(Pending{{}, true});
        push_parts(rest, *target);
    }
    return resolved;
}

}  // namespace dovrik_skill::loader::platform

#endif  // _WIN32

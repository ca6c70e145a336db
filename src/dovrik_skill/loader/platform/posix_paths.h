// Path text work of the loader that asks the filesystem (POSIX hosts).
#pragma once

#include <string>

namespace dovrik_skill::loader::platform {

// The absolute `path` with every symbolic link on it replaced by its target,
// part by part from the left, exactly as the host's non-strict path
// resolution does it: a part that cannot be examined (missing, not
// searchable, a link that cannot be read) is kept as it is and resolution
// goes on with the next; a link met again before it is resolved (a loop) is
// kept as the link's own path; "." and empty parts are dropped and ".."
// goes up one level of what is resolved so far. The result is "/" or a
// "/"-joined path without "." or ".." parts and without a trailing "/".
// Releases the GIL once around all of its system calls; call it with the
// GIL held.
std::string resolve_links(const std::string& path);

}  // namespace dovrik_skill::loader::platform

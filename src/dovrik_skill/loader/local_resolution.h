// Skill directory resolution and identity (internal to dovrik_skill.loader.local).
#pragma once

#include "dovrik_skill/loader/local_internal.h"
#include "dovrik_skill/loader/local_stretch.h"

namespace dovrik_skill::loader::local {

struct ResolvedSkill {
    nb::object skill_dir;  // root / ref
    platform::Fd root_fd;
    platform::Fd skill_fd;
};

// The LoadError for a failed directory open of `path` (returned, not raised).
nb::object directory_open_error(nb::handle path, nb::handle exc);
// With `stretch`, the opens run as one stretch without the GIL where the
// root and ref have plain bytes.
ResolvedSkill resolve_skill_dir(nb::handle root, nb::handle ref, bool stretch = false);
platform::Fd open_source_root(nb::handle root_path);
void require_exact_directory_entry(nb::handle entries, nb::handle ref, nb::handle cancel_event,
                                   std::int64_t max_entries);
void require_exact_directory_identity(int root_fd, nb::handle ref, nb::handle limits, nb::handle cancel_event);
// The same with the load's cancellation test (`cancel_event` is its event).
void require_exact_directory_identity(int root_fd, nb::handle ref, nb::handle limits, const CancelProbe& probe,
                                      nb::handle cancel_event);
void verify_directory_identity(nb::handle path, int descriptor, const std::string& label);
// With `stretch`, the status reads run as one stretch without the GIL.
void verify_skill_identity(nb::handle root, int root_fd, nb::handle skill_dir, int skill_fd, bool stretch = false);

}  // namespace dovrik_skill::loader::local

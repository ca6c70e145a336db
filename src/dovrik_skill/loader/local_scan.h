// Resource scanning and resource kinds (internal to dovrik_skill.loader.local).
#pragma once

#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader::local {

// (tuple of ResourceEntry sorted by path, tuple of OmittedResource).
std::pair<nb::object, nb::object> scan_resources(int skill_fd, nb::handle limits, nb::handle cancel_event);

nb::object build_provenance(nb::handle provider, nb::handle provider_version, nb::handle content_sha256);

}  // namespace dovrik_skill::loader::local

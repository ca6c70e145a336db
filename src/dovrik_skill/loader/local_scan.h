// Resource scanning and resource kinds (internal to dovrik_skill.loader.local).
#pragma once

#include "dovrik_skill/loader/local_internal.h"
#include "dovrik_skill/loader/local_stretch.h"

namespace dovrik_skill::loader::local {

// (tuple of ResourceEntry sorted by path, tuple of OmittedResource).
std::pair<nb::object, nb::object> scan_resources(int skill_fd, nb::handle limits, nb::handle cancel_event);
// The same with the load's cancellation test: each file's open, status and
// read run as one stretch without the GIL where that test is native.
std::pair<nb::object, nb::object> scan_resources(int skill_fd, nb::handle limits, const CancelProbe& probe);

nb::object build_provenance(nb::handle provider, nb::handle provider_version, nb::handle content_sha256);

}  // namespace dovrik_skill::loader::local

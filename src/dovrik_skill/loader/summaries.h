// The resource summary as the loader's scan computes it, straight from the
// bytes it read (the module dovrik_skill.loader.summaries is its host face).
#pragma once

#include <cstddef>

#include "pyrt/pyrt.h"

namespace dovrik_skill::loader::summaries {

// Imports dovrik_skill.loader.summaries once, so that its rules are set up.
void require_loaded();

// summarize_resource(path, data) on `size` bytes at `data`, which are only
// read during the call.
nb::str summarize_resource_bytes(nb::handle path, const unsigned char* data, std::size_t size);

}  // namespace dovrik_skill::loader::summaries

// The frontmatter parsing and validation steps of the local provider, which
// live in the module dovrik_skill.loader.local beside the provider itself.
#pragma once

#include "pyrt/pyrt.h"

namespace dovrik_skill::loader {

// Adds the frontmatter steps (functions and records whose names begin with an
// underscore) to the module dovrik_skill.loader.local while it executes.
void add_frontmatter_steps(nb::module_ local_module);

// Raises LoadError("Skill loading cancelled", code="cancelled") once
// `cancel_event` (a threading.Event, or None) is set.
void check_cancelled(nb::handle cancel_event);

}  // namespace dovrik_skill::loader

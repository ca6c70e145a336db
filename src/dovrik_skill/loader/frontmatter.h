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

// The structure guard over a SKILL.md text; returns what its libyaml pass
// decided about the anchored region's parse, for parse_guarded_frontmatter.
nb::object guard_frontmatter(nb::handle content, nb::handle limits, nb::handle cancel_event);

// `parser(content)` for the parser of the strict or (`lenient`) the lenient
// profile, taking what guard_frontmatter decided on the same text instead of
// parsing again where that suffices.
nb::object parse_guarded_frontmatter(nb::handle content, nb::handle parsed, nb::handle parser,
                                     bool lenient);

}  // namespace dovrik_skill::loader

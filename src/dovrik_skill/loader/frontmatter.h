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

// The structure guard over a SKILL.md text; returns the strict-profile parse
// of the anchored region when its libyaml pass decided the document, else none.
nb::object guard_frontmatter(nb::handle content, nb::handle limits, nb::handle cancel_event);

// `parser(content)` for a parser of the default profiles, taking the guard's
// `portable` parse (from guard_frontmatter on the same text) when it has one.
nb::object parse_guarded_frontmatter(nb::handle content, nb::handle portable, nb::handle parser);

}  // namespace dovrik_skill::loader

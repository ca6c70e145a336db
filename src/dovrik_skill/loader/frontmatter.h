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

namespace dovrik_skill::loader::frontmatter {

// The steps a load calls through their names in the module, so that a step
// the module no longer holds under its name is not the one that runs.
enum class Step { validate_ref, is_portable_skill_name, normalize_frontmatter, validate_portable_identity,
                  emit_relaxations };

// The module's value under the step's name; `registered` tells whether it
// is still the function the module registered there, whose work the caller
// may then do by the native call below instead of a call through the host.
nb::object current_step(Step step, bool& registered);

// The work of those functions.
void validate_ref(nb::handle ref);
bool is_portable_skill_name(nb::handle name);
nb::object normalize_frontmatter(nb::handle frontmatter, nb::handle limits, nb::handle cancel_event,
                                 nb::handle content);
nb::object validate_portable_identity(nb::handle frontmatter, nb::handle ref, nb::handle field_locations,
                                      bool strict, nb::handle sink);
void emit_relaxations(nb::handle relaxations);

}  // namespace dovrik_skill::loader::frontmatter

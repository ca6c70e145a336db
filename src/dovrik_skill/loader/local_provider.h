// LocalSkillProvider (internal to dovrik_skill.loader.local).
#pragma once

#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader::local {

// Whether the class of `provider` requires the portable identity profile.
bool requires_portable_identity(nb::handle provider);
// `provider._validate_skill_md(content, ref, limits, cancel_event,
// deferred_ref_warning=...)`, through the instance.
nb::object validate_skill_md(nb::handle provider, nb::handle content, nb::handle ref, nb::handle limits,
                             nb::handle cancel_event, bool deferred_ref_warning);

// The available-skills inventory methods, added to the class namespace.
void add_inventory_methods(nb::dict ns);
void add_inventory_module_items(nb::module_ m);

}  // namespace dovrik_skill::loader::local

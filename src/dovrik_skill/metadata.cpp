// The public metadata functions: the Hermes-compatible frontmatter reader and
// platform predicates, published from their private module.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(metadata, "dovrik_skill.metadata", false) {
    m.attr("__doc__") = "Read SKILL.md frontmatter and platform declarations.";
    nb::object source = pyrt::import("dovrik_skill._vendor.hermes.skill_metadata");
    nb::list names;
    for (const char* name :
         {"parse_frontmatter", "skill_matches_platform", "skill_matches_platform_list", "yaml_load"}) {
        m.attr(name) = source.attr(name);
        names.append(name);
    }
    m.attr("__all__") = names;
}

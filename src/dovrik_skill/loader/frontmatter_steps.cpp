// Registration of the frontmatter steps in dovrik_skill.loader.local.
#include "dovrik_skill/loader/frontmatter.h"
#include "dovrik_skill/loader/frontmatter_internal.h"

namespace dovrik_skill::loader {

void add_frontmatter_steps(nb::module_ local_module) {
    frontmatter::add_diagnostics(local_module);
    frontmatter::add_strict_profile(local_module);
    frontmatter::add_lenient_profile(local_module);
    frontmatter::add_budgets(local_module);
    frontmatter::add_identity(local_module);
}

}  // namespace dovrik_skill::loader

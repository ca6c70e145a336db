// Registration of the frontmatter steps in dovrik_skill.loader.local.
#include "dovrik_skill/loader/frontmatter.h"

namespace dovrik_skill::loader {

void add_frontmatter_steps(nb::module_) {}

}  // namespace dovrik_skill::loader

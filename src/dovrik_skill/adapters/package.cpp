// The dovrik_skill.adapters package; it defines and re-exports nothing.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(adapters, "dovrik_skill.adapters", true) {
    m.attr("__doc__") = "Concrete adapters for provider-neutral Dovrik Skill boundaries.";
}

// The public facade.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(api, "dovrik_skill.api", false) {}

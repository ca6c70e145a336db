// The model runtime over the Ostrel language-model library.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(adapters_ostrel, "dovrik_skill.adapters.ostrel", false) {}

// The dovrik_skill.adapters package; it re-exports nothing.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(adapters, "dovrik_skill.adapters", true) {}

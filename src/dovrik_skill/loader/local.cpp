// The local skill provider.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(loader_local, "dovrik_skill.loader.local", false) {}

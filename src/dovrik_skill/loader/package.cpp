// The dovrik_skill.loader package surface.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(loader, "dovrik_skill.loader", true) {}

// The public metadata functions.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(metadata, "dovrik_skill.metadata", false) {}

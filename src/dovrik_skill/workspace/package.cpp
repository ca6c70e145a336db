// The dovrik_skill.workspace package.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(workspace, "dovrik_skill.workspace", true) {}

// The sandboxed workspace runtime.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(workspace_runtime, "dovrik_skill.workspace.runtime", false) {}

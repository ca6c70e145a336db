// Workspace policy and sandbox backend contracts.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(workspace_contracts, "dovrik_skill.workspace.contracts", false) {}

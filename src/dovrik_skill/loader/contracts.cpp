// Skill document records, load limits, the load error and the provider protocol.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(loader_contracts, "dovrik_skill.loader.contracts", false) {}

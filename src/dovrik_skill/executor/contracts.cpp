// Run records, frozen data, wire forms, the cancellation view and the runtime protocols.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(executor_contracts, "dovrik_skill.executor.contracts", false) {}

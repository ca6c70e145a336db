// The dovrik_skill.executor package: the run contracts and the executor.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(executor, "dovrik_skill.executor", true) {}

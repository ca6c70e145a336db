// The bounded model/tool run loop.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(executor_engine, "dovrik_skill.executor.engine", false) {}

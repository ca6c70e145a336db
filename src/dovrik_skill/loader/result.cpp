// The load result record, its wire form and model text.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(loader_result, "dovrik_skill.loader.result", false) {}

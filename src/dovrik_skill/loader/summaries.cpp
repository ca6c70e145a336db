// One-line summaries of resource files.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(loader_summaries, "dovrik_skill.loader.summaries", false) {}

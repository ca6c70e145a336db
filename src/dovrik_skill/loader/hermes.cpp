// The Hermes-compatible skill provider.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(loader_hermes, "dovrik_skill.loader.hermes", false) {}

// The package of Hermes-compatible skill-format helpers.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(vendor_hermes, "dovrik_skill._vendor.hermes", true) {
    m.attr("__doc__") = "Helpers that read skills the way the Hermes skill format does.";
}

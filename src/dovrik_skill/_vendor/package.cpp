// The package of third-party-compatible code kept private to dovrik_skill.
#include "pyrt/pyrt.h"

PYRT_SUBMODULE(vendor, "dovrik_skill._vendor", true) {
    m.attr("__doc__") = "Private compatibility code; not part of the public API.";
}

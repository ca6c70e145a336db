// The package root: the extension module `dovrik_skill` itself.
#include "pyrt/pyrt.h"

NB_MODULE(dovrik_skill, m) {
    pyrt::install_submodule_finder(m);
    // Importing the package brings in the loader and, through it, every
    // loader module, and nothing else of the package.
    m.attr("loader") = pyrt::import("dovrik_skill.loader");
}

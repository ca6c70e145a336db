// Cooperative cancellation of blocking loads.
#include "dovrik_skill/loader/frontmatter.h"
#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader {

void check_cancelled(nb::handle cancel_event) {
    if (!cancel_event.is_valid() || cancel_event.is_none()) return;
    nb::object is_set = cancel_event.attr("is_set")();
    int set = PyObject_IsTrue(is_set.ptr());
    if (set < 0) throw nb::python_error();
    if (set == 0) return;
    // Never tagged with a raise site.
    pyrt::raise_object(local::make_load_error("Skill loading cancelled", "cancelled"));
}

namespace local {

void check_cancelled(nb::handle cancel_event) { loader::check_cancelled(cancel_event); }

void add_cancellation(nb::module_ m) {
    pyrt::def(m, "_check_cancelled", [](nb::handle cancel_event) { loader::check_cancelled(cancel_event); },
              nb::arg("cancel_event").none());
}

}  // namespace local
}  // namespace dovrik_skill::loader

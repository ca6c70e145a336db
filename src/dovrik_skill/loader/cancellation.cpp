// Cooperative cancellation of blocking loads.
#include "dovrik_skill/loader/frontmatter.h"

namespace dovrik_skill::loader {

void check_cancelled(nb::handle cancel_event) {
    static pyrt::LazyAttr load_error{"dovrik_skill.loader.contracts", "LoadError"};
    if (cancel_event.is_none() || !nb::cast<bool>(cancel_event.attr("is_set")())) return;
    nb::dict kwargs;
    kwargs["code"] = "cancelled";
    pyrt::raise_object(load_error.get()("Skill loading cancelled", **kwargs));
}

}  // namespace dovrik_skill::loader

// Registration of the frontmatter steps in dovrik_skill.loader.local.
#include "dovrik_skill/loader/frontmatter.h"
#include "dovrik_skill/loader/frontmatter_internal.h"

namespace dovrik_skill::loader {

void add_frontmatter_steps(nb::module_ local_module) {
    frontmatter::add_diagnostics(local_module);
    frontmatter::add_strict_profile(local_module);
    frontmatter::add_lenient_profile(local_module);
    frontmatter::add_budgets(local_module);
    frontmatter::add_identity(local_module);
}

nb::object guard_frontmatter(nb::handle content, nb::handle limits, nb::handle cancel_event) {
    nb::object portable = nb::none();
    frontmatter::reject_unbounded_frontmatter_structure(content, limits, cancel_event, &portable);
    return portable;
}

nb::object parse_guarded_frontmatter(nb::handle content, nb::handle portable, nb::handle parser) {
    // The guard's region is the parser's when the text opens with the fence
    // itself (no byte order mark before it).
    bool opens = PyUnicode_CheckExact(content.ptr()) && PyUnicode_GET_LENGTH(content.ptr()) >= 3 &&
                 PyUnicode_READ_CHAR(content.ptr(), 0) == '-';
    if (portable.is_none() || !opens) return parser(content);
    nb::object split = frontmatter::split_document_frontmatter(content);
    return nb::make_tuple(frontmatter::make_located_frontmatter(portable[0], portable[1]),
                          split[1].attr("strip")());
}

}  // namespace dovrik_skill::loader

// Registration of the frontmatter steps in dovrik_skill.loader.local.
#include "dovrik_skill/loader/frontmatter.h"
#include "dovrik_skill/loader/frontmatter_events.h"

namespace dovrik_skill::loader {

void add_frontmatter_steps(nb::module_ local_module) {
    frontmatter::add_diagnostics(local_module);
    frontmatter::add_strict_profile(local_module);
    frontmatter::add_lenient_profile(local_module);
    frontmatter::add_budgets(local_module);
    frontmatter::add_identity(local_module);
}

nb::object guard_frontmatter(nb::handle content, nb::handle limits, nb::handle cancel_event) {
    nb::object parsed = nb::none();
    frontmatter::reject_unbounded_frontmatter_structure(content, limits, cancel_event, &parsed);
    return parsed;
}

nb::object parse_guarded_frontmatter(nb::handle content, nb::handle parsed, nb::handle parser,
                                     bool lenient) {
    // The guard's region is the parser's when the text opens with the fence
    // itself (no byte order mark before it).
    bool opens = PyUnicode_CheckExact(content.ptr()) && PyUnicode_GET_LENGTH(content.ptr()) >= 3 &&
                 PyUnicode_READ_CHAR(content.ptr(), 0) == '-';
    if (parsed.is_none() || !opens) return parser(content);
    nb::object split = frontmatter::split_document_frontmatter(content);
    nb::object decided = frontmatter::located_fast_parse(parsed, split[1].attr("strip")(), lenient);
    return decided.is_none() ? parser(content) : decided;
}

}  // namespace dovrik_skill::loader

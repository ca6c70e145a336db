// Registration of the frontmatter steps in dovrik_skill.loader.local.
#include "dovrik_skill/loader/frontmatter.h"
#include "dovrik_skill/loader/frontmatter_events.h"

namespace dovrik_skill::loader {
namespace {

// Registers the five groups of steps in the local module and remembers the functions first
// registered under these names, so that current_step can tell whether a module attribute has since
// been replaced. The names must stand in the order of the Step enumerators, which index the table.
// Separately, guard_frontmatter passes on what the structure check learned about the parse, and
// parse_guarded_frontmatter uses it to avoid a second parse.
constexpr const char* kStepNames[] = {"_validate_ref", "_is_portable_skill_name", "_normalize_frontmatter",
                                      "_validate_portable_identity", "_emit_relaxations"};
constexpr std::size_t kStepCount = std::size(kStepNames);

// Both references are owned and never given back, so a function's address cannot be reused by
// another object and comparing pointers is reliable.
struct RegisteredStep {
    PyObject* name = nullptr;      // interned
    PyObject* function = nullptr;  // as registered
};
PyObject* g_local_module = nullptr;
RegisteredStep g_steps[kStepCount];

// `text[start:].strip()` of an exact str, as one cut.
nb::object stripped_tail(nb::handle text, Py_ssize_t start) {
    // Characters are tested in place with the whitespace test str.strip() uses, so only the final
    // cut makes a new string. An all-blank tail gives an empty one.
    PyObject* raw = text.ptr();
    int kind = PyUnicode_KIND(raw);
    const void* data = PyUnicode_DATA(raw);
    Py_ssize_t end = PyUnicode_GET_LENGTH(raw);
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    PyObject* cut = PyUnicode_Substring(raw, start, end);
    if (cut == nullptr) throw nb::python_error();
    return nb::steal(cut);
}

}  // namespace

void add_frontmatter_steps(nb::module_ local_module) {
    frontmatter::add_diagnostics(local_module);
    frontmatter::add_strict_profile(local_module);
    frontmatter::add_lenient_profile(local_module);
    frontmatter::add_budgets(local_module);
    frontmatter::add_identity(local_module);
    // Steps are added on each call, but the table describes only the first module.
    if (g_local_module != nullptr) return;
    for (std::size_t i = 0; i < kStepCount; ++i) {
        nb::object name = nb::steal(PyUnicode_InternFromString(kStepNames[i]));
        if (!name.is_valid()) throw nb::python_error();
        nb::object function = local_module.attr(name);
        g_steps[i] = RegisteredStep{name.release().ptr(), function.release().ptr()};
    }
    // Set last: if a lookup above throws, the pointer stays null and a later call fills the table
    // again.
    g_local_module = nb::object(local_module).release().ptr();
}

// Needs add_frontmatter_steps to have completed. The attribute is read anew on each call, so a
// replacement put on the module takes effect at once and comes back with registered false.
nb::object frontmatter::current_step(Step step, bool& registered) {
    const RegisteredStep& known = g_steps[static_cast<std::size_t>(step)];
    PyObject* value = PyObject_GetAttr(g_local_module, known.name);
    if (value == nullptr) throw nb::python_error();
    registered = value == known.function;
    return nb::steal(value);
}

nb::object guard_frontmatter(nb::handle content, nb::handle limits, nb::handle cancel_event) {
    // Stays None when the guard decides nothing, which sends parse_guarded_frontmatter to the
    // parser.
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
    // The instructions: what follows the closing fence, stripped, cut out
    // of the text once (the split's own errors where it has no fences).
    nb::object instructions;
    if (std::optional<frontmatter::FrontmatterFences> fences = frontmatter::find_frontmatter_fences(content.ptr()))
        instructions = stripped_tail(content, fences->rest_start);
    else
        instructions = frontmatter::split_document_frontmatter(content)[1].attr("strip")();
    nb::object decided = frontmatter::located_fast_parse(parsed, instructions, lenient);
    // An undecided result costs a full parse of the original text, so parser and lenient must
    // stand for the same profile.
    return decided.is_none() ? parser(content) : decided;
}

}  // namespace dovrik_skill::loader

// The package root: the extension module `dovrik_skill` itself. It names the
// public surface, binds the loader's names eagerly and serves the facade's and
// the metadata functions' names lazily through the module attribute hook.
#include "pyrt/pyrt.h"


namespace {

constexpr const char* kRootDoc =
    "Dovrik Skill \u2014 a standalone Loader and Executor for bounded local Skill runs.\n"
    "\n"
    "References:\n"
    "    NONE\n";

constexpr const char* kEagerNames[] = {
    "HermesSkillProvider", "LoadError",         "LoadLimits",       "LocalSkillProvider",
    "ResourceEntry",       "SkillDocumentData", "SkillLoadResult",  "SkillLocatorData",
    "SkillProvider",       "load_skill_result"};

constexpr const char* kApiNames[] = {
    "CallerToolSpec",     "DovrikSkillClient", "DovrikSkill", "MissingModelError",
    "PublicDependencies", "PublicRunRequest",  "RunItem",     "SkillRunEvent",
    "SkillRunResult"};

constexpr const char* kMetadataNames[] = {"parse_frontmatter", "skill_matches_platform"};

// Compares as text, so a name that has no UTF-8 form (a lone surrogate) is
// simply not one of them.
bool is_named(nb::handle name, const char* candidate) {
    return PyUnicode_Check(name.ptr()) &&
           PyUnicode_CompareWithASCIIString(name.ptr(), candidate) == 0;
}

template <std::size_t N>
bool is_one_of(nb::handle name, const char* const (&names)[N]) {
    for (const char* candidate : names)
        if (is_named(name, candidate)) return true;
    return false;
}

// The module attribute hook: imports the serving module at every access, so
// nothing is cached in the root's namespace.
nb::object lazy_attribute(nb::object name) {
    if (is_one_of(name, kApiNames)) return pyrt::import("dovrik_skill.api").attr(name);
    if (is_one_of(name, kMetadataNames)) {
        nb::object metadata = pyrt::import("dovrik_skill.metadata");
        nb::object parse = metadata.attr("parse_frontmatter");
        nb::object matches = metadata.attr("skill_matches_platform");
        return is_named(name, "parse_frontmatter") ? parse : matches;
    }
    PyErr_SetObject(PyExc_AttributeError, name.ptr());
    throw nb::python_error();
}

}  // namespace

NB_MODULE(dovrik_skill, m) {
    pyrt::install_submodule_finder(m);
    m.attr("__doc__") = kRootDoc;
    // Importing the package brings in the loader and, through it, every
    // loader module, and nothing else of the package.
    nb::object loader = pyrt::import("dovrik_skill.loader");
    m.attr("loader") = loader;
    for (const char* name : kEagerNames) m.attr(name) = loader.attr(name);

    nb::list exported;
    for (const char* name : kApiNames) exported.append(name);
    for (const char* name : kEagerNames) exported.append(name);
    for (const char* name : kMetadataNames) exported.append(name);
    m.attr("__all__") = exported;

    pyrt::def(m, "__getattr__", &lazy_attribute, nb::arg("name"));
}

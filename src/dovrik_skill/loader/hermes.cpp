// The Hermes-compatible skill provider: the local provider with the
// Hermes-compatible metadata functions as its frontmatter parser and platform
// matcher, outside the portable identity profile, stamping its own identity.
#include "pyrt/pyrt.h"

namespace {

constexpr const char* kModule = "dovrik_skill.loader.hermes";
constexpr const char* kHermesSourceProvider = "hermes-source";
constexpr const char* kHermesSourceVersion = "e624e9fde561e1add9388384012b295fde669ade";

PyObject* g_local_provider = nullptr;

void init(nb::handle self) {
    // The only place the loader imports the metadata functions.
    nb::object metadata = pyrt::import("dovrik_skill.metadata");
    nb::dict kwargs;
    kwargs["metadata_parser"] = metadata.attr("parse_frontmatter");
    kwargs["platform_matcher"] = metadata.attr("skill_matches_platform");
    nb::borrow(g_local_provider).attr("__init__")(self, **kwargs);
}

}  // namespace

PYRT_SUBMODULE(loader_hermes, "dovrik_skill.loader.hermes", false) {
    nb::object local_provider = pyrt::import("dovrik_skill.loader.local").attr("LocalSkillProvider");
    if (g_local_provider == nullptr) g_local_provider = nb::object(local_provider).release().ptr();
    m.attr("LocalSkillProvider") = local_provider;
    m.attr("HERMES_SOURCE_PROVIDER") = kHermesSourceProvider;
    m.attr("HERMES_SOURCE_VERSION") = kHermesSourceVersion;
    nb::list all;
    all.append("HermesSkillProvider");
    m.attr("__all__") = all;

    nb::dict ns;
    ns["__doc__"] = "Loads local Skills with the Hermes-compatible metadata rules.";
    ns["provider_id"] = kHermesSourceProvider;
    ns["provider_version"] = kHermesSourceVersion;
    ns["_requires_portable_identity"] = false;
    ns["__init__"] = pyrt::method("__init__", &init);
    m.attr("HermesSkillProvider") =
        pyrt::make_class(kModule, "HermesSkillProvider", nb::make_tuple(local_provider), ns);
}

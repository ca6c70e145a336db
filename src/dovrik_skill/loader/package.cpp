// The dovrik_skill.loader package surface: the loader's public names,
// gathered from its modules.
#include "pyrt/pyrt.h"

namespace {

// Copies references by name from a source module. A name that the source lacks raises during
// import, so a renamed or removed export shows up at once.
void take(nb::module_ m, const nb::object& source, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = source.attr(name);
}

}  // namespace

// Importing this package imports the four source modules as well, so an error in any of them makes
// this import fail too.
PYRT_SUBMODULE(loader, "dovrik_skill.loader", true) {
    take(m, pyrt::import("dovrik_skill.loader.contracts"),
         {"LoadError", "LoadLimits", "OmittedResource", "ResourceEntry", "SkillDocumentData", "SkillLocatorData",
          "SkillProvider", "SourceInfo"});
    take(m, pyrt::import("dovrik_skill.loader.hermes"), {"HermesSkillProvider"});
    take(m, pyrt::import("dovrik_skill.loader.local"), {"LocalSkillProvider"});
    take(m, pyrt::import("dovrik_skill.loader.result"),
         {"DEFAULT_MAX_RESOURCES", "DUPLICATE_FRONTMATTER_WARNING", "PUBLIC_ERROR_MESSAGES",
          "SKILL_LOAD_RESULT_CONTRACT_VERSION", "SYMLINK_OMITTED_WARNING", "AvailableSkill", "PublicErrorCode",
          "SkillLoadErrorInfo", "SkillLoadResult", "load_skill_result"});
    // Must match the names taken above, 20 in both places. A name listed here but not taken would
    // make a star import raise AttributeError. The order is by character code, which puts
    // "load_skill_result" last.
    nb::list all;
    for (const char* name :
         {"AvailableSkill", "DEFAULT_MAX_RESOURCES", "DUPLICATE_FRONTMATTER_WARNING", "HermesSkillProvider",
          "LoadError", "LoadLimits", "LocalSkillProvider", "OmittedResource", "PUBLIC_ERROR_MESSAGES",
          "PublicErrorCode", "ResourceEntry", "SKILL_LOAD_RESULT_CONTRACT_VERSION", "SYMLINK_OMITTED_WARNING",
          "SkillDocumentData", "SkillLoadErrorInfo", "SkillLoadResult", "SkillLocatorData", "SkillProvider",
          "SourceInfo", "load_skill_result"})
        all.append(name);
    m.attr("__all__") = all;
}

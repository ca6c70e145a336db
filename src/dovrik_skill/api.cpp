// The public, explicitly composed async API (dovrik_skill.api). Its pieces
// live in api/; this file runs them in dependency order.
#include "dovrik_skill/api/api_internal.h"

PYRT_SUBMODULE(api, "dovrik_skill.api", false) {
    using namespace dovrik::api;
    m.attr("__doc__") = "Public, explicitly composed async API for Dovrik Skill runs.";
    state().module = m.inc_ref().ptr();
    // The run contracts, the executor, the loader and the workspace runtime
    // come with the facade; the model adapter only when a default model is built.
    m.attr("SkillExecutor") = pyrt::import("dovrik_skill.executor").attr("SkillExecutor");
    pyrt::import("dovrik_skill.loader");
    pyrt::import("dovrik_skill.workspace.contracts");
    pyrt::import("dovrik_skill.workspace.runtime");
    install_records(m);
    install_errors(m);
    install_caller_spec(m);
    install_caller_adapter(m);
    install_composite(m);
    install_client(m);
    install_facade(m);
}

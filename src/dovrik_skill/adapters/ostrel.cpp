// The Ostrel adapter module: the event projector, the projection functions
// and the model runtime. No Ostrel module is imported here; each function
// that needs the library imports it by name when it runs.
#include "dovrik_skill/adapters/ostrel_internal.h"

PYRT_SUBMODULE(adapters_ostrel, "dovrik_skill.adapters.ostrel", false) {
    using namespace dovrik_skill::ostrel;
    m.attr("__doc__") = "Adapt Dovrik Skill's neutral model and event boundaries to current "
                        "Ostrel APIs.";
    m.attr("__all__") = nb::list();
    nb::object contracts = pyrt::import("dovrik_skill.executor.contracts");
    for (const char* name : {"MODEL_CALL_OWNER", "ModelReplyData", "ModelRuntimeProtocol",
                             "SkillEventData", "ToolCallData"}) {
        m.attr(name) = contracts.attr(name);
    }
    logger().get();
    m.attr("_EmitterLike") = make_emitter_like();
    m.attr("OstrelEventProjector") = make_event_projector();
    add_projection_functions(m);
    m.attr("OstrelModelRuntime") = make_model_runtime();
}

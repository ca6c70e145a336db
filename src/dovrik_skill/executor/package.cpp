// The dovrik_skill.executor package: the run contracts and the executor.
#include "pyrt/pyrt.h"

namespace {

// Names taken from the contracts module, in the order the package binds them.
constexpr const char* kContractNames[] = {
    "CancellationTokenProtocol", "CancellationTokenView", "EventMetadata", "EvidenceData",
    "ModelReplyData", "ModelRuntimeProtocol", "RunLimits", "SkillError", "SkillEventData",
    "SkillRunRequestData", "SkillRunResultData", "TerminalStatus", "ToolCallData", "ToolContext",
    "ToolReceiptData", "ToolRuntimeProtocol"};

constexpr const char* kExported[] = {
    "CancellationTokenProtocol", "CancellationTokenView", "EventMetadata", "EvidenceData",
    "ModelRuntimeProtocol", "ModelReplyData", "RunLimits", "SkillExecutor", "SkillError",
    "SkillRunRequestData", "SkillRunResultData", "TerminalStatus", "ToolCallData", "ToolContext",
    "ToolRuntimeProtocol", "ToolReceiptData", "SkillEventData"};

}  // namespace

PYRT_SUBMODULE(executor, "dovrik_skill.executor", true) {
    m.attr("__doc__") = "Bounded async Skill execution engine.";
    nb::object contracts = pyrt::import("dovrik_skill.executor.contracts");
    for (const char* name : kContractNames) m.attr(name) = contracts.attr(name);

    // Importing the package loads the executor module and what it loads.
    nb::object engine = pyrt::import("dovrik_skill.executor.engine");
    m.attr("SkillExecutor") = engine.attr("SkillExecutor");

    nb::list exported;
    for (const char* name : kExported) exported.append(name);
    m.attr("__all__") = exported;
}

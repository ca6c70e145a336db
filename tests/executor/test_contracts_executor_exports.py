"""What the contracts module binds and what the executor package publishes."""

import importlib

import pytest

CONTRACT_NAMES = [
    "ModelCallOwnership", "MODEL_CALL_OWNER", "_DEFAULT_WORKSPACE_POLICY",
    "_default_workspace_policy", "CancellationTokenProtocol", "CancellationTokenView",
    "_FrozenDict", "_freeze_json", "_thaw_json", "TerminalStatus", "EventMetadata", "RunLimits",
    "SkillError", "SkillRunRequestData", "ToolCallData", "ToolContext", "ToolReceiptData",
    "ModelReplyData", "SkillRunEvent", "SkillEventData", "_iso_utc", "EvidenceData",
    "SkillRunResult", "SkillRunResultData", "ModelRuntimeProtocol", "ToolRuntimeProtocol",
]

PACKAGE_ALL = [
    "CancellationTokenProtocol", "CancellationTokenView", "EventMetadata", "EvidenceData",
    "ModelRuntimeProtocol", "ModelReplyData", "RunLimits", "SkillExecutor", "SkillError",
    "SkillRunRequestData", "SkillRunResultData", "TerminalStatus", "ToolCallData", "ToolContext",
    "ToolRuntimeProtocol", "ToolReceiptData", "SkillEventData",
]

PACKAGE_IMPORTS = [
    "CancellationTokenProtocol", "CancellationTokenView", "EventMetadata", "EvidenceData",
    "ModelReplyData", "ModelRuntimeProtocol", "RunLimits", "SkillError", "SkillEventData",
    "SkillRunRequestData", "SkillRunResultData", "TerminalStatus", "ToolCallData", "ToolContext",
    "ToolReceiptData", "ToolRuntimeProtocol", "SkillExecutor",
]


def test_contracts_module_binds_its_names_in_order():
    contracts = importlib.import_module("dovrik_skill.executor.contracts")
    assert contracts.__doc__ == "Typed data contracts for the bounded async Skill executor."
    assert not hasattr(contracts, "__all__")
    bound = [name for name in vars(contracts) if not name.startswith("__")]
    assert bound == CONTRACT_NAMES


def test_package_publishes_the_listed_names():
    package = importlib.import_module("dovrik_skill.executor")
    contracts = importlib.import_module("dovrik_skill.executor.contracts")
    engine = importlib.import_module("dovrik_skill.executor.engine")
    assert package.__doc__.startswith("Bounded async Skill execution engine.")
    assert package.__all__ == PACKAGE_ALL
    published = [name for name in vars(package) if name in PACKAGE_IMPORTS]
    assert published == PACKAGE_IMPORTS
    for name in PACKAGE_IMPORTS[:-1]:
        assert getattr(package, name) is getattr(contracts, name)
    assert package.SkillExecutor is engine.SkillExecutor


def test_primary_names_are_only_in_the_contracts_module():
    package = importlib.import_module("dovrik_skill.executor")
    for name in ("SkillRunEvent", "SkillRunResult", "ModelCallOwnership", "MODEL_CALL_OWNER",
                 "_default_workspace_policy"):
        assert not hasattr(package, name), name
    with pytest.raises(ImportError):
        exec("from dovrik_skill.executor import SkillRunEvent", {})
    from dovrik_skill.executor import SkillEventData, SkillRunResultData  # noqa: F401


def _contracts():
    return importlib.import_module("dovrik_skill.executor.contracts")


# Functions and methods show their own text only, with no signature in front.
DOCUMENTATION = [
    ("_freeze_json", "Recursively freeze nested JSON-compatible containers."),
    ("_thaw_json", "Recursively detach frozen contract values into mutable wire containers."),
    ("_iso_utc", "Format an epoch timestamp as ISO-8601 UTC."),
    ("_default_workspace_policy", "Return the complete schema-compatible low-code workspace policy."),
    ("_FrozenDict.__ior__", "Block the in-place union operator, another dict mutation route."),
    ("SkillError.__post_init__", "Freeze nested error details."),
    ("SkillRunRequestData.__post_init__", "Freeze nested request authority and workspace policy."),
    ("ToolCallData.__post_init__", "Freeze nested tool arguments."),
    ("ToolContext.__post_init__",
     "Detach policy data while retaining the cooperative token authority."),
    ("ToolReceiptData.__post_init__", "Freeze nested receipt output and provenance."),
    ("ModelReplyData.__post_init__", "Detach a caller-provided tool-call sequence from the reply."),
    ("SkillRunEvent.__post_init__",
     "Freeze nested event payload; callers mutate only detached wire copies."),
    ("SkillRunResult.__post_init__", "Freeze nested result projections and detach their containers."),
    ("SkillError.to_wire", "Return the JSON-compatible wire representation."),
    ("ToolCallData.to_wire", "Return the JSON-compatible normalized tool-call representation."),
    ("ToolReceiptData.to_wire", "Return the JSON-compatible receipt representation."),
    ("SkillRunEvent.to_wire", "Return the JSON-compatible event representation."),
    ("SkillRunResult.to_wire", "Return the JSON-compatible terminal-result representation."),
    ("ModelCallOwnership.__init__", "Bind ownership to the actual operation task."),
    ("ModelCallOwnership.revoke",
     "Prevent detached or cancellation-suppressing work from retaining authority."),
    ("CancellationTokenProtocol.is_set", "Return whether cancellation has been requested."),
    ("CancellationTokenProtocol.wait", "Wait until cancellation is requested."),
    ("CancellationTokenView.__init__",
     "Bind the underlying cancellation source without exposing mutators."),
    ("ModelRuntimeProtocol.complete", "Perform one provider-neutral model turn."),
    ("ToolRuntimeProtocol.capability", "Return the registry descriptor for a stable capability ID."),
    ("ToolRuntimeProtocol.schemas",
     "Return model-visible schemas for explicitly allowed capabilities."),
    ("ToolRuntimeProtocol.execute", "Dispatch one admitted call and return its typed receipt."),
    ("ToolRuntimeProtocol.cleanup", "Release resources associated with one run."),
]


@pytest.mark.parametrize("path, text", DOCUMENTATION, ids=[d[0] for d in DOCUMENTATION])
def test_documentation_strings(path, text):
    target = _contracts()
    for part in path.split("."):
        target = getattr(target, part)
    assert target.__doc__ == text
    assert target.__module__ == "dovrik_skill.executor.contracts"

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
    if not hasattr(engine, "SkillExecutor"):
        pytest.skip("the executor module does not define SkillExecutor yet")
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

import math

import pytest

from dovrik_skill.executor.contracts import _default_workspace_policy
from dovrik_skill.workspace.contracts import WorkspaceError, WorkspacePolicy
from support.sandbox_backend import policy_mapping

POSITIVE = "{} must be positive."
BOUNDS = "Workspace policy exceeds supported bounds."
TIMEOUT = "command_timeout_seconds is outside supported bounds."
NAMES = "Environment allowlist names are invalid."


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"max_files": True}, POSITIVE.format("max_files")),
        ({"max_files": 100.0}, POSITIVE.format("max_files")),
        ({"max_files": 0, "max_command_output_bytes": 20000000}, POSITIVE.format("max_files")),
        ({"max_total_bytes": "100"}, POSITIVE.format("max_total_bytes")),
        ({"max_file_bytes": -1}, POSITIVE.format("max_file_bytes")),
        ({"max_command_output_bytes": 0}, POSITIVE.format("max_command_output_bytes")),
        ({"max_files": 10001}, BOUNDS),
        ({"max_command_output_bytes": 10000001}, BOUNDS),
        ({"command_timeout_seconds": 3600.5}, TIMEOUT),
        ({"command_timeout_seconds": 0}, TIMEOUT),
        ({"command_timeout_seconds": -1.0}, TIMEOUT),
        ({"command_timeout_seconds": math.nan}, TIMEOUT),
        ({"command_timeout_seconds": math.inf}, TIMEOUT),
        ({"command_timeout_seconds": True}, TIMEOUT),
        ({"environment_allowlist": "PATH"}, "Environment allowlist must be a sequence."),
        ({"environment_allowlist": {"PATH"}}, "Environment allowlist must be a sequence."),
        ({"environment_allowlist": None}, "Environment allowlist must be a sequence."),
        ({"environment_allowlist": ["BAD-NAME", "BAD-NAME"]}, NAMES),
        ({"environment_allowlist": ["path"]}, NAMES),
        ({"environment_allowlist": ["Path"]}, NAMES),
        ({"environment_allowlist": ["_"]}, NAMES),
        ({"environment_allowlist": ["_1"]}, NAMES),
        ({"environment_allowlist": ["1A"]}, NAMES),
        ({"environment_allowlist": ["A B"]}, NAMES),
        ({"environment_allowlist": [""]}, NAMES),
        ({"environment_allowlist": [7]}, NAMES),
        ({"environment_allowlist": ["A", "A"]}, "Environment allowlist names must be unique."),
        ({"network_access": True}, "Network access is disabled in this MVP."),
        ({"network_access": 0}, "Network access is disabled in this MVP."),
        ({"network_access": None}, "Network access is disabled in this MVP."),
    ],
)
def test_construction_refuses_each_violation(changes, message):
    fields = policy_mapping(**changes)
    with pytest.raises(WorkspaceError) as caught:
        WorkspacePolicy(**fields)
    assert (caught.value.code, caught.value.message, str(caught.value)) == (
        "workspace_policy_denied", message, message)


@pytest.mark.parametrize(
    "changes",
    [
        {"max_files": 10000},
        {"max_command_output_bytes": 10000000},
        {"max_total_bytes": 10**12, "max_file_bytes": 10**12},
        {"command_timeout_seconds": 3600},
        {"command_timeout_seconds": 0.001},
        {"environment_allowlist": ["PATH", "MY_VAR", "A1", "_X"]},
    ],
)
def test_construction_accepts_the_bounds(changes):
    WorkspacePolicy(**policy_mapping(**changes))


def test_defaults_round_trip_through_the_mapping_form():
    policy = WorkspacePolicy()
    assert policy.environment_allowlist == ()
    assert WorkspacePolicy.from_mapping(_default_workspace_policy()) == policy
    mapping = {name: getattr(policy, name) for name in policy_mapping()}
    assert WorkspacePolicy.from_mapping(mapping) == policy
    assert hash(WorkspacePolicy.from_mapping(mapping)) == hash(policy)


def test_values_are_kept_as_given():
    policy = WorkspacePolicy(environment_allowlist=["PATH", "HOME"], command_timeout_seconds=20)
    assert policy.environment_allowlist == ("PATH", "HOME")
    assert policy == WorkspacePolicy(environment_allowlist=("PATH", "HOME"),
                                     command_timeout_seconds=20)
    assert type(policy.command_timeout_seconds) is int
    with pytest.raises(AttributeError):
        policy.max_files = 5


EXACT = "Workspace policy must contain exactly the supported fields."


@pytest.mark.parametrize(
    "mapping, message",
    [
        ({k: v for k, v in policy_mapping().items() if k != "network_access"}, EXACT),
        ({**policy_mapping(), "extra": 1}, EXACT),
        ([("max_files", 100)], EXACT),
        (None, EXACT),
        (policy_mapping(environment_allowlist="PATH"), "Environment allowlist must be a sequence."),
        (policy_mapping(max_files="100"), POSITIVE.format("max_files")),
    ],
)
def test_from_mapping_refuses(mapping, message):
    with pytest.raises(WorkspaceError) as caught:
        WorkspacePolicy.from_mapping(mapping)
    assert (caught.value.code, caught.value.message) == ("workspace_policy_denied", message)


def test_package_surface_and_no_sandbox_import():
    import pathlib
    import subprocess
    import sys

    support = pathlib.Path(__file__).resolve().parents[1] / "support"
    probe = (
        "import sys; sys.path.insert(0, %r); import dovrik_skill.workspace as w; "
        "print(w.__all__, hasattr(w, 'WorkspaceError'), "
        "sorted(m for m in sys.modules if m.startswith('dovrik_sandbox')))" % str(support)
    )
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == (
        "['SandboxBackend', 'SandboxedWorkspaceRuntime', 'WorkspacePolicy', "
        "'WorkspaceToolRuntime', 'lazy_workspace_tool_runtime', "
        "'public_dovrik_sandbox_primitives'] False []"
    )

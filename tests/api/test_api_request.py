"""PublicRunRequest construction and schema validation, the workspace policy
projection, the schema reader and the dependency bundle."""

import dataclasses
import pathlib

import jsonschema
import pytest

from api_fakes import request
from dovrik_skill import api
from dovrik_skill.executor import RunLimits
from dovrik_skill.workspace import WorkspacePolicy


def test_allowed_tools_become_an_immutable_set_and_requests_compare_by_value(tmp_path):
    from_list = request(tmp_path, allowed_tools=["b.tool@1", "a.tool@2", "b.tool@1"])
    from_set = request(tmp_path, allowed_tools={"a.tool@2", "b.tool@1"})
    assert from_list.allowed_tools == frozenset({"a.tool@2", "b.tool@1"})
    assert isinstance(from_list.allowed_tools, frozenset)
    assert from_list == from_set
    with pytest.raises(dataclasses.FrozenInstanceError):
        from_list.query = "changed"


def test_omitted_budgets_share_the_module_defaults(tmp_path):
    first, second = request(tmp_path), request(tmp_path, request_id="run-2")
    assert first.limits is second.limits and first.limits == RunLimits()
    assert first.workspace_policy is second.workspace_policy
    assert first.workspace_policy == WorkspacePolicy()
    assert first.instructions == ""


def test_fields_outside_the_wire_mapping_never_reach_the_schema(tmp_path):
    odd = request(tmp_path, instructions="x" * 10, limits=RunLimits(cleanup_seconds=-5.0))
    assert odd.limits.cleanup_seconds == -5.0


@pytest.mark.parametrize(
    "changes, path",
    [
        ({"skill_source": "https://example.invalid/skills"}, "$.skill.source"),
        ({"caller_kind": "robot"}, "$.caller.kind"),
        ({"model_id": "no-slash"}, "$.model.model_id"),
        ({"allowed_tools": ["Bad Tool"]}, "$.capabilities.allowed[0]"),
        ({"limits": RunLimits(max_turns=0)}, "$.limits.max_turns"),
        ({"limits": RunLimits(timeout_seconds=0)}, "$.limits.timeout_seconds"),
        ({"skill_ref": ""}, "$.skill.ref"),
        ({"request_id": 7}, "$.request_id"),
    ],
)
def test_schema_failures_raise_a_value_error_with_the_json_path(tmp_path, changes, path):
    with pytest.raises(ValueError) as info:
        request(tmp_path, **changes)
    message = str(info.value)
    assert message.startswith(f"Invalid public run request at {path}: ")
    assert isinstance(info.value.__cause__, jsonschema.ValidationError)
    assert message.endswith(info.value.__cause__.message)


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"allowed_tools": 5}, TypeError),  # not iterable
        ({"allowed_tools": ["a.tool@1", 3]}, TypeError),  # cannot be sorted together
        ({"limits": object()}, AttributeError),
    ],
)
def test_other_construction_failures_propagate_unchanged(tmp_path, changes, error):
    with pytest.raises(error) as info:
        request(tmp_path, **changes)
    assert not str(info.value).startswith("Invalid public run request")


def test_workspace_policy_wire_is_a_fresh_seven_key_mapping():
    policy = WorkspacePolicy(environment_allowlist=("PATH", "HOME"))
    wire = api._workspace_policy_wire(policy)
    assert list(wire) == [
        "max_files", "max_total_bytes", "max_file_bytes", "command_timeout_seconds",
        "max_command_output_bytes", "environment_allowlist", "network_access",
    ]
    assert wire["environment_allowlist"] == ["PATH", "HOME"]
    assert wire["network_access"] is False
    assert api._workspace_policy_wire(policy) is not wire


def test_the_run_request_schema_accepts_the_defaults_of_the_facade(tmp_path):
    built = api.DovrikSkill._request(skill=tmp_path / "some-skill", query="Hello")
    assert built.model_id == api.DovrikSkill.default_model_id == "openai/gpt-5.6-luna"


def test_schemas_are_read_anew_at_every_call():
    packaged = api._load_schema("tool-capability.schema.json")
    assert packaged["type"] == "object"
    assert api._load_schema("tool-capability.schema.json") is not packaged
    assert isinstance(api._SOURCE_SCHEMA_DIR, pathlib.Path) and api._SOURCE_SCHEMA_DIR.is_absolute()


def test_a_schema_missing_everywhere_is_a_file_not_found_error():
    with pytest.raises(FileNotFoundError):
        api._load_schema("no-such.schema.json")


def test_dependencies_are_a_plain_immutable_bundle():
    sink = object()
    bundle = api.PublicDependencies(event_sink=sink)
    assert bundle.provider is None and bundle.model is None and bundle.backend is None
    assert bundle.caller_tools == () and bundle.event_sink is sink
    assert bundle.workspace_runtime is None
    assert bundle == api.PublicDependencies(event_sink=sink)
    with pytest.raises(dataclasses.FrozenInstanceError):
        bundle.model = object()


def test_sync_provider_protocol_is_recognised_at_run_time():
    class Loads:
        def load(self, locator, limits=None):
            return None

    assert isinstance(Loads(), api.SyncSkillProvider)
    assert not isinstance(object(), api.SyncSkillProvider)
    assert api.SkillProvider is api.AsyncSkillProvider
    assert api.RunItem == api.SkillRunEvent | api.SkillRunResult


@pytest.mark.parametrize("name", ["skill-run-request.schema.json", "tool-capability.schema.json"])
def test_the_contract_schema_files_are_valid_json_schemas(name):
    jsonschema.Draft202012Validator.check_schema(api._load_schema(name))


def test_without_packaged_resources_the_schema_folder_beside_the_module_is_read():
    import subprocess
    import sys

    code = (
        "import importlib.resources, pathlib, tempfile\n"
        "from dovrik_skill import api\n"
        "empty = pathlib.Path(tempfile.mkdtemp())\n"
        "importlib.resources.files = lambda package: empty\n"
        "print(api._load_schema('tool-capability.schema.json')['title'])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "Dovrik Skill tool capability descriptor"

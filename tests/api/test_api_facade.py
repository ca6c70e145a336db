"""The low-code facade: request building from a Skill path and whole runs."""

import os
import pathlib

import pytest

from api_fakes import RecordingSink, ScriptedModel, collect, text_reply
from dovrik_skill import api
from support.skill_trees import write_skill

EMPTY = "skill must name a Skill directory, not an empty or dot path"
PARENT = "skill must not contain parent-directory aliases"


@pytest.mark.parametrize(
    "skill, message",
    [
        ("", EMPTY),
        ("   ", EMPTY),
        (".", EMPTY),
        ("./", EMPTY),
        (pathlib.Path("."), EMPTY),
        (b"/tmp/skill", EMPTY),
        ("..", PARENT),
        ("skills/../other", PARENT),
        ("skills\\..\\other", PARENT),
        ("a//..//b", PARENT),
    ],
)
def test_bad_skill_paths_raise_at_the_call(skill, message):
    with pytest.raises(ValueError) as info:
        api.DovrikSkill.run(skill=skill, query="Hi")
    assert str(info.value) == message


def test_a_skill_that_is_not_a_path_is_a_type_error():
    with pytest.raises(TypeError):
        api.DovrikSkill.run(skill=42, query="Hi")


def test_an_invalid_request_raises_at_the_call(tmp_path):
    with pytest.raises(ValueError, match=r"^Invalid public run request at \$\.query: "):
        api.DovrikSkill.run(skill=tmp_path / "demo", query="")


def test_request_fields(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    first = api.DovrikSkill._request(skill="skills/demo-skill", query="Why?")
    second = api.DovrikSkill._request(skill="skills/demo-skill", query="Why?")
    assert first.request_id != second.request_id
    assert first.request_id == "dovrik-skill-" + first.correlation_id
    assert len(first.correlation_id) == 32 and int(first.correlation_id, 16) >= 0
    assert first.skill_source == (tmp_path / "skills").resolve().as_uri()
    assert first.skill_ref == "demo-skill"
    assert (first.caller_kind, first.model_id, first.allowed_tools) == (
        "direct", "openai/gpt-5.6-luna", frozenset())
    assert first.instructions == "" and first.limits is second.limits


def test_blanks_stay_part_of_the_path_and_home_is_expanded(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert api.DovrikSkill._request(skill=" spaced ", query="q").skill_ref == " spaced "
    request = api.DovrikSkill._request(skill="~/skills/demo", query="q")
    assert request.skill_source == (tmp_path / "skills").resolve().as_uri()


def test_a_derived_facade_changes_the_model_id(tmp_path):
    class Custom(api.DovrikSkill):
        default_model_id = "local/tiny"

    assert Custom._request(skill=tmp_path / "s", query="q").model_id == "local/tiny"


class Scripted(api.DovrikSkill):
    """The facade with a scripted model and a caller tool injected."""

    model = None
    sink = None

    @staticmethod
    def _default_dependencies():
        return api.PublicDependencies(model=Scripted.model, event_sink=Scripted.sink)


async def test_a_whole_run_of_a_skill_directory(tmp_path):
    skill_dir = write_skill(tmp_path / "skills", "release-notes")
    Scripted.model = ScriptedModel(text_reply("Here are the notes."))
    Scripted.sink = RecordingSink()
    stream = Scripted.run(skill=skill_dir, query="Draft the notes.")
    items = await collect(stream)
    result = items[-1]
    assert result.succeeded and result.output_text == "Here are the notes."
    assert [item.type for item in items[:-1]] == ["dovrik_skill.run_started",
                                                  "dovrik_skill.final_response"]
    assert result.evidence[0].value == "release-notes"
    assert len(Scripted.sink.seen) == 2
    turn = Scripted.model.turns[0]
    assert turn["model_id"] == "openai/gpt-5.6-luna" and turn["tools"] == []


async def test_the_default_facade_needs_a_key_once_the_skill_loads(tmp_path, no_api_key):
    skill_dir = write_skill(tmp_path / "skills", "demo-skill")
    stream = api.DovrikSkill.run(skill=skill_dir, query="Hi")
    with pytest.raises(api.MissingModelError):
        await stream.__anext__()
    missing = api.DovrikSkill.run(skill=tmp_path / "skills" / "absent", query="Hi")
    items = await collect(missing)
    assert items[-1].error.code == "skill_not_found"


async def test_the_default_facade_over_the_model_library(tmp_path, api_key):
    skill_dir = write_skill(tmp_path / "skills", "demo-skill")
    items = await collect(api.DovrikSkill.run(skill=os.fspath(skill_dir), query="Hi"))
    assert items[-1].succeeded and items[-1].output_text == "ok"

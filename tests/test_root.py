"""The package root: its names, the lazy attribute hook and what importing it loads."""

import subprocess
import sys

import pytest

import dovrik_skill

ALL = [
    "CallerToolSpec", "DovrikSkillClient", "DovrikSkill", "MissingModelError", "PublicDependencies",
    "PublicRunRequest", "RunItem", "SkillRunEvent", "SkillRunResult", "HermesSkillProvider",
    "LoadError", "LoadLimits", "LocalSkillProvider", "ResourceEntry", "SkillDocumentData",
    "SkillLoadResult", "SkillLocatorData", "SkillProvider", "load_skill_result", "parse_frontmatter",
    "skill_matches_platform",
]


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_all_and_docstring():
    assert dovrik_skill.__all__ == ALL
    assert dovrik_skill.__doc__ == (
        "Dovrik Skill \u2014 a standalone Loader and Executor for bounded local Skill runs.\n"
        "\nReferences:\n    NONE\n")


def test_eager_names_are_the_loaders_and_load_nothing_else():
    out = run_python(
        "import sys, dovrik_skill, dovrik_skill.loader as loader\n"
        "same = all(getattr(dovrik_skill, n) is getattr(loader, n) for n in ("
        "'HermesSkillProvider', 'LoadError', 'LoadLimits', 'LocalSkillProvider', 'ResourceEntry',"
        "'SkillDocumentData', 'SkillLoadResult', 'SkillLocatorData', 'SkillProvider',"
        "'load_skill_result'))\n"
        "print(same, 'dovrik_skill.api' in sys.modules, 'dovrik_skill.metadata' in sys.modules)"
    )
    assert out == "True False False"


@pytest.mark.parametrize(
    "name, module, loads",
    [
        ("DovrikSkill", "dovrik_skill.api", "dovrik_skill.api"),
        ("RunItem", "dovrik_skill.api", "dovrik_skill.api"),
        ("MissingModelError", "dovrik_skill.api", "dovrik_skill.api"),
        ("parse_frontmatter", "dovrik_skill.metadata", "dovrik_skill.metadata"),
        ("skill_matches_platform", "dovrik_skill.metadata", "dovrik_skill.metadata"),
    ],
)
def test_lazy_names_load_their_module_on_first_access(name, module, loads):
    out = run_python(
        "import sys, importlib, dovrik_skill\n"
        f"before = {loads!r} in sys.modules\n"
        f"value = getattr(dovrik_skill, {name!r})\n"
        f"same = value is getattr(importlib.import_module({module!r}), {name!r})\n"
        f"print(before, same, {name!r} in vars(dovrik_skill), 'dovrik_skill.executor' in sys.modules)"
    )
    before, same, cached, executor = out.split()
    assert (before, same, cached) == ("False", "True", "False")
    assert executor == str(module == "dovrik_skill.api")


def test_star_import_resolves_every_name():
    out = run_python(
        "import sys\n"
        "from dovrik_skill import *\n"
        "print(len([n for n in dir() if not n.startswith('_') and n != 'sys']),"
        " 'dovrik_skill.api' in sys.modules, 'dovrik_skill.metadata' in sys.modules)"
    )
    assert out == "21 True True"


@pytest.mark.parametrize("name", ["nothing_here", "api_client", "Parse_frontmatter", "x\ud800"])
def test_unknown_names_raise_attribute_error_with_the_bare_name(name):
    with pytest.raises(AttributeError) as info:
        getattr(dovrik_skill, name)
    assert info.value.args == (name,)
    assert not hasattr(dovrik_skill, name)


def test_the_lazy_names_are_the_api_records():
    from dovrik_skill import api
    from dovrik_skill.executor import SkillEventData, SkillRunResultData

    assert dovrik_skill.SkillRunEvent is SkillEventData is api.SkillRunEvent
    assert dovrik_skill.SkillRunResult is SkillRunResultData
    assert dovrik_skill.PublicRunRequest is api.PublicRunRequest


def test_the_api_module_loads_no_model_adapter_or_model_library():
    out = run_python(
        "import sys, dovrik_skill.api\n"
        "print(sorted(n for n in sys.modules if 'ostrel' in n or n.startswith('dovrik_skill.adapters')),"
        " 'dovrik_skill.workspace.runtime' in sys.modules, 'dovrik_skill.executor.engine' in sys.modules)"
    )
    assert out == "[] True True"

"""A double-quoted escape past the last code point (U+10FFFF) is YAML no reader
can build: the profiles refuse it as malformed, the structure guard leaves it
to the parser, and the Hermes-compatible reader falls back as for any YAML
failure of its own."""

import pytest
import yaml

from dovrik_skill.loader import HermesSkillProvider, LoadError, LoadLimits, LocalSkillProvider
from dovrik_skill.loader import local
from support.skill_trees import locator, write_skill

PROBLEM = "found invalid Unicode character escape code"

# region after "name: demo" -> (one-based line and column of the escape's first digit,
# the Hermes reader's line fallback beyond the name)
CASES = {
    "value": ('description: "\\U00110000"\n', (3, 17), {"description": '"\\U00110000"'}),
    "after the last code point": ('description: "ok \\U0010FFFF then \\UFFFFFFFF"\n', (3, 36),
                                  {"description": '"ok \\U0010FFFF then \\UFFFFFFFF"'}),
    "key": ('description: d\nmetadata:\n  "\\U00110000": v\n', (5, 6),
            {"description": "d", "metadata": "", '"\\U00110000"': "v"}),
    "lenient-only document": ('description: d\ntags: [a, "\\U00110000"]\n', (4, 14),
                              {"description": "d", "tags": '[a, "\\U00110000"]'}),
}


def text_of(case):
    return f"---\nname: demo\n{CASES[case][0]}---\n\nSteps.\n"


def assert_malformed(error, case):
    line, column = CASES[case][1]
    assert (error.code, error.line, error.column) == ("malformed_yaml", line, column)
    assert str(error) == f"Malformed YAML in Skill frontmatter: {PROBLEM} at line {line}, column {column}"
    assert isinstance(error.__cause__, yaml.YAMLError) and error.__cause__.problem == PROBLEM


@pytest.mark.parametrize("case", CASES)
def test_parsers_refuse_it_as_malformed_and_the_guard_leaves_it_to_them(case):
    text = text_of(case)
    region = local._split_frontmatter(text)[0]
    assert local._reject_unbounded_frontmatter_structure(text, LoadLimits()) is None
    with pytest.raises(yaml.YAMLError):
        local._walk_frontmatter_events(yaml, region, LoadLimits(), None)
    with pytest.raises(yaml.YAMLError):
        local._reject_nonportable_yaml_tokens(yaml, region)
    for parse in (local._default_parse_frontmatter, local._lenient_parse_frontmatter,
                  local._lenient_parse_frontmatter_unchecked):
        with pytest.raises(LoadError) as info:
            parse(text)
        assert_malformed(info.value, case)
    assert local._has_duplicate_frontmatter(text, LoadLimits()) is False


@pytest.fixture(params=["libyaml", "pure"])
def hermes_yaml(request, monkeypatch):
    # The Hermes-compatible reader loads with libyaml, or with PyYAML's own
    # parser where libyaml is missing; either fails and falls back to lines.
    if request.param == "pure":
        from dovrik_skill._vendor.hermes import skill_metadata

        monkeypatch.setattr(skill_metadata, "_YAML_LOAD_FN",
                            lambda content: yaml.load(content, Loader=yaml.SafeLoader))


@pytest.mark.usefixtures("hermes_yaml")
@pytest.mark.parametrize("case", CASES)
async def test_loads_results_and_inventories(tmp_path, case):
    write_skill(tmp_path, "demo", text=text_of(case))
    for provider in (LocalSkillProvider(strict_portability=True), LocalSkillProvider()):
        with pytest.raises(LoadError) as info:
            provider.load_sync(locator(tmp_path, "demo"))
        assert_malformed(info.value, case)
        result = await provider.load_result(locator(tmp_path, "demo"))
        assert (result.status, result.error.code) == ("error", "skill_unreadable")
        inventory = await provider.load_result(locator(tmp_path, "absent"))
        assert inventory.available_skills == ()

    hermes = HermesSkillProvider()
    expected = {"name": "demo", **CASES[case][2]}
    assert dict(hermes.load_sync(locator(tmp_path, "demo")).frontmatter) == expected
    result = await hermes.load_result(locator(tmp_path, "demo"))
    assert result.status == "ok" and dict(result.frontmatter) == expected
    inventory = await hermes.load_result(locator(tmp_path, "absent"))
    assert [skill.name for skill in inventory.available_skills] == ["demo"]

"""Surrogate escapes in frontmatter: a high and low pair is joined into its
character, any other surrogate refuses the Skill, and whatever loads can be
written out as UTF-8."""

import json
import random

import pytest
import yaml

from dovrik_skill._vendor.hermes import skill_metadata
from dovrik_skill.loader import HermesSkillProvider, LoadError, LoadLimits, LocalSkillProvider
from dovrik_skill.loader import local
from support.skill_trees import locator, write_skill


def refused(path, escape, line, column, key=False):
    field = "field name" if key else "field"
    return (f"Frontmatter {field} '{path}' holds an unpaired surrogate escape {escape} "
            f"at line {line}, column {column}", line, column)


# (region after "name: demo", expected frontmatter beyond the name, or the refusal)
CASES = {
    "joined pair": ('description: "\\ud83d\\ude00 notes"\n', {"description": "\U0001F600 notes"}),
    "lone high": ('description: "\\ud83d notes"\n', refused("description", "\\ud83d", 3, 14)),
    "lone low": ('description: "x \\ude00"\n', refused("description", "\\ude00", 3, 14)),
    "reversed pair": ('description: "\\ude00\\ud83d"\n', refused("description", "\\ude00", 3, 14)),
    "joined in a key": ('description: d\nmetadata:\n  "\\ud83d\\ude00": smile\n',
                        {"description": "d", "metadata": {"\U0001F600": "smile"}}),
    "lone in a key": ('description: d\nmetadata:\n  "k\\udc00": v\n',
                      refused("metadata.k\\udc00", "\\udc00", 5, 3, key=True)),
    "nested value": ('description: d\nmetadata:\n  note: "a\\ud800"\n', refused("metadata.note", "\\ud800", 5, 9)),
}


@pytest.fixture
def pure_python_hermes_yaml(monkeypatch):
    # libyaml refuses surrogate escapes itself; the pure-Python parser, which
    # the Hermes-compatible reader uses where libyaml is missing, lets them through.
    monkeypatch.setattr(skill_metadata, "_YAML_LOAD_FN", lambda content: yaml.load(content, Loader=yaml.SafeLoader))


PROVIDERS = {
    "strict": lambda: LocalSkillProvider(strict_portability=True),
    "lenient": LocalSkillProvider,
    "hermes": HermesSkillProvider,
}


def utf8_wire(record):
    return json.dumps(record.to_wire(), ensure_ascii=False).encode("utf-8")


@pytest.mark.usefixtures("pure_python_hermes_yaml")
@pytest.mark.parametrize("provider_name", PROVIDERS)
@pytest.mark.parametrize("case", CASES)
async def test_surrogates_through_load_result_and_inventory(tmp_path, provider_name, case):
    region, expected = CASES[case]
    write_skill(tmp_path, "demo", text=f"---\nname: demo\n{region}---\n\nSteps.\n")
    provider = PROVIDERS[provider_name]()
    result = await provider.load_result(locator(tmp_path, "demo"))
    utf8_wire(result)
    inventory = await provider.load_result(locator(tmp_path, "absent"))
    utf8_wire(inventory)
    listed = [(skill.name, skill.description) for skill in inventory.available_skills]

    if isinstance(expected, dict):
        document = provider.load_sync(locator(tmp_path, "demo"))
        utf8_wire(document)
        assert dict(document.frontmatter) == {"name": "demo", **expected}
        assert result.status == "ok" and result.frontmatter == document.frontmatter
        assert listed == [("demo", expected["description"])]
    else:
        with pytest.raises(LoadError) as info:
            provider.load_sync(locator(tmp_path, "demo"))
        assert (str(info.value), info.value.line, info.value.column) == expected
        assert info.value.code == "invalid_document"
        assert (result.status, result.error.code) == ("error", "skill_unreadable")
        assert listed == []


def test_refusal_without_the_parsed_text_names_the_path_but_no_position():
    with pytest.raises(LoadError) as info:
        local._normalize_frontmatter({"k": [{"x": ["ok", "\ud83d\ud83d\ude00"]}]}, LoadLimits())
    assert (str(info.value), info.value.line, info.value.column) == (
        "Frontmatter field 'k[0].x[1]' holds an unpaired surrogate escape \\ud83d", None, None
    )
    state = local._FrontmatterState()
    with pytest.raises(LoadError, match=r"^Frontmatter field '\[0\]' holds"):
        local._normalize_frontmatter_list(["\udfff"], LoadLimits(), state, 0)
    assert state.active_containers == set()


def test_surrogate_in_a_flow_mapping_on_the_opening_line_is_located_in_the_hermes_region(pure_python_hermes_yaml):
    # Only the Hermes-compatible reader takes text after the opening "---".
    text = '\ufeff--- {name: demo, note: "\\udc00"}\n---\nSteps.\n'
    frontmatter, _ = skill_metadata.parse_frontmatter(text)
    with pytest.raises(LoadError) as info:
        local._normalize_frontmatter(frontmatter, LoadLimits(), content=text)
    assert (info.value.line, info.value.column) == (1, text.index('"') + 1)


def host_joined(text):
    """The host's way: UTF-16 code units decoded strictly; (joined text, None) or (None, first bad unit)."""
    units = text.encode("utf-16-le", "surrogatepass")
    try:
        return units.decode("utf-16-le"), None
    except UnicodeDecodeError as error:
        return None, int.from_bytes(units[error.start:error.start + 2], "little")


def native_joined(text):
    try:
        return local._normalize_frontmatter({"k": text}, LoadLimits())["k"], None
    except LoadError as error:
        return None, int(str(error).rsplit("\\u", 1)[1], 16)


SAMPLES = [
    "plain", "caf\u00e9", "\u65e5\u672c", "\U0001F600", "\ud83d\ude00", "a\ud83d\ude00b\ud83d\ude80c",
    "\ud83d", "\ude00", "\ude00\ud83d", "\ud83d\ud83d\ude00", "\ud83d\U0001F600", "\U0001F600\ude00",
    "\udbff\udfff", "\ud800\udc00", "x\ud800", "\udfff", "\u00e9\ud83d\ude00\u4e2d",
]


def test_joining_matches_a_strict_utf16_decode():
    rng = random.Random(16)
    alphabet = ["a", "\u00e9", "\u4e2d", "\U0001F680", "\ud83d", "\ude00", "\udbff", "\udc00"]
    randoms = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 9))) for _ in range(2000)]
    for text in SAMPLES + randoms:
        assert native_joined(text) == host_joined(text), ascii(text)

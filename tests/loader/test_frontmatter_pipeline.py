"""Frontmatter steps as a load drives them: relaxation warnings and their log
records, strict portability, and the lazy PyYAML import."""

import logging
import subprocess
import sys
import textwrap

import pytest

from dovrik_skill.loader import LoadError, LocalSkillProvider
from support.skill_trees import locator, write_skill

LOGGER = "dovrik_skill.loader.local"


def records(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_relaxed_load_logs_every_buffered_warning_once_in_order(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    text = (
        "---\nname: Other Name\ndescription: d\ncompatibility: Needs tools: git\n"
        "tags: [a, b]\nversion: 1\n---\n\nSteps.\n"
    )
    write_skill(tmp_path, "My_Skill", text=text)
    document = LocalSkillProvider().load_sync(locator(tmp_path, "My_Skill"))
    assert document.name == "Other Name"
    assert document.frontmatter["compatibility"] == "Needs tools: git"
    assert list(document.frontmatter["tags"]) == ["a", "b"]
    assert records(caplog) == [
        "Skill 'My_Skill' loaded with relaxed portability "
        "(nonportable_frontmatter: compatibility scalar required quoting) at line 4, column 27",
        "Skill 'My_Skill' loaded with relaxed portability "
        "(nonportable_frontmatter: frontmatter is outside the portable profile) at line 5, column 7",
        "Skill 'My_Skill' loaded with relaxed portability (nonportable_identity: ref is not a portable skill name)",
        "Skill 'My_Skill' loaded with relaxed portability "
        "(nonportable_frontmatter: unexpected top-level fields) at line 5, column 1",
        "Skill 'My_Skill' loaded with relaxed portability "
        "(nonportable_identity: name is not a portable identifier) at line 2, column 1",
    ]
    assert all("Needs tools" not in message and "Other Name" not in message for message in records(caplog))


def test_failed_load_logs_nothing(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    write_skill(tmp_path, "demo", text="---\nname: Demo\ndescription: d\ntags: [a]\n---\n\n   \n")
    with pytest.raises(LoadError) as info:
        LocalSkillProvider().load_sync(locator(tmp_path, "demo"))
    assert (info.value.code, str(info.value)) == ("invalid_document", "SKILL.md instructions cannot be empty")
    assert records(caplog) == []


@pytest.mark.parametrize(
    "text, code, message",
    [
        ("---\nname: demo\ndescription: d\nmetadata:\n  tags: [a]\n---\nx\n", "nonportable_frontmatter",
         "Nonportable Skill frontmatter: Flow-style YAML sequence is outside the strict portable profile; "
         "use a block-style sequence at line 5, column 9"),
        ("---\nname: demo\ndescription: d\ncompatibility: Needs tools: git\n---\nx\n", "malformed_yaml",
         "Malformed YAML in Skill frontmatter: mapping values are not allowed here at line 4, column 27"),
        ("---\nname: demo\ndescription: d\nversion: 1\n---\nx\n", "nonportable_frontmatter",
         "Nonportable Skill frontmatter: unexpected top-level fields version; "
         "move vendor-specific string values under metadata at line 4, column 1"),
        ("---\nname: other\ndescription: d\n---\nx\n", "invalid_document",
         "Skill frontmatter name must match directory name 'demo'"),
    ],
)
def test_strict_portability_fails_what_relaxed_mode_warns_about(tmp_path, caplog, text, code, message):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    write_skill(tmp_path, "demo", text=text)
    LocalSkillProvider().load_sync(locator(tmp_path, "demo"))
    assert len(records(caplog)) == 1
    with pytest.raises(LoadError) as info:
        LocalSkillProvider(strict_portability=True).load_sync(locator(tmp_path, "demo"))
    assert (info.value.code, str(info.value)) == (code, message)


def test_repair_that_still_fails_reports_the_first_error(tmp_path):
    text = "---\nname: demo\ndescription: d\ncompatibility: Needs tools: git\nbad: [\n---\nx\n"
    write_skill(tmp_path, "demo", text=text)
    with pytest.raises(LoadError) as info:
        LocalSkillProvider().load_sync(locator(tmp_path, "demo"))
    assert (info.value.code, info.value.line, info.value.column) == ("malformed_yaml", 4, 27)
    assert info.value.__cause__.problem == "mapping values are not allowed here"


def test_pyyaml_is_imported_when_the_first_skill_md_is_validated():
    code = textwrap.dedent(
        """
        import sys
        import dovrik_skill
        from dovrik_skill.loader import LoadError, LoadLimits, local
        assert "yaml" not in sys.modules
        local._reject_unbounded_frontmatter_structure("no frontmatter", LoadLimits())
        assert "yaml" in sys.modules
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr

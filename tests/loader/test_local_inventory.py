"""The available-skills inventory on a Skills root."""

import threading

import pytest

from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider, SkillLocatorData
from dovrik_skill.loader import local
from support.skill_trees import locator, open_descriptors, skill_md, write_skill


def _scan(root, exclude="missing-ref", limits=None, provider=None, **kwargs):
    return (provider or LocalSkillProvider())._scan_available_skills(root.as_uri(), exclude, limits, **kwargs)


def test_many_skills_some_broken(tmp_path):
    root = tmp_path / "root"
    for name in ("zeta", "alpha", "mid-one"):
        write_skill(root, name, description=f"  {name} skill  ")
    write_skill(root, "numeric", text="---\nname: numeric\n---\n\nbody\n")
    write_skill(root, ".hidden")
    write_skill(root, "Tools")
    write_skill(root, "with space")
    write_skill(root, "bad-yaml", text="---\nname: [unclosed\n---\n\nbody\n")
    write_skill(root, "empty-body", text=skill_md("empty-body", body=""))
    write_skill(root, "bad-utf8", text=b"---\nname: bad-utf8\n---\n\xff\n")
    (root / "no-skill-md").mkdir()
    (root / "md-is-dir" / "SKILL.md").mkdir(parents=True)
    (root / "a-file").write_text("x")
    (tmp_path / "real").mkdir()
    write_skill(tmp_path / "real", "linked")
    (root / "linked").symlink_to(tmp_path / "real" / "linked")
    write_skill(root, "md-link")
    (root / "md-link" / "SKILL.md").unlink()
    (root / "md-link" / "SKILL.md").symlink_to(tmp_path / "real" / "linked" / "SKILL.md")

    before = open_descriptors()
    candidates = _scan(root)
    assert open_descriptors() == before
    assert [c.name for c in candidates] == ["alpha", "mid-one", "numeric", "zeta"]
    assert candidates[0].description == "alpha skill"
    assert candidates[2].description == ""
    assert candidates[0].skill_path == root / "alpha"
    assert type(candidates[0]).__name__ == "_SkillCandidate"
    assert [c.name for c in _scan(root, exclude="alpha")] == ["mid-one", "numeric", "zeta"]
    assert [c.name for c in _scan(root, exclude=None)][0] == "alpha"


def test_nfkc_twins_yield_the_least_name_once(tmp_path):
    write_skill(tmp_path, "abc")
    write_skill(tmp_path, "\uff41\uff42\uff43", text=skill_md("abc"))
    assert [c.name for c in _scan(tmp_path)] == ["abc"]
    assert _scan(tmp_path, exclude="\uff41bc") == ()


def test_at_most_fifty_reads(tmp_path):
    for index in range(60):
        name = f"skill-{index:02}"
        text = "x" * 200 if index < 10 else skill_md(name)
        write_skill(tmp_path, name, text=text)
    candidates = _scan(tmp_path, limits=LoadLimits(max_skill_md_bytes=150))
    assert len(candidates) == 40
    assert candidates[-1].name == "skill-49"


def test_root_entry_limit_and_root_failures(tmp_path):
    for name in ("a-one", "b-two"):
        write_skill(tmp_path, name)
    (tmp_path / "file").write_text("x")
    assert len(_scan(tmp_path, limits=LoadLimits(max_skill_root_scan_entries=3))) == 2
    with pytest.raises(LoadError) as caught:
        _scan(tmp_path, limits=LoadLimits(max_skill_root_scan_entries=2))
    assert (caught.value.code, caught.value._raise_site, str(caught.value)) == (
        "oversize", "skill_root_scan", "Skill root scan exceeds entry limit (2)"
    )
    with pytest.raises(LoadError) as caught:
        _scan(tmp_path / "missing")
    assert (caught.value.code, caught.value._raise_site) == ("missing_file", "source_root")
    with pytest.raises(LoadError) as caught:
        LocalSkillProvider()._scan_available_skills("ftp://x", "a")
    assert caught.value._raise_site == "source_uri"
    empty = tmp_path / "empty"
    empty.mkdir()
    assert _scan(empty) == ()


def test_matcher_filters_and_cancellation(tmp_path):
    write_skill(tmp_path, "kept")
    write_skill(tmp_path, "dropped")
    write_skill(tmp_path, "raises")

    def matcher(frontmatter):
        if frontmatter["name"] == "raises":
            raise RuntimeError("matcher failed")
        return frontmatter["name"] != "dropped"

    assert [c.name for c in _scan(tmp_path, provider=LocalSkillProvider(platform_matcher=matcher))] == ["kept"]
    event = threading.Event()
    event.set()
    before = open_descriptors()
    with pytest.raises(LoadError) as caught:
        _scan(tmp_path, cancel_event=event)
    assert (caught.value.code, caught.value._raise_site) == ("cancelled", None)
    assert open_descriptors() == before


async def test_failed_load_lists_available_skills(tmp_path):
    for name in ("alpha", "beta"):
        write_skill(tmp_path, name, description=f"The {name} skill.")
    write_skill(tmp_path, "broken", text="no frontmatter at all\n")
    provider = LocalSkillProvider()
    candidates = await provider._scan_available_skills_async(tmp_path.as_uri(), "alpah")
    assert [c.name for c in candidates] == ["alpha", "beta"]
    result = await provider.load_result(locator(tmp_path, "alpah"))
    assert result.status == "error" and result.name == "alpah"
    assert result.error.code == "skill_not_found"
    assert [(s.name, s.description) for s in result.available_skills] == [
        ("alpha", "The alpha skill."), ("beta", "The beta skill.")
    ]
    invalid = await provider.load_result(SkillLocatorData("file:///x?y", "alpha"))
    assert invalid.status == "error" and invalid.name == "alpha"


def test_eligibility_and_probe(tmp_path):
    assert local._is_candidate_name_eligible("good-name", "other")
    for name in (".dot", "Tools", "with space", "good-name"):
        assert not local._is_candidate_name_eligible(name, "good-name" if name == "good-name" else "x")
    write_skill(tmp_path, "yes")
    (tmp_path / "no").mkdir()
    fd = local._open_source_root(tmp_path)
    try:
        assert local._probe_regular_skill_md(fd, "yes")
        assert not local._probe_regular_skill_md(fd, "no")
        assert not local._probe_regular_skill_md(fd, "absent")
    finally:
        import os

        os.close(fd)

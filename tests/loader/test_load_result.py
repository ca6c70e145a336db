"""The contract 2.0 load result: checks, wire form, model text and assembly."""

import asyncio
import pathlib
import threading
import types

import pytest

from dovrik_skill.loader import contracts as c
from dovrik_skill.loader import result as r

PROVENANCE = c.ProvenanceInfo("dovrik-skill-local", "1.0", "ab" * 32)
NOT_FOUND = r.SkillLoadErrorInfo("skill_not_found", "Skill not found.", "invalid_ref", "no entry")


def ok_result(**changes):
    fields = dict(
        status="ok", contract_version="2.0", name="demo", frontmatter={"name": "demo", "tags": ["x"]},
        provenance=PROVENANCE, skill_root="skills/demo", instructions="Step one.\nStep two.",
        resources=(), omitted_resources=(), warnings=(), error=None, available_skills=(),
    )
    fields.update(changes)
    return r.SkillLoadResult(**fields)


def error_result(**changes):
    fields = dict(
        status="error", contract_version="2.0", name="demo", frontmatter={}, provenance=None,
        skill_root="", instructions="", resources=(), omitted_resources=(), warnings=(),
        error=NOT_FOUND, available_skills=(),
    )
    fields.update(changes)
    return r.SkillLoadResult(**fields)


def entry(path, summary=""):
    return c.ResourceEntry(path, "reference", 4, "ee" * 32, summary)


def candidate(name, description="", skill_root="skills/" + "x"):
    return r.AvailableSkill(name, description, skill_root)


# --- constants and companions ---------------------------------------------------------

def test_constants_and_messages():
    assert r.SKILL_LOAD_RESULT_CONTRACT_VERSION == "2.0"
    assert r.DEFAULT_MAX_RESOURCES == 50
    assert r.PublicErrorCode.__args__ == (
        "invalid_name", "skill_not_found", "skill_unreadable", "skill_rejected", "skill_incompatible", "load_failed",
    )
    assert list(r.PUBLIC_ERROR_MESSAGES) == list(r.PublicErrorCode.__args__)
    assert r.PUBLIC_ERROR_MESSAGES["skill_rejected"] == "Skill was rejected by the loader's safety checks."
    assert r.PUBLIC_ERROR_MESSAGES["invalid_name"] == (
        "Invalid skill name. Use lowercase letters, digits, and single hyphens (max 64 characters)."
    )
    assert r.DUPLICATE_FRONTMATTER_WARNING == (
        "SKILL.md contains more than one frontmatter block; only the first was parsed."
    )
    assert r.SYMLINK_OMITTED_WARNING == (
        "Some skill files are symbolic links and were not loaded; materialize them before loading."
    )
    with pytest.raises(TypeError):
        r.PUBLIC_ERROR_MESSAGES["load_failed"] = "x"
    with pytest.raises(TypeError):
        del r.PUBLIC_ERROR_MESSAGES["load_failed"]


def test_companion_records():
    skill = r.AvailableSkill("other", "Does other things.", "skills/other")
    assert list(skill.to_dict().items()) == [
        ("name", "other"), ("description", "Does other things."), ("skill_root", "skills/other")]
    assert list(NOT_FOUND.to_dict()) == ["code", "message", "loader_code", "detail"]
    assert hash(skill) == hash(r.AvailableSkill("other", "Does other things.", "skills/other"))
    with pytest.raises(AttributeError):
        skill.name = "x"


# --- construction checks --------------------------------------------------------------

@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: ok_result(contract_version="1.0", status="pending"), "contract_version must be '2.0'"),
        (lambda: ok_result(status="pending"), "status must be 'ok' or 'error'"),
        (lambda: ok_result(provenance=None), "ok results require provenance"),
        (lambda: ok_result(error=NOT_FOUND, skill_root=""), "ok results forbid error and available_skills"),
        (lambda: ok_result(available_skills=(candidate("a"),)), "ok results forbid error and available_skills"),
        (lambda: ok_result(skill_root=""), "ok results require a non-empty skill_root"),
        (lambda: error_result(error=None), "error results require an error"),
        (lambda: error_result(warnings=("w",)), "error results require empty frontmatter, provenance, skill_root and resource fields"),
        (lambda: error_result(_document=object()), "error results require empty frontmatter, provenance, skill_root and resource fields"),
        (lambda: error_result(frontmatter={"a": 1}), "error results require empty frontmatter, provenance, skill_root and resource fields"),
        (lambda: error_result(instructions="x"), "error results require empty frontmatter, provenance, skill_root and resource fields"),
        (lambda: error_result(omitted_resources=(c.OmittedResource("l", "symlink"),)), "error results require empty frontmatter, provenance, skill_root and resource fields"),
        (
            lambda: error_result(
                error=r.SkillLoadErrorInfo("skill_rejected", "m", "symlink_escape", "d"),
                available_skills=(candidate("a"),),
            ),
            "available_skills are only allowed for invalid_name and skill_not_found",
        ),
        (
            lambda: error_result(available_skills=tuple(candidate(f"s{i}") for i in range(51))),
            "available_skills is limited to 50 entries",
        ),
    ],
)
def test_construction_checks(build, message):
    with pytest.raises(ValueError) as caught:
        build()
    assert str(caught.value) == message


def test_accepted_results():
    assert len(error_result(available_skills=tuple(candidate(f"s{i}") for i in range(50))).available_skills) == 50
    invalid_name = r.SkillLoadErrorInfo("invalid_name", "m", "invalid_ref", "d")
    assert error_result(error=invalid_name, available_skills=[candidate("a")]).available_skills
    assert ok_result(name=123, warnings=[1]).name == 123  # no type checks


def test_freezing_equality_and_hash():
    frontmatter = {"tags": ["x"]}
    result = ok_result(frontmatter=frontmatter)
    frontmatter["tags"].append("y")
    assert result.frontmatter == {"tags": ("x",)}
    assert isinstance(result.frontmatter, types.MappingProxyType)
    assert isinstance(error_result().frontmatter, types.MappingProxyType)
    assert ok_result(_document=object()) == ok_result(_document=object())
    assert "_document" not in repr(ok_result(_document="HOSTONLY")) and "HOSTONLY" not in repr(ok_result(_document="HOSTONLY"))
    with pytest.raises(TypeError):
        hash(ok_result())
    with pytest.raises(AttributeError):
        ok_result().status = "error"
    assert not hasattr(ok_result(), "__dict__")


def test_document_and_with_skill_root():
    doc = object()
    result = ok_result(_document=doc)
    assert result.document is doc and error_result().document is None
    staged = result.with_skill_root("/staged/demo")
    assert staged.skill_root == "/staged/demo" and staged.document is doc
    assert result.skill_root == "skills/demo"
    assert isinstance(staged.frontmatter, types.MappingProxyType) and staged.frontmatter == result.frontmatter
    with pytest.raises(ValueError, match=r"^with_skill_root\(\) requires a successful result$"):
        error_result().with_skill_root("/x")
    for bad in ("", None, pathlib.Path("/x")):
        with pytest.raises(ValueError, match="^skill_root must be a non-empty string$"):
            result.with_skill_root(bad)


# --- wire form --------------------------------------------------------------------------

def test_success_wire_form():
    result = ok_result(
        resources=(entry("a.md", "Alpha"),), omitted_resources=(c.OmittedResource("l.txt", "symlink"),),
        warnings=(r.SYMLINK_OMITTED_WARNING,),
    )
    wire = result.to_wire()
    assert list(wire) == [
        "status", "contract_version", "name", "frontmatter", "provenance", "skill_root", "instructions",
        "resources", "omitted_resources", "warnings",
    ]
    assert wire["frontmatter"] == {"name": "demo", "tags": ["x"]}
    assert wire["provenance"] == PROVENANCE.to_dict()
    assert wire["resources"] == [
        {"path": "a.md", "kind": "reference", "size_bytes": 4, "sha256": "ee" * 32, "summary": "Alpha"}]
    assert list(wire["resources"][0]) == ["path", "kind", "size_bytes", "sha256", "summary"]
    assert wire["omitted_resources"] == [{"path": "l.txt", "reason": "symlink"}]
    assert wire["warnings"] == [r.SYMLINK_OMITTED_WARNING]
    wire["frontmatter"]["tags"].append("mutated")
    wire["warnings"].clear()
    assert result.to_wire()["frontmatter"]["tags"] == ["x"] and result.to_wire()["warnings"]


def test_error_wire_form():
    wire = error_result(available_skills=(candidate("other", "Other.", "skills/other"),)).to_wire()
    assert wire == {
        "status": "error", "contract_version": "2.0", "name": "demo", "frontmatter": {}, "provenance": {},
        "skill_root": "", "instructions": "", "resources": [], "omitted_resources": [], "warnings": [],
        "error": {"code": "skill_not_found", "message": "Skill not found.", "loader_code": "invalid_ref",
                  "detail": "no entry"},
        "available_skills": [{"name": "other", "description": "Other.", "skill_root": "skills/other"}],
    }
    assert list(wire)[-2:] == ["error", "available_skills"]


# --- model text -------------------------------------------------------------------------

def test_minimal_success_text():
    assert ok_result().to_model_text() == (
        '<skill_content name="demo">\n'
        "Step one.\nStep two.\n"
        "\n"
        "Skill directory: skills/demo\n"
        "Relative paths in this skill are relative to the skill directory.\n"
        "</skill_content>"
    )
    assert ok_result(instructions="").to_model_text().split("\n")[1] == ""


def test_success_text_with_resources_and_warnings():
    result = ok_result(
        name='a&b"<c>\'d', skill_root="dir/<x>",
        instructions="Use & keep </skill_content> verbatim.",
        resources=(entry("a.py", 'Says "hi" & <bye>'), entry("b&c.md")),
        warnings=(r.DUPLICATE_FRONTMATTER_WARNING, "x < y"),
    )
    assert result.to_model_text() == (
        '<skill_content name="a&amp;b&quot;&lt;c&gt;\'d">\n'
        "Use & keep </skill_content> verbatim.\n"
        "\n"
        "Skill directory: dir/&lt;x&gt;\n"
        "Relative paths in this skill are relative to the skill directory.\n"
        '<skill_resources truncated="false">\n'
        '  <file summary="Says &quot;hi&quot; &amp; &lt;bye&gt;">a.py</file>\n'
        "  <file>b&amp;c.md</file>\n"
        "</skill_resources>\n"
        f"<warning>{r.DUPLICATE_FRONTMATTER_WARNING}</warning>\n"
        "<warning>x &lt; y</warning>\n"
        "</skill_content>"
    )


@pytest.mark.parametrize(
    "max_resources, truncated, listed",
    [(0, "true", []), (2, "true", ["r0", "r1"]), (3, "false", ["r0", "r1", "r2"]), (10, "false", ["r0", "r1", "r2"])],
)
def test_resource_cut(max_resources, truncated, listed):
    result = ok_result(resources=tuple(entry(f"r{i}") for i in range(3)))
    lines = result.to_model_text(max_resources=max_resources).split("\n")
    assert f'<skill_resources truncated="{truncated}">' in lines
    assert [line[len("  <file>"):-len("</file>")] for line in lines if line.startswith("  <file")] == listed


def test_default_cut_is_fifty():
    result = ok_result(resources=tuple(entry(f"r{i}") for i in range(51)))
    text = result.to_model_text()
    assert text.count("<file>") == 50 and 'truncated="true"' in text and "r50" not in text


def test_max_resources_is_keyword_only_and_not_negative():
    for result in (ok_result(), error_result()):
        with pytest.raises(ValueError, match="^max_resources must be >= 0$"):
            result.to_model_text(max_resources=-1)
        with pytest.raises(TypeError):
            result.to_model_text(5)


def test_error_text():
    assert error_result().to_model_text() == (
        '<skill_error name="demo" code="skill_not_found">\nSkill not found.\n</skill_error>'
    )
    with_candidates = error_result(
        name="de<mo",
        available_skills=(candidate("alpha", 'Says "a"', "/secret/alpha"), candidate("beta")),
    )
    assert with_candidates.to_model_text() == (
        '<skill_error name="de&lt;mo" code="skill_not_found">\n'
        "Skill not found.\n"
        "<available_skills>\n"
        '  <skill name="alpha">Says &quot;a&quot;</skill>\n'
        '  <skill name="beta"></skill>\n'
        "</available_skills>\n"
        "</skill_error>"
    )


def test_model_text_hides_host_only_data():
    doc_marker = "DOCUMENT-ONLY"
    result = ok_result(
        frontmatter={"secret": "FRONTMATTER-ONLY"}, resources=(entry("a.md"),),
        omitted_resources=(c.OmittedResource("OMITTED-ONLY", "symlink"),), _document=doc_marker,
    )
    text = result.to_model_text()
    for hidden in ("FRONTMATTER-ONLY", "OMITTED-ONLY", doc_marker, "ab" * 32, "ee" * 32, "reference"):
        assert hidden not in text
    failure = error_result(error=r.SkillLoadErrorInfo("skill_not_found", "Skill not found.", "LOADER-CODE", "DETAIL"))
    assert "LOADER-CODE" not in failure.to_model_text() and "DETAIL" not in failure.to_model_text()


def test_model_text_always_encodes_as_utf8():
    # File names that are not UTF-8 reach Python as lone surrogates.
    result = ok_result(
        name="demo\udcff", skill_root="/skills/\udce9", instructions="a \ud800 b",
        resources=(entry("bad\udc80.txt", "x\udfff"),), warnings=("\ud83d",),
    )
    text = result.to_model_text()
    text.encode("utf-8")
    assert "bad\ufffd.txt" in text and "a \ufffd b" in text
    failure = error_result(name="n\udcff", available_skills=(candidate("c", "d\udc00"),))
    failure.to_model_text().encode("utf-8")


def test_escape():
    assert r._escape('&quot;<a href="x">&') == "&amp;quot;&lt;a href=&quot;x&quot;&gt;&amp;"
    assert r._escape("it's") == "it's"
    with pytest.raises((TypeError, AttributeError)):
        r._escape(5)


def test_render_failure_requires_error():
    result = error_result()
    object.__setattr__(result, "error", None)
    with pytest.raises(ValueError, match="^error results require an error$"):
        result.to_model_text()


def test_unrenderable_values_fail():
    with pytest.raises((TypeError, AttributeError)):
        ok_result(name=5).to_model_text()


# --- public error codes ------------------------------------------------------------------

@pytest.mark.parametrize(
    "site, code, public",
    [
        ("source_uri", "invalid_ref", "load_failed"),
        ("source_uri", "unsupported_scheme", "load_failed"),
        ("source_root", "unsupported_platform", "skill_incompatible"),
        ("source_root", "symlink_escape", "load_failed"),
        ("source_root", "missing_file", "load_failed"),
        ("skill_root_scan", "oversize", "load_failed"),
        ("skill_entry", "invalid_ref", "skill_not_found"),
        ("ref_shape", "invalid_ref", "invalid_name"),
        (None, "invalid_ref", "invalid_name"),
        ("skill_directory", "missing_file", "skill_not_found"),
        ("skill_file", "missing_file", "skill_unreadable"),
        ("resource", "missing_file", "skill_unreadable"),
        (None, "missing_file", "load_failed"),
        ("skill_directory", "not_a_directory", "skill_not_found"),
        ("skill_file", "encoding_error", "skill_unreadable"),
        (None, "malformed_yaml", "skill_unreadable"),
        (None, "nonportable_frontmatter", "skill_unreadable"),
        (None, "invalid_document", "skill_unreadable"),
        ("resource", "invalid_file_type", "skill_unreadable"),
        ("skill_file", "oversize", "skill_unreadable"),
        ("resource", "path_traversal", "skill_rejected"),
        ("source_uri", "path_traversal", "load_failed"),
        (None, "path_traversal", "load_failed"),
        ("skill_directory", "symlink_escape", "skill_rejected"),
        (None, "platform_mismatch", "skill_incompatible"),
        (None, "unsupported_platform", "skill_incompatible"),
        (None, "resolution_error", "load_failed"),
        (None, "cancelled", "load_failed"),
        (None, "skill_not_found", "load_failed"),
        (None, 42, "load_failed"),
    ],
)
def test_public_error_code(site, code, public):
    error = c.LoadError("m", code=code)
    if site is not None:
        error._raise_site = site
    assert r._public_error_code(error) == public


# --- load_skill_result -------------------------------------------------------------------

LOCATOR = c.SkillLocatorData("file:///skills", "demo")


def loaded_document(tmp_path, **changes):
    skill_dir = tmp_path / "skills" / "demo"
    skill_dir.mkdir(parents=True, exist_ok=True)
    fields = dict(
        contract_version="1.0", ref="demo", name="Declared Name", instructions="Body.\n",
        source=c.SourceInfo(tmp_path.as_uri(), str(tmp_path / "skills"), str(skill_dir)),
        frontmatter={"name": "Declared Name"}, resources=(entry("notes.md", "Notes"),),
        provenance=PROVENANCE,
    )
    fields.update(changes)
    return c.SkillDocumentData(**fields)


class StubProvider:
    """Any asynchronous provider: returns a document or raises what it is given."""

    def __init__(self, outcome):
        self.outcome = outcome
        self.calls = []

    async def load(self, locator, limits=None):
        self.calls.append((locator, limits))
        await asyncio.sleep(0)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


class StubLocalProvider(StubProvider):
    """Stands in for the local provider family, with its available-skills scan."""

    def __init__(self, outcome, candidates=(), scan_error=None):
        super().__init__(outcome)
        self.candidates = candidates
        self.scan_error = scan_error
        self.scans = []

    async def _scan_available_skills_async(self, source, exclude_ref, limits):
        self.scans.append((source, exclude_ref, limits))
        if self.scan_error is not None:
            raise self.scan_error
        return self.candidates


Candidate = types.SimpleNamespace


@pytest.fixture
def duplicate_check(monkeypatch):
    """Replaces the duplicate-frontmatter check the result module took from the local module."""
    calls = []

    def check(instructions, limits):
        calls.append((instructions, limits, threading.current_thread()))
        return check.answer

    check.answer = False
    check.calls = calls
    monkeypatch.setattr(r, "_has_duplicate_frontmatter", check, raising=False)
    monkeypatch.setattr(r, "LocalSkillProvider", StubLocalProvider, raising=False)
    return check


def load_error(code, site=None, message="loader detail"):
    error = c.LoadError(message, code=code)
    if site is not None:
        error._raise_site = site
    return error


async def test_success_result(tmp_path, duplicate_check):
    doc = loaded_document(tmp_path)
    provider = StubProvider(doc)
    result = await r.load_skill_result(provider, LOCATOR, workspace_root=tmp_path)
    assert provider.calls == [(LOCATOR, None)]
    assert result.status == "ok" and result.name == "demo"
    assert result.skill_root == "skills/demo"
    assert result.document is doc
    assert (result.frontmatter, result.provenance, result.instructions, result.resources) == (
        doc.frontmatter, doc.provenance, doc.instructions, doc.resources)
    assert result.warnings == () and result.error is None and result.available_skills == ()
    (instructions, limits, thread), = duplicate_check.calls
    assert instructions == "Body.\n" and limits == c.LoadLimits()
    assert thread is not threading.main_thread()


async def test_limits_pass_through(tmp_path, duplicate_check):
    limits = c.LoadLimits(max_skill_md_bytes=10)
    provider = StubProvider(loaded_document(tmp_path))
    await r.load_skill_result(provider, LOCATOR, limits=limits, workspace_root=tmp_path)
    assert provider.calls == [(LOCATOR, limits)] and duplicate_check.calls[0][1] is limits


@pytest.mark.parametrize(
    "duplicate, omitted, warnings",
    [
        (False, (), ()),
        (True, (), (r.DUPLICATE_FRONTMATTER_WARNING,)),
        (False, (c.OmittedResource("l", "symlink"),), (r.SYMLINK_OMITTED_WARNING,)),
        (True, (c.OmittedResource("l", "symlink"),), (r.DUPLICATE_FRONTMATTER_WARNING, r.SYMLINK_OMITTED_WARNING)),
    ],
)
async def test_warnings(tmp_path, duplicate_check, duplicate, omitted, warnings):
    duplicate_check.answer = duplicate
    doc = loaded_document(tmp_path, omitted_resources=omitted)
    result = await r.load_skill_result(StubProvider(doc), LOCATOR, workspace_root=tmp_path)
    assert result.warnings == warnings and result.omitted_resources == omitted


async def test_skill_root_forms(tmp_path, duplicate_check, monkeypatch):
    doc = loaded_document(tmp_path)
    skill_dir = pathlib.Path(doc.source.skill_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    async def root_for(workspace_root):
        result = await r.load_skill_result(StubProvider(doc), LOCATOR, workspace_root=workspace_root)
        return result.skill_root

    assert await root_for(str(tmp_path)) == await root_for(tmp_path) == "skills/demo"
    assert await root_for(skill_dir) == "."
    assert await root_for(elsewhere) == skill_dir.resolve().as_posix()
    monkeypatch.chdir(tmp_path / "skills")
    assert await root_for(None) == "demo"
    # A sibling whose name merely starts like the base is not inside it.
    (tmp_path / "skills-other").mkdir()
    assert await root_for(tmp_path / "skil") == skill_dir.resolve().as_posix()


async def test_skill_root_follows_links(tmp_path, duplicate_check):
    doc = loaded_document(tmp_path)
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "skills")
    result = await r.load_skill_result(StubProvider(doc), LOCATOR, workspace_root=link)
    assert result.skill_root == "demo"


async def test_name_is_the_requested_ref(tmp_path, duplicate_check):
    odd = c.SkillLocatorData("file:///skills", "Demo_Ref")
    result = await r.load_skill_result(StubProvider(loaded_document(tmp_path)), odd, workspace_root=tmp_path)
    assert result.name == "Demo_Ref"
    assert result.to_model_text().startswith('<skill_content name="Demo_Ref">')


async def test_document_without_provenance(tmp_path, duplicate_check):
    provider = StubProvider(loaded_document(tmp_path, provenance=None))
    with pytest.raises(ValueError, match="^SkillDocumentData provenance is required for a v2 result$"):
        await r.load_skill_result(provider, LOCATOR, workspace_root=tmp_path)
    assert duplicate_check.calls == []


async def test_bad_workspace_root_fails_before_loading(duplicate_check):
    provider = StubProvider(RuntimeError("not reached"))
    with pytest.raises(TypeError):
        await r.load_skill_result(provider, LOCATOR, workspace_root=123)
    assert provider.calls == []


async def test_load_error_becomes_error_result(duplicate_check):
    provider = StubProvider(load_error("symlink_escape", "skill_directory", "Skill directory is a link"))
    result = await r.load_skill_result(provider, LOCATOR)
    assert result.status == "error" and result.name == "demo"
    assert result.error == r.SkillLoadErrorInfo(
        "skill_rejected", "Skill was rejected by the loader's safety checks.", "symlink_escape",
        "Skill directory is a link")
    assert result.available_skills == () and result.document is None
    assert result.to_model_text() == (
        '<skill_error name="demo" code="skill_rejected">\n'
        "Skill was rejected by the loader's safety checks.\n</skill_error>"
    )


async def test_retry_candidates_from_the_local_family(tmp_path, duplicate_check):
    scanned = [
        Candidate(name="alpha", description="Alpha skill.", skill_path=str(tmp_path / "skills" / "alpha")),
        Candidate(name="beta", description="", skill_path=str(tmp_path / "outside" / "beta")),
    ]
    provider = StubLocalProvider(load_error("invalid_ref", "skill_entry"), candidates=tuple(scanned))
    result = await r.load_skill_result(provider, LOCATOR, workspace_root=tmp_path)
    assert provider.scans == [("file:///skills", "demo", None)]
    assert result.error.code == "skill_not_found" and result.error.loader_code == "invalid_ref"
    assert result.available_skills == (
        r.AvailableSkill("alpha", "Alpha skill.", "skills/alpha"),
        r.AvailableSkill("beta", "", "outside/beta"),
    )
    assert "skills/alpha" not in result.to_model_text()
    elsewhere = await r.load_skill_result(provider, LOCATOR, workspace_root=tmp_path / "skills")
    assert elsewhere.available_skills[1].skill_root == (tmp_path / "outside" / "beta").resolve().as_posix()


async def test_invalid_name_scans_with_the_callers_limits(duplicate_check):
    limits = c.LoadLimits(max_skill_root_scan_entries=3)
    provider = StubLocalProvider(load_error("invalid_ref", "ref_shape"))
    result = await r.load_skill_result(provider, LOCATOR, limits=limits)
    assert result.error.code == "invalid_name" and provider.scans == [("file:///skills", "demo", limits)]


async def test_no_candidates_for_other_providers_or_other_codes(duplicate_check):
    foreign = StubProvider(load_error("invalid_ref", "skill_entry"))
    result = await r.load_skill_result(foreign, LOCATOR)
    assert result.error.code == "skill_not_found" and result.available_skills == ()

    local = StubLocalProvider(load_error("symlink_escape", "skill_directory"), candidates=(Candidate(
        name="x", description="", skill_path="/x"),))
    result = await r.load_skill_result(local, LOCATOR)
    assert result.error.code == "skill_rejected" and local.scans == []

    for error in (load_error("missing_file"), load_error("cancelled")):
        result = await r.load_skill_result(StubLocalProvider(error), LOCATOR)
        assert result.error.code == "load_failed" and result.error.message == "Skill loading failed."


async def test_failed_scan_downgrades_to_load_failed(duplicate_check):
    provider = StubLocalProvider(
        load_error("missing_file", "skill_directory", "Skill directory is missing"),
        scan_error=load_error("invalid_uri", "source_uri", "bad uri"),
    )
    result = await r.load_skill_result(provider, LOCATOR)
    assert result.error == r.SkillLoadErrorInfo(
        "load_failed", "Skill loading failed.", "missing_file", "Skill directory is missing")
    assert result.available_skills == ()


async def test_other_scan_failures_propagate(duplicate_check):
    provider = StubLocalProvider(load_error("invalid_ref", "skill_entry"), scan_error=OSError("disk"))
    with pytest.raises(OSError, match="disk"):
        await r.load_skill_result(provider, LOCATOR)


@pytest.mark.parametrize("failure", [OSError("io"), KeyError("k"), ValueError("v")])
async def test_other_provider_failures_propagate(failure, duplicate_check):
    with pytest.raises(type(failure)) as caught:
        await r.load_skill_result(StubProvider(failure), LOCATOR)
    assert caught.value is failure


async def test_synchronous_provider_is_refused(tmp_path, duplicate_check):
    class SyncProvider:
        def load(self, locator, limits=None):
            return loaded_document(tmp_path)

    with pytest.raises(TypeError):
        await r.load_skill_result(SyncProvider(), LOCATOR)


async def test_cancellation_reaches_the_caller(duplicate_check):
    started = asyncio.Event()

    class Hanging:
        async def load(self, locator, limits=None):
            started.set()
            await asyncio.Event().wait()

    task = asyncio.create_task(r.load_skill_result(Hanging(), LOCATOR))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_cancellation_during_the_worker_job(tmp_path, monkeypatch):
    entered, release = threading.Event(), threading.Event()

    def slow_check(instructions, limits):
        entered.set()
        release.wait(5)
        return False

    monkeypatch.setattr(r, "_has_duplicate_frontmatter", slow_check, raising=False)
    task = asyncio.create_task(
        r.load_skill_result(StubProvider(loaded_document(tmp_path)), LOCATOR, workspace_root=tmp_path))
    while not entered.is_set():
        await asyncio.sleep(0.001)
    task.cancel()
    try:
        with pytest.raises(asyncio.CancelledError):
            await task
    finally:
        release.set()


# --- through the local provider -------------------------------------------------------------

from dovrik_skill.loader import local  # noqa: E402
needs_local = pytest.mark.skipif(
    not hasattr(local, "LocalSkillProvider"), reason="the local provider is not built")


def write_skill(root, name, frontmatter, body, files=()):
    skill = root / name
    skill.mkdir(parents=True)
    (skill / "SKILL.md").write_text(f"---\n{frontmatter}---\n{body}", encoding="utf-8")
    for path, data in files:
        target = skill / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    return skill


@needs_local
async def test_local_skill_end_to_end(tmp_path):
    skills = tmp_path / "skills"
    write_skill(
        skills, "demo", "name: demo\ndescription: A demo skill.\n", "---\nname: again\n---\nBody\n",
        files=[("scripts/run.sh", b"#!/bin/sh\n# Runs the demo\n"),
               ("tricky.py", b'"""\\ud800 \\x1b[31mred"""\n')],
    )
    locator = c.SkillLocatorData(skills.as_uri(), "demo")
    result = await r.load_skill_result(local.LocalSkillProvider(), locator, workspace_root=tmp_path)
    assert result.status == "ok" and result.skill_root == "skills/demo"
    assert result.warnings == (r.DUPLICATE_FRONTMATTER_WARNING,)
    summaries = {entry.path: entry.summary for entry in result.resources}
    assert summaries == {"scripts/run.sh": "Runs the demo", "tricky.py": "\ufffd \ufffd[31mred"}
    text = result.to_model_text()
    assert '  <file summary="Runs the demo">scripts/run.sh</file>' in text
    text.encode("utf-8")


@needs_local
async def test_local_missing_skill_lists_candidates(tmp_path):
    skills = tmp_path / "skills"
    write_skill(skills, "alpha", "name: alpha\ndescription: First.\n", "Body\n")
    write_skill(skills, "beta", "name: beta\ndescription: Second.\n", "Body\n")
    locator = c.SkillLocatorData(skills.as_uri(), "gamma")
    result = await r.load_skill_result(local.LocalSkillProvider(), locator, workspace_root=tmp_path)
    assert result.error.code == "skill_not_found"
    assert result.available_skills == (
        r.AvailableSkill("alpha", "First.", "skills/alpha"),
        r.AvailableSkill("beta", "Second.", "skills/beta"),
    )

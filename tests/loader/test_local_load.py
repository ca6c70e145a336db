"""End-to-end loads of real Skill trees by the local provider."""

import dataclasses
import hashlib
import logging
import os
import random

import pytest

from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider, SkillDocumentData
from dovrik_skill.loader import local
from dovrik_skill.loader.contracts import CONTRACT_VERSION
from support.skill_trees import locator, open_descriptors, settles, skill_md, threads_besides_hashing, write_skill


def _load(root, ref, limits=None, provider=None):
    return (provider or LocalSkillProvider()).load_sync(locator(root, ref), limits)


def _failure(root, ref, limits=None, provider=None):
    before = open_descriptors()
    with pytest.raises(LoadError) as caught:
        _load(root, ref, limits, provider)
    assert open_descriptors() == before
    return caught.value


def test_tree_of_every_kind_loads_with_sorted_entries(tmp_path):
    files = {
        "scripts/run.py": "print('hi')\n",
        "scripts/tool.SH": "echo hi\n",
        "lib/util.Js": "x\n",
        "data.JSON": '{"a": 1}\n',
        "img/logo.jpeg": b"\xff\xd8\xff\xe0binary",
        "config.yml": "a: 1\n",
        "README.md": "# Read me\n\nMore.\n",
        "archive.tar.gz": b"\x1f\x8b",
        "Makefile": "all:\n",
        "docs/SKILL.md": "nested skill text\n",
        "skill.md": "lower-case name is a resource\n",
        "B.txt": "upper\n",
        "a-b/x": "dash\n",
        "a/x": "slash\n",
        "empty.txt": b"",
        "node_modules": "a regular file with an excluded name\n",
        ".GIT/kept.txt": "upper-case is scanned\n",
        ".git/config": "skipped\n",
        "sub/node_modules/dep.js": "skipped\n",
        "__pycache__/x.pyc": b"skipped",
    }
    skill = write_skill(tmp_path, "demo-skill", files=files)
    document = _load(tmp_path, "demo-skill")

    assert isinstance(document, SkillDocumentData)
    assert document.contract_version == CONTRACT_VERSION
    assert (document.ref, document.name, document.instructions) == ("demo-skill", "demo-skill", "Follow the steps.")
    assert dict(document.frontmatter) == {"name": "demo-skill", "description": "A test skill."}
    by_path = {entry.path: entry for entry in document.resources}
    assert list(by_path) == sorted(by_path)
    assert sorted(by_path) == sorted(
        path for path in files if not path.startswith((".git/", "sub/", "__pycache__/"))
    )
    kinds = {path: entry.kind for path, entry in by_path.items()}
    assert kinds["scripts/run.py"] == kinds["scripts/tool.SH"] == kinds["lib/util.Js"] == "script"
    assert kinds["data.JSON"] == kinds["img/logo.jpeg"] == kinds["config.yml"] == "asset"
    assert kinds["README.md"] == kinds["archive.tar.gz"] == kinds["Makefile"] == kinds["docs/SKILL.md"] == "reference"
    for path, entry in by_path.items():
        data = (skill / path).read_bytes()
        assert entry.size_bytes == len(data)
        assert entry.sha256 == hashlib.sha256(data).hexdigest()
    assert by_path["empty.txt"].sha256 == hashlib.sha256(b"").hexdigest()
    assert by_path["README.md"].summary
    assert document.omitted_resources == ()


def test_source_and_provenance(tmp_path):
    root = tmp_path / "skills root"
    write_skill(root, "demo", text=skill_md("demo").replace("\n", "\r\n"))
    document = LocalSkillProvider().load_sync(locator(root, "demo"))
    raw = (root / "demo" / "SKILL.md").read_bytes()
    assert document.source.uri == root.resolve().as_uri()
    assert "%20" in document.source.uri and " " in document.source.root
    assert document.source.root == str(root.resolve())
    assert document.source.skill_path == str(root.resolve() / "demo")
    assert document.provenance.provider == "dovrik-skill-local"
    assert document.provenance.provider_version == "1.0"
    assert document.provenance.content_sha256 == hashlib.sha256(raw).hexdigest()


async def test_asynchronous_entry_points(tmp_path):
    write_skill(tmp_path, "demo", files={"a.txt": "a"})
    provider = LocalSkillProvider()
    first = await provider.load(locator(tmp_path, "demo"))
    second = await provider.load_async(locator(tmp_path, "demo"), LoadLimits())
    assert first == second
    result = await provider.load_result(locator(tmp_path, "demo"))
    assert result.status == "ok" and result.name == "demo"


@pytest.mark.parametrize(
    ("limit", "files"),
    [
        ("max_skill_md_bytes", None),
        ("max_resource_bytes", {"a.txt": b"x" * 10}),
        ("max_total_resources_bytes", {"a.txt": b"x" * 6, "b.txt": b"y" * 4}),
        ("max_resource_count", {"a.txt": "a", "b.txt": "b", "c.txt": "c"}),
        ("max_resource_scan_entries", {"a.txt": "a", "b.txt": "b", "x/c.txt": "c"}),
        ("max_skill_root_scan_entries", None),
    ],
)
def test_each_limit_is_reached_exactly_and_exceeded_by_one(tmp_path, limit, files):
    skill = write_skill(tmp_path / "root", "demo", files=files)
    exact = {
        "max_skill_md_bytes": len((skill / "SKILL.md").read_bytes()),
        "max_resource_bytes": 10,
        "max_total_resources_bytes": 10,
        "max_resource_count": 3,
        "max_resource_scan_entries": 5,  # SKILL.md, a.txt, b.txt, x and x/c.txt
        "max_skill_root_scan_entries": 1,
    }[limit]
    assert _load(tmp_path / "root", "demo", LoadLimits(**{limit: exact})).ref == "demo"
    if limit == "max_skill_root_scan_entries":
        (tmp_path / "root" / "other.txt").write_text("x")
        error = _failure(tmp_path / "root", "demo", LoadLimits(**{limit: exact}))
    else:
        error = _failure(tmp_path / "root", "demo", LoadLimits(**{limit: exact - 1}))
    assert error.code == "oversize"
    expected_site = {"max_skill_md_bytes": "skill_file", "max_skill_root_scan_entries": "skill_root_scan"}
    assert error._raise_site == expected_site.get(limit, "resource")


@pytest.mark.parametrize("entries", [2**63 - 1, 2**70])
def test_root_listing_under_the_largest_entry_limit(tmp_path, entries):
    # The limit is held as the widest native integer; the listing's run
    # sizes are worked out from it without overflowing.
    write_skill(tmp_path / "root", "demo")
    (tmp_path / "root" / "other.txt").write_text("x")
    assert _load(tmp_path / "root", "demo", LoadLimits(max_skill_root_scan_entries=entries)).ref == "demo"


def test_limit_messages(tmp_path):
    skill = write_skill(tmp_path, "demo", files={"a.txt": b"abcde", "big.bin": b""})
    size = len((skill / "SKILL.md").read_bytes())
    (skill / "SKILL.md").write_bytes(b"x" * 100001)
    assert str(_failure(tmp_path, "demo")) == "SKILL.md exceeds size limit (100,000 bytes): 100,001 bytes"
    write_skill(tmp_path, "demo", files={"a.txt": b"abcde"})
    assert str(_failure(tmp_path, "demo", LoadLimits(max_resource_bytes=4))) == (
        "resource a.txt exceeds size limit (4 bytes): 5 bytes"
    )
    (skill / "big.bin").write_bytes(b"x" * 50_000_001)
    assert str(_failure(tmp_path, "demo")) == "Total resource bytes exceed limit (50,000,000)"
    (skill / "big.bin").unlink()
    assert str(_failure(tmp_path, "demo", LoadLimits(max_resource_count=0))) == "Resource count exceeds limit (0)"
    assert str(_failure(tmp_path, "demo", LoadLimits(max_resource_scan_entries=1))) == (
        "Resource scan exceeds entry limit (1)"
    )
    assert size > 0


def test_skill_md_text(tmp_path):
    write_skill(tmp_path, "bom", text="\ufeff" + skill_md("bom"))
    seen = []
    provider = LocalSkillProvider(metadata_parser=lambda text: seen.append(text) or ({}, "body"))
    _load(tmp_path, "bom", provider=provider)
    assert seen[0].startswith("\ufeff---")
    write_skill(tmp_path, "bad", text=b"---\nname: bad\n---\n\n\xff\xfe body\n")
    error = _failure(tmp_path, "bad")
    assert (error.code, error._raise_site) == ("encoding_error", "skill_file")
    assert str(error).startswith("SKILL.md is not valid UTF-8: ")
    assert isinstance(error.__cause__, UnicodeDecodeError)
    write_skill(tmp_path, "surrogate", text=b"---\nname: surrogate\n---\n\n\xed\xa0\x80\n")
    assert _failure(tmp_path, "surrogate").code == "encoding_error"
    write_skill(tmp_path, "blank", text="---\nname: blank\ndescription: d\n---\n\n   \n\n")
    assert str(_failure(tmp_path, "blank")) == "SKILL.md instructions cannot be empty"


def test_missing_or_unusable_skill_md(tmp_path):
    (tmp_path / "empty-dir").mkdir()
    error = _failure(tmp_path, "empty-dir")
    assert (error.code, error._raise_site, str(error)) == ("missing_file", "skill_file", "SKILL.md not found")
    (tmp_path / "as-dir" / "SKILL.md").mkdir(parents=True)
    error = _failure(tmp_path, "as-dir")
    assert (error.code, error._raise_site) == ("invalid_file_type", "skill_file")
    assert str(error) == "Cannot safely open SKILL.md: Path is not a regular file: SKILL.md"
    (tmp_path / "fifo").mkdir()
    os.mkfifo(tmp_path / "fifo" / "SKILL.md")
    assert _failure(tmp_path, "fifo").code == "invalid_file_type"


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_unreadable_skill_md(tmp_path):
    skill = write_skill(tmp_path, "locked")
    (skill / "SKILL.md").chmod(0)
    assert _failure(tmp_path, "locked").code == "invalid_file_type"


def test_root_and_skill_directory_failures(tmp_path):
    error = _failure(tmp_path / "missing", "demo")
    assert (error.code, error._raise_site) == ("missing_file", "source_root")
    assert str(error) == f"Skill directory not found: {tmp_path / 'missing' / 'demo'}"
    error = _failure(tmp_path, "demo")
    assert (error.code, error._raise_site) == ("missing_file", "skill_directory")
    (tmp_path / "plain").write_text("x")
    error = _failure(tmp_path, "plain")
    assert (error.code, error._raise_site) == ("not_a_directory", "skill_directory")
    assert str(error) == f"Skill path is not a directory: {tmp_path / 'plain'}"
    (tmp_path / "file-root").write_text("x")
    assert _failure(tmp_path / "file-root", "demo")._raise_site == "source_root"


def test_refs(tmp_path, caplog):
    write_skill(tmp_path, "demo-skill")
    error = _failure(tmp_path, "Demo-Skill")  # this platform looks names up by exact case
    assert error.code in ("missing_file", "invalid_ref")
    for bad in ("../demo-skill", "a/b", ".hidden", "con", ""):
        error = _failure(tmp_path, bad)
        assert (error.code, error._raise_site) == ("invalid_ref", "ref_shape")

    write_skill(tmp_path, "My_Skill", text=skill_md("my-skill"))
    with caplog.at_level(logging.WARNING, logger="dovrik_skill.loader.local"):
        assert _load(tmp_path, "My_Skill").ref == "My_Skill"
    messages = [record.getMessage() for record in caplog.records]
    assert any("nonportable_identity: ref is not a portable skill name" in m for m in messages)

    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="dovrik_skill.loader.local"):
        error = _failure(tmp_path, "My_Skill", provider=LocalSkillProvider(strict_portability=True))
    assert (error.code, error._raise_site, str(error)) == (
        "invalid_ref", "ref_shape", "Invalid portable skill ref: 'My_Skill'"
    )
    assert caplog.records == []


def test_exact_entry_check_compares_nfkc_forms_case_sensitively():
    from dovrik_skill.loader import local

    local._require_exact_directory_entry([("caf\u00e9", True)], "cafe\u0301", max_entries=5)
    local._require_exact_directory_entry([("\uff41bc", True)], "abc", max_entries=5)
    for entries in ([("Demo", True)], [("demo", False)]):
        with pytest.raises(LoadError) as caught:
            local._require_exact_directory_entry(entries, "demo", max_entries=5)
        assert (caught.value.code, caught.value._raise_site) == ("invalid_ref", "skill_entry")
        assert str(caught.value) == "Skill directory entry must match (NFKC) 'demo'"
    with pytest.raises(LoadError) as caught:
        local._require_exact_directory_entry([("demo", True), ("x", False)], "demo", max_entries=1)
    assert str(caught.value) == "Skill root scan exceeds entry limit (1)"


def test_platform_mismatch_and_raising_seams_close_descriptors(tmp_path, caplog):
    write_skill(tmp_path, "My_Skill", text=skill_md("my-skill"))
    with caplog.at_level(logging.WARNING, logger="dovrik_skill.loader.local"):
        error = _failure(tmp_path, "My_Skill", provider=LocalSkillProvider(platform_matcher=lambda fm: False))
    assert (error.code, error._raise_site, str(error)) == (
        "platform_mismatch", None, "Skill 'My_Skill' is not compatible with this platform"
    )
    assert caplog.records == []

    seen = []
    provider = LocalSkillProvider(platform_matcher=lambda fm: seen.append(dict(fm)) or True)
    assert _load(tmp_path, "My_Skill", provider=provider).name == "my-skill"
    assert seen == [{"name": "my-skill", "description": "A test skill."}]

    def boom(_):
        raise RuntimeError("parser failed")

    before = open_descriptors()
    with pytest.raises(RuntimeError, match="parser failed"):
        _load(tmp_path, "My_Skill", provider=LocalSkillProvider(metadata_parser=boom))
    with pytest.raises(ValueError):
        _load(tmp_path, "My_Skill", provider=LocalSkillProvider(metadata_parser=lambda text: ({}, "a", "b")))
    assert open_descriptors() == before


def test_construction_settings():
    from dovrik_skill.loader import local

    default = LocalSkillProvider()
    assert (default._strict_portability, default._recovers_compatibility_scalar) == (False, True)
    assert default._metadata_parser is local._lenient_parse_frontmatter and default._platform_matcher is None
    strict = LocalSkillProvider(strict_portability=True)
    assert strict._metadata_parser is local._default_parse_frontmatter
    assert strict._recovers_compatibility_scalar is False
    parser = lambda text: ({}, text)  # noqa: E731
    injected = LocalSkillProvider(metadata_parser=parser)
    assert injected._metadata_parser is parser and injected._recovers_compatibility_scalar is False

    class OptOut(LocalSkillProvider):
        _requires_portable_identity = False

    with pytest.raises(ValueError, match="^OptOut does not support strict_portability=True; it opts out"):
        OptOut(strict_portability=True)
    assert OptOut(strict_portability=False)._strict_portability is False


@pytest.mark.parametrize("step", [
    "_validate_ref", "_is_portable_skill_name", "_normalize_frontmatter", "_validate_portable_identity",
    "_emit_relaxations",
])
def test_a_step_replaced_in_the_module_is_the_one_a_load_runs(tmp_path, monkeypatch, step):
    write_skill(tmp_path, "My_Skill", text=skill_md("my-skill", extra="tags: [a]\n"))
    expected = _load(tmp_path, "My_Skill")
    original = getattr(local, step)
    calls = []

    def spy(*args, **kwargs):
        calls.append(args[0])
        return original(*args, **kwargs)

    monkeypatch.setattr(local, step, spy)
    assert _load(tmp_path, "My_Skill") == expected
    assert len(calls) == 1


def test_a_replaced_validate_skill_md_is_the_one_a_load_runs(tmp_path):
    write_skill(tmp_path, "demo")
    expected = _load(tmp_path, "demo")
    calls = []

    class Spied(LocalSkillProvider):
        def _validate_skill_md(self, *args, **kwargs):
            calls.append(kwargs)
            return super()._validate_skill_md(*args, **kwargs)

    assert _load(tmp_path, "demo", provider=Spied()) == expected
    provider = LocalSkillProvider()
    provider._validate_skill_md = lambda *args, **kwargs: calls.append(kwargs) or (
        LocalSkillProvider._validate_skill_md(provider, *args, **kwargs))
    assert _load(tmp_path, "demo", provider=provider) == expected
    assert calls == [{"deferred_ref_warning": False}] * 2


def test_identity_recheck_catches_a_directory_swapped_during_the_load(tmp_path, caplog):
    skill = write_skill(tmp_path / "root", "demo")
    lenient = LocalSkillProvider()._metadata_parser

    def swap_skill_dir(text):
        skill.rename(tmp_path / "moved")
        write_skill(tmp_path / "root", "demo")
        return lenient(text)

    error = _failure(tmp_path / "root", "demo", provider=LocalSkillProvider(metadata_parser=swap_skill_dir))
    assert (error.code, str(error), error._raise_site) == (
        "resolution_error", "Skill directory changed during load", None
    )

    def swap_root(text):
        (tmp_path / "root").rename(tmp_path / "old-root")
        (tmp_path / "root").symlink_to(tmp_path / "old-root")
        return lenient(text)

    error = _failure(tmp_path / "root", "demo", provider=LocalSkillProvider(metadata_parser=swap_root))
    assert str(error) == "Skill root directory changed during load"


def test_large_resources_hash_correctly_and_leave_no_threads(tmp_path):
    import concurrent.futures

    files = {f"big/part-{index}.bin": os.urandom(300_000 + index) for index in range(6)}
    files["small.txt"] = "small"
    write_skill(tmp_path / "root", "demo", files=files)
    others = threads_besides_hashing()
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        documents = list(pool.map(lambda _: _load(tmp_path / "root", "demo"), range(3)))
    for document in documents:
        digests = {entry.path: entry.sha256 for entry in document.resources}
        assert digests == {path: hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()
                           for path, data in files.items()}
    # Only the hashing threads remain, until they end idle.
    pool_threads, pending_jobs = local._hashing_pool_state()
    assert pool_threads >= 1 and pending_jobs == 0
    assert settles(lambda: threads_besides_hashing() <= others)

    # A failure after several large files were handed to the helpers.
    (tmp_path / "root" / "demo" / "big" / "zz:bad.txt").write_text("x")
    error = _failure(tmp_path / "root", "demo")
    assert error.code == "path_traversal"
    assert local._hashing_pool_state()[1] == 0
    assert settles(lambda: threads_besides_hashing() <= others)


@pytest.mark.parametrize("limit", [0, -5])
def test_bounded_read_with_a_zero_or_negative_limit(tmp_path, limit):
    from dovrik_skill.loader import local

    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "one").write_bytes(b"x")
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        read = lambda name: local._read_bounded(  # noqa: E731
            tmp_path / name, limit, description=name, directory_fd=fd, relative_parts=(name,)
        )
        assert read("empty") == b""
        with pytest.raises(LoadError) as caught:
            read("one")
        assert (caught.value.code, str(caught.value)) == ("oversize", "one exceeds size limit (0 bytes): 1 bytes")
        with pytest.raises(LoadError) as caught:
            read("absent")
        assert (caught.value.code, str(caught.value)) == ("missing_file", "absent not found")
    finally:
        os.close(fd)


async def test_links_are_refused_not_omitted_and_only_other_documents_carry_the_warning(tmp_path):
    from dovrik_skill.loader import OmittedResource, SYMLINK_OMITTED_WARNING, load_skill_result

    skill = write_skill(tmp_path, "demo", files={"real.txt": "r"})
    (skill / "alias.txt").symlink_to(skill / "real.txt")
    provider = LocalSkillProvider()
    result = await provider.load_result(locator(tmp_path, "demo"))
    assert result.status == "error" and result.error.loader_code == "resolution_error"

    (skill / "alias.txt").unlink()
    document = await provider.load(locator(tmp_path, "demo"))
    assert document.omitted_resources == ()

    class LinkOmittingProvider:
        async def load(self, locator, limits=None):
            return dataclasses.replace(document, omitted_resources=(OmittedResource("alias.txt", "symlink"),))

    result = await load_skill_result(LinkOmittingProvider(), locator(tmp_path, "demo"))
    assert result.status == "ok"
    assert SYMLINK_OMITTED_WARNING in result.warnings
    assert [(item.path, item.reason) for item in result.omitted_resources] == [("alias.txt", "symlink")]


def test_native_digests_equal_hashlib_on_every_block_boundary():
    rng = random.Random(5)
    sizes = [*range(0, 130), 55, 56, 63, 64, 65, 119, 120, 65_535, 65_536, 1 << 20, 2_000_003]
    for size in sizes:
        data = rng.randbytes(size)
        expected = hashlib.sha256(data).hexdigest()
        assert local._sha256_hex(data) == expected == local._sha256_hex(data, accelerated=False), size



@pytest.mark.parametrize("accelerated", [True, False], ids=["accelerated", "portable"])
def test_paired_native_digests_equal_hashlib(accelerated):
    """Two messages hashed at once, a lane refilled whenever its message ends:
    every digest is the one hashlib gives for that message alone."""
    rng = random.Random(7)

    def check(messages):
        expected = [hashlib.sha256(message).hexdigest() for message in messages]
        assert local._sha256_paired_hex(messages, accelerated=accelerated) == expected, [len(m) for m in messages]

    partners = [0, 1, 55, 56, 63, 64, 65, 119, 120, 128]
    for size in range(0, 130):
        data = rng.randbytes(size)
        for partner in [*partners, size, 4096 + size]:
            check([data, rng.randbytes(partner)])
    check([])
    check([b""])
    check([b"", b""])
    # Equal lengths end together; one long message beside many short ones
    # (and the other way round) refills the other lane again and again.
    check([rng.randbytes(200_000)] * 2)
    check([rng.randbytes(1_000_003)] + [rng.randbytes(rng.randrange(0, 5_000)) for _ in range(40)])
    check([rng.randbytes(rng.randrange(0, 5_000)) for _ in range(40)] + [rng.randbytes(700_001)])
    for _ in range(20):
        check([rng.randbytes(rng.randrange(0, rng.choice([70, 700, 70_000, 300_000]))) for _ in range(rng.randrange(1, 9))])

"""Hostile Skill trees: links, special files and unsafe names, and the
descriptor budget of the no-follow layer."""

import errno
import hashlib
import os
import resource
import socket
import stat
import subprocess
import sys
import textwrap

import pytest

from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider
from dovrik_skill.loader import local
from support.cancel_events import SwapAtEvent
from support.sanitizers import caps_address_space
from support.skill_trees import locator, open_descriptors, write_skill


def _failure(root, ref="demo"):
    before = open_descriptors()
    with pytest.raises(LoadError) as caught:
        LocalSkillProvider().load_sync(locator(root, ref))
    assert open_descriptors() == before
    return caught.value


def _fifo(path):
    os.mkfifo(path)


def _socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()


def _device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("device nodes cannot be made here")


def _unbound_device(path):
    # A major number left for local use: opening it fails, so an error text
    # naming the type shows that the loader refused it without opening it.
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(240, 0))
    except PermissionError:
        pytest.skip("device nodes cannot be made here")


def _file_link(path):
    (path.parent / "target.txt").write_text("t")
    path.symlink_to(path.parent / "target.txt")


def _dir_link(path):
    (path.parent.parent / "elsewhere").mkdir(exist_ok=True)
    path.symlink_to(path.parent.parent / "elsewhere")


def _dangling_link(path):
    path.symlink_to(path.parent / "nowhere")


@pytest.mark.parametrize(
    ("make", "where", "code", "message"),
    [
        (_file_link, "link.txt", "resolution_error",
         "Cannot safely inspect resource link.txt: Refusing reparse-point path: link.txt"),
        (_file_link, "deep/er/link.txt", "resolution_error",
         "Cannot safely inspect resource deep/er/link.txt: Refusing reparse-point path: link.txt"),
        (_dangling_link, "dangling", "resolution_error",
         "Cannot safely inspect resource dangling: Refusing reparse-point path: dangling"),
        (_dir_link, "linked-dir", "resolution_error",
         "Cannot scan resource directory: Refusing reparse-point path: linked-dir"),
        (_dir_link, "node_modules", None, None),  # an excluded directory name, link or not
        (_fifo, "pipe", "resolution_error", "Cannot safely inspect resource pipe: Path is not a regular file: pipe"),
        (_socket, "sock", "resolution_error", "Cannot safely inspect resource sock: Path is not a regular file: sock"),
        (_unbound_device, "unbound", "resolution_error",
         "Cannot safely inspect resource unbound: Path is not a regular file: unbound"),
        (_device, "null", "resolution_error", "Cannot safely inspect resource null: Path is not a regular file: null"),
    ],
)
def test_special_entries_below_the_skill_fail_the_load(tmp_path, make, where, code, message):
    skill = write_skill(tmp_path / "root", "demo", files={"keep.txt": "k"})
    (skill / where).parent.mkdir(parents=True, exist_ok=True)
    make(skill / where)
    if code is None:
        document = LocalSkillProvider().load_sync(locator(tmp_path / "root", "demo"))
        assert [entry.path for entry in document.resources] == ["keep.txt"]
        return
    error = _failure(tmp_path / "root")
    assert (error.code, error._raise_site) == (code, "resource")
    if message is not None:
        assert str(error) == message
    assert isinstance(error.__cause__, OSError)


def test_links_at_the_top(tmp_path):
    root = tmp_path / "root"
    write_skill(tmp_path / "real", "demo")
    root.mkdir()
    (root / "demo").symlink_to(tmp_path / "real" / "demo")
    error = _failure(root)
    assert (error.code, error._raise_site, str(error)) == (
        "symlink_escape", "skill_directory", "Cannot safely open Skill directory: Refusing reparse-point path: demo"
    )

    skill = write_skill(tmp_path / "other", "demo")
    (skill / "SKILL.md").unlink()
    (skill / "SKILL.md").symlink_to(tmp_path / "real" / "demo" / "SKILL.md")
    error = _failure(tmp_path / "other")
    assert (error.code, error._raise_site) == ("invalid_file_type", "skill_file")
    assert str(error) == "Cannot safely open SKILL.md: Refusing reparse-point path: SKILL.md"


@pytest.mark.parametrize("make", [_fifo, _socket, _unbound_device])
def test_special_files_at_the_top_are_refused_by_type_without_being_opened(tmp_path, make):
    (tmp_path / "root").mkdir()
    make(tmp_path / "root" / "demo")
    error = _failure(tmp_path / "root")
    assert (error.code, error._raise_site, str(error)) == (
        "not_a_directory", "skill_directory", f"Skill path is not a directory: {tmp_path / 'root' / 'demo'}"
    )
    skill = write_skill(tmp_path / "other", "demo")
    (skill / "SKILL.md").unlink()
    make(skill / "SKILL.md")
    error = _failure(tmp_path / "other")
    assert (error.code, error._raise_site, str(error)) == (
        "invalid_file_type", "skill_file", "Cannot safely open SKILL.md: Path is not a regular file: SKILL.md"
    )


def test_link_among_the_root_components(tmp_path):
    write_skill(tmp_path / "real", "demo")
    (tmp_path / "alias").symlink_to(tmp_path / "real")
    # The locator resolves the caller's own root path; a link met while the
    # held directories are opened is refused.
    with pytest.raises(LoadError) as caught:
        local._resolve_skill_dir(tmp_path / "alias", "demo")
    assert (caught.value.code, caught.value._raise_site) == ("symlink_escape", "source_root")


@pytest.mark.parametrize(
    "name",
    ["a\x01b.txt", "tab\there.txt", "del\x7f.txt", "c1\x85.txt", "a:b.txt", "a<b", "a>b", "a|b", "a?b", "a*b",
     'a"b', "report%20.txt", "back\\slash", "con.txt", "NUL", "Aux.tar.gz", "com\u00b9.log", "lpt9", "notes.",
     "notes "],
)
def test_unsafe_names_fail_with_path_traversal(tmp_path, name):
    write_skill(tmp_path / "root", "demo", files={f"sub/{name}": "x"})
    error = _failure(tmp_path / "root")
    assert (error.code, error._raise_site) == ("path_traversal", "resource")
    assert str(error) == f"Resource path contains invalid component: sub/{name}"


def test_undecodable_names_fail_with_path_traversal(tmp_path):
    skill = write_skill(tmp_path / "root", "demo")
    with open(os.path.join(os.fsencode(skill), b"bad-\xff.txt"), "wb") as handle:
        handle.write(b"x")
    assert _failure(tmp_path / "root").code == "path_traversal"


def test_names_close_to_unsafe_ones_are_resources(tmp_path):
    skill = write_skill(tmp_path / "root", "demo", files={"com0.txt": "a", "console.md": "b", "x..py": "c"})
    (skill / "100%").mkdir()
    document = LocalSkillProvider().load_sync(locator(tmp_path / "root", "demo"))
    assert [entry.path for entry in document.resources] == ["com0.txt", "console.md", "x..py"]
    (skill / "100%" / "f.txt").write_text("x")
    assert str(_failure(tmp_path / "root")) == "Resource path contains invalid component: 100%/f.txt"


def test_platform_layer_refusals(tmp_path):
    (tmp_path / "dir").mkdir()
    (tmp_path / "file").write_text("x")
    (tmp_path / "link").symlink_to(tmp_path / "dir")
    os.mkfifo(tmp_path / "fifo")
    parent = os.open(tmp_path, os.O_RDONLY)
    try:
        with pytest.raises(OSError) as caught:
            local._open_child_directory(parent, "link")
        assert type(caught.value) is OSError and caught.value.errno is None
        assert str(caught.value) == "Refusing reparse-point path: link"
        with pytest.raises(FileNotFoundError) as missing:
            local._open_child_directory(parent, "missing")
        assert (missing.value.errno, missing.value.filename) == (errno.ENOENT, "missing")
        with pytest.raises(NotADirectoryError) as not_dir:
            local._open_child_directory(parent, "file")
        assert not_dir.value.args == ("file",)
        # A FIFO is opened without blocking, then refused by its type.
        with pytest.raises(OSError, match="^Path is not a regular file: fifo$"):
            local._open_relative_file(parent, ("fifo",))
        with pytest.raises(NotADirectoryError):
            local._open_relative_file(parent, ("file", "x"))
        with pytest.raises(ValueError, match="relative file path cannot be empty"):
            local._open_relative_file(parent, ())
        entries = dict(local._directory_entries(parent))
        assert entries == {"dir": True, "file": False, "link": True, "fifo": False}
        assert dict(local._directory_entries(parent)) == entries  # every listing restarts
        assert dict(local._iter_posix_directory_entries(parent)) == entries
    finally:
        os.close(parent)
    assert local._is_windows_platform() is False
    assert local._directory_flags() & os.O_NOFOLLOW


def _limited_descriptors(extra):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (open_descriptors() + extra, hard))
    return soft, hard


@pytest.mark.parametrize("shape", ["wide", "deep"])
def test_scan_holds_a_bounded_number_of_descriptors(tmp_path, shape):
    skill = write_skill(tmp_path / "root", "demo")
    directory = skill
    for index in range(300):
        if shape == "wide":
            (skill / f"d{index:03}").mkdir()
            (skill / f"d{index:03}" / "f.txt").write_text("x")
        else:
            directory = directory / f"d{index % 10}"
            directory.mkdir()
            (directory / "f.txt").write_text("x")
            (directory / "g").mkdir()
            (directory / "g" / "s.txt").write_text("y")
    limits = LoadLimits(max_resource_scan_entries=100000)
    saved = _limited_descriptors(60)
    try:
        document = LocalSkillProvider().load_sync(locator(tmp_path / "root", "demo"), limits)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, saved)
    assert len(document.resources) == (300 if shape == "wide" else 600)


@caps_address_space
def test_a_deep_chain_within_the_default_limits_loads_in_bounded_memory(tmp_path):
    # 9,998 nested directories and one file: 9,999 scanned entries besides
    # SKILL.md, within the default budget. The scan runs in a child process
    # whose address space is capped, so holding the path of every ancestor
    # once per directory would fail it.
    skill = write_skill(tmp_path / "root", "demo")
    fd = os.open(skill, os.O_RDONLY)
    try:
        for _ in range(9998):
            os.mkdir("d", dir_fd=fd)
            child = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = child
        os.close(os.open("leaf.txt", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    finally:
        os.close(fd)
    code = textwrap.dedent(f"""
        import resource
        from dovrik_skill.loader import LocalSkillProvider, SkillLocatorData
        provider = LocalSkillProvider()
        resource.setrlimit(resource.RLIMIT_AS, (768 << 20, resource.RLIM_INFINITY))
        document = provider.load_sync(SkillLocatorData({(tmp_path / "root").as_uri()!r}, "demo"))
        print(len(document.resources), len(document.resources[0].path))
    """)
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == ["1", str(2 * 9998 + len("leaf.txt"))]


@pytest.mark.parametrize("target", ["", "demo", "demo/sub", "demo/sub/deep", "demo/a.txt", "demo/sub/deep/c.txt"])
def test_a_part_swapped_for_a_link_at_any_check_is_never_followed(tmp_path, target):
    # The tree behind the link mirrors the real one with other contents, so
    # following the link anywhere would show in the document's digests.
    secret = hashlib.sha256(b"SECRET").hexdigest()
    files = ("a.txt", "sub/b.txt", "sub/deep/c.txt")
    refusals = set()
    n = 2  # the first test comes before the caller's root path is resolved
    while True:
        base = tmp_path / str(n)
        write_skill(base / "outside", "demo", files={name: "SECRET" for name in files})
        write_skill(base / "root", "demo", files={name: name for name in files})
        real, mirror = base / "root" / target, base / "outside" / target

        def swap():
            real.rename(real.with_name(real.name + ".moved"))
            real.symlink_to(mirror)

        event = SwapAtEvent(n, swap)
        before = open_descriptors()
        try:
            document = LocalSkillProvider().load_sync(locator(base / "root", "demo"), cancel_event=event)
            assert secret not in {entry.sha256 for entry in document.resources}
        except LoadError as error:
            refusals.add((error.code, error._raise_site))
        assert open_descriptors() == before
        if event.calls < n:
            break
        n += 1
    assert refusals and refusals <= {
        ("resolution_error", None), ("resolution_error", "resource"), ("invalid_ref", "skill_entry")
    }

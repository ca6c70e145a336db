"""The Windows handle and listing layer, run against a stand-in of the
native calls (CreateFileW, NtOpenFile, NtQueryDirectoryFile, the C runtime's
descriptor conversion and status) written from what the layer expects."""

import errno
import pathlib
import struct

import pytest

from dovrik_skill.loader import LoadError
from dovrik_skill.loader import local

NAME_NOT_FOUND = 0xC0000034 - (1 << 32)
NOT_A_DIRECTORY = 0xC0000103 - (1 << 32)
NO_MORE_FILES = 0x80000006 - (1 << 32)
BUFFER_OVERFLOW = 0x80000005 - (1 << 32)
DIRECTORY, REGULAR, CHARACTER = 0o040000, 0o100000, 0o020000


def record(name, attributes=32, next_offset=0, name_length=None):
    encoded = name.encode("utf-16-le", "surrogatepass")
    header = bytearray(104)
    struct.pack_into("<I", header, 0, next_offset)
    struct.pack_into("<I", header, 56, attributes)
    struct.pack_into("<I", header, 60, len(encoded) if name_length is None else name_length)
    return bytes(header) + encoded


def batch(*entries):
    """Records of (name, attributes) chained at 8-byte aligned offsets."""
    out = b""
    for index, (name, attributes) in enumerate(entries):
        size = 104 + len(name.encode("utf-16-le"))
        padded = (size + 7) // 8 * 8
        last = index == len(entries) - 1
        out += record(name, attributes, 0 if last else padded) + (b"" if last else b"\0" * (padded - size))
    return out


class Node:
    def __init__(self, mode, attributes=0, children=None):
        self.mode, self.attributes, self.children = mode, attributes, children or {}


def directory(**children):
    return Node(DIRECTORY, 16, children)


def file():
    return Node(REGULAR, 32)


class StandIn:
    """A drive C: holding a small tree, with handles and descriptors."""

    def __init__(self, root, page=None):
        self.root = root
        self.handles, self.fds, self.flags = {}, {}, {}
        self.closed_handles, self.closed_fds, self.queries = [], [], []
        self.listing = {}
        self.page = page
        self._next = 100

    def _handle(self, node):
        self._next += 1
        self.handles[self._next] = node
        return self._next

    def CreateFileW(self, path, access, share, disposition, flags):
        if path.upper() == "C:\\":
            self.create_flags = flags
            return self._handle(self.root), 0
        return -1, 2 if path.startswith("C:") else 3

    def NtOpenFile(self, root, name, length, maximum_length, attributes, access, share, options):
        assert name.endswith(b"\0\0") and length + 2 == maximum_length == len(name)
        assert attributes == 64 and share == 7 and options & 0x200000
        text = name[:length].decode("utf-16-le")
        parent = self.handles[root]
        match = [node for key, node in parent.children.items() if key.lower() == text.lower()]
        if not match:
            return NAME_NOT_FOUND, 0
        node = match[0]
        if options & 1 and node.mode == REGULAR and not node.attributes & 1024:
            return NOT_A_DIRECTORY, 0
        return 0, self._handle(node)

    def NtQueryDirectoryFile(self, handle, length, info_class, single, restart):
        assert info_class == 37 and single is False
        self.queries.append((length, restart))
        if self.page is not None:
            return self.page(length, restart)
        node = self.handles[handle]
        if restart:
            self.listing[handle] = [(".", 16), ("..", 16)] + [
                (name, child.attributes) for name, child in node.children.items()
            ]
        pending = self.listing[handle]
        if not pending:
            return NO_MORE_FILES, 0, b""
        data = batch(*pending)
        if len(data) > length:
            return BUFFER_OVERFLOW, 0, b""
        self.listing[handle] = []
        return 0, len(data), data

    def open_osfhandle(self, handle, flags):
        fd = 1000 + handle
        self.fds[fd], self.flags[fd] = handle, flags
        return fd

    def get_osfhandle(self, fd):
        return self.fds[fd]

    def fstat(self, fd):
        node = self.handles[self.fds[fd]]
        if node.mode is None:
            return None  # the status query failed
        return node.mode, node.attributes

    def close(self, fd):
        self.closed_fds.append(fd)

    def CloseHandle(self, handle):
        self.closed_handles.append(handle)

    def NtClose(self, handle):
        self.closed_handles.append(handle)


@pytest.fixture
def native():
    tree = directory(
        Skills=directory(team=directory(**{"SKILL.md": file()}), junction=Node(DIRECTORY, 16 | 1024)),
        notes=file(),
        device=Node(CHARACTER, 0),
        unreadable=Node(None, 1024),
    )
    stand_in = StandIn(tree)
    local._install_windows_native(stand_in)
    yield stand_in
    local._install_windows_native(None)


def test_status_to_errno():
    assert local._windows_status_errno(-1073741772) == errno.ENOENT
    assert local._windows_status_errno(3221225524) == errno.ENOENT
    assert local._windows_status_errno(0xC000003A) == errno.ENOENT
    assert local._windows_status_errno(0xC0000103) == errno.ENOTDIR
    assert local._windows_status_errno(-1073741790) == 1073741790
    assert local._windows_status_errno(2147483653) == 2147483643
    assert local._windows_status_errno(5) == 5


def test_names_and_drive_roots():
    assert local._windows_utf16_name_lengths("\u00e9") == (2, 4)
    assert local._windows_utf16_name_lengths("\U0001d11e") == (4, 6)
    for path in ("C:\\Skills\\team", "C:/Skills/team/"):
        root, names = local._windows_root_components(path)
        assert (str(root), names) == ("C:\\", ("Skills", "team"))
    assert local._windows_root_components("C:\\")[1] == ()
    with pytest.raises(LoadError) as caught:
        local._windows_root_components("\\Skills")
    assert (caught.value.code, str(caught.value)) == ("unsupported_platform", "Windows root path must be absolute")


def test_opens_walk_one_name_at_a_time(native):
    root = local._open_windows_path(pathlib.PureWindowsPath("C:\\"), directory=True)
    assert native.create_flags == 0x200000 | 0x2000000
    skills = local._open_windows_child(root, "SKILLS", directory=True)  # names match without regard to case
    team = local._open_windows_child(skills, "team", directory=True)
    skill_md = local._open_windows_child(team, "SKILL.md", directory=False)
    assert native.flags[root] & 0x80 and not native.flags[skills] & 0x80  # O_NOINHERIT on the root only
    assert native.flags[skill_md] == 0x8000

    with pytest.raises(OSError) as refused:
        local._open_windows_child(skills, "junction", directory=True)
    assert type(refused.value) is OSError and str(refused.value) == "Refusing reparse-point path: junction"
    assert native.closed_fds[-1] == 1000 + max(native.handles)

    with pytest.raises(FileNotFoundError) as missing:
        local._open_windows_child(root, "absent", directory=True)
    assert (missing.value.errno, missing.value.strerror, missing.value.filename) == (
        errno.ENOENT, "NtOpenFile failed for absent", "absent"
    )
    with pytest.raises(NotADirectoryError):
        local._open_windows_child(root, "notes", directory=True)
    with pytest.raises(OSError, match="^Path is not a regular file: device$"):
        local._open_windows_child(root, "device", directory=False)
    # A status that cannot be read refuses the open: the reparse-point test
    # never passes for want of the attributes.
    for directory in (True, False):
        with pytest.raises(OSError, match="^Cannot read the status of unreadable$"):
            local._open_windows_child(root, "unreadable", directory=directory)
        assert native.closed_fds[-1] == 1000 + max(native.handles)
    with pytest.raises(UnicodeEncodeError):
        local._open_windows_child(root, "\ud800", directory=True)
    # 32766 UTF-16 code units fit the 16-bit name counts; one more would wrap
    # them around to a shorter name, and is refused before any native call.
    with pytest.raises(FileNotFoundError):
        local._open_windows_child(root, "a" * 32766, directory=True)
    opened = len(native.handles)
    for name in ("a" * 32767, "a" * 32768, "\U0001d11e" * 16384):
        with pytest.raises(OSError) as too_long:
            local._open_windows_child(root, name, directory=True)
        assert type(too_long.value) is OSError and too_long.value.errno == errno.ENAMETOOLONG
    assert len(native.handles) == opened


def test_root_open_failures(native):
    with pytest.raises(FileNotFoundError) as missing:
        local._open_windows_path("C:\\missing", directory=True)
    assert missing.value.args[1:] == ("CreateFileW failed for C:\\missing",)
    native.root = file()
    with pytest.raises(NotADirectoryError) as not_dir:
        local._open_windows_path(pathlib.PureWindowsPath("C:\\"), directory=True)
    assert not_dir.value.args == (pathlib.PureWindowsPath("C:\\"),)


def test_listing_pages_grow_and_restart_only_first(native):
    root = local._open_windows_path("C:\\", directory=True)
    big = directory(**{f"entry-{index:04}": file() for index in range(700)}, sub=directory())
    native.handles[native.fds[root]] = big
    entries = list(local._windows_listdir_iter(root))
    assert len(entries) == 701 and ("sub", True) in entries and ("entry-0000", False) in entries
    assert native.queries[0] == (65536, True)
    assert native.queries[1] == (131072, True)  # the overflowing batch is asked again, larger
    assert native.queries[2] == (131072, False)
    assert local._windows_listdir(root) == entries  # a new listing restarts the scan


def test_batch_parser_edge_cases():
    assert list(local._iter_windows_directory_batch(b"")) == []
    assert list(local._iter_windows_directory_batch(batch((".", 16), ("..", 16)))) == []
    assert local._parse_windows_directory_batch(record("a", 16) + b"\0" * 8) == [("a", True)]
    cases = [
        (record("a") + b"\0\1", "Unexpected bytes after final Windows directory entry"),
        (b"\0" * 103, "Truncated Windows directory information record"),
        (record("", name_length=0), "Windows directory entry has an empty name"),
        (record("a", name_length=3) + b"\0", "Truncated Windows directory entry name"),
        (record("a", next_offset=104) + b"\0" * 8, "Windows directory entry offset overlaps its name"),
        (record("a", next_offset=100) + b"\0" * 8, "Windows directory entry offset is not 8-byte aligned"),
        (record("a", next_offset=112) + b"\0" * 6, "Invalid Windows directory entry offset"),
    ]
    for payload, message in cases:
        with pytest.raises(OSError) as caught:
            list(local._iter_windows_directory_batch(payload))
        assert str(caught.value) == message
    with pytest.raises(OSError, match="invalid UTF-16") as caught:
        list(local._iter_windows_directory_batch(record("\udc00")))
    assert isinstance(caught.value.__cause__, UnicodeDecodeError)
    # A malformed third record lets the first two through.
    entries = local._iter_windows_directory_batch(batch(("a", 32), ("b", 16), ("c", 32))[:-1])
    assert next(entries) == ("a", False) and next(entries) == ("b", True)
    with pytest.raises(OSError, match="Truncated Windows directory entry name"):
        next(entries)


def test_paging_statuses():
    def ending(status):
        calls = iter([(0, batch(("a", 32))), (status, b"")])
        return lambda restart: next(calls)

    assert list(local._iter_windows_listdir_batches(ending(18))) == [("a", False)]
    assert local._windows_listdir_batches(ending(NO_MORE_FILES)) == [("a", False)]
    restarts = []

    def failing(restart):
        restarts.append(restart)
        return (0, batch(("a", 32))) if restart else (-1073741790, b"")

    with pytest.raises(OSError) as caught:
        list(local._iter_windows_listdir_batches(failing))
    assert (caught.value.errno, caught.value.strerror) == (-1073741790, "Windows directory enumeration failed")
    assert restarts == [True, False]
    calls = []

    def incomplete(restart):
        calls.append(restart)
        return BUFFER_OVERFLOW, b""

    with pytest.raises(OSError, match="did not produce a complete batch"):
        list(local._iter_windows_listdir_batches(incomplete))
    assert len(calls) == 9


def test_query_step_byte_count_is_checked(native):
    root = local._open_windows_path("C:\\", directory=True)
    native.page = lambda length, restart: (0, length + 1, b"")
    with pytest.raises(OSError, match="^Windows directory enumeration returned an invalid byte count$"):
        list(local._windows_listdir_iter(root))
    native.page = lambda length, restart: (BUFFER_OVERFLOW, 0, b"")
    with pytest.raises(OSError, match="did not produce a complete batch"):
        list(local._windows_listdir_iter(root))
    sizes = [length for length, _ in native.queries[1:]]
    assert max(sizes) == 8388608 and sizes[:8] == [65536 << i for i in range(8)]


def test_without_native_calls_the_layer_refuses():
    local._install_windows_native(None)
    with pytest.raises(OSError, match="not available on this host"):
        local._open_windows_child(3, "x", directory=True)

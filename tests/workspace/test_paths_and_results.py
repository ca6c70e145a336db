import base64

import pytest

from dovrik_skill.workspace.runtime import SandboxedWorkspaceRuntime as Runtime
from dovrik_skill.workspace.runtime import WorkspaceExecutionError
from support.sandbox_backend import command_result

STRING = "Workspace path must be a string."
EMPTY = "Workspace path must not be empty."
SLASH = "Backslash and NUL are not allowed."
TRAVERSAL = "Absolute and traversal paths are denied."
RESERVED = "Reserved path characters are denied."
CONTROL = "Control characters are denied."
MALFORMED = "Malformed workspace path."


@pytest.mark.parametrize(
    "raw, allow_missing, expected",
    [
        (None, True, STRING), (3, False, STRING), (b"a", True, STRING),
        ("", False, EMPTY), ("   ", False, EMPTY), ("", True, "."), ("  \n", True, "."),
        (" a b/c.txt\n", False, "a b/c.txt"), (".", False, "."), (".", True, "."),
        ("a\\b", False, SLASH), ("a\0b", False, SLASH), ("a\0\t", False, SLASH),
        ("/etc/passwd", False, TRAVERSAL), ("//x", False, TRAVERSAL), ("..", False, TRAVERSAL),
        ("a/../b", False, TRAVERSAL), ("./..", False, TRAVERSAL),
        ("c:/x", False, RESERVED), ("a/100%", False, RESERVED), ("a\t:b", False, RESERVED),
        ("a\tb", False, CONTROL), ("a\x7f", False, CONTROL), ("a\tb/c:d", False, CONTROL),
        ("a//b", False, MALFORMED), ("a/", False, MALFORMED), ("./a", False, MALFORMED),
        ("a/./b", False, MALFORMED), ("a\x85b", False, "a\x85b"),
    ],
)
def test_path_policy(raw, allow_missing, expected):
    if expected in (STRING, EMPTY, SLASH, TRAVERSAL, RESERVED, CONTROL, MALFORMED):
        with pytest.raises(WorkspaceExecutionError) as caught:
            Runtime.normalize_relative_path(raw, allow_missing=allow_missing)
        assert (caught.value.code, caught.value.message) == ("workspace_path_denied", expected)
    else:
        assert Runtime.normalize_relative_path(raw, allow_missing=allow_missing) == expected


def b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


INCOMPLETE = "Workspace filesystem metadata was incomplete."
AMBIGUOUS = "Workspace filesystem metadata was ambiguous."


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        (f"5 {b64(b'a.txt')}\n", [(5, b"a.txt")]),
        (f"5 {b64(b'a/b c')}\n0 {b64(bytes([0xff]))}\n", [(5, b"a/b c"), (0, b"\xff")]),
        (f"1 {b64(b'../x')}\n", [(1, b"../x")]),
        (f"5 {b64(b'a.txt')}", INCOMPLETE),
        (f"5 {b64(b'a.txt')}\n\n", AMBIGUOUS),
        ("5\n", AMBIGUOUS),
        ("5 \n", AMBIGUOUS),
        (f"5  {b64(b'a.txt')}\n", AMBIGUOUS),
        ("x YQ==\n", AMBIGUOUS),
        ("5 YQ\n", AMBIGUOUS),
        ("5 Y*==\n", AMBIGUOUS),
        ("5 YQ==YQ==\n", AMBIGUOUS),
        ("5 é\n", AMBIGUOUS),
        (f"-1 {b64(b'a')}\n", AMBIGUOUS),
        (f"1 {b64(b'/abs')}\n", AMBIGUOUS),
        (f"1 {b64(b'a\0b')}\n", AMBIGUOUS),
        (f"1 {b64(b'a')}\r2 {b64(b'b')}\n", [(1, b"a"), (2, b"b")]),
    ],
)
def test_size_records(text, expected):
    if isinstance(expected, list):
        assert Runtime._parse_size_records(text) == expected
    else:
        with pytest.raises(WorkspaceExecutionError) as caught:
            Runtime._parse_size_records(text)
        assert (caught.value.code, caught.value.message) == ("workspace_operation_failed", expected)


def test_encoded_path_is_reversible():
    assert Runtime._encoded_path(b"a-b_c.d~/e f") == "a-b_c.d~/e f"
    assert Runtime._encoded_path("100%ä".encode()) == "100%25%C3%A4"
    assert Runtime._encoded_path(b"") == ""


@pytest.mark.parametrize(
    "changes, success",
    [({}, True), ({"exit_code": 0.0}, True), ({"exit_code": False}, True),
     ({"timed_out": 0}, False), ({"error": None}, False), ({"exit_code": 1}, False),
     ({"error": "boom"}, False)],
)
def test_is_success(changes, success):
    assert Runtime._is_success(command_result(**changes)) is success
    result = command_result()
    del result["error"]
    assert Runtime._is_success(result) is False


class Dumped:
    def __init__(self, mapping):
        self.mapping = mapping

    def model_dump(self):
        return self.mapping


@pytest.mark.parametrize(
    "result, expected",
    [
        (command_result("é"), "é"),
        (command_result("é", stdout_byte_count=1, stdout_captured_byte_count=1), AMBIGUOUS),
        (command_result("é", stdout_byte_count=3), INCOMPLETE),
        (command_result("a", stdout_byte_count=True, stdout_captured_byte_count=True), INCOMPLETE),
        (command_result("", stdout_byte_count_complete=1), INCOMPLETE),
        (command_result("", stdout_truncated=None), INCOMPLETE),
        (command_result("", stdout_byte_count=-1, stdout_captured_byte_count=-1), INCOMPLETE),
        (command_result(""), ""),
        (command_result("\ud800", stdout_byte_count=3, stdout_captured_byte_count=3),
         "Workspace filesystem metadata was invalid."),
        (Dumped(command_result("x")), "x"),
        (7, "The workspace primitive returned an invalid result."),
    ],
)
def test_complete_text(result, expected):
    if expected in (INCOMPLETE, AMBIGUOUS, "Workspace filesystem metadata was invalid.",
                    "The workspace primitive returned an invalid result."):
        with pytest.raises(WorkspaceExecutionError) as caught:
            Runtime._complete_text(result, "stdout")
        assert caught.value.message == expected
    else:
        assert Runtime._complete_text(result, "stdout") == expected


def test_loose_readers():
    assert Runtime._text({"stdout": 5}, "stdout") == ""
    assert Runtime._number({"duration_ms": 2}, "duration_ms") == 2.0
    class Millis(float):
        pass

    # A float subclass is read as a plain float, like any other number.
    for number in (2, 1.5, Millis(1.5)):
        assert type(Runtime._number({"duration_ms": number}, "duration_ms")) is float
    assert Runtime._number({"duration_ms": True}, "duration_ms") is None
    with pytest.raises(OverflowError):
        Runtime._number({"duration_ms": 10**400}, "duration_ms")
    assert Runtime._incomplete_stream({}, "stdout") is True
    assert Runtime._incomplete_stream({"stdout_byte_count": 3, "stdout_captured_byte_count": 2},
                                      "stdout") is True
    assert Runtime._incomplete_stream({"stdout_byte_count": 2, "stdout_captured_byte_count": 2},
                                      "stdout") is False


@pytest.mark.parametrize(
    "text, limit, expected",
    [("abc", 3, ("abc", False)), ("abcd", 3, ("abc", True)), ("aé", 2, ("a", True)),
     ("x", 0, ("", True)), ("", 0, ("", False))],
)
def test_truncate_utf8(text, limit, expected):
    assert Runtime._truncate_utf8(text, limit) == expected


def test_truncate_and_byte_count_refusals():
    with pytest.raises(WorkspaceExecutionError, match="Workspace command output was invalid."):
        Runtime._truncate_utf8("\udc80", 10)
    assert Runtime._parse_byte_count("  42 \n") == 42
    for bad in ("", "1.5", "-3"):
        with pytest.raises(WorkspaceExecutionError) as caught:
            Runtime._parse_byte_count(bad)
        assert (caught.value.code, caught.value.message) == (
            "workspace_operation_failed", "Invalid file size metadata.")

"""file:// locator decoding of the local provider (POSIX host)."""

import pathlib

import pytest

from dovrik_skill.loader import LoadError
from dovrik_skill.loader import local


def _refusal(source):
    with pytest.raises(LoadError) as caught:
        local._parse_source_uri(source)
    error = caught.value
    assert error._raise_site == "source_uri"
    assert error.line is None and error.column is None
    return error


def test_absolute_path_decodes_and_resolves(tmp_path):
    decoded, root = local._parse_source_uri(tmp_path.as_uri())
    assert decoded == str(tmp_path)
    assert root == tmp_path.resolve()
    assert isinstance(root, pathlib.Path)


def test_trailing_slash_upper_case_scheme_and_empty_query_are_accepted(tmp_path):
    plain = local._parse_source_uri(tmp_path.as_uri())[1]
    for source in (tmp_path.as_uri() + "/", "FILE://" + tmp_path.as_uri()[7:], tmp_path.as_uri() + "?"):
        assert local._parse_source_uri(source)[1] == plain


def test_missing_root_still_resolves():
    decoded, root = local._parse_source_uri("file:///nonexistent-dovrik/Skills")
    assert decoded == "/nonexistent-dovrik/Skills"
    assert root == pathlib.Path("/nonexistent-dovrik/Skills")


def test_percent_escapes_decode_once():
    assert local._parse_source_uri("file:///srv/caf%C3%A9")[0] == "/srv/café"
    assert local._parse_source_uri("file:///srv/café")[0] == "/srv/café"
    assert local._parse_source_uri("file:///srv/a%C2%A0b")[0] == "/srv/a\u00a0b"
    assert local._parse_source_uri("file:///srv/a/.../b")[0] == "/srv/a/.../b"


@pytest.mark.parametrize(
    ("source", "code", "message"),
    [
        ("C:/Skills", "unsupported_scheme", "Unsupported scheme: 'c'; only 'file' is accepted"),
        ("/Skills", "unsupported_scheme", "Unsupported scheme: ''; only 'file' is accepted"),
        ("ftp:///srv/x", "unsupported_scheme", "Unsupported scheme: 'ftp'; only 'file' is accepted"),
        ("file://localhost/srv", "invalid_uri", "Authority component is not allowed: 'localhost'"),
        ("file://[/srv/x", "invalid_uri", "Invalid file URI"),
        ("file:///srv?x=1", "invalid_uri", "Query and fragment components are not allowed"),
        ("file:///srv#top", "invalid_uri", "Query and fragment components are not allowed"),
        ("file:///srv/a\tb", "invalid_uri", "Control characters are not allowed in URI"),
        ("file:///srv/a%zz", "invalid_uri", "Malformed percent escape: '%zz'"),
        ("file:///srv/a%4", "invalid_uri", "Malformed percent escape: '%4'"),
        ("file:///srv/a%", "invalid_uri", "Malformed percent escape: '%'"),
        ("file:///srv/a%FF", "invalid_uri", "URI path is not valid UTF-8"),
        ("file:///srv/a%C3", "invalid_uri", "URI path is not valid UTF-8"),
        ("file:/srv/x", "invalid_uri", "Absolute file URI path is required"),
        ("file:srv/x", "invalid_uri", "Absolute file URI path is required"),
        ("file:////server/share", "path_traversal", "Parent-directory segments are not allowed in the source"),
        ("file:///srv/./b", "path_traversal", "Parent-directory segments are not allowed in the source"),
        ("file:///srv/../b", "path_traversal", "Parent-directory segments are not allowed in the source"),
        ("file:///srv//b", "path_traversal", "Parent-directory segments are not allowed in the source"),
        ("file:///srv/%2E%2E/b", "path_traversal", "Parent-directory segments are not allowed in the source"),
        ("file:///srv/a%09b", "path_traversal", "Control characters are not allowed in URI path"),
        ("file:///srv/a%00b", "path_traversal", "Control characters are not allowed in URI path"),
        ("file:///srv/a%C2%85b", "path_traversal", "Control characters are not allowed in URI path"),
        ("file:///srv/a%5Cb", "path_traversal", "Backslash is not allowed in the URI path"),
        ("file:///srv/a%2Fb", "path_traversal", "Encoded separator detected in URI"),
        ("file:///srv/a%2fb", "path_traversal", "Encoded separator detected in URI"),
    ],
)
def test_refusals(source, code, message):
    error = _refusal(source)
    assert (error.code, str(error)) == (code, message)


def test_host_errors_are_kept_as_cause():
    assert isinstance(_refusal("file://[/srv/x").__cause__, ValueError)
    assert isinstance(_refusal("file:///srv/a%FF").__cause__, UnicodeDecodeError)


@pytest.mark.parametrize(
    ("source", "literal"),
    [
        ("file:///srv/%252e%252e/x", "/srv/%2e%2e/x"),
        ("file:///srv/a%255Cb", "/srv/a%5Cb"),
        ("file:///srv/a%252Fb", "/srv/a%2Fb"),
        ("file:///srv/a%250Ab", "/srv/a%0Ab"),
    ],
)
def test_escaped_escapes_stay_literal_text(source, literal):
    decoded, root = local._parse_source_uri(source)
    assert decoded == literal
    assert str(root) == literal


def test_escaped_dots_name_a_literal_directory_not_the_parent(tmp_path):
    literal = tmp_path / "%2e%2e"
    literal.mkdir()
    _, root = local._parse_source_uri(tmp_path.as_uri() + "/%252e%252e")
    assert root == literal.resolve()


@pytest.mark.parametrize("source", ["file:///srv/\ud800x", "file:///\udcff", None, b"file:///srv", 7])
def test_malformed_sources_never_escape_as_host_errors(source):
    assert _refusal(source).code == "invalid_uri"


def test_root_and_path_steps():
    assert local._strict_unquote("a%41%c3%a9") == "aAé"
    assert local._decode_source_path("file:///x%20y", "/x%20y") == "/x y"
    assert local._filesystem_source_path("/x%41") == "/x%41"
    with pytest.raises(LoadError) as caught:
        local._decode_source_path("file:///x", "/x\x01")
    assert caught.value.code == "path_traversal"


@pytest.mark.parametrize(
    ("raw", "converted"),
    [
        ("/C:/Skills", "C:\\Skills"),
        ("/C:/", "C:\\"),
        ("/C:/Skills/", "C:\\Skills"),
        ("/c:/skills", "C:\\skills"),
        ("/C|/Skills", "C:\\Skills"),
        ("/C:/a/%2e%2e/%5C", "C:\\a\\%2e%2e\\%5C"),
        ("/", "Absolute Windows drive path is required"),
        ("/Skills", "Absolute Windows drive path is required"),
        ("/C:", "Absolute Windows drive path is required"),
        ("/C:Skills", "Absolute Windows drive path is required"),
        ("/1:/Skills", "Absolute Windows drive path is required"),
        ("/\u00e9:/Skills", "Absolute Windows drive path is required"),
        ("/CC:/Skills", "Absolute Windows drive path is required"),
        ("/x/C:/Skills", "Absolute Windows drive path is required"),
        ("/C:/a:b", "Invalid file URI path"),
        ("/C:/a|b", "Invalid file URI path"),
        ("/C:/x/D:/y", "Invalid file URI path"),
    ],
)
def test_windows_drive_conversion_does_not_decode_again(raw, converted):
    if converted.startswith("C:"):
        assert local._windows_source_path(raw) == converted
        return
    with pytest.raises(LoadError) as caught:
        local._windows_source_path(raw)
    assert (caught.value.code, str(caught.value), caught.value._raise_site) == ("invalid_uri", converted, "source_uri")

"""Locator decoding and the document's source fields against the host's own
way: `urllib.parse.urlparse`, the checks in their order, strict percent
decoding, `pathlib.Path(...).resolve()` (which follows links on the root
path), `str()` and `as_uri()` of the resolved path and `root / ref`.

The reference below is that host way written out; the provider must agree
with it on a table of real-looking sources over a tree of links and on
seeded random ones. The records a load makes equal the ones their classes
make.
"""

import dataclasses
import os
import pathlib
import random
import string
import urllib.parse

import pytest

from dovrik_skill.loader import LoadError, LoadLimits, LocalSkillProvider, SkillLocatorData, SourceInfo
from dovrik_skill.loader import local
from dovrik_skill.loader.contracts import ProvenanceInfo
from support.skill_trees import write_skill


def _is_control(character):
    return ord(character) < 32 or 127 <= ord(character) <= 159


def _strict_unquote(text):
    # A character without a UTF-8 form (a lone surrogate) is refused as
    # undecodable before any escape is read.
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(("invalid_uri", "URI path is not valid UTF-8")) from None
    out = bytearray()
    index = 0
    while index < len(text):
        if text[index] == "%":
            digits = text[index + 1:index + 3]
            if len(digits) < 2 or any(digit not in string.hexdigits for digit in digits):
                raise ValueError(("invalid_uri", "Malformed percent escape: " + repr(text[index:index + 3])))
            out.append(int(digits, 16))
            index += 3
            continue
        out += text[index].encode("utf-8")
        index += 1
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(("invalid_uri", "URI path is not valid UTF-8")) from None


def host_decoding(source):
    """(decoded path, str(root), root.as_uri()) or (code, message)."""
    try:
        parsed = urllib.parse.urlparse(source)
    except ValueError:
        return "invalid_uri", "Invalid file URI"
    if parsed.scheme != "file":
        return "unsupported_scheme", f"Unsupported scheme: {parsed.scheme!r}; only 'file' is accepted"
    if parsed.netloc:
        return "invalid_uri", f"Authority component is not allowed: {parsed.netloc!r}"
    if parsed.query or parsed.fragment:
        return "invalid_uri", "Query and fragment components are not allowed"
    if any(_is_control(character) for character in source):
        return "invalid_uri", "Control characters are not allowed in URI"
    try:
        decoded = _strict_unquote(parsed.path)
    except ValueError as refusal:
        return refusal.args[0]
    _, colon, rest = source.partition(":")
    if not colon or not rest.startswith("///") or not decoded.startswith("/"):
        return "invalid_uri", "Absolute file URI path is required"
    if "//" in decoded or any(piece in (".", "..") for piece in decoded.split("/")):
        return "path_traversal", "Parent-directory segments are not allowed in the source"
    if any(_is_control(character) for character in decoded):
        return "path_traversal", "Control characters are not allowed in URI path"
    if "\\" in decoded:
        return "path_traversal", "Backslash is not allowed in the URI path"
    if "%2f" in source.lower() or "%5c" in source.lower():
        return "path_traversal", "Encoded separator detected in URI"
    root = pathlib.Path(decoded).resolve()
    return decoded, str(root), root.as_uri()


def provider_decoding(source):
    try:
        decoded, root = local._parse_source_uri(source)
    except LoadError as error:
        assert error._raise_site == "source_uri"
        return error.code, str(error)
    assert type(root) is type(pathlib.Path(decoded))
    return decoded, str(root), root.as_uri()


@pytest.fixture(scope="module")
def links(tmp_path_factory):
    """A tree with links of every shape on the way to a Skills root."""
    base = tmp_path_factory.mktemp("links")
    write_skill(base / "real", "demo")
    for name in ("sub", "café", "a b", "%41", "x;y", "~tilde", "日本"):
        write_skill(base / name, "demo")
    os.mkdir(os.fsencode(base) + b"/raw\xff")
    write_skill(os.fsdecode(os.fsencode(base) + b"/raw\xff"), "demo")
    pairs = {
        "link-abs": str(base / "real"), "link-rel": "real", "link-up": "sub/../real", "chain": "link-rel",
        "loop-a": "loop-b", "loop-b": "loop-a", "dangling": "missing/deeper", "file-link": "real/demo/SKILL.md",
        "to-root": "/", "self": ".", "parent": "..", "trailing": "real/", "double": "real//demo",
        "abs-dots": str(base) + "/./sub/../real/.", "to-link-parent": "chain/..", "nonutf8": "raw\udcff",
        "loop-deep": "loop-a/x", "uni-link": "café",
    }
    for name, target in pairs.items():
        os.symlink(target, base / name)
    return base


SUFFIXES = [
    "/real", "/real/", "/link-abs", "/link-rel/", "/link-up", "/chain", "/chain/demo", "/loop-a", "/loop-a/x",
    "/loop-deep", "/dangling", "/dangling/x/", "/file-link", "/file-link/x", "/to-root", "/to-root/tmp", "/self",
    "/self/self/real", "/parent", "/trailing", "/double", "/abs-dots", "/to-link-parent", "/nonutf8",
    "/uni-link", "/café", "/caf%C3%A9", "/caf%c3%a9", "/a%20b", "/a b", "/%2541", "/x;y", "/~tilde", "/日本",
    "/%E6%97%A5%E6%9C%AC", "/real/...", "/real/.x", "/real/x.", "/missing", "/missing/", "", "/",
    "/real/../x", "/real/./x", "/real/%2E%2E/x", "/real//x", "/real%2Fx", "/real%2fx", "/real%5Cx", "/real%5cx",
    "/real\\x", "/real%zz", "/real%4", "/real%", "/real%FF", "/real%C3", "/real%ED%A0%80", "/real\tx", "/real%09x",
    "/real%00", "/real%C2%85", "/real\x85", "/real\x7f", "/real%7F", "/real%C2%A0", "/real?", "/real#",
    "/real?x=1", "/real#top", "/real\ud800", "/real;params", "/real%3F", "/real%23",
]
PREFIXES = ["file://", "FILE://", "File://"]


def _sources(base):
    uri_base = base.as_uri()[len("file://"):]
    yield from (prefix + uri_base + suffix for prefix in PREFIXES for suffix in SUFFIXES)
    yield from [
        "file:///", "file:///C:/Skills", "file://localhost" + uri_base, "file://[" + uri_base, "file:" + uri_base,
        "file:/" + uri_base, "file:" + uri_base[1:], "ftp://" + uri_base, uri_base, "C:/x", " file://" + uri_base,
        "\tfile://" + uri_base, "file://" + uri_base + "\n", "file:////server/share", "file:///%2e%2e",
        "fi\tle://" + uri_base, "file:\r//" + uri_base,
    ]


def test_decoding_equals_the_hosts_on_a_table_of_sources(links):
    for source in _sources(links):
        assert provider_decoding(source) == host_decoding(source), source


PIECES = [
    "real", "link-abs", "link-rel", "chain", "loop-a", "dangling", "file-link", "to-root", "self", "parent",
    "nonutf8", "café", "caf%C3%A9", "..", ".", "", "...", "%2e", "%2E%2E", "%25", "%", "%4", "%zz", "%ff",
    "%2f", "%5C", "a b", "a%20b", "\u00a0", "\x85", "\x7f", "\t", "?", "#", "~", "x;y", "日本", "%00",
    "%C2%85", "%C2%A0", "+", "demo", "\ud800", "%E2%82", "K", "\u212a", "%41", "\\",
]


def test_decoding_equals_the_hosts_on_seeded_random_sources(links):
    rng = random.Random(2201)
    uri_base = links.as_uri()[len("file://"):]
    prefixes = ["file://", "file://", "file://", "FILE://", "file:/", "file:", "ftp://", "file:///", "", "file://x"]
    for _ in range(3_000):
        pieces = [rng.choice(PIECES) for _ in range(rng.randrange(0, 5))]
        path = (uri_base if rng.random() < 0.8 else "") + "".join("/" + piece for piece in pieces)
        if rng.random() < 0.2:
            path += "/"
        source = rng.choice(prefixes) + path
        assert provider_decoding(source) == host_decoding(source), source


@pytest.mark.parametrize("suffix", ["/real", "/link-abs", "/link-rel/", "/link-up", "/chain", "/abs-dots",
                                    "/to-link-parent/real", "/nonutf8", "/uni-link", "/café", "/a%20b", "/%2541",
                                    "/x;y", "/~tilde", "/%E6%97%A5%E6%9C%AC", "/self/self/sub"])
def test_document_source_fields_equal_the_hosts(links, suffix):
    source = "file://" + links.as_uri()[len("file://"):] + suffix
    decoded, _root, _uri = host_decoding(source)
    root = pathlib.Path(decoded).resolve()
    document = LocalSkillProvider().load_sync(SkillLocatorData(source, "demo"))
    assert (document.source.uri, document.source.root, document.source.skill_path) == (
        root.as_uri(), str(root), str(root / "demo"))


def test_the_filesystem_root_joins_without_a_doubled_separator(links):
    with pytest.raises(LoadError) as caught:
        LocalSkillProvider().load_sync(SkillLocatorData("file:///", "no-such-skill-dovrik"))
    assert caught.value.code == "missing_file"
    assert str(caught.value) == "Skill directory not found: /no-such-skill-dovrik"


def test_records_made_by_the_load_equal_the_hosts_own(tmp_path):
    """The source, provenance and default limits records of a load are what
    their classes' own construction gives: equal, alike in hash and repr,
    frozen, and open to `dataclasses.replace`."""
    seen = []

    class Watching(LocalSkillProvider):
        def _validate_skill_md(self, content, ref, limits, cancel_event, *, deferred_ref_warning):
            seen.append(limits)
            return super()._validate_skill_md(content, ref, limits, cancel_event,
                                              deferred_ref_warning=deferred_ref_warning)

    write_skill(tmp_path, "demo")
    document = Watching().load_sync(SkillLocatorData(tmp_path.as_uri(), "demo"))
    root = tmp_path.resolve()
    expected = [
        (document.source, SourceInfo(uri=root.as_uri(), root=str(root), skill_path=str(root / "demo"))),
        (document.provenance, ProvenanceInfo(provider="dovrik-skill-local", provider_version="1.0",
                                             content_sha256=document.provenance.content_sha256)),
        (seen[0], LoadLimits()),
    ]
    for made, host in expected:
        assert type(made) is type(host)
        assert made == host and hash(made) == hash(host) and repr(made) == repr(host)
        assert dataclasses.replace(made) == host
        with pytest.raises(dataclasses.FrozenInstanceError):
            made.__setattr__(dataclasses.fields(made)[0].name, None)
    assert Watching().load_sync(SkillLocatorData(tmp_path.as_uri(), "demo")) and seen[1] is not seen[0]

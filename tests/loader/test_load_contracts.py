"""Skill document records, freezing, wire forms, LoadError and SkillProvider."""

import collections.abc
import dataclasses
import hashlib
import json
import pickle
import types

import pytest

from dovrik_skill.loader import contracts as c


def source():
    return c.SourceInfo("file:///skills", "/skills", "/skills/demo")


def provenance(digest="ab" * 32):
    return c.ProvenanceInfo("dovrik-skill-local", "1.0", digest)


def document(**changes):
    fields = dict(
        contract_version=c.CONTRACT_VERSION,
        ref="demo",
        name="demo",
        instructions="Do the thing.\n",
        source=source(),
        frontmatter={"name": "demo", "tags": ["a", "b"]},
        resources=(c.ResourceEntry("scripts/run.py", "script", 12, "cd" * 32, "Runs it."),),
        provenance=provenance(),
        omitted_resources=(c.OmittedResource("link.txt", "symlink"),),
    )
    fields.update(changes)
    return c.SkillDocumentData(**fields)


def test_module_constants():
    assert c.CONTRACT_VERSION == "1.0"
    assert c.RaiseSite.__args__ == (
        "source_uri", "source_root", "skill_root_scan", "ref_shape",
        "skill_entry", "skill_directory", "skill_file", "resource",
    )
    assert not hasattr(c, "__all__")


def test_freeze_makes_read_only_copies_and_thaw_detaches_them():
    original = {"a": [1, {"b": [2]}], "t": ("x",), "s": "text"}
    frozen = c._freeze_json(original)
    assert isinstance(frozen, types.MappingProxyType)
    assert frozen["a"][0] == 1 and isinstance(frozen["a"], tuple)
    assert isinstance(frozen["a"][1], types.MappingProxyType)
    assert frozen["a"][1]["b"] == (2,)
    assert frozen["s"] == "text"
    original["a"].append(3)
    assert frozen["a"] == (1, frozen["a"][1])
    with pytest.raises(TypeError):
        frozen["new"] = 1

    thawed = c._thaw_json(frozen)
    assert thawed == {"a": [1, {"b": [2]}], "t": ["x"], "s": "text"}
    assert type(thawed) is dict and type(thawed["a"]) is list and type(thawed["a"][1]) is dict
    assert c._thaw_json(frozen) is not thawed


def test_freeze_keeps_other_values_and_key_order():
    marker = {1, 2}
    data = b"raw"
    frozen = c._freeze_json({"z": marker, 3: data, "a": None})
    assert list(frozen) == ["z", 3, "a"]
    assert frozen["z"] is marker and frozen[3] is data
    assert c._freeze_json("abc") == "abc"
    again = c._freeze_json(frozen)
    assert again == frozen and again is not frozen


def test_freeze_handles_mapping_and_sequence_subclasses():
    class Ordered(dict):
        pass

    class Items(list):
        pass

    frozen = c._freeze_json(Ordered(k=Items([1, 2])))
    assert isinstance(frozen, types.MappingProxyType)
    assert type(frozen["k"]) is tuple and frozen["k"] == (1, 2)


class Meddling(collections.abc.Mapping):
    """An empty mapping that changes another container whenever it is iterated."""

    def __init__(self, meddle):
        self.meddle = meddle

    def __getitem__(self, key):
        raise KeyError(key)

    def __len__(self):
        return 0

    def __iter__(self):
        self.meddle()
        return iter(())


def test_freeze_survives_containers_changed_while_frozen():
    items = []
    items.extend([Meddling(items.clear), 1, "x" * 10, 3])
    assert c._freeze_json(items) == (types.MappingProxyType({}),)

    grown = {}
    grown["a"] = Meddling(lambda: grown.setdefault(f"k{len(grown)}", 1))
    grown["b"] = 2
    for walk in (c._freeze_json, c._thaw_json):
        with pytest.raises(RuntimeError, match="changed size during iteration"):
            walk(grown)


def test_freeze_refuses_runaway_recursion():
    nested = []
    nested.append(nested)
    with pytest.raises(RecursionError):
        c._freeze_json(nested)


def test_records_are_frozen_slotted_values():
    locator = c.SkillLocatorData("file:///skills", "demo")
    assert locator == c.SkillLocatorData(source="file:///skills", ref="demo")
    assert hash(locator) == hash(c.SkillLocatorData("file:///skills", "demo"))
    with pytest.raises(dataclasses.FrozenInstanceError, match="'ref'"):
        locator.ref = "other"
    with pytest.raises((AttributeError, TypeError)):
        locator.extra = 1
    assert not hasattr(locator, "__dict__")
    assert source() != ("file:///skills", "/skills", "/skills/demo")
    with pytest.raises(TypeError):
        locator < locator


def test_resource_entry_summary_stays_out_of_equality_and_dict():
    one = c.ResourceEntry("a.md", "reference", 3, "ff" * 32, "first")
    two = c.ResourceEntry("a.md", "reference", 3, "ff" * 32)
    assert two.summary == ""
    assert one == two and hash(one) == hash(two)
    assert "summary='first'" in repr(one)
    assert one.to_dict() == {"path": "a.md", "kind": "reference", "size_bytes": 3, "sha256": "ff" * 32}
    assert list(one.to_dict()) == ["path", "kind", "size_bytes", "sha256"]


@pytest.mark.parametrize(
    "record, expected",
    [
        (c.OmittedResource("x", "symlink"), {"path": "x", "reason": "symlink"}),
        (c.ProvenanceInfo("p", "1", "d"), {"provider": "p", "provider_version": "1", "content_sha256": "d"}),
    ],
)
def test_to_dict_key_order(record, expected):
    assert record.to_dict() == expected
    assert list(record.to_dict()) == list(expected)


def test_load_limits_defaults_and_no_checks():
    limits = c.LoadLimits()
    assert dataclasses.astuple(limits) == (100000, 10000, 100, 10000000, 50000000, 1000, 10000, 10000)
    assert [f.name for f in dataclasses.fields(limits)] == [
        "max_skill_md_bytes", "max_frontmatter_nodes", "max_frontmatter_depth", "max_resource_bytes",
        "max_total_resources_bytes", "max_resource_count", "max_resource_scan_entries",
        "max_skill_root_scan_entries",
    ]
    assert c.LoadLimits(max_resource_count=0).max_resource_count == 0
    assert c.LoadLimits(max_skill_md_bytes=-1.5).max_skill_md_bytes == -1.5


def test_document_freezes_a_copy_of_its_frontmatter():
    frontmatter = {"name": "demo", "meta": {"tags": ["x"]}}
    doc = document(frontmatter=frontmatter)
    frontmatter["meta"]["tags"].append("y")
    frontmatter["name"] = "changed"
    assert doc.frontmatter == {"name": "demo", "meta": {"tags": ("x",)}}
    with pytest.raises(TypeError):
        doc.frontmatter["name"] = "x"
    with pytest.raises(TypeError):
        hash(doc)
    assert doc == document(frontmatter={"name": "demo", "meta": {"tags": ["x"]}})
    copy = document(frontmatter=doc.frontmatter)
    assert copy.frontmatter == doc.frontmatter and copy.frontmatter is not doc.frontmatter
    replaced = dataclasses.replace(doc, name="other")
    assert replaced.name == "other" and isinstance(replaced.frontmatter, types.MappingProxyType)


def test_document_defaults_and_stored_values():
    doc = c.SkillDocumentData("1.0", "demo", "demo", "", source())
    assert doc.frontmatter == {} and isinstance(doc.frontmatter, types.MappingProxyType)
    assert doc.resources == () and doc.omitted_resources == () and doc.provenance is None
    listed = [c.ResourceEntry("a", "reference", 1, "00")]
    assert document(resources=listed).resources is listed
    with pytest.raises(TypeError):
        c.SkillDocumentData(ref="demo", name="demo", instructions="", source=source())


def test_content_sha256():
    assert document().content_sha256 == "ab" * 32
    bare = document(provenance=None, instructions="Grüße")
    assert bare.content_sha256 == hashlib.sha256("Grüße".encode()).hexdigest()
    empty = document(provenance=None, instructions="")
    assert empty.content_sha256 == hashlib.sha256(b"").hexdigest()


def test_document_wire_form():
    doc = document()
    wire = doc.to_wire()
    assert list(wire) == [
        "contract_version", "ref", "name", "instructions", "source", "frontmatter", "resources", "provenance",
    ]
    assert wire["source"] == {"uri": "file:///skills", "root": "/skills", "skill_path": "/skills/demo"}
    assert wire["frontmatter"] == {"name": "demo", "tags": ["a", "b"]}
    assert wire["resources"] == [
        {"path": "scripts/run.py", "kind": "script", "size_bytes": 12, "sha256": "cd" * 32}
    ]
    assert wire["provenance"] == provenance().to_dict()
    wire["frontmatter"]["tags"].append("c")
    assert doc.to_wire()["frontmatter"]["tags"] == ["a", "b"]


def test_document_json_sorts_indents_and_escapes():
    doc = document(name="démo", frontmatter={"z": 1, "a": {"y": 2, "b": 3}})
    text = doc.to_json()
    assert text == json.dumps(doc.to_wire(), sort_keys=True, indent=2)
    assert "d\\u00e9mo" in text and not text.endswith("\n")
    assert text.index('"a"') < text.index('"z"')
    assert '\n  "contract_version": "1.0",' in text


def test_wire_forms_need_provenance():
    doc = document(provenance=None)
    for serialise in (doc.to_wire, doc.to_json):
        with pytest.raises(ValueError, match="^SkillDocumentData provenance is required for wire serialization$"):
            serialise()


def test_json_refuses_values_json_cannot_hold():
    with pytest.raises(TypeError):
        document(frontmatter={"s": {1}}).to_json()


def test_load_error_fields_and_defaults():
    error = c.LoadError("x", code="oversize")
    assert (error.code, error.line, error.column, error._raise_site) == ("oversize", None, None, None)
    assert str(error) == "x" and error.args == ("x",)
    located = c.LoadError("bad", code="malformed_yaml", line=3, column=7)
    assert (located.line, located.column) == (3, 7)
    assert isinstance(error, Exception)
    assert c.LoadError.line is None and c.LoadError.column is None and c.LoadError._raise_site is None
    assert not hasattr(c.LoadError, "code")
    with pytest.raises(TypeError):
        c.LoadError("x")
    with pytest.raises(TypeError):
        c.LoadError("x", "oversize")
    error._raise_site = "resource"
    assert error._raise_site == "resource"


def test_load_error_subclasses_and_raising():
    class Special(c.LoadError):
        pass

    with pytest.raises(c.LoadError) as caught:
        raise Special("boom", code="resolution_error")
    assert caught.value.code == "resolution_error" and caught.value.args == ("boom",)


class HasLoad:
    load = "anything"


class NoLoad:
    pass


async def test_skill_provider_protocol():
    assert isinstance(HasLoad(), c.SkillProvider)
    assert not isinstance(NoLoad(), c.SkillProvider)

    class Declared(c.SkillProvider):
        pass

    assert await Declared().load(c.SkillLocatorData("file:///x", "y")) is None


def test_records_pickle_round_trip():
    locator = c.SkillLocatorData("file:///skills", "demo")
    assert pickle.loads(pickle.dumps(locator)) == locator

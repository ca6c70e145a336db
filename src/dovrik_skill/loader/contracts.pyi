"""Typed contracts of the Skill loader."""

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Final, Literal, Protocol, TypeAlias, runtime_checkable

CONTRACT_VERSION: Final[str]

RaiseSite: TypeAlias = Literal[
    "source_uri",
    "source_root",
    "skill_root_scan",
    "ref_shape",
    "skill_entry",
    "skill_directory",
    "skill_file",
    "resource",
]

@dataclass(frozen=True, slots=True)
class SkillLocatorData:
    source: str
    ref: str

@dataclass(frozen=True, slots=True)
class SourceInfo:
    uri: str
    root: str
    skill_path: str

@dataclass(frozen=True, slots=True)
class OmittedResource:
    path: str
    reason: Literal["symlink"]
    def to_dict(self) -> dict[str, Any]: ...

@dataclass(frozen=True, slots=True)
class ResourceEntry:
    path: str
    kind: str
    size_bytes: int
    sha256: str
    summary: str = field(default="", compare=False)
    def to_dict(self) -> dict[str, Any]: ...

@dataclass(frozen=True, slots=True)
class ProvenanceInfo:
    provider: str
    provider_version: str
    content_sha256: str
    def to_dict(self) -> dict[str, Any]: ...

@dataclass(frozen=True, slots=True)
class SkillDocumentData:
    contract_version: str
    ref: str
    name: str
    instructions: str
    source: SourceInfo
    frontmatter: Mapping[str, Any] = field(default_factory=dict)
    resources: tuple[ResourceEntry, ...] = ()
    provenance: ProvenanceInfo | None = None
    omitted_resources: tuple[OmittedResource, ...] = ()
    @property
    def content_sha256(self) -> str: ...
    def to_wire(self) -> dict[str, Any]: ...
    def to_json(self) -> str: ...
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, slots=True)
class LoadLimits:
    max_skill_md_bytes: int = 100000
    max_frontmatter_nodes: int = 10000
    max_frontmatter_depth: int = 100
    max_resource_bytes: int = 10000000
    max_total_resources_bytes: int = 50000000
    max_resource_count: int = 1000
    max_resource_scan_entries: int = 10000
    max_skill_root_scan_entries: int = 10000

class LoadError(Exception):
    code: str
    line: int | None
    column: int | None
    def __init__(
        self, message: str, *, code: str, line: int | None = None, column: int | None = None
    ) -> None: ...

@runtime_checkable
class SkillProvider(Protocol):
    async def load(self, locator: SkillLocatorData, limits: LoadLimits | None = None) -> SkillDocumentData: ...

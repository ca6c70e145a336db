"""The contract 2.0 result of loading one Skill."""

from collections.abc import Mapping
from dataclasses import dataclass, field
from os import PathLike
from typing import Any, Final, Literal, TypeAlias

from dovrik_skill.loader.contracts import (
    LoadLimits,
    OmittedResource,
    ProvenanceInfo,
    ResourceEntry,
    SkillDocumentData,
    SkillLocatorData,
    SkillProvider,
)
from dovrik_skill.loader.local import LocalSkillProvider as LocalSkillProvider

SKILL_LOAD_RESULT_CONTRACT_VERSION: Final[str]
DEFAULT_MAX_RESOURCES: Final[int]
DUPLICATE_FRONTMATTER_WARNING: Final[str]
SYMLINK_OMITTED_WARNING: Final[str]

PublicErrorCode: TypeAlias = Literal[
    "invalid_name",
    "skill_not_found",
    "skill_unreadable",
    "skill_rejected",
    "skill_incompatible",
    "load_failed",
]

PUBLIC_ERROR_MESSAGES: Final[Mapping[str, str]]

@dataclass(frozen=True, slots=True)
class AvailableSkill:
    name: str
    description: str
    skill_root: str
    def to_dict(self) -> dict[str, Any]: ...

@dataclass(frozen=True, slots=True)
class SkillLoadErrorInfo:
    code: PublicErrorCode
    message: str
    loader_code: str
    detail: str
    def to_dict(self) -> dict[str, Any]: ...

@dataclass(frozen=True, slots=True)
class SkillLoadResult:
    status: Literal["ok", "error"]
    contract_version: str
    name: str
    frontmatter: Mapping[str, Any]
    provenance: ProvenanceInfo | None
    skill_root: str
    instructions: str
    resources: tuple[ResourceEntry, ...]
    omitted_resources: tuple[OmittedResource, ...]
    warnings: tuple[str, ...]
    error: SkillLoadErrorInfo | None
    available_skills: tuple[AvailableSkill, ...]
    _document: SkillDocumentData | None = field(default=None, repr=False, compare=False)
    @property
    def document(self) -> SkillDocumentData | None: ...
    def with_skill_root(self, skill_root: str) -> SkillLoadResult: ...
    def to_wire(self) -> dict[str, Any]: ...
    def to_model_text(self, *, max_resources: int = 50) -> str: ...
    def __post_init__(self) -> None: ...

async def load_skill_result(
    provider: SkillProvider,
    locator: SkillLocatorData,
    *,
    limits: LoadLimits | None = None,
    workspace_root: str | PathLike[str] | None = None,
) -> SkillLoadResult: ...

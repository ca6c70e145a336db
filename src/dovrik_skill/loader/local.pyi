from collections.abc import Callable, Mapping
from logging import Logger
from os import PathLike
from threading import Event
from typing import Any, ClassVar, Final, TypeAlias

from dovrik_skill.loader.contracts import LoadLimits, SkillDocumentData, SkillLocatorData
from dovrik_skill.loader.result import SkillLoadResult

logger: Final[Logger]

MetadataParser: TypeAlias = Callable[[str], tuple[Mapping[str, Any], str]]
PlatformMatcher: TypeAlias = Callable[[Mapping[str, Any]], bool]

class LocalSkillProvider:
    provider_id: ClassVar[str]
    provider_version: ClassVar[str]
    def __init__(
        self,
        *,
        strict_portability: bool | None = None,
        metadata_parser: MetadataParser | None = None,
        platform_matcher: PlatformMatcher | None = None,
    ) -> None: ...
    def load_sync(
        self,
        locator: SkillLocatorData,
        limits: LoadLimits | None = None,
        *,
        cancel_event: Event | None = None,
    ) -> SkillDocumentData: ...
    async def load(self, locator: SkillLocatorData, limits: LoadLimits | None = None) -> SkillDocumentData: ...
    async def load_result(
        self,
        locator: SkillLocatorData,
        limits: LoadLimits | None = None,
        *,
        workspace_root: str | PathLike[str] | None = None,
    ) -> SkillLoadResult: ...
    async def load_async(
        self, locator: SkillLocatorData, limits: LoadLimits | None = None
    ) -> SkillDocumentData: ...

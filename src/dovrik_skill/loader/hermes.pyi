from typing import ClassVar, Final

from dovrik_skill.loader.local import LocalSkillProvider

__all__ = ["HermesSkillProvider"]

HERMES_SOURCE_PROVIDER: Final[str]
HERMES_SOURCE_VERSION: Final[str]

class HermesSkillProvider(LocalSkillProvider):
    provider_id: ClassVar[str]
    provider_version: ClassVar[str]
    def __init__(self) -> None: ...

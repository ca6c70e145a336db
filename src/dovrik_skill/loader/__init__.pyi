from dovrik_skill.loader import (
    contracts as contracts,
    hermes as hermes,
    local as local,
    result as result,
    summaries as summaries,
)
from dovrik_skill.loader.contracts import (
    LoadError as LoadError,
    LoadLimits as LoadLimits,
    OmittedResource as OmittedResource,
    ResourceEntry as ResourceEntry,
    SkillDocumentData as SkillDocumentData,
    SkillLocatorData as SkillLocatorData,
    SkillProvider as SkillProvider,
    SourceInfo as SourceInfo,
)
from dovrik_skill.loader.hermes import HermesSkillProvider as HermesSkillProvider
from dovrik_skill.loader.local import LocalSkillProvider as LocalSkillProvider
from dovrik_skill.loader.result import (
    DEFAULT_MAX_RESOURCES as DEFAULT_MAX_RESOURCES,
    DUPLICATE_FRONTMATTER_WARNING as DUPLICATE_FRONTMATTER_WARNING,
    PUBLIC_ERROR_MESSAGES as PUBLIC_ERROR_MESSAGES,
    SKILL_LOAD_RESULT_CONTRACT_VERSION as SKILL_LOAD_RESULT_CONTRACT_VERSION,
    SYMLINK_OMITTED_WARNING as SYMLINK_OMITTED_WARNING,
    AvailableSkill as AvailableSkill,
    PublicErrorCode as PublicErrorCode,
    SkillLoadErrorInfo as SkillLoadErrorInfo,
    SkillLoadResult as SkillLoadResult,
    load_skill_result as load_skill_result,
)

__all__ = [
    "AvailableSkill",
    "DEFAULT_MAX_RESOURCES",
    "DUPLICATE_FRONTMATTER_WARNING",
    "HermesSkillProvider",
    "LoadError",
    "LoadLimits",
    "LocalSkillProvider",
    "OmittedResource",
    "PUBLIC_ERROR_MESSAGES",
    "PublicErrorCode",
    "ResourceEntry",
    "SKILL_LOAD_RESULT_CONTRACT_VERSION",
    "SYMLINK_OMITTED_WARNING",
    "SkillDocumentData",
    "SkillLoadErrorInfo",
    "SkillLoadResult",
    "SkillLocatorData",
    "SkillProvider",
    "SourceInfo",
    "load_skill_result",
]

"""Dovrik Skill — a standalone Loader and Executor for bounded local Skill runs."""

from dovrik_skill import loader as loader
from dovrik_skill.api import (
    CallerToolSpec as CallerToolSpec,
    DovrikSkill as DovrikSkill,
    DovrikSkillClient as DovrikSkillClient,
    MissingModelError as MissingModelError,
    PublicDependencies as PublicDependencies,
    PublicRunRequest as PublicRunRequest,
    RunItem as RunItem,
    SkillRunEvent as SkillRunEvent,
    SkillRunResult as SkillRunResult,
)
from dovrik_skill.loader import (
    HermesSkillProvider as HermesSkillProvider,
    LoadError as LoadError,
    LoadLimits as LoadLimits,
    LocalSkillProvider as LocalSkillProvider,
    ResourceEntry as ResourceEntry,
    SkillDocumentData as SkillDocumentData,
    SkillLoadResult as SkillLoadResult,
    SkillLocatorData as SkillLocatorData,
    SkillProvider as SkillProvider,
    load_skill_result as load_skill_result,
)
from dovrik_skill.metadata import (
    parse_frontmatter as parse_frontmatter,
    skill_matches_platform as skill_matches_platform,
)

__all__ = [
    "CallerToolSpec",
    "DovrikSkillClient",
    "DovrikSkill",
    "MissingModelError",
    "PublicDependencies",
    "PublicRunRequest",
    "RunItem",
    "SkillRunEvent",
    "SkillRunResult",
    "HermesSkillProvider",
    "LoadError",
    "LoadLimits",
    "LocalSkillProvider",
    "ResourceEntry",
    "SkillDocumentData",
    "SkillLoadResult",
    "SkillLocatorData",
    "SkillProvider",
    "load_skill_result",
    "parse_frontmatter",
    "skill_matches_platform",
]

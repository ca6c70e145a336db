"""The Hermes-compatible provider and the loader package surface."""

import subprocess
import sys

import pytest

import dovrik_skill.loader as loader
from dovrik_skill.loader import HermesSkillProvider, LoadError, LocalSkillProvider
from dovrik_skill.loader import hermes
from support.skill_trees import locator, skill_md, write_skill

EXPECTED_ALL = [
    "AvailableSkill", "DEFAULT_MAX_RESOURCES", "DUPLICATE_FRONTMATTER_WARNING", "HermesSkillProvider",
    "LoadError", "LoadLimits", "LocalSkillProvider", "OmittedResource", "PUBLIC_ERROR_MESSAGES",
    "PublicErrorCode", "ResourceEntry", "SKILL_LOAD_RESULT_CONTRACT_VERSION", "SYMLINK_OMITTED_WARNING",
    "SkillDocumentData", "SkillLoadErrorInfo", "SkillLoadResult", "SkillLocatorData", "SkillProvider",
    "SourceInfo", "load_skill_result",
]


def test_identity_and_settings():
    import dovrik_skill.metadata as metadata

    provider = HermesSkillProvider()
    assert isinstance(provider, LocalSkillProvider)
    assert HermesSkillProvider.__mro__[1] is LocalSkillProvider
    assert (provider.provider_id, provider.provider_version) == (
        "hermes-source", "e624e9fde561e1add9388384012b295fde669ade"
    )
    assert (hermes.HERMES_SOURCE_PROVIDER, hermes.HERMES_SOURCE_VERSION) == (
        provider.provider_id, provider.provider_version
    )
    assert hermes.__all__ == ["HermesSkillProvider"]
    assert provider._metadata_parser is metadata.parse_frontmatter
    assert provider._platform_matcher is metadata.skill_matches_platform
    assert (provider._strict_portability, provider._recovers_compatibility_scalar) == (False, False)
    for kwargs in ({"strict_portability": True}, {"strict_portability": False}):
        with pytest.raises(TypeError):
            HermesSkillProvider(**kwargs)


def test_loads_with_hermes_metadata_rules(tmp_path):
    write_skill(tmp_path, "Some_Dir", text=skill_md("Display Name"), files={"a.txt": "a"})
    document = HermesSkillProvider().load_sync(locator(tmp_path, "Some_Dir"))
    assert document.name == "Display Name"
    assert document.provenance.provider == "hermes-source"
    assert [entry.path for entry in document.resources] == ["a.txt"]

    write_skill(tmp_path, "plain", text="Just instructions, no frontmatter.\n")
    document = HermesSkillProvider().load_sync(locator(tmp_path, "plain"))
    assert (document.name, dict(document.frontmatter)) == ("plain", {})
    with pytest.raises(LoadError) as caught:
        LocalSkillProvider().load_sync(locator(tmp_path, "plain"))
    assert caught.value.code == "invalid_document"

    write_skill(tmp_path, "blank-name", text="---\nname: '   '\n---\n\nbody\n")
    assert HermesSkillProvider().load_sync(locator(tmp_path, "blank-name")).name == "blank-name"


def test_platform_field_decides_only_under_hermes(tmp_path):
    other_platform = "linux" if sys.platform == "darwin" else "macos"
    write_skill(tmp_path, "demo", text=skill_md("demo", extra=f"platforms: [{other_platform}]\n"))
    with pytest.raises(LoadError) as caught:
        HermesSkillProvider().load_sync(locator(tmp_path, "demo"))
    assert (caught.value.code, str(caught.value)) == (
        "platform_mismatch", "Skill 'demo' is not compatible with this platform"
    )
    # The plain provider keeps the field as inert metadata.
    assert "platforms" in LocalSkillProvider().load_sync(locator(tmp_path, "demo")).frontmatter


def test_package_surface():
    assert loader.__all__ == EXPECTED_ALL
    namespace = {}
    exec("from dovrik_skill.loader import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(EXPECTED_ALL)


def test_package_import_does_not_load_the_metadata_functions():
    code = (
        "import sys, dovrik_skill.loader as l\n"
        "assert 'dovrik_skill.metadata' not in sys.modules\n"
        "assert 'yaml' not in sys.modules\n"
        "for name in ('contracts', 'summaries', 'local', 'hermes', 'result'):\n"
        "    assert 'dovrik_skill.loader.' + name in sys.modules, name\n"
        "l.HermesSkillProvider()\n"
        "assert 'dovrik_skill.metadata' in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)

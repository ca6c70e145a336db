"""Load one Skill from a Skills root and print what the loader made of it.

    python examples/load_skill.py <skills-root> <ref>
"""

import asyncio
import pathlib
import sys

from dovrik_skill.loader import LocalSkillProvider, SkillLocatorData, load_skill_result


async def main(root: str, ref: str) -> None:
    locator = SkillLocatorData(pathlib.Path(root).resolve().as_uri(), ref)
    document = await LocalSkillProvider().load(locator)
    print(document.to_json())
    result = await load_skill_result(LocalSkillProvider(), locator)
    print(result.to_model_text())


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:3]))

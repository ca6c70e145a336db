"""The main road with full type annotations: load a Skill, run it, offer a tool.

    python examples/typed_run.py <skill-directory> <query>

Loading needs nothing but the Skill directory. Both runs use the default model
runtime, so they need the Ostrel library installed and `OPENAI_API_KEY` set.
The script is checked with `mypy --strict`, so it also shows what the
package's type stubs promise.
"""

import asyncio
import pathlib
import sys
import uuid
from collections.abc import AsyncIterator, Mapping
from typing import Any

from dovrik_skill import (
    CallerToolSpec,
    DovrikSkill,
    DovrikSkillClient,
    LocalSkillProvider,
    PublicDependencies,
    PublicRunRequest,
    RunItem,
    SkillDocumentData,
    SkillLocatorData,
    SkillRunEvent,
    SkillRunResult,
)
from dovrik_skill.executor import TerminalStatus, ToolContext


def locator_for(skill_dir: pathlib.Path) -> SkillLocatorData:
    return SkillLocatorData(source=skill_dir.parent.as_uri(), ref=skill_dir.name)


async def load(skill_dir: pathlib.Path) -> SkillDocumentData:
    document = await LocalSkillProvider().load(locator_for(skill_dir))
    paths = ", ".join(resource.path for resource in document.resources)
    print(f"loaded {document.name!r} ({document.content_sha256[:12]}): {paths or 'no resources'}")
    return document


def count_words(arguments: Mapping[str, Any], context: ToolContext) -> dict[str, Any]:
    """A caller tool that also reads its call's context."""
    text = str(arguments["text"])
    return {"words": len(text.split()), "seconds_left": context.remaining_timeout}


COUNT_WORDS = CallerToolSpec(
    capability_id="text.count_words@1",
    name="count_words",
    description="Count the words of a text.",
    input_schema={
        "type": "object",
        "properties": {"text": {"type": "string"}},
        "required": ["text"],
        "additionalProperties": False,
    },
    output_schema={"type": "object", "required": ["words"]},
    effects={
        "side_effect": "none",
        "idempotency": "intrinsic",
        "retry": "safe",
        "cancellation": "cooperative",
        "sandbox": "not_applicable",
        "network_access": False,
    },
    handler=count_words,
)


async def consume(stream: AsyncIterator[RunItem]) -> SkillRunResult:
    result: SkillRunResult | None = None
    async for item in stream:
        if isinstance(item, SkillRunEvent):
            print(f"  event {item.sequence} {item.type}{' (terminal)' if item.terminal else ''}")
        else:
            result = item
    assert result is not None, "a run stream always ends with its result"
    return result


async def main(skill_dir: pathlib.Path, query: str) -> bool:
    document = await load(skill_dir)

    print("facade run:")
    quick = await consume(DovrikSkill.run(skill=skill_dir, query=query))
    print(f"  {quick.status.value}: {quick.output_text!r}")

    print("client run with a caller tool:")
    identity = uuid.uuid4().hex
    request = PublicRunRequest(
        request_id=f"typed-{identity}",
        query=query,
        skill_source=locator_for(skill_dir).source,
        skill_ref=document.ref,
        caller_kind="direct",
        correlation_id=identity,
        model_id=DovrikSkill.default_model_id,
        allowed_tools=[COUNT_WORDS.capability_id],
    )
    client = DovrikSkillClient(
        PublicDependencies(provider=LocalSkillProvider(), caller_tools=(COUNT_WORDS,))
    )
    full = await consume(client.run(request))
    receipts = len(full.tool_receipts)
    print(f"  {full.status.value} after {full.turns_used} turn(s), {receipts} receipt(s)")
    return quick.status is TerminalStatus.SUCCEEDED and full.succeeded


if __name__ == "__main__":
    ok = asyncio.run(main(pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]))
    sys.exit(0 if ok else 1)

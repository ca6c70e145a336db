"""Run one Skill end to end with a scripted model and print the run's stream.

    python examples/run_skill.py <skills-root> <ref>

The scripted model first calls the caller tool `list_changes`, then answers
with text built from the tool's result. Each event is printed in its wire
form, then the result.
"""

import asyncio
import json
import pathlib
import sys
import uuid
from collections.abc import Mapping
from typing import Any

from dovrik_skill import CallerToolSpec, DovrikSkillClient, PublicDependencies, PublicRunRequest
from dovrik_skill.executor import ModelReplyData, ToolCallData

CHANGES = ["Loader refuses links inside a Skill.", "Runs report one verified result."]


def list_changes(arguments: Mapping[str, Any]) -> dict[str, Any]:
    """The caller tool: the merged changes since a tag."""
    return {"since": arguments["since"], "changes": CHANGES}


LIST_CHANGES = CallerToolSpec(
    capability_id="release.list_changes@1",
    name="list_changes",
    description="List the merged changes since a tag.",
    input_schema={
        "type": "object",
        "properties": {"since": {"type": "string"}},
        "required": ["since"],
        "additionalProperties": False,
    },
    output_schema={"type": "object", "required": ["changes"]},
    effects={
        "side_effect": "read",
        "idempotency": "none",
        "retry": "never",
        "cancellation": "cooperative",
        "sandbox": "not_applicable",
        "network_access": False,
    },
    handler=list_changes,
)


class ScriptedModel:
    """Calls the caller tool on the first turn, then answers from its result."""

    async def complete(self, messages: list[dict[str, Any]], *, model_id: str, timeout: float,
                       tools: list[dict[str, Any]] | None = None) -> ModelReplyData:
        tool_results = [message for message in messages if message["role"] == "tool"]
        if not tool_results:
            call = ToolCallData(call_id="call-1", capability_id=LIST_CHANGES.capability_id,
                                name=LIST_CHANGES.name, arguments={"since": "v1.1"})
            return ModelReplyData(text=None, tool_calls=(call,))
        outcome = json.loads(tool_results[-1]["content"])
        lines = "\n".join(f"- {change}" for change in outcome["output"]["changes"])
        return ModelReplyData(text=f"# Release notes\n\n{lines}", tool_calls=())


async def main(root: str, ref: str) -> None:
    identity = uuid.uuid4().hex
    request = PublicRunRequest(
        request_id=f"example-{identity}",
        query="Draft the release notes since v1.1.",
        skill_source=pathlib.Path(root).resolve().as_uri(),
        skill_ref=ref,
        caller_kind="direct",
        correlation_id=identity,
        model_id="scripted/release-notes",
        allowed_tools={LIST_CHANGES.capability_id},
    )
    client = DovrikSkillClient(PublicDependencies(model=ScriptedModel(), caller_tools=(LIST_CHANGES,)))
    async for item in client.run(request):
        print(json.dumps(item.to_wire(), indent=2, ensure_ascii=False))


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:3]))

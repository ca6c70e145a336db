"""Sandboxed workspace capabilities for Skill runs."""

from dovrik_skill.workspace import contracts as contracts, runtime as runtime
from dovrik_skill.workspace.contracts import (
    SandboxBackend as SandboxBackend,
    WorkspacePolicy as WorkspacePolicy,
)
from dovrik_skill.workspace.runtime import (
    SandboxedWorkspaceRuntime as SandboxedWorkspaceRuntime,
    WorkspaceToolRuntime as WorkspaceToolRuntime,
    lazy_workspace_tool_runtime as lazy_workspace_tool_runtime,
    public_dovrik_sandbox_primitives as public_dovrik_sandbox_primitives,
)

__all__ = [
    "SandboxBackend",
    "SandboxedWorkspaceRuntime",
    "WorkspacePolicy",
    "WorkspaceToolRuntime",
    "lazy_workspace_tool_runtime",
    "public_dovrik_sandbox_primitives",
]

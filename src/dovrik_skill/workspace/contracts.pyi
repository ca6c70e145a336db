from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Protocol, runtime_checkable

class WorkspaceError(Exception):
    code: str
    message: str
    def __init__(self, code: str, message: str) -> None: ...

@dataclass(frozen=True, slots=True)
class WorkspacePolicy:
    max_files: int = 100
    max_total_bytes: int = 10000000
    max_file_bytes: int = 1000000
    command_timeout_seconds: float = 20.0
    max_command_output_bytes: int = 100000
    environment_allowlist: tuple[str, ...] = ()
    network_access: bool = False
    # An allow-list given as a list is stored as a tuple.
    def __init__(
        self,
        max_files: int = 100,
        max_total_bytes: int = 10000000,
        max_file_bytes: int = 1000000,
        command_timeout_seconds: float = 20.0,
        max_command_output_bytes: int = 100000,
        environment_allowlist: Sequence[str] = (),
        network_access: bool = False,
    ) -> None: ...
    @classmethod
    def from_mapping(cls, policy: Mapping[str, Any]) -> WorkspacePolicy: ...
    def __post_init__(self) -> None: ...

@runtime_checkable
class WorkspaceSandbox(Protocol):
    async def execute_code(self, code: str, *, timeout: float | None = None) -> Any: ...

class SandboxBackend(Protocol):
    async def create(self, request_id: str, policy: WorkspacePolicy) -> WorkspaceSandbox: ...
    async def terminate(self, sandbox: WorkspaceSandbox) -> None: ...
    @property
    def backend_name(self) -> str: ...

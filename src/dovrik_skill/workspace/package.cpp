// The dovrik_skill.workspace package: the public face of the workspace runtime.
#include "pyrt/pyrt.h"

// Importing the package loads the contracts module and then the runtime module, and binds selected
// names from them, so each one is the same object as in its defining module. The __all__ list is
// written out separately, so a new public name has to be added to the binding and to the list.
PYRT_SUBMODULE(workspace, "dovrik_skill.workspace", true) {
    m.attr("__doc__") = "Sandboxed workspace capabilities for Skill runs.";
    nb::object contracts = pyrt::import("dovrik_skill.workspace.contracts");
    m.attr("SandboxBackend") = contracts.attr("SandboxBackend");
    m.attr("WorkspacePolicy") = contracts.attr("WorkspacePolicy");
    nb::object runtime = pyrt::import("dovrik_skill.workspace.runtime");
    for (const char* name : {"SandboxedWorkspaceRuntime", "WorkspaceToolRuntime",
                             "lazy_workspace_tool_runtime", "public_dovrik_sandbox_primitives"})
        m.attr(name) = runtime.attr(name);
    nb::list exported;
    for (const char* name : {"SandboxBackend", "SandboxedWorkspaceRuntime", "WorkspacePolicy",
                             "WorkspaceToolRuntime", "lazy_workspace_tool_runtime",
                             "public_dovrik_sandbox_primitives"})
        exported.append(name);
    m.attr("__all__") = exported;
}

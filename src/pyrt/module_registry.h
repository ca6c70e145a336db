// Sub-modules served from inside the one extension.
//
// Each C++ source that implements a Python module registers it with
//
//   PYRT_SUBMODULE(executor_contracts, "dovrik_skill.executor.contracts", false) {
//       m.attr("X") = ...;   // `m` is the nb::module_ being executed
//   }
//
// The package's meta-path finder creates and executes a registered module on
// its first import only.
#pragma once

namespace pyrt {

using ModuleExec = void (*)(nb::module_ module);

struct SubmoduleInfo {
    const char* name;
    bool is_package;
    ModuleExec exec;
};

// Registers a module at static-initialisation time.
struct SubmoduleRegistration {
    SubmoduleRegistration(const char* name, bool is_package, ModuleExec exec);
};

// The registered module of that dotted name, or nullptr.
const SubmoduleInfo* find_submodule(std::string_view name);

// Installs the finder for every registered module below `package` at the
// front of sys.meta_path (once per interpreter).
void install_submodule_finder(nb::module_ package);

}  // namespace pyrt

#define PYRT_SUBMODULE(ident, dotted_name, is_package)                         \
    static void pyrt_submodule_exec_##ident(nb::module_ m);                    \
    static const ::pyrt::SubmoduleRegistration pyrt_submodule_reg_##ident{     \
        dotted_name, is_package, &pyrt_submodule_exec_##ident};                \
    static void pyrt_submodule_exec_##ident([[maybe_unused]] nb::module_ m)

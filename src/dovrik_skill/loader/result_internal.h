// Shared between the files of the module dovrik_skill.loader.result: the
// record classes made at module execution and the assembly functions.
#pragma once

#include "pyrt/pyrt.h"

namespace dovrik_skill::loader::result {

// Set once while the module executes; process lifetime.
struct ResultClasses {
    PyObject* module = nullptr;
    PyObject* skill_load_result = nullptr;
    PyObject* available_skill = nullptr;
    PyObject* error_info = nullptr;
    PyObject* public_messages = nullptr;
};
extern ResultClasses classes;

inline constexpr const char* kModule = "dovrik_skill.loader.result";
inline constexpr const char* kContractVersion = "2.0";

// Adds load_skill_result and its private helpers (_error_result,
// _skill_root_for, _public_error_code) to the executing module.
void add_assembly(nb::module_ m);

}  // namespace dovrik_skill::loader::result

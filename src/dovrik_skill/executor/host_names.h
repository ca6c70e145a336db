// Host values the executor's files name by C text: interned attribute and
// key names, and values of host modules, each made once for the process.
#pragma once

#include "pyrt/pyrt.h"

namespace dovrik::engine {

// The interned str of `text`, made once and kept for the process: the cheap
// way to name an attribute or a key, `obj.attr(interned("name"))`.
nb::handle interned(const char* text);
// A process-lifetime value found once per place it is written, e.g.
// CACHED(contract("ToolCallData")); `lookup` names constants only.
// No guarded static: `lookup` may run host code that lets another thread
// take the GIL and reach the same place, which must not then wait on a
// guard held by the first. Both find the same kept value.
#define CACHED(lookup)                                                        \
    ([]() -> nb::handle {                                                     \
        static PyObject* cached = nullptr;                                    \
        if (!cached) cached = nb::handle(lookup).ptr();                       \
        return nb::handle(cached);                                            \
    }())
// interned(text), found once per place it is written: INTERNED("name").
#define INTERNED(text) CACHED(::dovrik::engine::interned(text))
// `module.<name>`, imported once and kept for the process.
nb::handle module_value(const char* module, const char* name);

}  // namespace dovrik::engine

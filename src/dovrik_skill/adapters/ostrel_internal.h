// Shared pieces of the Ostrel adapter module: attribute helpers, the
// projection functions the model runtime calls and the class factories the
// module runs when it executes.
#pragma once

#include "pyrt/pyrt.h"

namespace dovrik_skill::ostrel {

inline constexpr const char* kModuleName = "dovrik_skill.adapters.ostrel";

// The module logger "dovrik_skill.adapters.ostrel".
pyrt::Logger& logger();

// `getattr(object, name)` when present, else an invalid handle.
nb::object optional_attr(nb::handle object, const char* name);
// `getattr(object, name, fallback)`.
nb::object attr_or(nb::handle object, const char* name, nb::handle fallback);
using pyrt::truthy;
// `mapping[key]`, raising KeyError when absent.
nb::object item(nb::handle mapping, const char* key);
// `mapping.get(key, fallback)`.
nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback);
// `dict(value)`: a new plain mapping copied one level.
nb::object plain_dict(nb::handle value);
// `str(value)`.
nb::object text_of(nb::handle value);
// Whether an exception object belongs to the host's `Exception` family.
bool is_ordinary_error(nb::handle exception);
bool matches(nb::handle exception, PyObject* type);

// Projection between neutral and provider forms.
nb::object project_message(nb::handle message);
nb::object provider_messages(nb::handle invoker, nb::handle messages, nb::handle native,
                             nb::handle datasaur);
bool is_native_invoker(nb::handle invoker);
bool is_datasaur_invoker(nb::handle invoker);
nb::object project_tool(nb::handle schema, bool native);
nb::object resolve_call(nb::handle call, nb::handle schemas_by_name);
nb::object structured_text(nb::handle output);
nb::object copy_restore_value(nb::handle value);

// Publishes the eight projection functions on the module.
void add_projection_functions(nb::module_ module);

// Class factories, in the order the module defines them.
nb::object make_emitter_like();
nb::object make_event_projector();
nb::object make_model_runtime();

}  // namespace dovrik_skill::ostrel

// Internal interface shared by the source files of dovrik_skill.api.
// Other modules reach the facade through its Python names only.
#pragma once

#include "pyrt/pyrt.h"

#include <string>

namespace dovrik::api {

using namespace nb::literals;

inline constexpr const char* kModule = "dovrik_skill.api";
inline constexpr const char* kCallerSourceId = "dovrik_skill.public_api.CallerToolSpec";
inline constexpr const char* kDefaultModelId = "openai/gpt-5.6-luna";
inline constexpr const char* kRunStarted = "dovrik_skill.run_started";
inline constexpr const char* kErrorEvent = "dovrik_skill.error";
inline constexpr int kContextParameterCount = 2;

// Classes and values this module defines, set while the module executes and
// kept for the life of the process.
struct ApiState {
    PyObject* module = nullptr;
    PyObject* public_run_request = nullptr;
    PyObject* public_dependencies = nullptr;
    PyObject* caller_tool_spec = nullptr;
    PyObject* caller_tool_adapter = nullptr;
    PyObject* composite_tool_runtime = nullptr;
    PyObject* client = nullptr;
    PyObject* workspace_unavailable_error = nullptr;
    PyObject* unregistered_capabilities_error = nullptr;
    PyObject* skill_load_error = nullptr;
    PyObject* missing_model_error = nullptr;
    PyObject* unsupported_model_provider_error = nullptr;
    PyObject* source_schema_dir = nullptr;  // pathlib.Path
    PyObject* loader_codes = nullptr;       // frozenset
    PyObject* loader_not_found_codes = nullptr;
    PyObject* capability_pattern = nullptr;  // compiled
    PyObject* name_pattern = nullptr;
};
ApiState& state();
pyrt::Logger& logger();

// ------------------------------------------------------------- host names

nb::handle host(const char* module, const char* name);  // cached attribute
nb::handle contract(const char* name);  // dovrik_skill.executor.contracts.<name>
nb::handle loader_name(const char* name);  // dovrik_skill.loader.<name>

bool is_instance(nb::handle value, nb::handle type);
bool is_str(nb::handle value);
bool is_awaitable(nb::handle value);
bool is_mapping(nb::handle value);
using pyrt::truthy;
using pyrt::equal;
double monotonic_now();
nb::object attr_or(nb::handle value, const char* name, nb::handle fallback);
// Whether the in-flight exception object `exc` is an instance of `type`.
bool matches(nb::handle exc, PyObject* type);

// --------------------------------------------------------------- pieces

// Records, aliases, constants and the schema reader (records.cpp).
void install_records(nb::module_ m);
nb::object load_schema(nb::handle name);
nb::object workspace_policy_wire(nb::handle policy);

// Composition errors and pre-flight failure mapping (errors.cpp).
void install_errors(nb::module_ m);
nb::object loader_error_code(nb::handle value);
nb::object public_skill_error_code(nb::handle loader_code);
nb::object loader_error_details(nb::handle loader_code, nb::handle line, nb::handle column);
nb::object preflight_failure(nb::handle exc);
nb::object preflight_result(nb::handle request, nb::handle status, double started,
                            nb::handle error);

// Caller tools (caller_spec.cpp, caller_adapter.cpp).
void install_caller_spec(nb::module_ m);
nb::object schema_digest(nb::handle input_schema, nb::handle output_schema);
void install_caller_adapter(nb::module_ m);
bool is_async_callable(nb::handle value);
bool handler_accepts_context(nb::handle value);

// Composite tool runtime (composite.cpp).
void install_composite(nb::module_ m);

// Run client and its relay (client.cpp, client_relay.cpp, client_preflight.cpp).
void add_relay_operations(nb::dict ns);
void add_preflight_operations(nb::dict ns);
void install_client(nb::module_ m);

// Low-code facade (facade.cpp).
void install_facade(nb::module_ m);

}  // namespace dovrik::api

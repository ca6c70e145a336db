// Small host helpers shared by the facade's source files.
#include "dovrik_skill/api/api_internal.h"

#include <map>
#include <string>
#include <utility>

namespace dovrik::api {

// The install functions fill this single instance and the operations read it when called, so a
// class must be installed before the first run that needs it.
ApiState& state() {
    static ApiState value;
    return value;
}

pyrt::Logger& logger() {
    static pyrt::Logger value{"dovrik_skill.api"};
    return value;
}

// Returns a borrowed handle that the cache keeps alive. Once a name has been looked up, replacing
// that attribute on its module has no effect here. Pass string literals only, since the map stores
// the pointers and not the text.
nb::handle host(const char* module, const char* name) {
    // Keyed by the two literal pointers; entries live for the process.
    static std::map<std::pair<const char*, const char*>, PyObject*> cache;
    auto key = std::make_pair(module, name);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    nb::object value = pyrt::import(module).attr(name);
    // The import may let another thread in to keep the same name first.
    found = cache.find(key);
    if (found != cache.end()) return found->second;
    // release() hands the reference to the cache, which never gives it back.
    return cache.emplace(key, value.release().ptr()).first->second;
}

nb::handle contract(const char* name) { return host("dovrik_skill.executor.contracts", name); }
nb::handle loader_name(const char* name) { return host("dovrik_skill.loader", name); }

bool is_instance(nb::handle value, nb::handle type) {
    int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

bool is_str(nb::handle value) { return PyUnicode_Check(value.ptr()); }

bool is_awaitable(nb::handle value) {
    return truthy(host("inspect", "isawaitable")(value));
}

bool is_mapping(nb::handle value) {
    return is_instance(value, host("collections.abc", "Mapping"));
}

double monotonic_now() { return nb::cast<double>(host("time", "monotonic")()); }

// Only a missing attribute yields the fallback. An attribute set to None is returned as None, and
// an error raised while reading it is propagated.
nb::object attr_or(nb::handle value, const char* name, nb::handle fallback) {
    PyObject* found = nullptr;
    int status = PyObject_GetOptionalAttrString(value.ptr(), name, &found);
    if (status < 0) throw nb::python_error();
    if (status == 0) return nb::borrow(fallback);
    return nb::steal(found);
}

// Tests the exception's type, so subclasses match as well.
bool matches(nb::handle exc, PyObject* type) {
    return PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), type) != 0;
}

}  // namespace dovrik::api

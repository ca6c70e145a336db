// Factories for the Python classes the package defines at module execution:
// frozen slotted dataclasses with C++ methods, string enumerations,
// run-time-checkable protocols and exception classes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pyrt {

// One dataclass field. Leave both defaults empty for a required field.
struct FieldSpec {
    std::string name;
    nb::object default_value = {};    // `field(default=...)`
    nb::object default_factory = {};  // `field(default_factory=...)`, called per instance
    bool compare = true;               // `field(compare=...)`
    bool repr = true;                  // `field(repr=...)`
};

struct RecordOptions {
    bool frozen = true;
    bool slots = true;
    bool eq = true;
    bool kw_only = false;
};

// `dataclasses.make_dataclass(name, fields, namespace=ns, module=module, ...)`.
// Functions in `ns` must already be method descriptors (see `method`).
nb::object make_record(const char* module, const char* name,
                       const std::vector<FieldSpec>& fields, nb::dict ns = nb::dict(),
                       RecordOptions options = {}, nb::tuple bases = nb::tuple());

// A C++ callable as a builtin function (see documented.h) that binds `self`
// when stored in a class namespace. Extra nanobind annotations (nb::arg,
// nb::kw_only, a documentation string) pass on; they name the parameters
// after `self`, which takes no nb::arg.
template <typename Func, typename... Extra>
nb::object method(const char* name, Func&& f, const Extra&... extra) {
    return builtin_method(
        nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), extra...));
}

// `property(getter, doc=doc)` over a C++ callable taking `self`.
template <typename Func>
nb::object property(Func&& getter, const char* doc = nullptr) {
    nb::object fget = function("fget", std::forward<Func>(getter), nb::is_method());
    nb::object doc_text = doc ? nb::object(nb::str(doc)) : nb::none();
    nb::handle property_type(reinterpret_cast<PyObject*>(&PyProperty_Type));
    return property_type(fget, nb::none(), nb::none(), doc_text);
}

// `staticmethod(f)` / `classmethod(f)` over a C++ callable (see `function`).
template <typename Func, typename... Extra>
nb::object static_method(const char* name, Func&& f, const Extra&... extra) {
    nb::object fn = function(name, std::forward<Func>(f), extra...);
    return nb::steal(PyStaticMethod_New(fn.ptr()));
}
template <typename Func, typename... Extra>
nb::object class_method(const char* name, Func&& f, const Extra&... extra) {
    nb::object fn = function(name, std::forward<Func>(f), extra...);
    return nb::steal(PyClassMethod_New(fn.ptr()));
}

// Sets a field of a frozen record from inside its construction steps
// (`object.__setattr__(self, name, value)`).
void set_frozen_field(nb::handle self, const char* name, nb::handle value);

// `types.new_class(name, bases, kwds)` with `ns` copied into the class body;
// `__module__` and `__qualname__` are set from `module` and `name`.
nb::object make_class(const char* module, const char* name, nb::tuple bases,
                      nb::dict ns = nb::dict(), nb::dict kwds = nb::dict());

// A run-time-checkable `typing.Protocol` whose body is `ns`.
nb::object make_protocol(const char* module, const char* name, nb::dict ns,
                         nb::tuple extra_bases = nb::tuple());

// An exception class deriving from `base` (Exception when empty).
nb::object make_exception(const char* module, const char* name,
                          nb::handle base = nb::handle(), nb::dict ns = nb::dict());

// A `(str, enum.Enum)` enumeration: members as (NAME, "value") pairs, in order.
nb::object make_str_enum(const char* module, const char* name,
                         const std::vector<std::pair<std::string, std::string>>& members,
                         nb::dict ns = nb::dict());

}  // namespace pyrt

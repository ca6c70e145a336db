// Functions and methods bound from C++ as builtin functions of the host.
//
// A nanobind function renders its signature line in front of its
// documentation string. Every function and method the package binds is
// instead a builtin function whose `__doc__` is exactly the documentation
// text given at the binding (none when there is none) and whose
// `__text_signature__` names the Python parameters, so that
// `inspect.signature` reports them. Each call forwards to the nanobind
// function doing the work.
#pragma once

#include <utility>

namespace pyrt {

// The builtin function over `target`, a nanobind function with one overload;
// `module` (may be null) becomes its `__module__`.
nb::object builtin_function(nb::handle target, const char* module = nullptr);

// The same, wrapped so that it binds `self` when stored in a class namespace.
nb::object builtin_method(nb::handle target);

// Gives the builtin functions of the namespace `ns` of a class or module
// (functions, methods, static and class methods, property getters) that have
// no module `module` as their `__module__`, as the functions of a class body
// or a module have; the class factories and the module finder call it.
void adopt_functions(nb::dict ns, const char* module);

// A C++ callable as a function named `name`. Extra nanobind annotations
// (nb::arg, nb::kw_only, a documentation string) pass on.
template <typename Func, typename... Extra>
nb::object function(const char* name, Func&& f, const Extra&... extra) {
    return builtin_function(nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...));
}

// Binds a C++ callable as the module function `name` of `module`.
template <typename Func, typename... Extra>
void def(nb::module_ module, const char* name, Func&& f, const Extra&... extra) {
    nb::object target = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
    nb::object module_name = module.attr("__name__");
    module.attr(name) = builtin_function(target, nb::cast<const char*>(module_name));
}

}  // namespace pyrt

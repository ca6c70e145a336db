// Callables whose documentation string is exactly the given text.
//
// A nanobind function renders its signature in front of its documentation
// string. The module's functions and methods present their own text only, so
// each is a builtin function that forwards every call to the nanobind
// function doing the work.
#include "dovrik_skill/executor/contracts_internal.h"

#include <array>
#include <cstddef>
#include <utility>

namespace dovrik_skill::run_contracts {

namespace {

// One forwarding entry point per documented callable; the module makes a few
// dozen, once per execution.
constexpr std::size_t kSlots = 128;

struct Slots {
    std::array<PyObject*, kSlots> targets{};
    std::array<PyMethodDef, kSlots> definitions{};
    std::size_t used = 0;
};

Slots& slots() {
    static Slots table;
    return table;
}

template <std::size_t Index>
PyObject* forward(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(slots().targets[Index], args, static_cast<size_t>(nargs), kwnames);
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t... Index>
constexpr std::array<FastCall, kSlots> entry_points(std::index_sequence<Index...>) {
    return {&forward<Index>...};
}

constexpr std::array<FastCall, kSlots> kEntryPoints =
    entry_points(std::make_index_sequence<kSlots>());

}  // namespace

nb::object documented_function(const char* name, nb::handle target, const char* doc) {
    Slots& table = slots();
    if (table.used == kSlots) pyrt::raise(PyExc_RuntimeError, "too many documented callables");
    std::size_t index = table.used++;
    table.targets[index] = keep(target);
    PyMethodDef& definition = table.definitions[index];
    definition.ml_name = name;
    definition.ml_meth =
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntryPoints[index]));
    definition.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    definition.ml_doc = doc;
    nb::str module_name(kModuleName);
    PyObject* function = PyCFunction_NewEx(&definition, nullptr, module_name.ptr());
    if (!function) throw nb::python_error();
    return nb::steal(function);
}

nb::object documented_method_of(const char* name, nb::handle target, const char* doc) {
    nb::object function = documented_function(name, target, doc);
    PyObject* method = PyInstanceMethod_New(function.ptr());
    if (!method) throw nb::python_error();
    return nb::steal(method);
}

}  // namespace dovrik_skill::run_contracts

// Freezing and thawing of frontmatter data held by skill documents and load
// results.
#include "dovrik_skill/loader/contracts_freezing.h"

namespace dovrik_skill::loader {
namespace {

pyrt::LazyAttr abc_mapping{"collections.abc", "Mapping"};

// Whether `value` is a collections.abc.Mapping. The built-in types that
// frontmatter leaves and lists are made of are answered without the
// class's host-level instance check, which no such type passes.
bool is_mapping(nb::handle value) {
    PyObject* raw = value.ptr();
    if (PyDict_Check(raw)) return true;
    if (PyUnicode_CheckExact(raw) || PyLong_CheckExact(raw) || PyBool_Check(raw) || PyFloat_CheckExact(raw) ||
        raw == Py_None || PyList_CheckExact(raw) || PyTuple_CheckExact(raw))
        return false;
    int found = PyObject_IsInstance(value.ptr(), abc_mapping.get().ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// Guards the recursion the way the interpreter guards its own.
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while freezing JSON data")) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// Copies `source` key by key, in its iteration order, through `convert`.
template <typename Convert>
nb::dict copy_mapping(nb::handle source, Convert convert) {
    nb::dict copy;
    if (PyDict_CheckExact(source.ptr())) {
        // Converting an item can run Python code that changes the source;
        // like the interpreter's own dict iteration, that is an error.
        const Py_ssize_t size = PyDict_GET_SIZE(source.ptr());
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(source.ptr(), &pos, &key, &item)) {
            nb::object held_key = nb::borrow(key), held_item = nb::borrow(item);
            copy[held_key] = convert(held_item);
            if (PyDict_GET_SIZE(source.ptr()) != size) {
                pyrt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
        }
        return copy;
    }
    for (nb::handle key : nb::iter(source)) copy[key] = convert(source[key]);
    return copy;
}

}  // namespace

nb::object freeze_json(nb::handle value) {
    RecursionGuard guard;
    if (is_mapping(value)) {
        nb::dict copy = copy_mapping(value, [](nb::handle item) { return freeze_json(item); });
        // What types.MappingProxyType(copy) makes.
        PyObject* proxy = PyDictProxy_New(copy.ptr());
        if (proxy == nullptr) throw nb::python_error();
        return nb::steal(proxy);
    }
    if (PyTuple_CheckExact(value.ptr())) {
        Py_ssize_t size = PyTuple_GET_SIZE(value.ptr());
        nb::object frozen = nb::steal(PyTuple_New(size));
        if (!frozen.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < size; ++i) {
            nb::object item = nb::borrow(PyTuple_GET_ITEM(value.ptr(), i));
            PyTuple_SET_ITEM(frozen.ptr(), i, freeze_json(item).release().ptr());
        }
        return frozen;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        // Iterated, not indexed by a size taken up front: freezing an item can
        // run Python code that shrinks a list.
        nb::list frozen;
        for (nb::handle item : nb::iter(value)) frozen.append(freeze_json(item));
        nb::object result = nb::steal(PyList_AsTuple(frozen.ptr()));
        if (!result.is_valid()) throw nb::python_error();
        return result;
    }
    return nb::borrow(value);
}

nb::object thaw_json(nb::handle value) {
    RecursionGuard guard;
    if (is_mapping(value)) {
        return copy_mapping(value, [](nb::handle item) { return thaw_json(item); });
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        nb::list thawed;
        for (nb::handle item : nb::iter(value)) thawed.append(thaw_json(item));
        return thawed;
    }
    return nb::borrow(value);
}

}  // namespace dovrik_skill::loader

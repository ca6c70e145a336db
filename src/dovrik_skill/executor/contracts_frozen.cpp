// The read-only mapping of run records and the freezing and detaching of
// nested JSON-like data.
#include "dovrik_skill/executor/contracts_internal.h"

#include <cmath>
#include <utility>

namespace dovrik_skill::run_contracts {

ModuleState& state() {
    static ModuleState module_state;
    return module_state;
}

PyObject* keep(nb::handle object) {
    return nb::borrow(object).release().ptr();
}

namespace {

pyrt::LazyAttr mapping_abc{"collections.abc", "Mapping"};

bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr())) return true;
    int result = PyObject_IsInstance(value.ptr(), mapping_abc.get().ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// Dicts whose items can be walked directly: plain dicts and frozen ones
// (neither overrides `items`).
bool walks_directly(nb::handle value) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    return type == reinterpret_cast<PyObject*>(&PyDict_Type) ||
           type == state().frozen_dict_type;
}

// Unpacks one item of `mapping.items()` into a key and a value, failing with
// the interpreter's own messages for `for key, value in ...`.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
        return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)),
                nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
    }
    nb::object iterator = nb::steal(PyObject_GetIter(pair.ptr()));
    if (!iterator.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair.ptr())->tp_iter == nullptr &&
            !PySequence_Check(pair.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(pair.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object parts[2];
    for (int i = 0; i < 2; ++i) {
        parts[i] = nb::steal(PyIter_Next(iterator.ptr()));
        if (!parts[i].is_valid()) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected 2, got %d)", i);
            }
            throw nb::python_error();
        }
    }
    nb::object surplus = nb::steal(PyIter_Next(iterator.ptr()));
    if (surplus.is_valid()) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {std::move(parts[0]), std::move(parts[1])};
}

// Calls `visit(key, value)` for each pair of `mapping.items()`, in order.
template <typename Visit>
void for_each_item(nb::handle mapping, Visit&& visit) {
    if (walks_directly(mapping)) {
        // Visiting may run code that changes the source: fail as the
        // interpreter's own dict iteration does instead of walking on.
        Py_ssize_t size = PyDict_GET_SIZE(mapping.ptr());
        Py_ssize_t remaining = size;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (true) {
            if (PyDict_GET_SIZE(mapping.ptr()) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw nb::python_error();
            }
            if (!PyDict_Next(mapping.ptr(), &position, &key, &value)) break;
            if (remaining-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                throw nb::python_error();
            }
            nb::object owned_key = nb::borrow(key);
            nb::object owned_value = nb::borrow(value);
            visit(owned_key, owned_value);
        }
        return;
    }
    nb::object items = get_attr(mapping, INTERNED("items").ptr());
    nb::object pairs = nb::steal(PyObject_CallNoArgs(items.ptr()));
    if (!pairs.is_valid()) throw nb::python_error();
    nb::object iterator = nb::steal(PyObject_GetIter(pairs.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object pair = nb::steal(raw);
        auto [key, value] = unpack_pair(pair);
        visit(key, value);
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// The items of a list or tuple as a tuple that nothing else can change.
nb::object sequence_snapshot(nb::handle value) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    PyObject* snapshot = nullptr;
    if (type == reinterpret_cast<PyObject*>(&PyTuple_Type)) {
        snapshot = nb::borrow(value).release().ptr();
    } else if (type == reinterpret_cast<PyObject*>(&PyList_Type)) {
        snapshot = PyList_AsTuple(value.ptr());
    } else {
        snapshot = PySequence_Tuple(value.ptr());  // subclasses iterate as they define
    }
    if (!snapshot) throw nb::python_error();
    return nb::steal(snapshot);
}

// Plain lists and tuples, which are never mappings: they skip the costly
// abstract-mapping test.
bool is_exact_sequence(nb::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    return type == &PyList_Type || type == &PyTuple_Type;
}

bool is_exact_scalar(nb::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    return value.is_none() || type == &PyUnicode_Type || type == &PyLong_Type ||
           type == &PyBool_Type;
}

nb::object null_unless_finite(nb::handle number) {
    return std::isfinite(PyFloat_AS_DOUBLE(number.ptr())) ? nb::borrow(number) : nb::none();
}

// A dict or frozen mapping whose values all stay themselves when frozen and
// when detached (None, bools, ints, strings, finite floats): its copy is one
// copy of its table.
bool holds_only_settled_values(nb::handle value) {
    if (!walks_directly(value)) return false;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(value.ptr(), &position, &key, &item)) {
        if (is_exact_scalar(item)) continue;
        if (Py_TYPE(item) == &PyFloat_Type && std::isfinite(PyFloat_AS_DOUBLE(item))) continue;
        return false;
    }
    return true;
}

// `into` (new, empty) given every item of `source`, in order.
nb::object filled(nb::object into, nb::handle source) {
    if (PyDict_Update(into.ptr(), source.ptr()) < 0) throw nb::python_error();
    return into;
}

}  // namespace

nb::object new_frozen_dict() {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(state().frozen_dict_type);
    nb::object empty_args = nb::steal(PyTuple_New(0));
    PyObject* mapping = type->tp_new(type, empty_args.ptr(), nullptr);
    if (!mapping) throw nb::python_error();
    return nb::steal(mapping);
}

nb::object as_tuple(nb::handle value) {
    PyObject* result = PySequence_Tuple(value.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

namespace {

// The one walk behind freezing and detaching: mappings and lists or tuples
// rebuilt in `Form`'s containers, their items walked again, leaves as `Form`
// keeps them.
template <typename Form>
nb::object walk_json(nb::handle value) {
    if (is_exact_scalar(value)) return nb::borrow(value);
    if (Py_TYPE(value.ptr()) == &PyFloat_Type) return Form::exact_float(value);
    if (holds_only_settled_values(value)) return filled(Form::mapping(), value);
    RecursionGuard guard(Form::context);
    if (!is_exact_sequence(value) && is_mapping(value)) {
        nb::object mapping = Form::mapping();
        for_each_item(value, [&](nb::handle key, nb::handle item) {
            put(mapping, key.ptr(), walk_json<Form>(item));
        });
        return mapping;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        nb::object items = sequence_snapshot(value);
        Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
        nb::object sequence = nb::steal(Form::new_sequence(size));
        if (!sequence.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < size; ++i)
            Form::set_item(sequence.ptr(), i,
                           walk_json<Form>(PyTuple_GET_ITEM(items.ptr(), i)).release().ptr());
        return sequence;
    }
    return Form::other_leaf(value);
}

// Mappings become frozen mappings, lists and tuples tuples; leaves stay.
struct Freezing {
    static constexpr const char* context = " while freezing contract data";
    static nb::object exact_float(nb::handle value) { return nb::borrow(value); }
    static nb::object mapping() { return new_frozen_dict(); }
    static PyObject* new_sequence(Py_ssize_t size) { return PyTuple_New(size); }
    static void set_item(PyObject* tuple, Py_ssize_t i, PyObject* item) {
        PyTuple_SET_ITEM(tuple, i, item);
    }
    static nb::object other_leaf(nb::handle value) { return nb::borrow(value); }
};

// Mappings become dicts, lists and tuples lists; leaves that are not JSON
// become None.
struct Detaching {
    static constexpr const char* context = " while detaching contract data";
    static nb::object exact_float(nb::handle value) { return null_unless_finite(value); }
    static nb::object mapping() {
        PyObject* plain = PyDict_New();
        if (!plain) throw nb::python_error();
        return nb::steal(plain);
    }
    static PyObject* new_sequence(Py_ssize_t size) { return PyList_New(size); }
    static void set_item(PyObject* list, Py_ssize_t i, PyObject* item) {
        PyList_SET_ITEM(list, i, item);
    }
    static nb::object other_leaf(nb::handle value) {
        // Subclasses of the JSON scalars (a string enumeration member, for one).
        if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
            PyUnicode_Check(value.ptr()))
            return nb::borrow(value);
        if (PyFloat_Check(value.ptr())) return null_unless_finite(value);
        return nb::none();
    }
};

// Detaching, then freezing what it made, in the one walk.
struct FrozenDetaching : Freezing {
    static constexpr const char* context = Detaching::context;
    static nb::object exact_float(nb::handle value) { return null_unless_finite(value); }
    static nb::object other_leaf(nb::handle value) {
        return walk_json<Freezing>(Detaching::other_leaf(value));
    }
};

}  // namespace

nb::object freeze_json(nb::handle value) { return walk_json<Freezing>(value); }

nb::object thaw_json(nb::handle value) { return walk_json<Detaching>(value); }

nb::object frozen_thaw(nb::handle value) { return walk_json<FrozenDetaching>(value); }

nb::object make_frozen_dict() {
    nb::dict ns;
    ns["__doc__"] = "JSON-compatible immutable mapping used by frozen contract records.";
    ns["__slots__"] = nb::tuple();
    // Takes `self` among its positional arguments: whatever it is called
    // with, even unbound with any first argument, it raises the same error.
    nb::object blocked = pyrt::builtin_method(nb::cpp_function(
        [](nb::args, nb::kwargs) { pyrt::raise(PyExc_TypeError, kImmutableMessage); },
        nb::name("_blocked"), nb::sig("def _blocked(self, *_args, **_kwargs)")));
    ns["_blocked"] = blocked;
    for (const char* name : {"__setitem__", "__delitem__", "clear", "pop", "popitem",
                             "setdefault", "update"}) {
        ns[name] = blocked;
    }
    ns["__ior__"] = pyrt::method(
        "__ior__",
        [](nb::handle self, nb::handle other) -> nb::object {
            return self.attr("_blocked")(other);
        },
        nb::arg("other").none(), "Block the in-place union operator, another dict mutation route.");
    ns["__deepcopy__"] = pyrt::method(
        "__deepcopy__",
        [](nb::handle self, nb::handle memo) -> nb::object {
            nb::object identity = nb::steal(PyLong_FromVoidPtr(self.ptr()));
            if (PyObject_SetItem(memo.ptr(), identity.ptr(), self.ptr()) < 0) {
                throw nb::python_error();
            }
            return nb::borrow(self);
        },
        nb::arg("memo").none());
    // Declared as `dict[str, Any]`: text keys, values of any kind.
    static pyrt::LazyAttr any{"typing", "Any"};
    nb::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
    nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    nb::object declared_base = nb::steal(
        PyObject_GetItem(dict_type.ptr(), nb::make_tuple(str_type, any.get()).ptr()));
    if (!declared_base.is_valid()) throw nb::python_error();
    nb::object frozen_type =
        pyrt::make_class(kModuleName, "_FrozenDict", nb::make_tuple(declared_base), ns);
    state().frozen_dict_type = keep(frozen_type);
    return frozen_type;
}

}  // namespace dovrik_skill::run_contracts

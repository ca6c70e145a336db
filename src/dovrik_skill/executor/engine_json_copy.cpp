// A native deep copy of JSON trees with the result of `copy.deepcopy`.
//
// Plain dicts and lists are copied, each source container once (a container
// reached twice is copied once and the copy shared, as deepcopy's memo does),
// tuples are rebuilt only when an item changed, and the atomic scalars (str,
// int, float, bool, None) and the records' frozen mappings (whose
// `__deepcopy__` shares them) are kept. A tree holding anything else is
// handed whole to `copy.deepcopy`, so no copy ever differs from the host's.
#include "dovrik_skill/executor/engine_internal.h"

#include "pyrt/recursion.h"

#include <unordered_map>

namespace dovrik::engine {

namespace {

class TreeCopy {
public:
    explicit TreeCopy(PyTypeObject* frozen_type) : frozen_type_(frozen_type) {}

    // A new reference, or nullptr when the tree is not plain JSON (no error
    // set then) or on a host failure (error set).
    PyObject* copy(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        if (is_atomic(type) || type == frozen_type_) return Py_NewRef(value);
        if (type != &PyDict_Type && type != &PyList_Type && type != &PyTuple_Type) {
            plain_ = false;
            return nullptr;
        }
        auto known = memo_.find(value);
        if (known != memo_.end()) return Py_NewRef(known->second);
        pyrt::RecursionGuard guard(" while copying JSON data");
        if (type == &PyDict_Type) return copy_dict(value);
        if (type == &PyList_Type) return copy_list(value);
        return copy_tuple(value);
    }

    bool plain() const { return plain_; }

private:
    static bool is_atomic(PyTypeObject* type) {
        return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
               type == &PyBool_Type || type == Py_TYPE(Py_None);
    }

    PyObject* copy_dict(PyObject* source) {
        if (holds_only_shared_values(source)) {
            // Nothing inside needs copying: one copy of the table itself.
            PyObject* target = PyDict_Copy(source);
            if (!target) return nullptr;
            memo_.emplace(source, target);
            keep_.append(nb::steal(target));
            return Py_NewRef(target);
        }
        PyObject* target = PyDict_New();
        if (!target) return nullptr;
        memo_.emplace(source, target);  // before the items: a cycle meets its copy
        keep_.append(nb::steal(target));
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(source, &position, &key, &item)) {
            if (!is_atomic(Py_TYPE(key))) {
                plain_ = false;
                return nullptr;
            }
            PyObject* copied = copy(item);
            if (!copied) return nullptr;
            int failed = PyDict_SetItem(target, key, copied);
            Py_DECREF(copied);
            if (failed < 0) return nullptr;
        }
        return Py_NewRef(target);
    }

    // Text keys and values that copying keeps as they are.
    bool holds_only_shared_values(PyObject* source) const {
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(source, &position, &key, &item)) {
            if (!is_atomic(Py_TYPE(key))) return false;
            PyTypeObject* type = Py_TYPE(item);
            if (!is_atomic(type) && type != frozen_type_) return false;
        }
        return true;
    }

    PyObject* copy_list(PyObject* source) {
        PyObject* target = PyList_New(0);
        if (!target) return nullptr;
        memo_.emplace(source, target);
        keep_.append(nb::steal(target));
        // No host code runs while copying plain data, so the source cannot
        // change under the walk.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source); ++i) {
            PyObject* copied = copy(PyList_GET_ITEM(source, i));
            if (!copied) return nullptr;
            int failed = PyList_Append(target, copied);
            Py_DECREF(copied);
            if (failed < 0) return nullptr;
        }
        return Py_NewRef(target);
    }

    PyObject* copy_tuple(PyObject* source) {
        Py_ssize_t size = PyTuple_GET_SIZE(source);
        nb::object items = nb::steal(PyTuple_New(size));
        if (!items.is_valid()) return nullptr;
        bool changed = false;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* copied = copy(PyTuple_GET_ITEM(source, i));
            if (!copied) return nullptr;
            changed = changed || copied != PyTuple_GET_ITEM(source, i);
            PyTuple_SET_ITEM(items.ptr(), i, copied);
        }
        // An item may have reached this tuple again through a cycle.
        auto known = memo_.find(source);
        if (known != memo_.end()) return Py_NewRef(known->second);
        if (!changed) return Py_NewRef(source);
        memo_.emplace(source, items.ptr());
        keep_.append(items);
        return items.release().ptr();
    }

    PyTypeObject* frozen_type_;
    std::unordered_map<PyObject*, PyObject*> memo_;  // source container -> its copy
    nb::list keep_;                                  // owns every copy the memo names
    bool plain_ = true;
};

}  // namespace

PyTypeObject* frozen_mapping_type() {
    return reinterpret_cast<PyTypeObject*>(CACHED(contract("_FrozenDict")).ptr());
}

nb::object json_copy(nb::handle value) {
    TreeCopy walk(frozen_mapping_type());
    PyObject* copied = walk.copy(value.ptr());
    if (copied) return nb::steal(copied);
    if (PyErr_Occurred()) throw nb::python_error();
    return deepcopy()(value);
}

}  // namespace dovrik::engine

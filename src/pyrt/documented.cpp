// Builtin functions over nanobind functions: the text signature drawn from
// the nanobind signature, the documentation text alone, and the forwarding.
#include "pyrt/pyrt.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyrt {

namespace {

// One forwarding entry point per slot. A builtin function made with no
// `self` learns nothing of itself when called, so each has an entry point of
// its own that knows its target. A slot is taken back when its function dies
// (some classes are made per call); when every slot is taken, the function
// carries its target as its `self` instead.
constexpr std::size_t kSlots = 1024;

// The texts a slot's definition points into.
struct SlotTexts {
    std::string name;
    std::string doc;
};

// Every member has a constant default (a text is held through a pointer, as
// not every standard library lets a default std::string be constant), so the
// table below is constant-initialised.
struct Slot {
    PyObject* target = nullptr;
    vectorcallfunc call = nullptr;  // the target's own vectorcall entry
    PyObject* watcher = nullptr;   // weak reference to the function, frees the slot
    PyObject* on_death = nullptr;  // the watcher's callback, made once per slot
    PyMethodDef definition{};
    std::unique_ptr<SlotTexts> texts;
};

struct Slots {
    std::array<Slot, kSlots> slots;
    std::vector<std::size_t> free;
    std::size_t used = 0;
};

// Constant-initialised: a call reads it with no initialisation guard.
constinit Slots slot_table;

Slots& table() { return slot_table; }

// Calls `target` through its own vectorcall entry when it has one (every
// nanobind function does), skipping the generic call's lookup and checks.
PyObject* call_target(PyObject* target, vectorcallfunc call, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
    if (call) return call(target, args, static_cast<size_t>(nargs), kwnames);
    return PyObject_Vectorcall(target, args, static_cast<size_t>(nargs), kwnames);
}

template <std::size_t Index>
PyObject* forward(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Slot& slot = table().slots[Index];
    // The cycle collector runs the slot's weak-reference callback before it
    // frees the function, so a finalizer in the same garbage may still call
    // it: that call fails instead of reaching a released target.
    if (!slot.target) {
        PyErr_SetString(PyExc_RuntimeError, "the function is no longer available");
        return nullptr;
    }
    return call_target(slot.target, slot.call, args, nargs, kwnames);
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t... Index>
constexpr std::array<FastCall, kSlots> entry_points(std::index_sequence<Index...>) {
    return {&forward<Index>...};
}

constexpr std::array<FastCall, kSlots> kEntryPoints = entry_points(std::make_index_sequence<kSlots>());

PyCFunction as_c_function(FastCall call) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call));
}

// A function that carries its target: `self` is a capsule owning the
// definition, its texts and the target.
struct Carried {
    PyMethodDef definition{};
    std::string name;
    std::string doc;
    PyObject* target = nullptr;
    vectorcallfunc call = nullptr;
};

constexpr const char* kCarriedName = "pyrt.builtin_target";

PyObject* forward_carried(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* carried = static_cast<Carried*>(PyCapsule_GetPointer(self, kCarriedName));
    if (!carried) return nullptr;
    return call_target(carried->target, carried->call, args, nargs, kwnames);
}

void release_carried(PyObject* capsule) {
    auto* carried = static_cast<Carried*>(PyCapsule_GetPointer(capsule, kCarriedName));
    Py_XDECREF(carried->target);
    delete carried;
}

nb::object carried_function(nb::handle target, std::string name, std::string doc, nb::handle module) {
    auto* carried = new Carried{};
    carried->name = std::move(name);
    carried->doc = std::move(doc);
    carried->definition.ml_name = carried->name.c_str();
    carried->definition.ml_meth = as_c_function(&forward_carried);
    carried->definition.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    carried->definition.ml_doc = carried->doc.empty() ? nullptr : carried->doc.c_str();
    PyObject* capsule = PyCapsule_New(carried, kCarriedName, &release_carried);
    if (!capsule) {
        delete carried;
        throw nb::python_error();
    }
    carried->target = nb::borrow(target).release().ptr();
    carried->call = PyVectorcall_Function(carried->target);
    nb::object owner = nb::steal(capsule);
    PyObject* function = PyCFunction_NewEx(&carried->definition, owner.ptr(), module.ptr());
    if (!function) throw nb::python_error();
    return nb::steal(function);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Splits `text` at the commas outside brackets and quotes.
std::vector<std::string_view> top_level_items(std::string_view text) {
    std::vector<std::string_view> items;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            items.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    std::string_view last = trim(text.substr(start));
    if (!last.empty()) items.push_back(last);
    return items;
}

// The source form of a default value that a text signature can carry (a
// literal the host reads back to an equal value), or false.
bool literal_default(nb::handle value, std::string& out) {
    if (value.ptr() == Py_Ellipsis) {
        out = "...";
        return true;
    }
    if (PyTuple_CheckExact(value.ptr())) {
        out = "(";
        Py_ssize_t size = PyTuple_GET_SIZE(value.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            std::string item;
            if (!literal_default(PyTuple_GET_ITEM(value.ptr(), i), item)) return false;
            out += (i ? ", " : "") + item;
        }
        out += size == 1 ? ",)" : ")";
        return true;
    }
    bool literal = value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
                   PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr()) ||
                   PyBytes_CheckExact(value.ptr());
    // Infinite and undefined floats print as names, not literals.
    if (!literal || (PyFloat_CheckExact(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))))
        return false;
    out = nb::cast<std::string>(nb::repr(value));
    return true;
}

// One parameter of a nanobind signature ("name: type = \N", "*", "/",
// "*args: tuple") in its text-signature form, or false when its default has
// no literal form.
bool parameter_text(std::string_view parameter, nb::handle defaults, std::string& out) {
    std::size_t name_end = parameter.find_first_of(":=");
    std::string_view name = trim(parameter.substr(0, name_end));
    out.assign(name);
    std::size_t equals = parameter.rfind(" = ");
    if (equals == std::string_view::npos) return true;
    std::string_view given = trim(parameter.substr(equals + 3));
    std::string literal;
    if (given.size() > 1 && given.front() == '\\') {
        std::size_t index = std::stoul(std::string(given.substr(1)));
        if (!literal_default(defaults[index], literal)) return false;
    } else {
        literal.assign(given);
    }
    out += "=";
    out += literal;
    return true;
}

// "(a, b=None, *, c=1)" for a nanobind function of one overload (given its
// `__nb_signature__`), or an empty text when its signature cannot be written
// as a text signature.
std::string text_signature(nb::handle overloads) {
    if (nb::len(overloads) != 1) return {};
    nb::object overload = overloads[0];
    std::string rendered = nb::cast<std::string>(overload[0]);
    nb::object defaults = overload[2];
    std::size_t open = rendered.find('(');
    if (open == std::string::npos) return {};
    int depth = 0;
    std::size_t close = open;
    for (; close < rendered.size(); ++close) {
        if (rendered[close] == '(' || rendered[close] == '[') ++depth;
        if (rendered[close] == ')' || rendered[close] == ']') --depth;
        if (depth == 0) break;
    }
    std::string_view inside = std::string_view(rendered).substr(open + 1, close - open - 1);
    std::string text = "(";
    bool first = true;
    for (std::string_view parameter : top_level_items(inside)) {
        std::string piece;
        if (!parameter_text(parameter, defaults, piece)) return {};
        if (!first) text += ", ";
        text += piece;
        first = false;
    }
    return text + ")";
}

std::string target_doc(nb::handle overloads) {
    nb::object doc = overloads[0][1];
    return doc.is_none() ? std::string() : nb::cast<std::string>(doc);
}

}  // namespace

nb::object builtin_function(nb::handle target, const char* module) {
    std::string name = nb::cast<std::string>(target.attr("__name__"));
    // Rendered afresh at each access, so it is read once.
    nb::object overloads = target.attr("__nb_signature__");
    std::string signature = text_signature(overloads);
    std::string doc = target_doc(overloads);
    // The host reads "name(signature)\n--\n\n" at the start of the text as
    // the text signature and shows only what follows as `__doc__`.
    std::string internal = signature.empty() ? doc : name + signature + "\n--\n\n" + doc;
    nb::object module_name = module ? nb::object(nb::str(module)) : nb::none();

    Slots& slots = table();
    std::size_t index;
    if (!slots.free.empty()) {
        index = slots.free.back();
        slots.free.pop_back();
    } else if (slots.used < kSlots) {
        index = slots.used++;
    } else {
        return carried_function(target, std::move(name), std::move(internal), module_name);
    }
    Slot& slot = slots.slots[index];
    Py_CLEAR(slot.watcher);  // the weak reference of the slot's previous function
    if (!slot.texts) slot.texts = std::make_unique<SlotTexts>();
    slot.texts->name = std::move(name);
    slot.texts->doc = std::move(internal);
    slot.definition.ml_name = slot.texts->name.c_str();
    slot.definition.ml_meth = as_c_function(kEntryPoints[index]);
    slot.definition.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    slot.definition.ml_doc = slot.texts->doc.empty() ? nullptr : slot.texts->doc.c_str();
    PyObject* function = PyCFunction_NewEx(&slot.definition, nullptr, module_name.ptr());
    if (!function) {
        slots.free.push_back(index);
        throw nb::python_error();
    }
    nb::object result = nb::steal(function);
    try {
        if (!slot.on_death) {
            slot.on_death = nb::cpp_function([index](nb::handle) {
                                Slots& owner = table();
                                Py_CLEAR(owner.slots[index].target);
                                owner.slots[index].call = nullptr;
                                owner.free.push_back(index);
                            }).release().ptr();
        }
        slot.watcher = PyWeakref_NewRef(function, slot.on_death);
        if (!slot.watcher) throw nb::python_error();
    } catch (...) {
        slots.free.push_back(index);  // no watcher will give the slot back
        throw;
    }
    slot.target = nb::borrow(target).release().ptr();
    slot.call = PyVectorcall_Function(slot.target);
    return result;
}

nb::object builtin_method(nb::handle target) {
    nb::object function = builtin_function(target);
    PyObject* method = PyInstanceMethod_New(function.ptr());
    if (!method) throw nb::python_error();
    return nb::steal(method);
}

void adopt_functions(nb::dict ns, const char* module) {
    nb::str module_name(module);
    for (auto [key, value] : ns) {
        nb::handle function = value;
        if (PyInstanceMethod_Check(value.ptr())) {
            function = PyInstanceMethod_GET_FUNCTION(value.ptr());
        } else if (Py_IS_TYPE(value.ptr(), &PyStaticMethod_Type) ||
                   Py_IS_TYPE(value.ptr(), &PyClassMethod_Type)) {
            function = value.attr("__func__");
        } else if (Py_IS_TYPE(value.ptr(), &PyProperty_Type)) {
            function = value.attr("fget");
        }
        // The wrappers hold their function, so the borrowed handle stays valid.
        if (PyCFunction_Check(function.ptr()) && function.attr("__module__").is_none())
            function.attr("__module__") = module_name;
    }
}

}  // namespace pyrt

// Run records made per tool call, and copies of them with fields changed.
//
// The run makes several records per tool call. Calling a record class runs
// its generated `__init__` in the interpreter, and `dataclasses.replace`
// first reads the record's field list and passes every field by keyword. For
// the per-call records both are made directly: a new instance, every field
// set as the generated `__init__` sets it, then the record's own
// `__post_init__`, so the object state is the same. A copy of any other
// class, a subclass of a record included, goes through `dataclasses.replace`.
#include "dovrik_skill/executor/engine_internal.h"

#include "dovrik_skill/executor/contracts_native.h"

#include <array>
#include <cstring>
#include <vector>

namespace dovrik::engine {

namespace {

constexpr std::size_t kMaxFields = 12;  // the widest per-call record has 10

struct RecordLayout {
    PyObject* type = nullptr;
    std::vector<PyObject*> names;  // interned field names, in field order
    // Where each field's slot lies in an instance (-1: not a plain slot),
    // valid while the class keeps the version tag it had when they were read.
    std::vector<Py_ssize_t> offsets;
    unsigned int version = 0;
};

// The slot offset of the class's own descriptor for `name`, or -1.
Py_ssize_t slot_offset(PyTypeObject* type, PyObject* name) {
    PyObject* descriptor = PyDict_GetItemWithError(type->tp_dict, name);
    if (!descriptor) {
        if (PyErr_Occurred()) throw nb::python_error();
        return -1;
    }
    if (!Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) return -1;
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & Py_RELATIVE_OFFSET)) return -1;
    return member->offset;
}

std::vector<RecordLayout>& layouts() {
    static std::vector<RecordLayout> known;
    if (known.empty()) {
        // Built whole before it is kept, so a failure part way leaves the
        // table empty and the next call builds it again; the references are
        // kept for the life of the process. Building it runs host code, so
        // another thread may have kept its own table meanwhile: that one
        // stays, as its callers may hold layouts of it.
        static pyrt::LazyAttr fields{"dataclasses", "fields"};
        std::vector<nb::object> types;
        std::vector<std::vector<nb::object>> names;
        for (const char* name : {"ToolCallData", "ToolReceiptData", "ToolContext", "SkillEventData"}) {
            types.push_back(nb::borrow(contract(name)));
            std::vector<nb::object>& field_names = names.emplace_back();
            for (nb::handle field : fields.get()(contract(name))) {
                if (field_names.size() == kMaxFields)
                    pyrt::raise(PyExc_SystemError, "record has too many fields");
                PyObject* field_name = nb::object(field.attr(INTERNED("name"))).release().ptr();
                PyUnicode_InternInPlace(&field_name);
                field_names.push_back(nb::steal(field_name));
            }
        }
        std::vector<RecordLayout> built(types.size());
        for (std::size_t i = 0; i < types.size(); ++i) {
            auto* type = reinterpret_cast<PyTypeObject*>(types[i].ptr());
            for (nb::object& field_name : names[i])
                built[i].offsets.push_back(slot_offset(type, field_name.ptr()));
            built[i].version = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
        }
        for (std::size_t i = 0; i < types.size(); ++i) {
            built[i].type = types[i].release().ptr();
            for (nb::object& field_name : names[i])
                built[i].names.push_back(field_name.release().ptr());
        }
        if (known.empty()) known = std::move(built);
    }
    return known;
}

const RecordLayout* layout_of(PyObject* type) {
    for (const RecordLayout& layout : layouts())
        if (layout.type == type) return &layout;
    return nullptr;
}

// What the record class's generated `__init__` does with every field given:
// a new instance, each field set through object.__setattr__ (the record is
// frozen), then its `__post_init__` (its C++ step itself while the class
// holds the one it was made with).
nb::object construct(const RecordLayout& layout, PyObject* const* values, bool steps_done = false) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(layout.type);
    static pyrt::LazyValue no_arguments{[] { return nb::object(nb::tuple()); }};
    nb::object record = nb::steal(type->tp_new(type, no_arguments.get().ptr(), nullptr));
    if (!record.is_valid()) throw nb::python_error();
    for (size_t i = 0; i < layout.names.size(); ++i)
        if (PyObject_GenericSetAttr(record.ptr(), layout.names[i], values[i]) < 0)
            throw nb::python_error();
    if (auto step = dovrik_skill::run_contracts::native_post_init(type)) {
        if (!steps_done) step(record);
        return record;
    }
    PyObject* done = PyObject_CallMethodNoArgs(record.ptr(), INTERNED("__post_init__").ptr());
    if (!done) throw nb::python_error();
    Py_DECREF(done);
    return record;
}

}  // namespace

nb::object make_record(nb::handle type, std::initializer_list<nb::handle> values,
                       bool steps_done) {
    const RecordLayout* layout = layout_of(type.ptr());
    if (!layout || layout->names.size() != values.size())
        pyrt::raise(PyExc_SystemError, "unknown record layout");
    std::array<PyObject*, kMaxFields> raw;
    std::size_t count = 0;
    for (nb::handle value : values) {
        if (!value.is_valid()) pyrt::raise(PyExc_SystemError, "record field without a value");
        raw[count++] = value.ptr();
    }
    return construct(*layout, raw.data(), steps_done);
}

nb::object field(nb::handle record, nb::handle name) {
    PyTypeObject* type = Py_TYPE(record.ptr());
    const RecordLayout* layout = layout_of(reinterpret_cast<PyObject*>(type));
    // A class changed since its slots were read has a new version tag (or
    // none): its fields are then read the ordinary way.
    if (layout && layout->version != 0 && type->tp_version_tag == layout->version) {
        for (std::size_t i = 0; i < layout->names.size(); ++i) {
            if (layout->names[i] != name.ptr()) continue;
            if (layout->offsets[i] < 0) break;
            PyObject* value = *reinterpret_cast<PyObject**>(
                reinterpret_cast<char*>(record.ptr()) + layout->offsets[i]);
            if (value) return nb::borrow(value);
            break;  // an unset slot: the ordinary read raises its error
        }
    }
    PyObject* value = PyObject_GetAttr(record.ptr(), name.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

nb::object wire_form(nb::handle record) {
    if (auto wire = dovrik_skill::run_contracts::native_to_wire(Py_TYPE(record.ptr())))
        return wire(record);
    return record.attr(INTERNED("to_wire"))();
}

EventValue event_value(nb::handle record) {
    if (auto wire = dovrik_skill::run_contracts::native_frozen_wire(Py_TYPE(record.ptr())))
        return {wire(record), true};
    return {wire_form(record), false};
}

nb::object replace_fields(nb::handle record, std::initializer_list<FieldChange> changes) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(record.ptr()));
    const RecordLayout* layout = layout_of(type);
    if (!layout) {
        nb::dict keywords;
        for (const FieldChange& change : changes) keywords[change.name] = change.value;
        return dataclass_replace()(record, **keywords);
    }
    std::array<nb::object, kMaxFields> values;
    std::array<PyObject*, kMaxFields> raw;
    for (std::size_t i = 0; i < layout->names.size(); ++i) {
        PyObject* name = layout->names[i];
        // The layout's names are interned, so a changed field is found by identity.
        const FieldChange* changed = nullptr;
        for (const FieldChange& change : changes)
            if (change.name.ptr() == name) changed = &change;
        values[i] = changed ? nb::borrow(changed->value) : field(record, name);
        raw[i] = values[i].ptr();
    }
    return construct(*layout, raw.data());
}

}  // namespace dovrik::engine

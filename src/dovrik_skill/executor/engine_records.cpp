// Copies of run records with some fields changed.
//
// `dataclasses.replace` reads the record's field list and passes every field
// by keyword on each call. For the records the engine copies on every tool
// call, the same construction is made directly: the record's class called
// with each field in order, the changed ones replaced. The class runs its own
// `__init__` and `__post_init__` as replace would have it do, so the copy is
// the same object state. Any other class, a subclass of a record included,
// goes through `dataclasses.replace` itself.
#include "dovrik_skill/executor/engine_internal.h"

#include <cstring>
#include <vector>

namespace dovrik::engine {

namespace {

struct RecordLayout {
    PyObject* type = nullptr;
    std::vector<PyObject*> names;  // interned field names, in field order
};

const RecordLayout* layout_of(PyObject* type) {
    static std::vector<RecordLayout> layouts;
    if (layouts.empty()) {
        static pyrt::LazyAttr fields{"dataclasses", "fields"};
        for (const char* name : {"ToolCallData", "ToolReceiptData"}) {
            RecordLayout layout;
            layout.type = nb::borrow(contract(name)).release().ptr();
            for (nb::handle field : fields.get()(contract(name))) {
                PyObject* field_name = nb::object(field.attr("name")).release().ptr();
                PyUnicode_InternInPlace(&field_name);
                layout.names.push_back(field_name);
            }
            layouts.push_back(std::move(layout));
        }
    }
    for (const RecordLayout& layout : layouts)
        if (layout.type == type) return &layout;
    return nullptr;
}

}  // namespace

nb::object replace_fields(nb::handle record, std::initializer_list<FieldChange> changes) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(record.ptr()));
    const RecordLayout* layout = layout_of(type);
    if (!layout) {
        nb::dict keywords;
        for (const FieldChange& change : changes) keywords[change.name] = change.value;
        return dataclass_replace()(record, **keywords);
    }
    std::vector<nb::object> values;
    values.reserve(layout->names.size());
    for (PyObject* name : layout->names) {
        const FieldChange* changed = nullptr;
        for (const FieldChange& change : changes)
            if (PyUnicode_CompareWithASCIIString(name, change.name) == 0) changed = &change;
        values.push_back(changed ? nb::borrow(changed->value)
                                 : nb::steal(PyObject_GetAttr(record.ptr(), name)));
        if (!values.back().is_valid()) throw nb::python_error();
    }
    std::vector<PyObject*> arguments;
    arguments.reserve(values.size());
    for (const nb::object& value : values) arguments.push_back(value.ptr());
    PyObject* copy = PyObject_Vectorcall(type, arguments.data(), arguments.size(), nullptr);
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

}  // namespace dovrik::engine

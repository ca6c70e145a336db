// Records of the load contracts built without a call through the
// interpreter, where the record class lets that be exactly its own
// construction.
#include "dovrik_skill/loader/local_internal.h"

namespace dovrik_skill::loader::local {

nb::object make_record(nb::handle type, std::span<pyrt::LazyName> fields, std::span<const nb::handle> values) {
    static pyrt::LazyName post_init{"__post_init__"};
    if (!PyType_Check(type.ptr())) {
        nb::dict arguments;
        for (std::size_t i = 0; i < fields.size(); ++i) arguments[fields[i].get()] = values[i];
        return type(**arguments);
    }
    int has_steps = PyObject_HasAttrWithError(type.ptr(), post_init.get().ptr());
    if (has_steps < 0) throw nb::python_error();
    // What the generated __init__ of a frozen dataclass does: object's own
    // setattr for each field, in order, on a fresh instance, then the
    // record's __post_init__ when it has one.
    static pyrt::LazyValue no_arguments{[] { return nb::object(nb::tuple()); }};
    auto* record_type = reinterpret_cast<PyTypeObject*>(type.ptr());
    nb::object record = nb::steal(PyBaseObject_Type.tp_new(record_type, no_arguments.get().ptr(), nullptr));
    if (!record.is_valid()) throw nb::python_error();
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (PyObject_GenericSetAttr(record.ptr(), fields[i].get().ptr(), values[i].ptr()) != 0)
            throw nb::python_error();
    if (has_steps == 1) {
        nb::object done = nb::steal(PyObject_CallMethodNoArgs(record.ptr(), post_init.get().ptr()));
        if (!done.is_valid()) throw nb::python_error();
    }
    return record;
}

nb::object default_load_limits() {
    static pyrt::LazyValue defaults{[] { return load_limits_type()(); }};
    static pyrt::LazyName fields[] = {
        pyrt::LazyName{"max_skill_md_bytes"},        pyrt::LazyName{"max_frontmatter_nodes"},
        pyrt::LazyName{"max_frontmatter_depth"},     pyrt::LazyName{"max_resource_bytes"},
        pyrt::LazyName{"max_total_resources_bytes"}, pyrt::LazyName{"max_resource_count"},
        pyrt::LazyName{"max_resource_scan_entries"}, pyrt::LazyName{"max_skill_root_scan_entries"},
    };
    nb::handle model = defaults.get();
    nb::object values[std::size(fields)];
    nb::handle handles[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        values[i] = model.attr(fields[i].get());
        handles[i] = values[i];
    }
    return make_record(load_limits_type(), fields, handles);
}

}  // namespace dovrik_skill::loader::local

/*
 * Builds Python classes at run time by calling the standard dataclasses, types, typing and enum
 * modules. Records go through make_dataclass, while protocols, exceptions and string enumerations
 * choose their bases and then share make_class, which runs types.new_class. Both routes first pass
 * the namespace to adopt_functions, so that builtin functions without a module get one. The
 * namespace dict is held by reference and not copied, so entries added here also appear in the
 * caller's dict.
 */
#include "pyrt/pyrt.h"

namespace pyrt {

nb::object make_record(const char* module, const char* name, const std::vector<FieldSpec>& fields,
                       nb::dict ns, RecordOptions options, nb::tuple bases) {
    static LazyAttr make_dataclass{"dataclasses", "make_dataclass"};
    static LazyAttr field{"dataclasses", "field"};
    static LazyAttr any_type{"typing", "Any"};

    nb::list specs;
    for (const FieldSpec& spec : fields) {
        nb::dict field_kwargs;
        // is_valid tells "no default" from a default of None: a None object is valid and is passed
        // on.
        if (spec.default_value.is_valid()) field_kwargs["default"] = spec.default_value;
        if (spec.default_factory.is_valid()) field_kwargs["default_factory"] = spec.default_factory;
        if (!spec.compare) field_kwargs["compare"] = false;
        if (!spec.repr) field_kwargs["repr"] = false;
        if (field_kwargs.size() == 0) {
            specs.append(nb::make_tuple(spec.name, any_type.get()));
        } else {
            // A field with compare=false and no default becomes (name, Any, field(compare=False))
            // and is still required.
            specs.append(nb::make_tuple(spec.name, any_type.get(), field.get()(**field_kwargs)));
        }
    }
    adopt_functions(ns, module);
    nb::dict kwargs;
    kwargs["bases"] = bases;
    kwargs["namespace"] = ns;
    kwargs["module"] = module;
    kwargs["frozen"] = options.frozen;
    kwargs["slots"] = options.slots;
    kwargs["eq"] = options.eq;
    kwargs["kw_only"] = options.kw_only;
    return make_dataclass.get()(name, specs, **kwargs);
}

void set_frozen_field(nb::handle self, const char* name, nb::handle value) {
    // The generic setter bypasses the __setattr__ that a frozen dataclass defines, yet still finds
    // slot descriptors through the type.
    nb::str key(name);
    if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object make_class(const char* module, const char* name, nb::tuple bases, nb::dict ns,
                      nb::dict kwds) {
    static LazyAttr new_class{"types", "new_class"};
    nb::dict body = ns;
    adopt_functions(body, module);
    body["__module__"] = module;
    body["__qualname__"] = name;
    // The class namespace may be a dict subclass with its own item assignment
    // (an enumeration's member-recording namespace): go through it.
    nb::object fill = nb::cpp_function([body](nb::handle target) {
        // Runs after the metaclass has prepared the namespace and before the class is created.
        // Dict order is kept, which fixes the order of enumeration members.
        for (auto [key, value] : body) {
            if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        }
    });
    return new_class.get()(name, bases, kwds, fill);
}

nb::object make_protocol(const char* module, const char* name, nb::dict ns,
                         nb::tuple extra_bases) {
    static LazyAttr protocol{"typing", "Protocol"};
    static LazyAttr runtime_checkable{"typing", "runtime_checkable"};
    nb::list bases;
    for (nb::handle base : extra_bases) bases.append(base);
    // Protocol goes last: ahead of a base that is itself a protocol, it would leave no consistent
    // method resolution order.
    bases.append(protocol.get());
    return runtime_checkable.get()(make_class(module, name, nb::tuple(bases), ns));
}

nb::object make_exception(const char* module, const char* name, nb::handle base, nb::dict ns) {
    nb::handle parent = base.is_valid() ? base : nb::handle(PyExc_Exception);
    return make_class(module, name, nb::make_tuple(parent), ns);
}

nb::object make_str_enum(const char* module, const char* name,
                         const std::vector<std::pair<std::string, std::string>>& members,
                         nb::dict ns) {
    static LazyAttr enum_base{"enum", "Enum"};
    // An enum class body is a special namespace: members and methods go in
    // through the metaclass's __prepare__, which types.new_class honours.
    nb::dict body = ns;
    // Members follow whatever ns already holds; a repeated name keeps its first position and takes
    // the last value.
    for (const auto& [member, value] : members) body[member.c_str()] = value;
    // The str mixin must precede Enum in the bases; a member with value "red" then compares equal
    // to "red".
    nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    return make_class(module, name, nb::make_tuple(str_type, enum_base.get()), body);
}

}  // namespace pyrt

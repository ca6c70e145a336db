// Skill document records, load limits, the load error and the provider protocol.
#include "dovrik_skill/loader/contracts_freezing.h"

namespace {

namespace loader = dovrik_skill::loader;

// Given to each record, exception and protocol built below, and spelled the same as the submodule
// name at the end of the file; change both together.
constexpr const char* kModule = "dovrik_skill.loader.contracts";

pyrt::LazyAttr typing_literal{"typing", "Literal"};
pyrt::LazyAttr sha256{"hashlib", "sha256"};
pyrt::LazyAttr json_dumps{"json", "dumps"};

// Values go in as the record holds them, with no conversion, and the keys keep the order of
// `names`.
nb::dict fields_dict(nb::handle record, std::initializer_list<const char*> names) {
    nb::dict result;
    for (const char* name : names) result[name] = record.attr(name);
    return result;
}

nb::object dict_method(std::initializer_list<const char*> names) {
    // The array behind an initializer_list ends with the call that passed it, but the lambda runs
    // much later, so the pointers are copied into a vector. Only the pointers are copied: callers
    // must pass string literals.
    std::vector<const char*> kept(names);
    return pyrt::method("to_dict", [kept](nb::handle self) {
        nb::dict result;
        for (const char* name : kept) result[name] = self.attr(name);
        return result;
    });
}

// One object serves as the default, so callers pass only immutable values: an empty tuple, None, a
// str or an int. A dict default needs default_factory, as frontmatter has.
pyrt::FieldSpec with_default(const char* name, nb::handle value) {
    pyrt::FieldSpec field{name};
    field.default_value = nb::borrow(value);
    return field;
}

// Provenance is checked before anything is built, so a document without it raises ValueError and
// yields no partial dict. The omitted_resources field is not part of the wire form.
nb::object skill_document_wire(nb::handle self) {
    nb::object provenance = self.attr("provenance");
    if (provenance.is_none()) {
        pyrt::raise(PyExc_ValueError,
                    "SkillDocumentData provenance is required for wire serialization");
    }
    nb::dict wire;
    wire["contract_version"] = self.attr("contract_version");
    wire["ref"] = self.attr("ref");
    wire["name"] = self.attr("name");
    wire["instructions"] = self.attr("instructions");
    wire["source"] = fields_dict(self.attr("source"), {"uri", "root", "skill_path"});
    // The record holds mapping proxies, which json.dumps cannot encode. Thawing gives plain dicts
    // and lists, and as these are fresh copies, a caller who edits them leaves the document
    // unchanged.
    wire["frontmatter"] = loader::thaw_json(self.attr("frontmatter"));
    nb::list resources;
    for (nb::handle entry : nb::iter(self.attr("resources"))) {
        resources.append(entry.attr("to_dict")());
    }
    wire["resources"] = resources;
    wire["provenance"] = provenance.attr("to_dict")();
    return wire;
}

nb::object make_skill_document() {
    nb::dict ns;
    // Swaps the given frontmatter for a read-only copy: {"tags": ["a"]} becomes a mapping proxy
    // over a new dict that holds the tuple ("a",). Later changes to the caller's dict or list do
    // not reach the document.
    ns["__post_init__"] = pyrt::method("__post_init__", [](nb::handle self) {
        pyrt::set_frozen_field(self, "frontmatter",
                               loader::freeze_json(self.attr("frontmatter")));
    });
    // The provenance digest wins when there is one. Otherwise the instructions are encoded and
    // hashed on each call, and text that UTF-8 cannot encode, such as a lone surrogate, raises.
    ns["content_sha256"] = pyrt::property([](nb::handle self) -> nb::object {
        nb::object provenance = self.attr("provenance");
        if (!provenance.is_none()) return provenance.attr("content_sha256");
        nb::object data = self.attr("instructions").attr("encode")("utf-8");
        return sha256.get()(data).attr("hexdigest")();
    });
    ns["to_wire"] = pyrt::method("to_wire", &skill_document_wire);
    ns["to_json"] = pyrt::method("to_json", [](nb::handle self) {
        nb::dict options;
        // Sorting applies at every depth, so the insertion order in the wire dict does not show in
        // the text. Frontmatter that mixes str and int keys in one mapping raises TypeError here,
        // as the two cannot be ordered.
        options["sort_keys"] = true;
        options["indent"] = 2;
        return json_dumps.get()(skill_document_wire(self), **options);
    });
    pyrt::FieldSpec frontmatter{"frontmatter"};
    frontmatter.default_factory = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));
    return pyrt::make_record(kModule, "SkillDocumentData",
                             {{"contract_version"},
                              {"ref"},
                              {"name"},
                              {"instructions"},
                              {"source"},
                              frontmatter,
                              with_default("resources", nb::tuple()),
                              with_default("provenance", nb::none()),
                              with_default("omitted_resources", nb::tuple())},
                             ns);
}

nb::object make_resource_entry() {
    nb::dict ns;
    ns["to_dict"] = dict_method({"path", "kind", "size_bytes", "sha256"});
    pyrt::FieldSpec summary = with_default("summary", nb::str(""));
    // Entries that differ only in summary compare equal; to_dict leaves the summary out too.
    summary.compare = false;
    return pyrt::make_record(kModule, "ResourceEntry",
                             {{"path"}, {"kind"}, {"size_bytes"}, {"sha256"}, summary}, ns);
}

nb::object make_load_limits() {
    std::vector<pyrt::FieldSpec> fields;
    const std::pair<const char*, long> defaults[] = {
        {"max_skill_md_bytes", 100000},
        {"max_frontmatter_nodes", 10000},
        {"max_frontmatter_depth", 100},
        {"max_resource_bytes", 10000000},
        {"max_total_resources_bytes", 50000000},
        {"max_resource_count", 1000},
        {"max_resource_scan_entries", 10000},
        {"max_skill_root_scan_entries", 10000},
    };
    for (const auto& [name, value] : defaults) fields.push_back(with_default(name, nb::int_(value)));
    return pyrt::make_record(kModule, "LoadLimits", fields);
}

// LoadError(message, *, code, line=None, column=None). The initialiser is
// added once the class exists, so that it can name its own class for super().
nb::object make_load_error() {
    // Class-level values that an instance falls back on. The initialiser sets line and column but
    // not _raise_site, which therefore reads None until something assigns it.
    nb::dict ns;
    ns["line"] = nb::none();
    ns["column"] = nb::none();
    ns["_raise_site"] = nb::none();
    ns["__doc__"] = "The loader's one exception: a message, a loader code and an optional "
                    "one-based line and column in SKILL.md.";
    nb::object cls = pyrt::make_exception(kModule, "LoadError", PyExc_Exception, ns);
    // The class and its initialiser live as long as the process does.
    PyObject* own_class = nb::object(cls).release().ptr();
    auto init = [own_class](nb::handle self, nb::handle message, nb::handle code,
                            nb::handle line, nb::handle column) {
        // super() gets this class by name, not type(self): for a subclass instance, type(self)
        // would lead back to this initialiser and recurse without end.
        nb::object parent = nb::borrow(reinterpret_cast<PyObject*>(&PySuper_Type))(
            nb::handle(own_class), self);
        // Only the message goes to Exception, so args is (message,) and str() gives the message
        // alone.
        parent.attr("__init__")(message);
        self.attr("code") = code;
        self.attr("line") = line;
        self.attr("column") = column;
    };
    // The code has no default and must be given by keyword, though None is accepted.
    cls.attr("__init__") = pyrt::method("__init__", init, nb::arg("message").none(),
                                        nb::kw_only(), nb::arg("code").none(),
                                        nb::arg("line").none() = nb::none(),
                                        nb::arg("column").none() = nb::none());
    return cls;
}

// Parameters are taken by value so that the coroutine frame owns its references; handles could
// dangle once the call had returned.
pyrt::Coro provider_load(nb::object, nb::object, nb::object) { co_return nb::none(); }

nb::object make_skill_provider() {
    nb::dict ns;
    ns["load"] = pyrt::method("load", &provider_load, nb::arg("locator").none(),
                              nb::arg("limits").none() = nb::none());
    return pyrt::make_protocol(kModule, "SkillProvider", ns);
}

}  // namespace

PYRT_SUBMODULE(loader_contracts, "dovrik_skill.loader.contracts", false) {
    m.attr("__doc__") = "Typed contracts of the Skill loader.";
    m.attr("CONTRACT_VERSION") = "1.0";
    // Subscripting with a tuple gives a Literal of eight separate strings, not one tuple value.
    m.attr("RaiseSite") = typing_literal.get()[nb::make_tuple(
        "source_uri", "source_root", "skill_root_scan", "ref_shape", "skill_entry",
        "skill_directory", "skill_file", "resource")];

    pyrt::def(m, "_freeze_json", &loader::freeze_json, nb::arg("value").none());
    // Thawing does not restore the original types: the tuple (1, 2) freezes to (1, 2) but thaws to
    // the list [1, 2].
    pyrt::def(m, "_thaw_json", &loader::thaw_json, nb::arg("value").none());

    m.attr("SkillLocatorData") = pyrt::make_record(kModule, "SkillLocatorData",
                                                   {{"source"}, {"ref"}});
    m.attr("SourceInfo") = pyrt::make_record(kModule, "SourceInfo",
                                             {{"uri"}, {"root"}, {"skill_path"}});
    {
        nb::dict ns;
        ns["to_dict"] = dict_method({"path", "reason"});
        m.attr("OmittedResource") =
            pyrt::make_record(kModule, "OmittedResource", {{"path"}, {"reason"}}, ns);
    }
    m.attr("ResourceEntry") = make_resource_entry();
    {
        nb::dict ns;
        // These names must match the fields below; a mismatch shows up only when to_dict runs, not
        // at import.
        ns["to_dict"] = dict_method({"provider", "provider_version", "content_sha256"});
        m.attr("ProvenanceInfo") = pyrt::make_record(
            kModule, "ProvenanceInfo", {{"provider"}, {"provider_version"}, {"content_sha256"}},
            ns);
    }
    m.attr("SkillDocumentData") = make_skill_document();
    m.attr("LoadLimits") = make_load_limits();
    m.attr("SkillProvider") = make_skill_provider();
    m.attr("LoadError") = make_load_error();
}

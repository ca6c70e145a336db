// The load result record, its wire form and model text.
#include <string>

#include "dovrik_skill/loader/contracts_freezing.h"
#include "dovrik_skill/loader/result_internal.h"

namespace dovrik_skill::loader::result {

// Builds the record classes for a skill load, checks each SkillLoadResult as it is constructed,
// and turns it into a plain dict or into marked-up text for a model. Construction runs post_init,
// which freezes the frontmatter and then applies the success or the error rules, so to_wire and
// to_model_text can branch on status alone. The module body at the end creates the classes and
// stores owned references in `classes`; it must do so before any load is assembled, because the
// assembly functions read them from there.
ResultClasses classes;

namespace {

constexpr long kMaxAvailableSkills = 50;
constexpr long kDefaultMaxResources = 50;

pyrt::LazyAttr typing_literal{"typing", "Literal"};
pyrt::LazyAttr mapping_proxy{"types", "MappingProxyType"};
pyrt::LazyAttr dataclass_replace{"dataclasses", "replace"};

// check_error reads this pointer rather than the module attribute _RETRYABLE_CODES, so rebinding
// that attribute from Python leaves the check unchanged. error_result compares against the same
// two codes by name and has to stay in step.
PyObject* retryable_codes = nullptr;  // frozenset, process lifetime

bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

bool equals(nb::handle value, const char* text) {
    nb::str expected(text);
    int result = PyObject_RichCompareBool(value.ptr(), expected.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

Py_ssize_t length(nb::handle value) {
    Py_ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) throw nb::python_error();
    return size;
}

// Model text under construction, as code points. Surrogate code points never
// reach it (they cannot be encoded as UTF-8): each becomes U+FFFD.
class ModelText {
public:
    void add(const char* ascii) {
        for (; *ascii; ++ascii) text_.push_back(static_cast<unsigned char>(*ascii));
    }
    void add_verbatim(nb::handle value) { add_string(value, false); }
    void add_escaped(nb::handle value) { add_string(value, true); }
    void end_line() { text_.push_back(U'\n'); }

    nb::str finish() {
        PyObject* str = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text_.data(),
                                                  static_cast<Py_ssize_t>(text_.size()));
        if (!str) throw nb::python_error();
        return nb::steal<nb::str>(str);
    }

private:
    // Reads each source character once and appends to a separate buffer, so an entity just written
    // is not escaped again: `a&b` becomes `a&amp;b` and stays so. No Python code runs in the loop,
    // which lets it borrow the str's storage.
    void add_string(nb::handle value, bool escape) {
        if (!PyUnicode_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(value.ptr())->tp_name);
            throw nb::python_error();
        }
        PyObject* str = value.ptr();
        int kind = PyUnicode_KIND(str);
        const void* data = PyUnicode_DATA(str);
        Py_ssize_t size = PyUnicode_GET_LENGTH(str);
        for (Py_ssize_t i = 0; i < size; ++i) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (escape) {
                switch (ch) {
                    case U'&': add("&amp;"); continue;
                    case U'>': add("&gt;"); continue;
                    case U'<': add("&lt;"); continue;
                    case U'"': add("&quot;"); continue;
                    default: break;
                }
            }
            // Runs in verbatim mode too: a lone U+D800 in the instructions comes out as U+FFFD,
            // one code point for one.
            text_.push_back(Py_UNICODE_IS_SURROGATE(ch) ? char32_t{0xFFFD} : char32_t{ch});
        }
    }

    std::u32string text_;
};

// `_escape(value)`: the markup escaping of every interpolated value.
nb::str escape(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    // Makes the same four replacements as ModelText::add_escaped, but a surrogate passes through
    // unchanged here, so the two can differ on such input. The single quote is left alone, which
    // suits attribute values that the renderers put in double quotes.
    std::u32string out;
    PyObject* str = value.ptr();
    int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(str); i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        switch (ch) {
            case U'&': out += U"&amp;"; break;
            case U'>': out += U"&gt;"; break;
            case U'<': out += U"&lt;"; break;
            case U'"': out += U"&quot;"; break;
            default: out.push_back(ch);
        }
    }
    PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                 static_cast<Py_ssize_t>(out.size()));
    if (!result) throw nb::python_error();
    return nb::steal<nb::str>(result);
}

// Writes the opening tag, the instructions, the directory note, an optional resource list and the
// warnings in that fixed order. max_resources must already be a non-negative count, as
// resource_limit returns it. The closing tag gets no line end.
nb::str render_success(nb::handle result, Py_ssize_t max_resources) {
    ModelText text;
    text.add("<skill_content name=\"");
    text.add_escaped(result.attr("name"));
    text.add("\">");
    text.end_line();
    // Added without escaping, unlike the other values here, so that Markdown and code in the
    // instructions reach the model as written.
    text.add_verbatim(result.attr("instructions"));
    text.end_line();
    text.end_line();
    text.add("Skill directory: ");
    text.add_escaped(result.attr("skill_root"));
    text.end_line();
    text.add("Relative paths in this skill are relative to the skill directory.");
    text.end_line();
    nb::object resources = result.attr("resources");
    if (truthy(resources)) {
        // Compares the full count with the limit before listing: 51 resources with a limit of 50
        // give true and 50 entries, while exactly 50 give false. A limit of 0 still writes the
        // block, without entries and marked as truncated.
        text.add(length(resources) > max_resources ? "<skill_resources truncated=\"true\">"
                                                   : "<skill_resources truncated=\"false\">");
        text.end_line();
        Py_ssize_t listed = 0;
        for (nb::handle entry : nb::iter(resources)) {
            // The old value is tested, so with a limit of 2 the entries see 0, 1 and 2, and the
            // third stops the loop before any of its attributes is read.
            if (listed++ >= max_resources) break;
            text.add("  <file");
            nb::object summary = entry.attr("summary");
            if (truthy(summary)) {
                text.add(" summary=\"");
                text.add_escaped(summary);
                text.add("\"");
            }
            text.add(">");
            text.add_escaped(entry.attr("path"));
            text.add("</file>");
            text.end_line();
        }
        text.add("</skill_resources>");
        text.end_line();
    }
    for (nb::handle warning : nb::iter(result.attr("warnings"))) {
        text.add("<warning>");
        text.add_escaped(warning);
        text.add("</warning>");
        text.end_line();
    }
    text.add("</skill_content>");
    return text.finish();
}

// Shows just the public code and message; the record's loader_code and detail stay out of the
// text, as does each candidate's skill_root.
nb::str render_failure(nb::handle result) {
    nb::object error = result.attr("error");
    if (error.is_none()) pyrt::raise(PyExc_ValueError, "error results require an error");
    ModelText text;
    text.add("<skill_error name=\"");
    text.add_escaped(result.attr("name"));
    text.add("\" code=\"");
    text.add_escaped(error.attr("code"));
    text.add("\">");
    text.end_line();
    text.add_escaped(error.attr("message"));
    text.end_line();
    nb::object candidates = result.attr("available_skills");
    if (truthy(candidates)) {
        text.add("<available_skills>");
        text.end_line();
        for (nb::handle candidate : nb::iter(candidates)) {
            text.add("  <skill name=\"");
            text.add_escaped(candidate.attr("name"));
            text.add("\">");
            text.add_escaped(candidate.attr("description"));
            text.add("</skill>");
            text.end_line();
        }
        text.add("</available_skills>");
        text.end_line();
    }
    text.add("</skill_error>");
    return text.finish();
}

// Turns a Python integer into a usable count: -1 raises ValueError, 0 is valid, and 10**30 becomes
// PY_SSIZE_T_MAX, meaning no truncation. The sign is tested on the Python object first, because a
// huge negative number would overflow too and then be taken for a huge limit.
Py_ssize_t resource_limit(nb::handle max_resources) {
    nb::int_ zero(0);
    int negative = PyObject_RichCompareBool(max_resources.ptr(), zero.ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    if (negative) pyrt::raise(PyExc_ValueError, "max_resources must be >= 0");
    // Naming OverflowError makes the call raise on a number that doesn't fit; with null it would
    // clip silently. A float such as 2.5 passes the sign test and gets its TypeError here.
    Py_ssize_t limit = PyNumber_AsSsize_t(max_resources.ptr(), PyExc_OverflowError);
    if (limit == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        limit = PY_SSIZE_T_MAX;  // more than any sequence can hold
    }
    return limit;
}

void check_success(nb::handle self) {
    if (self.attr("provenance").is_none()) {
        pyrt::raise(PyExc_ValueError, "ok results require provenance");
    }
    if (!self.attr("error").is_none() || truthy(self.attr("available_skills"))) {
        pyrt::raise(PyExc_ValueError, "ok results forbid error and available_skills");
    }
    if (!truthy(self.attr("skill_root"))) {
        pyrt::raise(PyExc_ValueError, "ok results require a non-empty skill_root");
    }
}

// Keeps an error record free of success data, which is what lets to_wire write fixed empty values
// for those fields without losing anything.
void check_error(nb::handle self) {
    nb::object error = self.attr("error");
    if (error.is_none()) pyrt::raise(PyExc_ValueError, "error results require an error");
    // provenance and _document must be None, while the other fields are tested for truth, so empty
    // strings and tuples count as absent.
    bool carries_content = truthy(self.attr("frontmatter")) ||
                           !self.attr("provenance").is_none() ||
                           truthy(self.attr("skill_root")) || truthy(self.attr("instructions")) ||
                           truthy(self.attr("resources")) ||
                           truthy(self.attr("omitted_resources")) ||
                           truthy(self.attr("warnings")) || !self.attr("_document").is_none();
    if (carries_content) {
        pyrt::raise(PyExc_ValueError,
                    "error results require empty frontmatter, provenance, skill_root and "
                    "resource fields");
    }
    nb::object candidates = self.attr("available_skills");
    if (truthy(candidates)) {
        int retryable = PySequence_Contains(retryable_codes, error.attr("code").ptr());
        if (retryable < 0) throw nb::python_error();
        if (!retryable) {
            pyrt::raise(PyExc_ValueError,
                        "available_skills are only allowed for invalid_name and skill_not_found");
        }
    }
    // Stands outside the branch above, so it also measures a falsy value: an empty tuple passes,
    // but None raises TypeError because it has no length.
    if (length(candidates) > kMaxAvailableSkills) {
        pyrt::raise(PyExc_ValueError, "available_skills is limited to 50 entries");
    }
}

// Runs on each construction, copies made by with_skill_root included, so freeze_json also meets
// frontmatter that is frozen already.
void post_init(nb::handle self) {
    pyrt::set_frozen_field(self, "frontmatter", freeze_json(self.attr("frontmatter")));
    if (!equals(self.attr("contract_version"), kContractVersion)) {
        pyrt::raise(PyExc_ValueError, "contract_version must be '2.0'");
    }
    nb::object status = self.attr("status");
    if (equals(status, "ok")) {
        check_success(self);
    } else if (equals(status, "error")) {
        check_error(self);
    } else {
        pyrt::raise(PyExc_ValueError, "status must be 'ok' or 'error'");
    }
}

// An error yields all twelve public fields, the success-only ones empty; a success yields ten,
// without error and available_skills. _document is written in neither case.
nb::object to_wire(nb::handle self) {
    bool ok = equals(self.attr("status"), "ok");
    nb::dict wire;
    wire["status"] = self.attr("status");
    wire["contract_version"] = self.attr("contract_version");
    wire["name"] = self.attr("name");
    if (!ok) {
        wire["frontmatter"] = nb::dict();
        wire["provenance"] = nb::dict();
        wire["skill_root"] = "";
        wire["instructions"] = "";
        wire["resources"] = nb::list();
        wire["omitted_resources"] = nb::list();
        wire["warnings"] = nb::list();
        nb::object error = self.attr("error");
        wire["error"] = error.is_none() ? nb::dict() : nb::object(error.attr("to_dict")());
        nb::list candidates;
        for (nb::handle candidate : nb::iter(self.attr("available_skills"))) {
            candidates.append(candidate.attr("to_dict")());
        }
        wire["available_skills"] = candidates;
        return wire;
    }
    wire["frontmatter"] = thaw_json(self.attr("frontmatter"));
    nb::object provenance = self.attr("provenance");
    wire["provenance"] = provenance.is_none() ? nb::dict() : nb::object(provenance.attr("to_dict")());
    wire["skill_root"] = self.attr("skill_root");
    wire["instructions"] = self.attr("instructions");
    nb::list resources;
    for (nb::handle entry : nb::iter(self.attr("resources"))) {
        nb::object item = entry.attr("to_dict")();
        item["summary"] = entry.attr("summary");
        resources.append(item);
    }
    wire["resources"] = resources;
    nb::list omitted;
    for (nb::handle entry : nb::iter(self.attr("omitted_resources"))) {
        omitted.append(entry.attr("to_dict")());
    }
    wire["omitted_resources"] = omitted;
    nb::list warnings;
    for (nb::handle warning : nb::iter(self.attr("warnings"))) warnings.append(warning);
    wire["warnings"] = warnings;
    return wire;
}

nb::object with_skill_root(nb::handle self, nb::handle skill_root) {
    if (!equals(self.attr("status"), "ok")) {
        pyrt::raise(PyExc_ValueError, "with_skill_root() requires a successful result");
    }
    if (!PyUnicode_Check(skill_root.ptr()) || PyUnicode_GET_LENGTH(skill_root.ptr()) == 0) {
        pyrt::raise(PyExc_ValueError, "skill_root must be a non-empty string");
    }
    nb::dict changes;
    changes["skill_root"] = skill_root;
    // dataclasses.replace goes through the constructor, so self stays as it was, the other fields
    // carry over and post_init checks the copy again.
    return dataclass_replace.get()(self, **changes);
}

// The limit is validated before the status is looked at, so a negative one raises ValueError for
// error results too, though their text doesn't use it.
nb::object to_model_text(nb::handle self, nb::handle max_resources) {
    Py_ssize_t limit = resource_limit(max_resources);
    if (equals(self.attr("status"), "ok")) return render_success(self, limit);
    return render_failure(self);
}

nb::object make_skill_load_result() {
    nb::dict ns;
    ns["__post_init__"] = pyrt::method("__post_init__", &post_init);
    ns["document"] = pyrt::property([](nb::handle self) { return self.attr("_document"); });
    ns["with_skill_root"] = pyrt::method("with_skill_root", &with_skill_root,
                                         nb::arg("skill_root").none());
    ns["to_wire"] = pyrt::method("to_wire", &to_wire);
    ns["to_model_text"] = pyrt::method("to_model_text", &to_model_text, nb::kw_only(),
                                       nb::arg("max_resources").none() = kDefaultMaxResources);
    std::vector<pyrt::FieldSpec> fields;
    for (const char* name : {"status", "contract_version", "name", "frontmatter", "provenance",
                             "skill_root", "instructions", "resources", "omitted_resources",
                             "warnings", "error", "available_skills"}) {
        fields.push_back({name});
    }
    pyrt::FieldSpec document{"_document"};
    // A default is needed since error_result_record passes no document; having one also obliges
    // the field to follow those without, as dataclasses require.
    document.default_value = nb::none();
    document.compare = false;
    document.repr = false;
    fields.push_back(document);
    return pyrt::make_record(kModule, "SkillLoadResult", fields, ns);
}

// Makes a to_dict whose keys follow the order of names. The lambda keeps the bare pointers, so
// names must be string literals or otherwise outlive the class. Values are put in as they are,
// without a deep copy.
nb::object dict_method(std::vector<const char*> names) {
    return pyrt::method("to_dict", [names](nb::handle self) {
        nb::dict result;
        for (const char* name : names) result[name] = self.attr(name);
        return result;
    });
}

// The slot gets its own reference, which is never released, so it stays valid even if Python code
// deletes the module attribute. The value is handed back so that one expression can fill both.
nb::object keep(nb::object value, PyObject*& slot) {
    slot = nb::object(value).release().ptr();
    return value;
}

}  // namespace
}  // namespace dovrik_skill::loader::result

// The tables and record classes are bound before add_assembly imports the local provider's module,
// so an import back into this module finds them in place.
PYRT_SUBMODULE(loader_result, "dovrik_skill.loader.result", false) {
    using namespace dovrik_skill::loader::result;
    m.attr("__doc__") = "The contract 2.0 result of loading one Skill.";
    classes.module = nb::object(m).release().ptr();

    m.attr("SKILL_LOAD_RESULT_CONTRACT_VERSION") = kContractVersion;
    m.attr("DEFAULT_MAX_RESOURCES") = kDefaultMaxResources;
    m.attr("_MAX_AVAILABLE_SKILLS") = kMaxAvailableSkills;
    nb::object retryable = nb::steal(PyFrozenSet_New(nb::make_tuple("invalid_name", "skill_not_found").ptr()));
    if (!retryable.is_valid()) throw nb::python_error();
    m.attr("_RETRYABLE_CODES") = keep(retryable, retryable_codes);
    m.attr("DUPLICATE_FRONTMATTER_WARNING") =
        "SKILL.md contains more than one frontmatter block; only the first was parsed.";
    m.attr("SYMLINK_OMITTED_WARNING") =
        "Some skill files are symbolic links and were not loaded; materialize them before "
        "loading.";

    m.attr("PublicErrorCode") = typing_literal.get()[nb::make_tuple(
        "invalid_name", "skill_not_found", "skill_unreadable", "skill_rejected",
        "skill_incompatible", "load_failed")];
    // error_result_record looks up messages[code], so each code that public_code can return needs
    // an entry; the PublicErrorCode list above holds the same six.
    nb::dict messages;
    messages["invalid_name"] =
        "Invalid skill name. Use lowercase letters, digits, and single hyphens (max 64 "
        "characters).";
    messages["skill_not_found"] = "Skill not found.";
    messages["skill_unreadable"] = "Skill could not be read. Its SKILL.md is missing or invalid.";
    messages["skill_rejected"] = "Skill was rejected by the loader's safety checks.";
    messages["skill_incompatible"] = "Skill is not compatible with this platform.";
    messages["load_failed"] = "Skill loading failed.";
    m.attr("PUBLIC_ERROR_MESSAGES") = keep(mapping_proxy.get()(messages), classes.public_messages);

    m.attr("AvailableSkill") = keep(
        pyrt::make_record(kModule, "AvailableSkill", {{"name"}, {"description"}, {"skill_root"}},
                          [] {
                              nb::dict ns;
                              ns["to_dict"] = dict_method({"name", "description", "skill_root"});
                              return ns;
                          }()),
        classes.available_skill);
    // code and message are the public pair; error_result_record fills loader_code and detail from
    // the raised error. It passes all four by position, so their order matters.
    m.attr("SkillLoadErrorInfo") = keep(
        pyrt::make_record(kModule, "SkillLoadErrorInfo",
                          {{"code"}, {"message"}, {"loader_code"}, {"detail"}},
                          [] {
                              nb::dict ns;
                              ns["to_dict"] =
                                  dict_method({"code", "message", "loader_code", "detail"});
                              return ns;
                          }()),
        classes.error_info);
    m.attr("SkillLoadResult") = keep(make_skill_load_result(), classes.skill_load_result);

    pyrt::def(m, "_escape", &escape, nb::arg("value").none());
    // Needs a wrapper because render_success takes a checked count, and a call from Python must go
    // through resource_limit as to_model_text does.
    pyrt::def(m, "_render_success",
        [](nb::handle result, nb::handle max_resources) {
            return render_success(result, resource_limit(max_resources));
        },
        nb::arg("result").none(), nb::arg("max_resources").none());
    pyrt::def(m, "_render_failure", &render_failure, nb::arg("result").none());

    add_assembly(m);
}

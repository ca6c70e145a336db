// load_skill_result: one provider load turned into a contract 2.0 result,
// with public error codes, warnings, a shell-usable skill_root and retry
// candidates from the local provider's scan of the Skills root.
#include <string>
#include <string_view>

#include "dovrik_skill/loader/result_internal.h"

namespace dovrik_skill::loader::result {
namespace {

using pyrt::truthy;

// Drives one load from start to finish: it awaits the provider, then builds either a success
// record from the document or an error record from the LoadError. Errors are mapped by raise site
// and code to a small public set, and for the two retryable codes a local provider is scanned for
// candidates. Path resolution and the duplicate-frontmatter test go to a worker thread, so the
// event loop isn't held up. Records are made through `classes`, which the module body must have
// filled first.
pyrt::LazyAttr path_type{"pathlib", "Path"};

// Classes of the contracts module, looked up at each use so that a module
// executed afresh is the one whose classes count.
nb::object contracts_class(const char* name) {
    return pyrt::import("dovrik_skill.loader.contracts").attr(name);
}

constexpr const char* kLocalModule = "dovrik_skill.loader.local";

// A name the module took from the local provider's module at import; read
// from this module's namespace at each use (so it can be replaced), else from
// the local module itself. Empty when neither has it.
nb::object local_name(const char* name) {
    nb::handle module(classes.module);
    if (nb::hasattr(module, name)) return module.attr(name);
    nb::object local = pyrt::import(kLocalModule);
    if (nb::hasattr(local, name)) return local.attr(name);
    return nb::object();
}

// The view borrows the UTF-8 buffer cached in the str, so the str must outlive it. None, other
// types and text that can't be encoded give an empty view, which public_code matches to no named
// site or code.
std::string_view text_of(nb::handle value) {
    if (value.is_valid() && PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data) return {data, static_cast<size_t>(size)};
        PyErr_Clear();  // not encodable: matches no known site or code
    }
    return {};
}

nb::object optional_attr(nb::handle object, const char* name) {
    PyObject* value = nullptr;
    // A missing attribute comes back as None and is no error; other exceptions raised while
    // reading it propagate.
    if (PyObject_GetOptionalAttrString(object.ptr(), name, &value) < 0) throw nb::python_error();
    return value ? nb::steal(value) : nb::none();
}

// Three source-level sites are decided first, and among them the code matters only for
// source_root; after that the code decides, with the site settling some cases. So missing_file
// gives skill_not_found at skill_directory, skill_unreadable at skill_file and load_failed at
// source_root. The result is a string literal, which callers may hold without copying.
const char* public_code(std::string_view site, std::string_view code) {
    if (site == "source_uri") return "load_failed";
    if (site == "source_root") {
        return code == "unsupported_platform" ? "skill_incompatible" : "load_failed";
    }
    if (site == "skill_root_scan") return "load_failed";
    if (code == "invalid_ref") return site == "skill_entry" ? "skill_not_found" : "invalid_name";
    if (code == "missing_file") {
        if (site == "skill_directory") return "skill_not_found";
        if (site == "skill_file" || site == "resource") return "skill_unreadable";
        return "load_failed";
    }
    if (code == "not_a_directory") return "skill_not_found";
    if (code == "encoding_error" || code == "malformed_yaml" ||
        code == "nonportable_frontmatter" || code == "invalid_document" ||
        code == "invalid_file_type" || code == "oversize") {
        return "skill_unreadable";
    }
    if (code == "path_traversal") return site == "resource" ? "skill_rejected" : "load_failed";
    if (code == "symlink_escape") return "skill_rejected";
    if (code == "platform_mismatch" || code == "unsupported_platform") return "skill_incompatible";
    return "load_failed";
}

nb::str public_error_code(nb::handle error) {
    nb::object site = optional_attr(error, "_raise_site");
    nb::object code = optional_attr(error, "code");
    return nb::str(public_code(text_of(site), text_of(code)));
}

nb::object as_path(nb::handle value) { return path_type.get()(value); }

// Blocking: resolves both paths, so it runs on a worker thread.
nb::str skill_root_for(nb::handle skill_dir, nb::handle workspace_root) {
    nb::object base = workspace_root.is_none() ? nb::object(path_type.get().attr("cwd")())
                                               : as_path(workspace_root);
    base = base.attr("resolve")();
    nb::object skill = as_path(skill_dir).attr("resolve")();
    // With a workspace of /w, /w/skills/a gives `skills/a`, /w itself gives `.`, and /opt/a stays
    // absolute. Both sides were resolved first, since is_relative_to compares path parts as
    // written and a symlink or `..` would mislead it.
    if (nb::cast<bool>(skill.attr("is_relative_to")(base))) {
        return nb::str(skill.attr("relative_to")(base).attr("as_posix")());
    }
    return nb::str(skill.attr("as_posix")());
}

bool is_load_error(const nb::python_error& error) { return error.matches(contracts_class("LoadError")); }

// The empty values are what check_error demands of an error record; candidates must be empty too
// unless code is one of the retryable pair.
nb::object error_result_record(nb::handle locator, nb::handle err, const char* code,
                               nb::handle candidates) {
    nb::handle messages(classes.public_messages);
    // The public message comes from the table, while the loader's own code and text are kept
    // beside it in loader_code and detail.
    nb::object info = nb::handle(classes.error_info)(code, messages[code],
                                                     optional_attr(err, "code"), nb::str(err));
    nb::dict fields;
    fields["status"] = "error";
    fields["contract_version"] = kContractVersion;
    fields["name"] = locator.attr("ref");
    fields["frontmatter"] = nb::dict();
    fields["provenance"] = nb::none();
    fields["skill_root"] = "";
    fields["instructions"] = "";
    fields["resources"] = nb::tuple();
    fields["omitted_resources"] = nb::tuple();
    fields["warnings"] = nb::tuple();
    fields["error"] = info;
    fields["available_skills"] = candidates;
    return nb::handle(classes.skill_load_result)(**fields);
}

// _error_result(provider, locator, limits, workspace_root, err)
pyrt::Coro error_result(nb::object provider, nb::object locator, nb::object limits,
                        nb::object workspace_root, nb::object err) {
    const char* code = public_code(text_of(optional_attr(err, "_raise_site")),
                                   text_of(optional_attr(err, "code")));
    nb::object candidates = nb::tuple();
    std::string_view chosen(code);
    nb::object local_provider = local_name("LocalSkillProvider");
    bool retryable = chosen == "invalid_name" || chosen == "skill_not_found";
    // Other providers are not asked to scan; their retryable errors go out without candidates.
    if (retryable && local_provider.is_valid() && nb::isinstance(provider, local_provider)) {
        bool scan_failed = false;
        try {
            nb::object found = co_await provider.attr("_scan_available_skills_async")(
                locator.attr("source"), locator.attr("ref"), limits);
            // Captures by value, since it runs on a worker thread, where skill_root_for resolves
            // paths for each candidate. It sits inside the try, so a LoadError raised while
            // converting counts as a failed scan too.
            nb::object convert = nb::cpp_function([found, workspace_root]() {
                nb::list skills;
                for (nb::handle candidate : nb::iter(found)) {
                    skills.append(nb::handle(classes.available_skill)(
                        candidate.attr("name"), candidate.attr("description"),
                        skill_root_for(as_path(candidate.attr("skill_path")), workspace_root)));
                }
                return nb::tuple(skills);
            });
            candidates = co_await pyrt::run_in_thread(convert);
        } catch (nb::python_error& failure) {
            if (!is_load_error(failure)) throw;
            scan_failed = true;
        }
        if (scan_failed) {
            // check_error refuses candidates under load_failed, so the list goes out empty with
            // the new code. The record still carries the original err in loader_code and detail,
            // not the scan's failure.
            code = "load_failed";
            candidates = nb::tuple();
        }
    }
    co_return error_result_record(locator, err, code, candidates);
}

// load_skill_result(provider, locator, *, limits=None, workspace_root=None)
pyrt::Coro load_skill_result(nb::object provider, nb::object locator, nb::object limits,
                             nb::object workspace_root) {
    // Built before the load, so a value Path can't take raises at once instead of after the
    // provider has done its work. Resolving waits for the worker thread.
    nb::object root_path = workspace_root.is_none() ? nb::none() : as_path(workspace_root);
    nb::object document;
    nb::object failure;
    try {
        document = co_await provider.attr("load")(locator, limits);
    } catch (nb::python_error& error) {
        if (!is_load_error(error)) throw;
        // The error is carried out of the handler because C++ doesn't allow co_await inside a
        // catch block. Exceptions other than LoadError go to the caller.
        failure = pyrt::exception_of(error);
    }
    if (failure.is_valid()) {
        co_return co_await error_result(provider, locator, limits, root_path, failure);
    }
    nb::object provenance = document.attr("provenance");
    // check_success would refuse such a record as well, but stopping here saves the thread work
    // and names the document as the cause.
    if (provenance.is_none()) {
        pyrt::raise(PyExc_ValueError, "SkillDocumentData provenance is required for a v2 result");
    }
    nb::object effective = limits.is_none() ? nb::object(contracts_class("LoadLimits")()) : limits;
    nb::object has_duplicate = local_name("_has_duplicate_frontmatter");
    if (!has_duplicate.is_valid()) {
        pyrt::import(kLocalModule).attr("_has_duplicate_frontmatter");  // raises AttributeError
    }
    nb::object instructions = document.attr("instructions");
    nb::object skill_path = document.attr("source").attr("skill_path");
    // Both blocking answers come from one job, so a successful load needs a single trip to the
    // worker thread here. The tuple's order is relied on below: 0 is the duplicate flag, 1 the
    // skill root.
    nb::object job = nb::cpp_function([has_duplicate, instructions, effective, skill_path,
                                       root_path]() {
        nb::object duplicate = has_duplicate(instructions, effective);
        return nb::make_tuple(duplicate, skill_root_for(as_path(skill_path), root_path));
    });
    nb::object answers = co_await pyrt::run_in_thread(job);

    nb::list warnings;
    nb::handle module(classes.module);
    nb::object omitted = document.attr("omitted_resources");
    if (truthy(answers[0])) warnings.append(module.attr("DUPLICATE_FRONTMATTER_WARNING"));
    if (truthy(omitted)) warnings.append(module.attr("SYMLINK_OMITTED_WARNING"));

    nb::dict fields;
    fields["status"] = "ok";
    fields["contract_version"] = kContractVersion;
    fields["name"] = locator.attr("ref");
    fields["frontmatter"] = document.attr("frontmatter");
    fields["provenance"] = provenance;
    fields["skill_root"] = answers[1];
    fields["instructions"] = instructions;
    fields["resources"] = document.attr("resources");
    fields["omitted_resources"] = omitted;
    fields["warnings"] = nb::tuple(warnings);
    fields["error"] = nb::none();
    fields["available_skills"] = nb::tuple();
    fields["_document"] = document;
    co_return nb::handle(classes.skill_load_result)(**fields);
}

}  // namespace

void add_assembly(nb::module_ m) {
    // The local provider's module loads with this one; its names are bound
    // here when it already defines them.
    nb::object local = pyrt::import(kLocalModule);
    // A circular import can leave the local module half executed at this point; a name it hasn't
    // defined yet is skipped, and local_name looks it up again at each use.
    for (const char* name : {"LocalSkillProvider", "_has_duplicate_frontmatter"}) {
        if (nb::hasattr(local, name)) m.attr(name) = local.attr(name);
    }
    pyrt::def(m, "_public_error_code", &public_error_code,
        nb::arg("error").none());
    pyrt::def(m, "_skill_root_for", &skill_root_for, nb::arg("skill_dir").none(), nb::arg("workspace_root").none());
    pyrt::def(m, "_error_result", &error_result, nb::arg("provider").none(), nb::arg("locator").none(),
        nb::arg("limits").none(), nb::arg("workspace_root").none(),
                                               nb::arg("err").none());
    pyrt::def(m, "load_skill_result",
        &load_skill_result, nb::arg("provider").none(),
        nb::arg("locator").none(), nb::kw_only(), nb::arg("limits").none() = nb::none(),
        nb::arg("workspace_root").none() = nb::none());
}

}  // namespace dovrik_skill::loader::result

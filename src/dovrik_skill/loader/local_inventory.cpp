// The available-skills inventory: the Skills under a root that a failed
// load can offer instead, each validated exactly as it would load.
#include <algorithm>
#include <map>

#include "dovrik_skill/loader/local_provider.h"
#include "dovrik_skill/loader/local_reads.h"
#include "dovrik_skill/loader/local_resolution.h"
#include "dovrik_skill/loader/local_thread.h"

namespace dovrik_skill::loader::local {
namespace {

// Caps the attempts made in one scan, not the results: a candidate that turns out invalid uses up
// one of the 50 as well.
constexpr int kMaxAvailableSkillsReads = 50;
// Holds a strong reference taken over in add_inventory_module_items, and stays null until that has
// run; read_candidate_if_valid only borrows it.
PyObject* g_candidate_type = nullptr;

// A LoadError whose code is not a str counts as no match. The callers use this to tell a
// cancellation from the failures they turn into a plain "no".
bool is_load_error_with_code(nb::python_error& failure, const char* code) {
    if (!failure.matches(load_error_type())) return false;
    nb::object value = nb::borrow(failure.value()).attr("code");
    return PyUnicode_Check(value.ptr()) && nb::str(value).equal(nb::str(code));
}

// Expects `norm_exclude_ref` to be in NFKC form already, as only `name` is normalized here. A
// refused name gives false, while an exception other than LoadError from the validation step
// reaches the caller.
bool is_candidate_name_eligible(nb::handle name, nb::handle norm_exclude_ref) {
    if (nb::cast<bool>(name.attr("startswith")("."))) return false;
    try {
        step("_validate_ref")(name);
    } catch (nb::python_error& failure) {
        if (failure.matches(load_error_type())) return false;
        throw;
    }
    // PyObject_IsTrue gives -1 when the truth test itself raises, so the error indicator has to be
    // looked at before the result is taken as a plain "not portable".
    if (PyObject_IsTrue(step("_is_portable_skill_name")(name).ptr()) != 1) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    // Comparing normalized forms also excludes other spellings of the same name: with "fix"
    // excluded, a name written with the ligature U+FB01 and "x" normalizes to "fix" and is
    // refused.
    return !nfkc(name).equal(norm_exclude_ref);
}

// Whether `name` is a directory holding a regular SKILL.md; reads no byte.
bool probe_regular_skill_md(int root_fd, nb::handle name) {
    try {
        // SKILL.md is opened below this held descriptor, so it is looked up in the very directory
        // whose status was checked, even if the name is changed in between.
        platform::Fd child = open_child_directory(root_fd, name);
        if (!platform::status_of(child.get()).is_directory()) return false;
        platform::Fd file = open_relative_file(child.get(), {"SKILL.md"});
        return platform::status_of(file.get()).is_regular();
    } catch (const platform::FsError&) {
        return false;
    } catch (nb::python_error& failure) {
        // A cancellation is a LoadError too, so it must be picked out before the broader test
        // below, which would turn it into false and let the scan run on.
        if (is_load_error_with_code(failure, "cancelled")) throw;
        if (failure.matches(load_error_type()) || failure.matches(PyExc_OSError) || failure.matches(PyExc_ValueError))
            return false;
        throw;
    }
}

// Gives the names in listing order, possibly several with the same NFKC form;
// scan_available_skills groups and sorts them.
nb::list enumerate_eligible_names(int root_fd, nb::handle limits, nb::handle exclude_ref, nb::handle cancel_event) {
    // Normalized once for the whole listing. An `exclude_ref` that is not a str, such as None,
    // never reaches nfkc.
    nb::object excluded = PyUnicode_Check(exclude_ref.ptr()) ? nb::object(nfkc(exclude_ref)) : nb::object(nb::str(""));
    // This limit counts the entries of the listing before any filter, so plain files and dot names
    // use it up too.
    std::int64_t max_entries = limit_of(limits, "max_skill_root_scan_entries");
    nb::list names;
    try {
        // The scan checks the event only before an entry, so an empty root would otherwise miss a
        // cancellation. Inside the try, this error gets its site as well.
        check_cancelled(cancel_event);
        // The oversize error gets its site with the others below.
        scan_directory_entries(directory_entries(root_fd), cancel_event, max_entries, nullptr,
                               [&](nb::handle item) {
                                   nb::object name = item[0];
                                   // The tests run from cheap to costly: the flag from the
                                   // listing, then the name rules, and only then the probe that
                                   // opens files.
                                   if (PyObject_IsTrue(nb::object(item[1]).ptr()) != 1) return;
                                   if (!is_candidate_name_eligible(name, excluded)) return;
                                   if (probe_regular_skill_md(root_fd, name)) names.append(name);
                               });
    } catch (nb::python_error& failure) {
        if (failure.matches(load_error_type())) {
            at_site(failure.value(), "skill_root_scan");
            throw;
        }
        if (!failure.matches(PyExc_OSError)) throw;
        // An OSError becomes a LoadError that keeps the original as its cause, so callers have one
        // error type to handle for a root that cannot be listed.
        nb::object exc = pyrt::exception_of(failure);
        raise_load_error("Cannot enumerate Skill root: " + text_of(exc), "resolution_error", "skill_root_scan", exc);
    }
    return names;
}

// Gives None for a candidate that fails to load, validate or match, so that one broken Skill does
// not spoil the inventory. Cancellation, and exceptions outside Exception such as
// KeyboardInterrupt, still propagate.
nb::object read_candidate_if_valid(nb::handle self, int root_fd, nb::handle root_path, nb::handle name,
                                   nb::handle limits, nb::handle cancel_event) {
    try {
        // Declared outside the inner try because the descriptor must stay open for load_skill_md
        // below.
        platform::Fd child;
        try {
            child = open_child_directory(root_fd, name);
            // Checked again although the probe did so before: that descriptor is closed by now,
            // and the entry may have changed since.
            if (!platform::status_of(child.get()).is_directory()) return nb::none();
        } catch (const platform::FsError&) {
            return nb::none();
        }
        auto [text, raw] = load_skill_md(child.get(), limits, cancel_event);
        nb::object validated = validate_skill_md(self, text, name, limits, cancel_event, false);
        nb::object frontmatter = validated[0];
        check_cancelled(cancel_event);
        nb::object matcher = self.attr("_platform_matcher");
        if (!matcher.is_none()) {
            int admitted = PyObject_IsTrue(matcher(frontmatter).ptr());
            // This throw lands in the handler below, so a matcher result whose truth test fails
            // drops the candidate like any other error.
            if (admitted < 0) throw nb::python_error();
            if (admitted == 0) return nb::none();
        }
        nb::object description = frontmatter.attr("get")("description");
        // A missing or non-str description does not drop the candidate; it is listed with an empty
        // text.
        nb::object text_description =
            PyUnicode_Check(description.ptr()) ? description.attr("strip")() : nb::object(nb::str(""));
        // The path is built from the name as stored, not from its NFKC form, so that it points at
        // the real directory.
        return nb::borrow(g_candidate_type)(name, text_description, root_path.attr("__truediv__")(name));
    } catch (const platform::FsError&) {
        return nb::none();
    } catch (nb::python_error& failure) {
        if (is_load_error_with_code(failure, "cancelled")) throw;
        if (failure.matches(PyExc_Exception)) return nb::none();
        throw;
    }
}

// A root that cannot be parsed, opened or listed raises, whereas a bad Skill below it is just left
// out. The root descriptor is held to the end, so listing and reads work on the same directory.
nb::object scan_available_skills(nb::handle self, nb::handle source, nb::handle exclude_ref, nb::handle limits_in,
                                 nb::handle cancel_event) {
    nb::object limits = effective_limits(limits_in);
    check_cancelled(cancel_event);
    nb::object root_path = parse_source_uri(source).second;
    platform::Fd root_fd = open_source_root(root_path);
    nb::list names = enumerate_eligible_names(root_fd.get(), limits, exclude_ref, cancel_event);

    // One representative per NFKC form: the least name in code-point order.
    nb::dict groups;
    for (nb::handle name : names) {
        nb::object key = nfkc(name);
        nb::object least = groups.contains(key) ? nb::object(groups[key]) : nb::object();
        // Keeping the lesser name makes the choice independent of listing order: "a" (U+0061)
        // replaces fullwidth "ａ" (U+FF41) under the shared key "a", and is never replaced by it.
        if (!least.is_valid() || PyObject_RichCompareBool(name.ptr(), least.ptr(), Py_LT) == 1) groups[key] = name;
    }
    nb::list representatives;
    for (auto [key, name] : groups) representatives.append(name);
    // Sorting before the cap fixes which names get read: of 60 representatives, the first 50 in
    // this order are tried and the rest are dropped without an error.
    representatives.sort();

    nb::list candidates;
    int reads = 0;
    for (nb::handle name : representatives) {
        check_cancelled(cancel_event);
        if (reads >= kMaxAvailableSkillsReads) break;
        ++reads;
        // Called through the attribute of `self`, so an override in a subclass takes effect. It
        // receives the bare descriptor number, which is valid only while `root_fd` is alive here.
        nb::object candidate =
            self.attr("_read_candidate_if_valid")(root_fd.get(), root_path, name, limits, cancel_event);
        if (!candidate.is_none()) candidates.append(candidate);
    }
    return nb::tuple(candidates);
}

// The parameters are owning objects rather than handles, because the coroutine needs them after
// the caller's own references may be gone.
pyrt::Coro scan_available_skills_async(nb::object self, nb::object source, nb::object exclude_ref,
                                       nb::object limits) {
    nb::object result = co_await run_in_thread_cancellable(self.attr("_scan_available_skills"),
                                                           nb::make_tuple(source, exclude_ref, limits));
    co_return result;
}

}  // namespace

void add_inventory_methods(nb::dict ns) {
    ns["_read_candidate_if_valid"] = pyrt::method(
        "_read_candidate_if_valid", &read_candidate_if_valid, nb::arg("root_fd"), nb::arg("root_path"),
        nb::arg("name"), nb::arg("limits"), nb::arg("cancel_event").none());
    ns["_scan_available_skills"] = pyrt::method(
        "_scan_available_skills", &scan_available_skills, nb::arg("source").none(), nb::arg("exclude_ref").none(),
        nb::arg("limits").none() = nb::none(), nb::kw_only(), nb::arg("cancel_event").none() = nb::none());
    ns["_scan_available_skills_async"] = pyrt::method(
        "_scan_available_skills_async",
        [](nb::object self, nb::object source, nb::object exclude_ref, nb::object limits) {
            return scan_available_skills_async(std::move(self), std::move(source), std::move(exclude_ref),
                                               std::move(limits));
        },
        nb::arg("source").none(), nb::arg("exclude_ref").none(), nb::arg("limits").none() = nb::none());
}

void add_inventory_module_items(nb::module_ m) {
    static pyrt::LazyAttr namedtuple{"collections", "namedtuple"};
    nb::dict kwargs;
    // Without an explicit module, namedtuple takes the name from the calling Python frame, which
    // is not this module's; pickling relies on the right one.
    kwargs["module"] = "dovrik_skill.loader.local";
    nb::object candidate = namedtuple.get()("_SkillCandidate", nb::make_tuple("name", "description", "skill_path"),
                                            **kwargs);
    candidate.attr("__doc__") = "An available Skill directory identified by the source-scoped scan.";
    // Releases an additional reference into the global, so the type stays alive even if the module
    // attribute is deleted or rebound.
    g_candidate_type = nb::object(candidate).release().ptr();
    m.attr("_SkillCandidate") = candidate;
    // Python code sees a copy of the value; assigning to this attribute does not change the cap
    // used by the scan.
    m.attr("_MAX_AVAILABLE_SKILLS_READS") = kMaxAvailableSkillsReads;
    pyrt::def(m, "_is_candidate_name_eligible", [](nb::handle name, nb::handle norm) {
        return is_candidate_name_eligible(name, norm);
    }, nb::arg("name"), nb::arg("norm_exclude_ref"));
    pyrt::def(m, "_probe_regular_skill_md", [](int root_fd, nb::handle name) { return probe_regular_skill_md(root_fd, name); },
              nb::arg("root_fd"), nb::arg("name"));
    pyrt::def(m, "_enumerate_eligible_names",
              [](int root_fd, nb::handle limits, nb::handle exclude_ref, nb::handle cancel_event) {
                  return enumerate_eligible_names(root_fd, limits, exclude_ref, cancel_event);
              },
              nb::arg("root_fd"), nb::arg("limits"), nb::arg("exclude_ref").none(), nb::arg("cancel_event").none());
}

}  // namespace dovrik_skill::loader::local

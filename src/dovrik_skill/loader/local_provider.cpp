// LocalSkillProvider: construction, SKILL.md validation and the load
// pipeline with its asynchronous entry points.
#include "dovrik_skill/loader/local_provider.h"

#include "dovrik_skill/loader/frontmatter.h"

#include "dovrik_skill/loader/local_hashing.h"
#include "dovrik_skill/loader/local_reads.h"
#include "dovrik_skill/loader/local_resolution.h"
#include "dovrik_skill/loader/local_scan.h"
#include "dovrik_skill/loader/local_stretch.h"
#include "dovrik_skill/loader/local_thread.h"

namespace dovrik_skill::loader::local {
namespace {

// Builds the Python class that loads a skill from a local directory and returns it as a document
// record. init stores the parser, the platform matcher and the strictness. load_sync then checks
// the ref, opens the directories, reads SKILL.md, has validate turn its text into frontmatter,
// instructions and a name, scans the resources, and repeats its directory checks before it builds
// the record. The coroutine entry points reach that pipeline through Python attributes, so a
// subclass override takes part. Several steps run natively only while current_step reports the
// native one, and otherwise call the Python object it returns.
constexpr const char* kModule = "dovrik_skill.loader.local";

// The function that the class's _validate_skill_md binds (process lifetime).
PyObject* g_validate_function = nullptr;

// PyObject_IsTrue answers -1 with an exception set when the object's own truth test fails; that
// becomes a C++ exception here, so that a failed test is not taken for an answer.
bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// Borrowed: the handle is good only while the object, or something else, keeps the type alive.
// Py_TYPE gives the real type, whatever the object's __class__ attribute says.
nb::handle type_of(nb::handle object) { return reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())); }

// `a, b = value` with the host's own unpacking errors.
std::vector<nb::object> unpack(nb::handle value, std::size_t expected) {
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        // The pending error has to go before the type name is looked up, since Python calls must
        // not start with an exception set.
        PyErr_Clear();
        std::string type_name = text_of(type_of(value).attr("__name__"));
        pyrt::raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name + " object");
    }
    std::vector<nb::object> items;
    for (;;) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
            // A null item means either the end or a failure inside the iterator; only the error
            // indicator tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        // Tested before the item is stored, so at most expected + 1 items are drawn and an endless
        // iterator still stops. With expected 2, the third item raises.
        if (items.size() == expected)
            pyrt::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
        items.push_back(std::move(item));
    }
    if (items.size() < expected)
        pyrt::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(expected) +
                                          ", got " + std::to_string(items.size()) + ")");
    return items;
}

// line and column travel as one location tuple, and callers without a position pass None for both.
// The sink is the caller's relaxations list, which load_sync hands on for emission at the end of a
// load.
void warn_nonportable(nb::handle ref, const char* code, const char* detail, nb::handle line, nb::handle column,
                      nb::handle sink) {
    nb::dict kwargs;
    kwargs["location"] = nb::make_tuple(line, column);
    kwargs["sink"] = sink;
    step("_warn_nonportable")(ref, code, detail, **kwargs);
}

// `not text.strip()`: an exact str is read in place.
bool is_blank_text(nb::handle text) {
    PyObject* raw = text.ptr();
    // A str subclass can override strip, and other objects have their own, so whatever is not an
    // exact str is asked through Python.
    if (!PyUnicode_CheckExact(raw)) return !truthy(text.attr("strip")());
    int kind = PyUnicode_KIND(raw);
    const void* data = PyUnicode_DATA(raw);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(raw); i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    // An empty string reaches this point without entering the loop and counts as blank, just as
    // `not "".strip()` does.
    return true;
}

// `bool(_is_portable_skill_name(ref))`, natively while the module holds
// the registered step.
bool portable_skill_name(nb::handle ref) {
    bool native = false;
    nb::object check = frontmatter::current_step(frontmatter::Step::is_portable_skill_name, native);
    // native is filled in by the lookup above, and the object it returned is called only when the
    // flag is false.
    return native ? frontmatter::is_portable_skill_name(ref) : truthy(check(ref));
}

std::string quoted_ref(nb::handle ref) {
    std::string quoted(1, '\'');
    quoted += text_of(ref);
    quoted += '\'';
    return quoted;
}

void init(nb::handle self, nb::handle strict_portability, nb::handle metadata_parser, nb::handle platform_matcher) {
    // None counts as False, but any other value is kept as the caller's own object, so 1 is stored
    // as 1. Code that reads _strict_portability therefore has to test its truth.
    nb::object requested = strict_portability.is_none() ? nb::object(nb::bool_(false)) : nb::borrow(strict_portability);
    bool strict = truthy(requested);
    // Refused before any attribute is set. Strictness has no meaning for a class that opts out,
    // because validate skips the identity step for it.
    if (strict && !requires_portable_identity(self)) {
        std::string name = text_of(type_of(self).attr("__name__"));
        pyrt::raise(PyExc_ValueError,
                    name + " does not support strict_portability=True; it opts out of the portable identity profile");
    }
    self.attr("_strict_portability") = requested;
    nb::object default_parser = step(strict ? "_default_parse_frontmatter" : "_lenient_parse_frontmatter");
    // A falsy parser is replaced by the default one, as `metadata_parser or default` would do in
    // Python.
    bool injected = !metadata_parser.is_none() && truthy(metadata_parser);
    self.attr("_metadata_parser") = injected ? nb::borrow(metadata_parser) : default_parser;
    // Recovery depends on None, not on falsiness: passing 0 as the parser selects the lenient
    // default yet leaves recovery off. Strict providers do not recover either.
    self.attr("_recovers_compatibility_scalar") = nb::bool_(metadata_parser.is_none() && !strict);
    self.attr("_platform_matcher") = platform_matcher;
}

// Guards the text, parses it, repairs it once if the provider allows that, normalizes the mapping
// and settles the name. Departures from the portable profile are gathered in a list and returned,
// not emitted, so the caller decides when they are reported. The order of the steps decides which
// error a document with several problems gets.
nb::object validate(nb::handle self, nb::handle content, nb::handle ref, nb::handle limits, nb::handle cancel_event,
                    bool deferred_ref_warning) {
    nb::object guard = step("_reject_unbounded_frontmatter_structure");
    nb::object parser = self.attr(interned_name("_metadata_parser"));
    // The default profiles take the parse the guard's pass could decide.
    bool lenient_parser = parser.is(step("_lenient_parse_frontmatter"));
    // The comparison is by identity, so a wrapper around a default parser counts as an injected
    // one: it gets the plain guard and is called with the content alone.
    bool default_parser = lenient_parser || parser.is(step("_default_parse_frontmatter"));
    nb::object decided = nb::none();
    if (default_parser)
        decided = guard_frontmatter(content, limits, cancel_event);
    else
        guard(content, limits, cancel_event);
    nb::list relaxations;
    std::vector<nb::object> parsed_pair;
    nb::object parsed_text = nb::borrow(content);
    try {
        parsed_pair = unpack(default_parser ? parse_guarded_frontmatter(content, decided, parser, lenient_parser)
                                            : parser(content),
                             2);
    } catch (nb::python_error& failure) {
        // Only load errors lead to the repair attempt; anything else the parser raises goes
        // straight to the caller.
        if (!failure.matches(load_error_type())) throw;
        nb::object first = pyrt::exception_of(failure);
        if (!truthy(self.attr("_recovers_compatibility_scalar"))) throw;
        nb::object repaired = step("_recover_compatibility_scalar")(content, first);
        if (repaired.is_none()) throw;
        // The repaired text is new input, so it must pass the guard before a parser sees it. This
        // stands outside the inner try, so a guard failure is reported as it is.
        guard(repaired, limits, cancel_event);
        nb::object second_result;
        try {
            second_result = parser(repaired);
        } catch (nb::python_error& second) {
            if (!second.matches(load_error_type())) throw;
            // When the repaired text does not parse either, the first error is raised, because it
            // describes the content as supplied and not the rewritten text.
            pyrt::raise_object(first);
        }
        parsed_pair = unpack(second_result, 2);
        // Normalization receives the text next to the mapping, so the two must change together.
        parsed_text = repaired;
        warn_nonportable(ref, "nonportable_frontmatter", "compatibility scalar required quoting", first.attr("line"),
                         first.attr("column"), relaxations);
    }
    nb::object parsed = parsed_pair[0];
    nb::object instructions = parsed_pair[1];

    nb::object field_locations = nb::none();
    if (PyObject_IsInstance(parsed.ptr(), step("_LocatedFrontmatter").ptr()) == 1)
        field_locations = parsed.attr(interned_name("field_locations"));
    // PyObject_IsInstance returns -1 on failure, which the comparison with 1 treats like "no"; the
    // exception it left behind is picked up here.
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object relaxation = nb::steal(PyObject_GetAttr(parsed.ptr(), interned_name("relaxation").ptr()));
    if (!relaxation.is_valid()) {
        // The attribute is optional, as an injected parser may return a plain mapping. Only a
        // missing attribute becomes None; other errors from the lookup are passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        relaxation = nb::none();
    }
    if (!relaxation.is_none()) {
        // The relaxation is a triple: the warning code first, then the two values that form the
        // location.
        std::vector<nb::object> items = unpack(relaxation, 3);
        nb::dict kwargs;
        kwargs["location"] = nb::make_tuple(items[1], items[2]);
        kwargs["sink"] = relaxations;
        step("_warn_nonportable")(ref, items[0], "frontmatter is outside the portable profile", **kwargs);
    }
    bool native = false;
    nb::object normalize = frontmatter::current_step(frontmatter::Step::normalize_frontmatter, native);
    nb::object frontmatter = native ? frontmatter::normalize_frontmatter(parsed, limits, cancel_event, parsed_text)
                                    : normalize(parsed, limits, cancel_event, nb::arg("content") = parsed_text);
    // Runs after normalization, so a document with both bad frontmatter and an empty body is
    // reported for its frontmatter.
    if (is_blank_text(instructions))
        pyrt::raise_object(make_load_error("SKILL.md instructions cannot be empty", "invalid_document"));

    nb::object name;
    if (requires_portable_identity(self)) {
        // load_sync met the bad ref before this list existed, so the warning is added now: after
        // those from parsing and before any from the identity check.
        if (deferred_ref_warning)
            warn_nonportable(ref, "nonportable_identity", "ref is not a portable skill name", nb::none(), nb::none(),
                             relaxations);
        nb::object strict = self.attr(interned_name("_strict_portability"));
        nb::object identity = frontmatter::current_step(frontmatter::Step::validate_portable_identity, native);
        if (native) {
            name = frontmatter::validate_portable_identity(frontmatter, ref, field_locations, truthy(strict),
                                                           relaxations);
        } else {
            nb::dict kwargs;
            kwargs["strict"] = strict;
            kwargs["sink"] = relaxations;
            name = identity(frontmatter, ref, field_locations, **kwargs);
        }
    } else {
        nb::object value = frontmatter.attr("get")("name", ref);
        // Without the portable identity, the name is taken from the frontmatter only if it is a
        // string with something besides whitespace. A name of 12 or "  " falls back to the ref,
        // while " foo " is kept with its spaces.
        bool usable = PyUnicode_Check(value.ptr()) && truthy(value.attr("strip")());
        name = usable ? value : nb::borrow(ref);
    }
    // load_sync and overrides of this method depend on this order, since the items are read by
    // index.
    return nb::make_tuple(frontmatter, instructions, name, relaxations);
}

// Runs the whole load on the calling thread and raises on the first failure. The limits are
// resolved once, and the same object is given to each step that takes limits.
nb::object load_sync(nb::handle self, nb::handle locator, nb::handle limits_in, nb::handle cancel_event) {
    static pyrt::LazyAttr source_info{"dovrik_skill.loader.contracts", "SourceInfo"};
    static pyrt::LazyAttr document_type{"dovrik_skill.loader.contracts", "SkillDocumentData"};
    static pyrt::LazyAttr contract_version{"dovrik_skill.loader.contracts", "CONTRACT_VERSION"};

    nb::object limits = effective_limits(limits_in);
    bool deferred_ref_warning = false;
    check_cancelled(cancel_event);
    nb::object ref = locator.attr(interned_name("ref"));
    bool native = false;
    nb::object validate_ref = frontmatter::current_step(frontmatter::Step::validate_ref, native);
    if (native) frontmatter::validate_ref(ref);
    else validate_ref(ref);
    if (requires_portable_identity(self) && !portable_skill_name(ref)) {
        if (truthy(self.attr(interned_name("_strict_portability"))))
            raise_load_error("Invalid portable skill ref: " + quoted_ref(ref), "invalid_ref", "ref_shape");
        // A lenient provider goes on with such a ref; the warning waits until validate has a list
        // to put it in.
        deferred_ref_warning = true;
    }
    nb::str root = resolve_source_root(locator.attr(interned_name("source"))).root;

    // From here on both descriptors are held, and closed (the Skill
    // directory's first) however the load ends.
    // The file work of each step runs as one stretch without the GIL where
    // the cancellation test needs none (no event, or load()'s own).
    CancelProbe probe(cancel_event);
    bool stretch = stretch_allowed(probe);
    ResolvedSkill resolved = resolve_skill_dir(root, ref, stretch);
    // Plain numbers borrowed from resolved, which owns the descriptors and must outlive each use
    // of them.
    int root_fd = resolved.root_fd.get();
    int skill_fd = resolved.skill_fd.get();
    require_exact_directory_identity(root_fd, ref, limits, probe, cancel_event);
    // text is the decoded document and raw its exact bytes; the digest is taken over raw. raw is
    // also declared before the digest batch, and so destroyed after it, because the batch is given
    // a pointer into its storage.
    auto [text, raw] = load_skill_md(skill_fd, limits, probe);
    // The hashing threads work out the SKILL.md digest while the frontmatter
    // is validated and the resources are scanned.
    DigestBatch skill_md_digest;
    std::size_t skill_md_slot =
        skill_md_digest.add(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw.ptr())),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
    // The call goes through the instance, so an override may have produced the result; unpack
    // makes sure there are four items before they are indexed below.
    std::vector<nb::object> validated =
        unpack(validate_skill_md(self, text, ref, limits, cancel_event, deferred_ref_warning), 4);
    auto [resources, omitted] = scan_resources(skill_fd, limits, probe);
    check_cancelled(cancel_event);
    nb::object matcher = self.attr(interned_name("_platform_matcher"));
    // The matcher sees the normalized frontmatter, not the parser's own mapping. Without a
    // matcher, no platform is refused.
    if (!matcher.is_none() && !truthy(matcher(validated[0])))
        pyrt::raise_object(make_load_error("Skill " + quoted_ref(ref) + " is not compatible with this platform",
                                           "platform_mismatch"));
    // The digest may be read only after the wait, as other threads could still be working on it.
    skill_md_digest.wait();
    nb::str content_sha256 = hex_digest(skill_md_digest.digest(skill_md_slot));
    static pyrt::LazyName source_fields[] = {pyrt::LazyName{"uri"}, pyrt::LazyName{"root"},
                                             pyrt::LazyName{"skill_path"}};
    nb::str skill_path = nb::str(resolved.skill_dir);
    nb::object uri = root_uri(root);
    nb::handle source_values[] = {uri, root, skill_path};
    nb::object source = make_record(source_info.get(), source_fields, source_values);
    nb::object provenance = build_provenance(self.attr(interned_name("provider_id")),
                                             self.attr(interned_name("provider_version")), content_sha256);
    // The check made before the read is repeated now that SKILL.md and the resources have been
    // gone through, so that it brackets the file work and not just its start.
    require_exact_directory_identity(root_fd, ref, limits, probe, cancel_event);
    verify_skill_identity(root, root_fd, resolved.skill_dir, skill_fd, stretch);
    // Emission comes after the checks, so a load that fails one of them reports its error without
    // any of the collected warnings.
    nb::object emit = frontmatter::current_step(frontmatter::Step::emit_relaxations, native);
    if (native) frontmatter::emit_relaxations(validated[3]);
    else emit(validated[3]);

    static pyrt::LazyName document_fields[] = {
        pyrt::LazyName{"contract_version"}, pyrt::LazyName{"ref"},       pyrt::LazyName{"name"},
        pyrt::LazyName{"instructions"},     pyrt::LazyName{"source"},    pyrt::LazyName{"frontmatter"},
        pyrt::LazyName{"resources"},        pyrt::LazyName{"provenance"}, pyrt::LazyName{"omitted_resources"}};
    // Values pair with the names above by position, so both arrays must be edited together. The
    // validated items are not in tuple order: name is item 2, instructions item 1 and frontmatter
    // item 0.
    nb::handle document_values[] = {contract_version.get(), ref,        validated[2], validated[1], source,
                                    validated[0],           resources, provenance,   omitted};
    return make_record(document_type.get(), document_fields, document_values);
}

// The arguments are owning objects held by the coroutine, so they stay alive while it is
// suspended. load_sync is looked up on self, which lets an override run in the thread.
pyrt::Coro load(nb::object self, nb::object locator, nb::object limits) {
    nb::object result = co_await run_in_thread_cancellable(self.attr("load_sync"), nb::make_tuple(locator, limits));
    co_return result;
}

// Another name for load that awaits whatever load the instance has, so overriding load changes
// both.
pyrt::Coro load_async(nb::object self, nb::object locator, nb::object limits) {
    nb::object result = co_await self.attr("load")(locator, limits);
    co_return result;
}

pyrt::Coro load_result(nb::object self, nb::object locator, nb::object limits, nb::object workspace_root) {
    // Imported by the call and not while this module is being set up, so setup does not depend on
    // the result module.
    nb::object build = pyrt::import("dovrik_skill.loader.result").attr("load_skill_result");
    nb::dict kwargs;
    kwargs["limits"] = limits;
    kwargs["workspace_root"] = workspace_root;
    nb::object result = co_await build(self, locator, **kwargs);
    co_return result;
}

}  // namespace

// Reads the type, so a subclass can change the flag with a class attribute, while an attribute set
// on one instance has no effect.
bool requires_portable_identity(nb::handle provider) {
    return truthy(type_of(provider).attr(interned_name("_requires_portable_identity")));
}

nb::object validate_skill_md(nb::handle provider, nb::handle content, nb::handle ref, nb::handle limits,
                             nb::handle cancel_event, bool deferred_ref_warning) {
    nb::object method = provider.attr(interned_name("_validate_skill_md"));
    // The class's own method, bound to this provider, is run without a call
    // through the host.
    if (PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == g_validate_function &&
        PyMethod_GET_SELF(method.ptr()) == provider.ptr())
        return validate(provider, content, ref, limits, cancel_event, deferred_ref_warning);
    // Reached for an override, an instance attribute or a method bound to another object. The flag
    // goes by keyword because the method declares it keyword-only.
    nb::dict kwargs;
    kwargs["deferred_ref_warning"] = nb::bool_(deferred_ref_warning);
    return method(content, ref, limits, cancel_event, **kwargs);
}

void add_provider(nb::module_ m) {
    static pyrt::LazyAttr callable{"typing", "Callable"};
    static pyrt::LazyAttr mapping{"collections.abc", "Mapping"};
    static pyrt::LazyAttr any{"typing", "Any"};
    nb::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle bool_type = reinterpret_cast<PyObject*>(&PyBool_Type);
    nb::handle tuple_type = reinterpret_cast<PyObject*>(&PyTuple_Type);
    nb::object frontmatter_type = mapping.get()[nb::make_tuple(str_type, any.get())];
    // In Python terms: Callable[[str], tuple[Mapping[str, Any], str]], the pair that validate
    // unpacks.
    m.attr("MetadataParser") =
        callable.get()[nb::make_tuple(nb::make_tuple(str_type),
                                      tuple_type[nb::make_tuple(frontmatter_type, str_type)])];
    m.attr("PlatformMatcher") = callable.get()[nb::make_tuple(nb::make_tuple(frontmatter_type), bool_type)];

    nb::dict ns;
    ns["__doc__"] = "Loads Skills from the local file system without following links.";
    ns["provider_id"] = "dovrik-skill-local";
    ns["provider_version"] = "1.0";
    ns["_requires_portable_identity"] = true;
    ns["__init__"] = pyrt::method("__init__", &init, nb::kw_only(),
                                  nb::arg("strict_portability").none() = nb::none(),
                                  nb::arg("metadata_parser").none() = nb::none(),
                                  nb::arg("platform_matcher").none() = nb::none());
    nb::object validate_method = pyrt::method("_validate_skill_md", &validate, nb::arg("content"), nb::arg("ref"),
                                              nb::arg("limits"), nb::arg("cancel_event").none(), nb::kw_only(),
                                              nb::arg("deferred_ref_warning"));
    // Looking the method up on an instance yields a bound method around this inner function, so
    // this is the pointer validate_skill_md has to compare with. The reference is released on
    // purpose and never dropped, which keeps the address valid.
    if (g_validate_function == nullptr)
        g_validate_function = nb::borrow(PyInstanceMethod_GET_FUNCTION(validate_method.ptr())).release().ptr();
    ns["_validate_skill_md"] = validate_method;
    ns["load_sync"] = pyrt::method("load_sync", &load_sync, nb::arg("locator"), nb::arg("limits").none() = nb::none(),
                                   nb::kw_only(), nb::arg("cancel_event").none() = nb::none());
    ns["load"] = pyrt::method("load", [](nb::object self, nb::object locator, nb::object limits) {
        return load(std::move(self), std::move(locator), std::move(limits));
    }, nb::arg("locator"), nb::arg("limits").none() = nb::none());
    ns["load_result"] = pyrt::method("load_result",
        [](nb::object self, nb::object locator, nb::object limits, nb::object workspace_root) {
            return load_result(std::move(self), std::move(locator), std::move(limits), std::move(workspace_root));
        },
        nb::arg("locator"), nb::arg("limits").none() = nb::none(), nb::kw_only(),
        nb::arg("workspace_root").none() = nb::none());
    // The inventory methods must be in the namespace before make_class builds the class from it.
    add_inventory_methods(ns);
    ns["load_async"] = pyrt::method("load_async", [](nb::object self, nb::object locator, nb::object limits) {
        return load_async(std::move(self), std::move(locator), std::move(limits));
    }, nb::arg("locator"), nb::arg("limits").none() = nb::none());
    m.attr("LocalSkillProvider") = pyrt::make_class(kModule, "LocalSkillProvider", nb::tuple(), ns);
    add_inventory_module_items(m);
}

}  // namespace dovrik_skill::loader::local

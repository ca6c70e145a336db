// DovrikSkill: the low-code facade. One call builds a request with safe
// defaults for a local Skill directory and a query, and returns the unstarted
// run stream of a client over default dependencies.
#include "dovrik_skill/api/api_internal.h"

namespace dovrik::api {

namespace {

constexpr const char* kEmptyPath = "skill must name a Skill directory, not an empty or dot path";
constexpr const char* kParentAlias = "skill must not contain parent-directory aliases";

// Splits a local directory into the source and ref that a request needs: /srv/skills/triage
// becomes the file URI of /srv/skills plus the ref "triage". The path checks run first and raise
// ValueError.
nb::object build_request(nb::handle cls, nb::handle skill, nb::handle query) {
    // os.fspath raises TypeError for a value that is not a path, such as None, but may return
    // bytes, which the string check below refuses.
    nb::object raw = host("os", "fspath")(skill);
    if (!is_str(raw) || !truthy(raw.attr("strip")())) pyrt::raise(PyExc_ValueError, kEmptyPath);
    // Splits on both slash styles whatever the platform, so "a\..\b" is refused on POSIX too,
    // while "a..b" passes. This has to happen before resolve(), which would fold the ".." away.
    nb::object parts = host("re", "split")("[/\\\\]+", raw);
    for (nb::handle part : parts) {
        if (equal(part, nb::str(".."))) pyrt::raise(PyExc_ValueError, kParentAlias);
    }
    nb::handle path_type = host("pathlib", "Path");
    nb::object candidate = path_type(raw).attr("expanduser")();
    // Path normalises its text, so "./" also equals Path(".") and is refused here, although it is
    // not blank.
    if (equal(candidate, path_type(".")) || equal(candidate, path_type("..")))
        pyrt::raise(PyExc_ValueError, kEmptyPath);
    // as_uri() needs an absolute path, which resolve() provides. It also follows symbolic links,
    // so the ref is the name of the link's target.
    nb::object skill_path = candidate.attr("resolve")();
    nb::object identity = host("uuid", "uuid4")().attr("hex");
    nb::object request_id = nb::str("dovrik-skill-") + identity;
    // Constructing the record runs its schema check, so a bad query raises ValueError here. The
    // empty frozenset grants no capabilities.
    return nb::handle(state().public_run_request)(
        "request_id"_a = request_id, "query"_a = query,
        "skill_source"_a = skill_path.attr("parent").attr("as_uri")(),
        "skill_ref"_a = skill_path.attr("name"), "caller_kind"_a = "direct",
        "correlation_id"_a = identity, "model_id"_a = cls.attr("default_model_id"),
        "allowed_tools"_a = nb::frozenset());
}

nb::dict facade_namespace() {
    nb::dict ns;
    ns["__doc__"] = "Low-code facade for one local, instruction-only Skill run.";
    ns["default_model_id"] = kDefaultModelId;
    ns["_default_dependencies"] = pyrt::static_method(
        "_default_dependencies", []() { return nb::handle(state().public_dependencies)(); });
    ns["run"] = pyrt::class_method(
        "run",
        [](nb::object cls, nb::object skill, nb::object query) {
            // Both helpers are looked up on cls, so a subclass can replace them or
            // default_model_id. The request is built first, so a bad path fails before any
            // dependencies are created.
            nb::object request = cls.attr("_request")("skill"_a = skill, "query"_a = query);
            nb::object dependencies = cls.attr("_default_dependencies")();
            return nb::handle(state().client)(dependencies).attr("run")(request);
        },
        nb::arg("cls"), nb::kw_only(), nb::arg("skill").none(), nb::arg("query").none());
    ns["_request"] = pyrt::class_method(
        "_request",
        [](nb::object cls, nb::object skill, nb::object query) {
            return build_request(cls, skill, query);
        },
        nb::arg("cls"), nb::kw_only(), nb::arg("skill").none(), nb::arg("query").none());
    return ns;
}

}  // namespace

void install_facade(nb::module_ m) {
    m.attr("DovrikSkill") =
        pyrt::make_class(kModule, "DovrikSkill", nb::make_tuple(), facade_namespace());
}

}  // namespace dovrik::api

// Composition errors, the vetting of loader diagnostics and the mapping of a
// pre-flight failure to a terminal status, a safe run error and a result.
#include "dovrik_skill/api/api_internal.h"

namespace dovrik::api {

namespace {

nb::handle builtin(PyObject* type) { return nb::handle(type); }

// Calls the base class's __init__ through the class and passes self by hand, because these C++
// callables have no super() to go through. The message lands in the exception's args, so str() of
// the exception returns it.
void init_base(nb::handle base, nb::handle self, nb::handle message) {
    base.attr("__init__")(self, message);
}

nb::object make_workspace_unavailable() {
    nb::dict ns;
    ns["__doc__"] = "Built-in workspace capabilities were allowed without a workspace backend.";
    ns["__init__"] = pyrt::method("__init__", [](nb::handle self) {
        init_base(builtin(PyExc_RuntimeError), self,
                  nb::str("A workspace backend is required for built-in workspace capabilities."));
    });
    return pyrt::make_exception(kModule, "WorkspaceUnavailableError", builtin(PyExc_RuntimeError),
                                ns);
}

// Builds the error that names the capabilities nobody registers. For missing = ["a@1", "b@2"] the
// text reads "Capabilities are not registered: a@1, b@2"; join raises TypeError if an item is not
// a string.
nb::object make_unregistered() {
    nb::dict ns;
    ns["__doc__"] = "Allowed capabilities that no composed runtime registers.";
    ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::object missing) {
            // Keeps the caller's object itself, because preflight_failure later turns it into a
            // list. The join below already walks it once, so it has to be a collection that can be
            // iterated again, not a generator.
            nb::setattr(self, "missing", missing);
            nb::object text = nb::str(", ").attr("join")(missing);
            init_base(builtin(PyExc_LookupError), self,
                      nb::str("Capabilities are not registered: ") + nb::str(text));
        },
        nb::arg("missing"));
    return pyrt::make_exception(kModule, "UnregisteredCapabilitiesError",
                                builtin(PyExc_LookupError), ns);
}

// The message is fixed and the specifics travel only as attributes, so printing the exception
// shows no loader text. The arguments are keyword-only, and None for line or column means that no
// location is known. preflight_failure reads all four attributes back.
nb::object make_skill_load_error() {
    nb::dict ns;
    ns["__doc__"] = "A Skill failed to load; carries only a vetted loader code and location.";
    ns["__init__"] = pyrt::method(
        "__init__",
        [](nb::handle self, nb::object code, nb::object loader_code, nb::object line,
           nb::object column) {
            init_base(builtin(PyExc_RuntimeError), self, nb::str("The Skill could not be loaded."));
            nb::setattr(self, "code", code);
            nb::setattr(self, "loader_code", loader_code);
            nb::setattr(self, "line", line);
            nb::setattr(self, "column", column);
        },
        nb::kw_only(), nb::arg("code"), nb::arg("loader_code"), nb::arg("line").none() = nb::none(),
        nb::arg("column").none() = nb::none());
    return pyrt::make_exception(kModule, "SkillLoadError", builtin(PyExc_RuntimeError), ns);
}

nb::object make_missing_model() {
    nb::dict ns;
    ns["__doc__"] = "No model runtime was injected and no OpenAI credential is available.";
    ns["__init__"] = pyrt::method("__init__", [](nb::handle self) {
        init_base(builtin(PyExc_RuntimeError), self,
                  nb::str("OPENAI_API_KEY is required when no explicit model runtime is injected."));
    });
    return pyrt::make_exception(kModule, "MissingModelError", builtin(PyExc_RuntimeError), ns);
}

// Defines no __init__, so the code that raises this error supplies the text. preflight_failure
// copies that text into the run error, so it has to be fit for the caller to read.
nb::object make_unsupported_provider() {
    nb::dict ns;
    ns["__doc__"] = "The default model adapter cannot serve the requested provider route.";
    return pyrt::make_exception(kModule, "UnsupportedModelProviderError",
                                builtin(PyExc_RuntimeError), ns);
}

bool is_positive_int(nb::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return false;
    nb::object zero = nb::int_(0);
    int greater = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT);
    if (greater < 0) throw nb::python_error();
    return greater != 0;
}

// An invalid handle, not None, stands for "no details". The argument is then left out of the call,
// so SkillError falls back on its own default.
nb::object skill_error(const char* code, nb::handle message, nb::handle details) {
    nb::handle type = contract("SkillError");
    if (details.is_valid()) return type(code, message, false, details);
    return type(code, message, false);
}

nb::handle status(const char* member) { return contract("TerminalStatus").attr(member); }

nb::object pair(nb::handle a, nb::object b) { return nb::make_tuple(a, b); }

}  // namespace

// Lets a code through only if it is a string in the fixed loader set, so a provider cannot place
// free text in a run error by way of its code. "oversize" comes back unchanged, while "disk full",
// 7 and None all become "provider_error". The string check comes first, so a list takes the
// fallback instead of raising in the set lookup.
nb::object loader_error_code(nb::handle value) {
    if (is_str(value)) {
        int found = PySet_Contains(state().loader_codes, value.ptr());
        if (found < 0) throw nb::python_error();
        if (found) return nb::borrow(value);
    }
    return nb::str("provider_error");
}

// Folds the detailed loader codes into two public ones: "missing_file" gives "skill_not_found",
// while "symlink_escape" and the fallback "provider_error" give "skill_invalid".
nb::object public_skill_error_code(nb::handle loader_code) {
    int found = PySet_Contains(state().loader_not_found_codes, loader_code.ptr());
    // A negative result leaves a Python error set, which must be cleared before this function can
    // return a value normally.
    if (found < 0) {
        // An unhashable code is simply not one of the two.
        PyErr_Clear();
        found = 0;
    }
    return nb::str(found ? "skill_not_found" : "skill_invalid");
}

nb::object loader_error_details(nb::handle loader_code, nb::handle line, nb::handle column) {
    nb::dict details;
    details["loader_code"] = loader_code;
    if (line.is_valid() && is_positive_int(line)) details["line"] = line;
    if (column.is_valid() && is_positive_int(column)) details["column"] = column;
    return details;
}

// Returns a (TerminalStatus, SkillError) tuple for an exception raised before the run proper. The
// first matching branch wins. Missing authority, meaning an unregistered capability or no
// workspace backend, ends as POLICY_DENIED; the other branches end as FAILED.
nb::object preflight_failure(nb::handle exc) {
    ApiState& s = state();
    nb::str load_message("The Skill could not be loaded.");
    if (is_instance(exc, s.skill_load_error)) {
        nb::object details = loader_error_details(exc.attr("loader_code"), exc.attr("line"),
                                                  exc.attr("column"));
        // This exception already carries a public code, so it is used directly and not mapped
        // through public_skill_error_code.
        nb::object code = exc.attr("code");
        return pair(status("FAILED"), nb::borrow(contract("SkillError"))(code, load_message, false,
                                                                          details));
    }
    if (is_instance(exc, loader_name("LoadError"))) {
        // A raw loader exception is vetted before anything else uses its code. With code
        // "missing_file" and line None, the details hold only loader_code "missing_file" and the
        // public code is "skill_not_found".
        nb::object loader_code = loader_error_code(exc.attr("code"));
        nb::object details =
            loader_error_details(loader_code, exc.attr("line"), exc.attr("column"));
        return pair(status("FAILED"),
                    nb::borrow(contract("SkillError"))(public_skill_error_code(loader_code),
                                                       load_message, false, details));
    }
    if (is_instance(exc, s.unregistered_capabilities_error)) {
        // A fresh list serves both the message and the details, so the two show the same names in
        // the same order. PySequence_List returns null with a Python error set when missing cannot
        // be iterated.
        nb::object missing = nb::steal(PySequence_List(exc.attr("missing").ptr()));
        if (!missing.is_valid()) throw nb::python_error();
        nb::object message = nb::str("The allowed capabilities are not registered: ") +
                             nb::str(nb::str(", ").attr("join")(missing)) + nb::str(".");
        nb::dict details;
        details["capabilities"] = missing;
        return pair(status("POLICY_DENIED"), skill_error("capability_not_found", message, details));
    }
    if (is_instance(exc, s.workspace_unavailable_error)) {
        return pair(status("POLICY_DENIED"),
                    skill_error("workspace_unavailable", nb::str("A workspace backend is required."),
                                nb::handle()));
    }
    if (is_instance(exc, s.unsupported_model_provider_error)) {
        return pair(status("FAILED"), skill_error("provider_unavailable", nb::str(exc), nb::handle()));
    }
    // The text of an unrecognised exception is withheld, since it could hold paths or other
    // internals; the caller gets this fixed sentence instead.
    return pair(status("FAILED"),
                skill_error("internal_error", nb::str("The Dovrik Skill run failed unexpectedly."),
                            nb::handle()));
}

// Builds the result of a run that stopped before any turn or tool call, hence the zero counters
// and empty tuples. The only evidence is the requested skill_ref. started must be an earlier
// reading of monotonic_now: 12.0 then and 12.25 now give an elapsed_ms of 250.0.
nb::object preflight_result(nb::handle request, nb::handle status_value, double started,
                            nb::handle error) {
    nb::object evidence = nb::borrow(contract("EvidenceData"))("skill_ref", request.attr("skill_ref"));
    double elapsed_ms = (monotonic_now() - started) * 1000.0;
    return nb::borrow(contract("SkillRunResultData"))(
        "request_id"_a = request.attr("request_id"), "status"_a = status_value,
        "output_text"_a = nb::none(), "tool_receipts"_a = nb::tuple(), "artifacts"_a = nb::tuple(),
        "evidence"_a = nb::make_tuple(evidence), "turns_used"_a = 0, "tool_calls_made"_a = 0,
        "elapsed_ms"_a = elapsed_ms, "error"_a = error);
}

void install_errors(nb::module_ m) {
    ApiState& s = state();
    // The module attribute holds one reference, and release() hands the other to the raw pointer
    // in the state, so the class outlives its removal from the module. preflight_failure compares
    // against these pointers, so this installation has to come first.
    auto keep = [&](const char* name, nb::object type) -> PyObject* {
        m.attr(name) = type;
        return type.release().ptr();
    };
    s.workspace_unavailable_error = keep("WorkspaceUnavailableError", make_workspace_unavailable());
    s.unregistered_capabilities_error = keep("UnregisteredCapabilitiesError", make_unregistered());
    s.skill_load_error = keep("SkillLoadError", make_skill_load_error());
    s.missing_model_error = keep("MissingModelError", make_missing_model());
    s.unsupported_model_provider_error =
        keep("UnsupportedModelProviderError", make_unsupported_provider());

    // None is accepted here and goes through the same vetting as any other value, so
    // _loader_error_code(None) returns "provider_error" instead of failing at the call.
    pyrt::def(m, "_loader_error_code", [](nb::object value) { return loader_error_code(value); },
              nb::arg("value").none());
    pyrt::def(m, "_public_skill_error_code",
              [](nb::object loader_code) { return public_skill_error_code(loader_code); },
              nb::arg("loader_code").none());
    pyrt::def(m,
        "_loader_error_details",
        [](nb::object loader_code, nb::object line, nb::object column) {
            return loader_error_details(loader_code, line, column);
        },
        nb::arg("loader_code").none(), nb::kw_only(), nb::arg("line").none() = nb::none(),
        nb::arg("column").none() = nb::none());
}

}  // namespace dovrik::api

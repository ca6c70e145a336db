// The neutral reply built from one provider output: text from `texts`, `text`,
// the structured output or the per-call `outputs`, and the tool calls mapped
// back to their registered capabilities.
#include "dovrik_skill/adapters/ostrel_turn.h"

namespace dovrik_skill::ostrel {

namespace {

bool non_empty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// The non-empty strings of `items`, joined by line feeds; None when there is none.
nb::object joined_lines(const nb::list& lines) {
    if (nb::len(lines) == 0) return nb::none();
    return nb::str("\n").attr("join")(lines);
}

nb::object text_of_output(nb::handle output) {
    nb::object texts = attr_or(output, "texts", nb::none());
    if (PyList_Check(texts.ptr()) || PyTuple_Check(texts.ptr())) {
        nb::list lines;
        for (nb::handle entry : texts) {
            if (non_empty_text(entry)) lines.append(entry);
        }
        return joined_lines(lines);
    }
    nb::object text = attr_or(output, "text", nb::str(""));
    return non_empty_text(text) ? text : nb::none();
}

bool has_text(nb::handle text) { return !text.is_none() && truthy(text); }

}  // namespace

nb::object build_reply(nb::handle output, nb::handle schemas_by_name) {
    nb::object text = text_of_output(output);

    nb::list resolved;
    nb::object provider_calls = attr_or(output, "tool_calls", nb::list());
    nb::object iterator = nb::steal(PyObject_GetIter(provider_calls.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object call = nb::steal(raw);
        resolved.append(resolve_call(call, schemas_by_name));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    bool no_calls = nb::len(resolved) == 0;

    if (no_calls && !has_text(text)) text = structured_text(output);
    if (no_calls && !has_text(text)) {
        nb::list lines;
        for (nb::handle entry : attr_or(output, "outputs", nb::list())) {
            nb::object value = attr_or(entry, "output", nb::none());
            if (non_empty_text(value)) lines.append(value);
        }
        nb::object joined = joined_lines(lines);
        if (has_text(joined)) text = joined;
    }

    static pyrt::LazyAttr reply_type{"dovrik_skill.executor.contracts", "ModelReplyData"};
    nb::object calls = nb::steal(PyList_AsTuple(resolved.ptr()));
    return reply_type.get()(nb::arg("text") = text, nb::arg("tool_calls") = calls);
}

}  // namespace dovrik_skill::ostrel

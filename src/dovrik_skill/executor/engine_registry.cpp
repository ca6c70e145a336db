// The run's one snapshot of the tool registry for its allowed capabilities.
#include "dovrik_skill/executor/engine_internal.h"

namespace dovrik::engine {

namespace {

// Ends the snapshot with a terminal signal carrying the given code and message. It never returns,
// so the checks below go on without an else branch.
[[noreturn]] void deny(const char* code, const char* message) {
    raise_signal(vocab().policy_denied, "POLICY_DENIED", make_error(code, message));
}

bool is_type_or_value_error(nb::python_error& error) {
    return error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError);
}

// Putting the names in a set drops repeats, so equal sizes mean no name occurs twice: ["a", "b",
// "a"] gives 2 against 3 and fails. An empty list passes with 0 against 0.
bool names_unique(nb::handle names) {
    PyObject* distinct = PySet_New(names.ptr());
    if (!distinct) throw nb::python_error();
    Py_ssize_t count = PySet_GET_SIZE(distinct);
    Py_DECREF(distinct);
    return count == static_cast<Py_ssize_t>(nb::len(names));
}

}  // namespace

// Returns the pair (schemas, descriptors), both keyed by capability ID and holding exactly the
// allowed IDs. Any gap or mismatch denies the whole run instead of narrowing it to the
// capabilities that passed.
nb::object registry_snapshot(nb::handle tools, nb::handle request, RunCache* cache) {
    nb::object allowed = request.attr("allowed_tools");

    nb::object advertised = tools.attr("schemas")(allowed);
    int is_map = PyObject_IsInstance(advertised.ptr(), mapping_abc().ptr());
    if (is_map < 0) throw nb::python_error();
    if (!is_map) deny("capability_not_found", "The capability registry returned an invalid schema map.");

    nb::dict owned_advertised;
    bool malformed = false;
    // Only a TypeError or ValueError counts as a malformed answer; other exceptions go on to the
    // caller. The flag lets the denial be raised once the catch block has ended and the caught
    // error is gone.
    try {
        for (nb::handle pair : advertised.attr("items")()) {
            auto [key, schema] = unpack_pair(pair);
            // An entry of the wrong shape is dropped without a denial here. If its ID was allowed,
            // the completeness test below finds it missing and denies then.
            if (!is_str(key) || !is_mapping(schema)) continue;
            owned_advertised[key] = owned_mapping(schema);
        }
    } catch (nb::python_error& error) {
        if (!is_type_or_value_error(error)) throw;
        malformed = true;
    }
    if (malformed) deny("capability_not_found", "The capability registry returned malformed schemas.");

    nb::list registry_names;
    // Names are gathered from every well-formed schema, allowed or not, so a clash with a
    // capability outside the allowed set is refused too. Entries that fail the schema check do not
    // count here.
    for (auto [key, schema] : owned_advertised)
        if (advertised_schema_valid(key, schema)) registry_names.append(get(schema, "name"));
    if (!names_unique(registry_names))
        deny("capability_name_mismatch", "Capability names must be unique in the registry.");

    nb::dict schemas_by_id;
    for (auto [key, schema] : owned_advertised)
        if (contains(allowed, key)) schemas_by_id[key] = schema;
    // A frozenset of a dict holds its keys, so this compares the IDs found with the IDs allowed.
    // With {a@1, b@1} allowed and only a@1 advertised, the sets differ and the run is denied.
    bool complete = equal(nb::steal(PyFrozenSet_New(schemas_by_id.ptr())), allowed);
    if (complete) {
        for (auto [key, schema] : schemas_by_id) {
            if (!advertised_schema_valid(key, schema)) {
                complete = false;
                break;
            }
        }
    }
    if (!complete)
        deny("capability_not_found", "The capability registry returned incomplete schemas.");

    nb::list run_names;
    for (auto [key, schema] : schemas_by_id) run_names.append(get(schema, "name"));
    if (!names_unique(run_names))
        deny("capability_name_mismatch", "Capability names must be unique within a run.");

    nb::dict descriptors_by_id;
    for (nb::handle capability_id : allowed) {
        nb::object descriptor = descriptor_for(tools, capability_id);
        if (descriptor.is_none())
            deny("capability_not_found", "The capability registry returned an invalid descriptor.");
        nb::object owned;
        bool descriptor_malformed = false;
        try {
            owned = owned_mapping(descriptor);
        } catch (nb::python_error& error) {
            if (!is_type_or_value_error(error)) throw;
            descriptor_malformed = true;
        }
        if (descriptor_malformed)
            deny("capability_not_found", "The capability registry returned malformed descriptors.");
        if (!descriptor_valid(owned, capability_id))
            deny("capability_not_found", "The capability registry returned an invalid descriptor.");
        descriptors_by_id[capability_id] = owned;
        // The cache knows a checked descriptor by its address. The copy is also put in `keep`,
        // because an object that was freed could pass its address on to another one, which would
        // then read as already checked.
        if (cache != nullptr) {
            nb::object key = nb::steal(PyLong_FromVoidPtr(owned.ptr()));
            if (PySet_Add(cache->checked_descriptors.ptr(), key.ptr()) < 0) throw nb::python_error();
            cache->keep.append(owned);
        }
    }

    // Both lookups find their key: the completeness test proved a schema for each allowed ID, and
    // the loop above stored a descriptor for each.
    for (nb::handle capability_id : allowed) {
        if (!schema_matches_descriptor(schemas_by_id[capability_id],
                                       descriptors_by_id[capability_id]))
            deny("capability_not_found", "Model and registry capability schemas differ.");
    }
    return nb::make_tuple(schemas_by_id, descriptors_by_id);
}

}  // namespace dovrik::engine

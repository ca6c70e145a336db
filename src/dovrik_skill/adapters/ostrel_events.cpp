// Observational copies of run events for the Ostrel event system: a plain
// JSON-compatible projection for callable sinks, a native library `Event` for
// asynchronous emitters.
#include "dovrik_skill/adapters/ostrel_internal.h"

namespace dovrik_skill::ostrel {

namespace {

// Turns one neutral run event into one of two forms and hands it to the projector's sink. The
// synchronous path builds a plain dictionary and calls the sink with it; the asynchronous path
// builds a library Event and awaits the sink's emit method. Both take their metadata from the same
// merge, so the two forms carry the same source details. The factories at the end wrap these
// functions as Python classes, and the library is imported only when a native event is built.
constexpr const char* kProjection = "dovrik_skill.neutral.v1";

// The projection's metadata: the wire form's own metadata entries, then the
// source sequence, the source timestamp (epoch seconds) and the projection tag.
nb::object merged_metadata(nb::handle event, nb::handle wire) {
    // A fresh dictionary is filled so that the additions below do not show up in the wire form,
    // which is also delivered as the event's value. The copy is one level deep, so nested values
    // remain shared.
    nb::dict metadata;
    nb::object wire_metadata = get_or(wire, "metadata", nb::none());
    if (!wire_metadata.is_none()) {
        if (PyDict_Update(metadata.ptr(), wire_metadata.ptr()) < 0) throw nb::python_error();
    }
    // These three keys are written after the update and therefore replace wire entries of the same
    // name. A wire metadata of {"projection": "x"} still ends up with the projection tag above.
    metadata["source_sequence"] = event.attr("sequence");
    metadata["source_timestamp"] = event.attr("timestamp");
    metadata["projection"] = kProjection;
    return metadata;
}

// The wire form is produced once and used for both the value and the metadata, so the two describe
// the same state of the event. Level and value type are plain strings here, which lets callable
// sinks work without the library.
nb::object build_projection(nb::handle event) {
    nb::object wire = event.attr("to_wire")();
    nb::dict projection;
    projection["id"] = event.attr("event_id");
    projection["value"] = wire;
    projection["value_type"] = "JSON";
    projection["level"] = "INFO";
    projection["type"] = event.attr("type");
    projection["metadata"] = merged_metadata(event, wire);
    return projection;
}

// Passing the time zone gives an aware datetime that does not depend on the host's local zone: 0
// becomes midnight on 1 January 1970 in UTC.
nb::object utc_datetime(nb::handle epoch_seconds) {
    static pyrt::LazyAttr datetime_type{"datetime", "datetime"};
    static pyrt::LazyAttr timezone_type{"datetime", "timezone"};
    return datetime_type.get().attr("fromtimestamp")(
        epoch_seconds, nb::arg("tz") = timezone_type.get().attr("utc"));
}

// Mirrors the plain projection with the library's own enum members, and adds the event time as a
// real timestamp field besides the number kept in the metadata. A failed library import reaches
// the caller.
nb::object build_native(nb::handle event) {
    nb::object schema = pyrt::import("ostrel_core.schema");
    nb::object constants = pyrt::import("ostrel_core.constants");
    nb::object wire = event.attr("to_wire")();
    nb::object id = event.attr("event_id");
    nb::object value_type = constants.attr("EventValueType").attr("JSON");
    nb::object level = constants.attr("EventLevel").attr("INFO");
    nb::object type = event.attr("type");
    nb::object timestamp = utc_datetime(event.attr("timestamp"));
    nb::object metadata = merged_metadata(event, wire);
    return schema.attr("Event")(nb::arg("id") = id, nb::arg("value") = wire,
                                nb::arg("value_type") = value_type, nb::arg("level") = level,
                                nb::arg("type") = type, nb::arg("timestamp") = timestamp,
                                nb::arg("metadata") = metadata);
}

// Only a missing attribute counts as false. An error raised by a property or a custom attribute
// lookup is passed on instead of being read as absence.
bool has_attr(nb::handle object, const char* name) {
    int result = PyObject_HasAttrStringWithError(object.ptr(), name);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Being callable is tested first, so a sink that is callable and also has an emit attribute is
// called directly. The sink's return value is dropped, and its exceptions reach the caller.
void emit(nb::handle self, nb::handle event) {
    nb::object sink = self.attr("sink");
    if (PyCallable_Check(sink.ptr())) {
        sink(build_projection(event));
        return;
    }
    // Both remaining outcomes are a TypeError; this test only picks the message that points users
    // of an emitter object to the right method.
    if (has_attr(sink, "emit")) {
        pyrt::raise(PyExc_TypeError, "asynchronous event sink requires emit_async()");
    }
    pyrt::raise(PyExc_TypeError, "event sink must be callable");
}

// The arguments are taken by value so that the coroutine frame owns them while it is suspended;
// plain handles could outlive the objects they refer to.
pyrt::Coro emit_async(nb::object self, nb::object event) {
    nb::object sink = self.attr("sink");
    if (!has_attr(sink, "emit")) {
        pyrt::raise(PyExc_TypeError, "asynchronous projection requires an object with emit()");
    }
    nb::object emitter = sink.attr("emit");
    // The event is complete before the emitter is called, so a failure while building it leaves
    // the emitter untouched.
    nb::object native = build_native(event);
    co_await emitter(native);
    co_return nb::none();
}

// Body for the protocol's method: it gives the class an awaitable emit with the right signature
// and does nothing with the event.
pyrt::Coro emits_nothing(nb::object /*self*/, nb::object /*event*/) { co_return nb::none(); }

}  // namespace

nb::object make_emitter_like() {
    static pyrt::LazyAttr protocol{"typing", "Protocol"};
    nb::dict ns;
    ns["__doc__"] = "Structural subset of the Ostrel EventEmitter used for projection.";
    ns["emit"] = pyrt::method("emit", &emits_nothing, nb::arg("event").none(),
                              "Emit one projected event through the Ostrel infrastructure.");
    return pyrt::make_class(kModuleName, "_EmitterLike", nb::make_tuple(protocol.get()), ns);
}

// The class is a record with the single field "sink", which both emit methods read again on each
// call. The two build methods ignore their instance, so they work the same whatever the sink is.
nb::object make_event_projector() {
    nb::dict ns;
    ns["__doc__"] = "Project observational copies of immutable neutral events into Ostrel events.";
    ns["emit"] = pyrt::method(
        "emit", [](nb::handle self, nb::handle event) { emit(self, event); },
        nb::arg("event").none(),
        "Build one Ostrel event without mutating or owning the neutral source.");
    ns["emit_async"] = pyrt::method(
        "emit_async",
        [](nb::object self, nb::object event) -> pyrt::Coro {
            // The references are moved into the coroutine, which becomes their owner until it
            // finishes.
            return emit_async(std::move(self), std::move(event));
        },
        nb::arg("event").none(), "Project through an asynchronous Ostrel-compatible event emitter.");
    ns["_build"] = pyrt::method(
        "_build", [](nb::handle, nb::handle event) { return build_projection(event); },
        nb::arg("event").none(), "Return the JSON-compatible Ostrel projection of one neutral event.");
    ns["_build_native"] = pyrt::method(
        "_build_native", [](nb::handle, nb::handle event) { return build_native(event); },
        nb::arg("event").none());
    return pyrt::make_record(kModuleName, "OstrelEventProjector", {pyrt::FieldSpec{"sink"}}, ns);
}

}  // namespace dovrik_skill::ostrel

"""Run events mirrored as JSON projections and as native library events."""

import dataclasses
import datetime

import pytest

from dovrik_skill.executor.contracts import EventMetadata, SkillEventData
from ostrel_core.constants import EventLevel, EventValueType
from ostrel_core.event_emitter import EventEmitter
from ostrel_core.schema import Event

PROJECTION = "dovrik_skill.neutral.v1"


def event(sequence=3, *, metadata=None, timestamp=1700000000.25, type="dovrik_skill.tool_call"):
    return SkillEventData(request_id="r1", sequence=sequence, type=type, terminal=False,
                          value={"call": {"name": "echo", "arguments": {"a": [1]}}},
                          timestamp=timestamp, metadata=metadata)


WITH_METADATA = EventMetadata("corr-1", "direct", "demo-skill")


@pytest.mark.parametrize(
    "metadata, expected_metadata",
    [
        (None, {"source_sequence": 3, "source_timestamp": 1700000000.25,
                "projection": PROJECTION}),
        (WITH_METADATA, {"correlation_id": "corr-1", "caller_kind": "direct",
                         "skill_ref": "demo-skill", "source_sequence": 3,
                         "source_timestamp": 1700000000.25, "projection": PROJECTION}),
    ],
)
def test_projection(ostrel, metadata, expected_metadata):
    received = []
    source = event(metadata=metadata)
    assert ostrel.OstrelEventProjector(received.append).emit(source) is None
    (projection,) = received
    assert list(projection) == ["id", "value", "value_type", "level", "type", "metadata"]
    assert projection["id"] == "r1:3"
    assert projection["value"] == source.to_wire()
    assert ("metadata" in projection["value"]) is (metadata is not None)
    assert (projection["value_type"], projection["level"]) == ("JSON", "INFO")
    assert projection["type"] == "dovrik_skill.tool_call"
    assert projection["metadata"] == expected_metadata
    assert list(projection["metadata"]) == list(expected_metadata)


def test_received_projection_is_a_detached_copy(ostrel):
    received = []
    source = event(metadata=WITH_METADATA)
    before = source.to_wire()
    ostrel.OstrelEventProjector(received.append).emit(source)
    projection = received[0]
    projection["value"]["value"]["call"]["arguments"]["a"].append(2)
    projection["value"]["metadata"]["skill_ref"] = "changed"
    projection["metadata"]["caller_kind"] = "changed"
    assert source.to_wire() == before


async def test_native_event_through_an_emitter(ostrel):
    emitter = EventEmitter()
    source = event(metadata=WITH_METADATA, timestamp=0.0)
    assert await ostrel.OstrelEventProjector(emitter).emit_async(source) is None
    (native,) = emitter.events
    assert isinstance(native, Event)
    assert native.id == "r1:3" and native.value == source.to_wire()
    assert native.value_type is EventValueType.JSON and native.level is EventLevel.INFO
    assert native.type == "dovrik_skill.tool_call"
    assert native.timestamp == datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    assert native.timestamp.utcoffset() == datetime.timedelta(0)
    assert native.metadata["source_timestamp"] == 0
    assert native.metadata["projection"] == PROJECTION


class CallableEmitter:
    def __init__(self):
        self.called, self.emitted = [], []

    def __call__(self, projection):
        self.called.append(projection)

    async def emit(self, native):
        self.emitted.append(native)


async def test_callable_with_emit_serves_both_paths(ostrel):
    sink = CallableEmitter()
    projector = ostrel.OstrelEventProjector(sink)
    projector.emit(event())
    await projector.emit_async(event())
    assert len(sink.called) == 1 and isinstance(sink.called[0], dict)
    assert len(sink.emitted) == 1 and isinstance(sink.emitted[0], Event)


def returns_awaitable(projection):
    async def never_awaited():
        raise AssertionError("awaited")
    return never_awaited


async def test_sink_refusals(ostrel):
    with pytest.raises(TypeError) as caught:
        ostrel.OstrelEventProjector(EventEmitter()).emit(event())
    assert str(caught.value) == "asynchronous event sink requires emit_async()"
    with pytest.raises(TypeError) as caught:
        ostrel.OstrelEventProjector(object()).emit(event())
    assert str(caught.value) == "event sink must be callable"

    pending = ostrel.OstrelEventProjector(print).emit_async(event())  # nothing checked yet
    with pytest.raises(TypeError) as caught:
        await pending
    assert str(caught.value) == "asynchronous projection requires an object with emit()"
    # A callable sink's return value is ignored, an awaitable one never awaited.
    assert ostrel.OstrelEventProjector(returns_awaitable).emit(event()) is None


def test_sink_and_emitter_failures_propagate(ostrel):
    def failing(projection):
        raise LookupError("sink broke")

    with pytest.raises(LookupError, match="sink broke"):
        ostrel.OstrelEventProjector(failing).emit(event())


async def test_library_absent(ostrel, library_absent):
    received = []
    projector = ostrel.OstrelEventProjector(received.append)
    projector.emit(event())
    assert received[0]["id"] == "r1:3"
    with pytest.raises(ImportError):
        await ostrel.OstrelEventProjector(EventEmitter()).emit_async(event())


def test_projector_is_an_immutable_record(ostrel):
    projector = ostrel.OstrelEventProjector(print)
    assert projector == ostrel.OstrelEventProjector(print)
    assert hash(projector) == hash(ostrel.OstrelEventProjector(print))
    assert projector != ostrel.OstrelEventProjector(len)
    with pytest.raises(dataclasses.FrozenInstanceError):
        projector.sink = len
    assert [f.name for f in dataclasses.fields(projector)] == ["sink"]
    with pytest.raises(TypeError):
        ostrel.OstrelEventProjector()
    with pytest.raises(TypeError):
        hash(ostrel.OstrelEventProjector([]))


def test_emitter_protocol_is_structural_only(ostrel):
    with pytest.raises(TypeError):
        isinstance(EventEmitter(), ostrel._EmitterLike)

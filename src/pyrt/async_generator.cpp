// The Python asynchronous generator type that drives a C++ coroutine frame,
// and the awaitables its asend/athrow/aclose operations return.
#include "pyrt/pyrt.h"
#include "pyrt/bridge_types.h"

#include <new>

// Type objects are filled field by field; the rest stays zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pyrt {
namespace {

using detail::Frame;
using detail::StepKind;

// Wraps a coroutine frame as a Python object whose asend, athrow and aclose calls each return a
// separate awaitable operation. Awaiting an operation steps the shared frame, and one function
// turns each outcome into a value for the event loop, a finished await or an exception. The
// generator's operation_running flag stays set while an operation is suspended, so a second one
// cannot start in between. Once finished is set the frame is not stepped again by a new operation.
// The types must be readied by async_generator_type before objects are made, which to_python does.
struct GenObject {
    PyObject_HEAD
    Frame frame;
    bool finished;
    bool operation_running;  // an asend/athrow/aclose is in flight
    bool hooks_initialised;
    PyObject* finalizer;
    PyObject* weakreflist;
};

enum class OpKind { Send, Throw, Close };
// Init means that the operation has not yet touched the frame, Iter that its first step was taken
// and later sends go straight to the frame, and Done that it must not be awaited again.
enum class OpState { Init, Iter, Done };

struct OpObject {
    PyObject_HEAD
    GenObject* generator;  // strong
    OpKind kind;
    OpState state;
    PyObject* argument;  // the value to send, or the exception to throw
};

GenObject* as_gen(PyObject* self) { return reinterpret_cast<GenObject*>(self); }
OpObject* as_op(PyObject* self) { return reinterpret_cast<OpObject*>(self); }

PyTypeObject* op_type();

const char* already_running_message(OpKind kind) {
    switch (kind) {
        case OpKind::Send: return "anext(): asynchronous generator is already running";
        case OpKind::Throw: return "athrow(): asynchronous generator is already running";
        case OpKind::Close: return "aclose(): asynchronous generator is already running";
    }
    return "";
}

// Ends the generator: its frame is released without running further.
void mark_finished(GenObject* gen) {
    // The flag is set first because destroying the frame releases its locals, which can run Python
    // code that looks at this generator again.
    gen->finished = true;
    gen->frame.destroy();
}

// Converts the outcome of a step of the generator frame into the send status
// of operation `op`.
PySendResult finish_op_step(OpObject* op, StepKind kind, PyObject** result) {
    GenObject* gen = op->generator;
    // The frame is waiting on something inside a co_await. The result goes out to the event loop,
    // and the operation keeps its Iter state and its hold on the generator until a later step ends
    // it.
    if (kind == StepKind::ToLoop) return PYGEN_NEXT;
    gen->operation_running = false;
    op->state = OpState::Done;
    switch (kind) {
        case StepKind::Yielded:
            // A yielded item normally becomes the value of the await. For aclose() it means that
            // the frame carried on after GeneratorExit, so the item is dropped and an error takes
            // its place.
            if (op->kind == OpKind::Close) {
                Py_CLEAR(*result);
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                return PYGEN_ERROR;
            }
            return PYGEN_RETURN;
        case StepKind::Returned:
            gen->finished = true;
            // An asynchronous generator has no return value, so whatever the step left here is
            // released. Consumers see StopAsyncIteration, and aclose() sees None.
            Py_CLEAR(*result);
            if (op->kind == OpKind::Close) {
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        case StepKind::Raised:
        case StepKind::ToLoop:
            break;
    }
    gen->finished = true;
    // For aclose() these two exceptions are the normal way for the frame to end, so they turn into
    // a result of None. Other exceptions reach the caller.
    if (op->kind == OpKind::Close && (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
                                      PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
        PyErr_Clear();
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    const char* leaked = PyErr_ExceptionMatches(PyExc_StopAsyncIteration)
                             ? "async generator raised StopAsyncIteration"
                         : PyErr_ExceptionMatches(PyExc_StopIteration)
                             ? "async generator raised StopIteration"
                             : nullptr;
    // Neither stop exception may escape as it is: StopAsyncIteration would look like a normal end
    // of the loop, and StopIteration would look like the await's own result. Both are replaced by
    // a RuntimeError that keeps the original as cause and context.
    if (leaked) {
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_RuntimeError, leaked);
        PyObject* error = PyErr_GetRaisedException();
        // SetCause and SetContext each steal a reference, so the first gets a new one and the
        // second takes over the one held here.
        PyException_SetCause(error, Py_NewRef(cause));
        PyException_SetContext(error, cause);
        PyErr_SetRaisedException(error);
    }
    return PYGEN_ERROR;
}

// First step of an operation that raises `exception` in the generator.
PySendResult start_throw(OpObject* op, PyObject* exception, PyObject** result) {
    GenObject* gen = op->generator;
    if (!gen->frame.started()) {
        // Closing or throwing into a generator that never ran runs nothing.
        mark_finished(gen);
        op->state = OpState::Done;
        if (op->kind == OpKind::Close) {
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
        return PYGEN_ERROR;
    }
    // State and flag must be set before the step, since finish_op_step resets them when the
    // operation ends within that same step. Set afterwards, they would leave a completed operation
    // looking as if it were in flight.
    op->state = OpState::Iter;
    gen->operation_running = true;
    return finish_op_step(op, gen->frame.step(nullptr, exception, result), result);
}

bool check_op_usable(OpObject* op) {
    if (op->state == OpState::Done) {
        PyErr_SetString(PyExc_RuntimeError,
                        op->kind == OpKind::Send
                            ? "cannot reuse already awaited __anext__()/asend()"
                            : "cannot reuse already awaited aclose()/athrow()");
        return false;
    }
    // Catches code inside the running frame that tries to drive its own generator. This differs
    // from operation_running, which also covers a frame that is suspended in an await.
    if (op->generator->frame.executing()) {
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        return false;
    }
    return true;
}

PySendResult op_am_send(PyObject* object, PyObject* value, PyObject** result) {
    OpObject* op = as_op(object);
    GenObject* gen = op->generator;
    *result = nullptr;
    if (!check_op_usable(op)) return PYGEN_ERROR;
    // The operation already owns the generator, so the running and finished checks below do not
    // apply, and the value answers the frame's current await.
    if (op->state == OpState::Iter) {
        return finish_op_step(op, gen->frame.step(value, nullptr, result), result);
    }
    // First step of the operation.
    if (gen->operation_running) {
        op->state = OpState::Done;
        PyErr_SetString(PyExc_RuntimeError, already_running_message(op->kind));
        return PYGEN_ERROR;
    }
    // The frame is gone or complete: aclose() succeeds again without effect, while asend() and
    // athrow() both report StopAsyncIteration.
    if (gen->finished) {
        op->state = OpState::Done;
        if (op->kind == OpKind::Close) {
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    }
    if (op->kind == OpKind::Send) {
        // An await begins by sending None, which selects the argument given to asend(). After
        // asend(5), a first send of None delivers 5, while a first send of 7 delivers 7 instead.
        PyObject* sent = (value && value != Py_None) ? value : op->argument;
        // A fresh frame has no yield to receive a value. Only this operation is used up; the
        // generator stays unstarted and can still be iterated.
        if (!gen->frame.started() && sent != Py_None) {
            op->state = OpState::Done;
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started async generator");
            return PYGEN_ERROR;
        }
        op->state = OpState::Iter;
        gen->operation_running = true;
        return finish_op_step(op, gen->frame.step(sent, nullptr, result), result);
    }
    PyObject* exception = op->kind == OpKind::Close ? PyObject_CallNoArgs(PyExc_GeneratorExit)
                                                    : Py_NewRef(op->argument);
    if (!exception) return PYGEN_ERROR;
    PySendResult status = start_throw(op, exception, result);
    Py_DECREF(exception);
    return status;
}

// Translates a send status for the iterator protocol: an object for the loop is returned directly,
// a final value is carried by StopIteration, and on error the exception is already set. Takes over
// the reference to result.
PyObject* op_result_or_stop(PySendResult status, PyObject* result) {
    if (status == PYGEN_NEXT) return result;
    if (status == PYGEN_RETURN) {
        detail::set_stop_iteration(result);
        Py_XDECREF(result);
    }
    return nullptr;
}

PyObject* op_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult status = op_am_send(self, value, &result);
    return op_result_or_stop(status, result);
}

PyObject* op_iternext(PyObject* self) { return op_send(self, Py_None); }

// Raises `exception` at the point where the operation's generator waits.
PyObject* op_throw_exception(OpObject* op, PyObject* exception) {
    if (!check_op_usable(op)) return nullptr;
    GenObject* gen = op->generator;
    PyObject* result = nullptr;
    PySendResult status;
    // The first step through throw() repeats the checks of op_am_send. On a finished generator,
    // however, it raises the given exception and not StopAsyncIteration.
    if (op->state == OpState::Init) {
        if (gen->operation_running) {
            op->state = OpState::Done;
            PyErr_SetString(PyExc_RuntimeError, already_running_message(op->kind));
            return nullptr;
        }
        if (gen->finished) {
            op->state = OpState::Done;
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
            return nullptr;
        }
        status = start_throw(op, exception, &result);
    } else {
        status = finish_op_step(op, gen->frame.step(nullptr, exception, &result), &result);
    }
    return op_result_or_stop(status, result);
}

PyObject* op_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exception = detail::exception_from_throw_args(args, nargs);
    if (!exception) return nullptr;
    PyObject* result = op_throw_exception(as_op(self), exception);
    Py_DECREF(exception);
    return result;
}

PyObject* op_close(PyObject* self, PyObject*) {
    OpObject* op = as_op(self);
    // An operation that was never started, or is already over, has nothing to unwind. Marking it
    // Done stops a later await from running it.
    if (op->state != OpState::Iter) {
        op->state = OpState::Done;
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* result = op_throw_exception(op, exit);
    Py_DECREF(exit);
    if (result) {
        Py_DECREF(result);
        op->state = OpState::Done;
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    // GeneratorExit leaving the frame, a finished generator and a value that ended the operation
    // all count as a successful close. Other errors stay set for the caller.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

void op_dealloc(PyObject* self) {
    OpObject* op = as_op(self);
    // An operation abandoned in flight no longer holds the generator.
    if (op->state == OpState::Iter) op->generator->operation_running = false;
    Py_DECREF(reinterpret_cast<PyObject*>(op->generator));
    Py_XDECREF(op->argument);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef op_methods[] = {
    {"send", op_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(op_throw)),
     METH_FASTCALL, nullptr},
    {"close", op_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An operation is its own awaitable. The am_send slot lets the interpreter take the final value
// directly, without building a StopIteration.
PyAsyncMethods op_async = {PyObject_SelfIter, nullptr, nullptr, op_am_send};

PyTypeObject make_op_type() {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "dovrik_skill.async_generator_operation";
    type.tp_basicsize = sizeof(OpObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_dealloc = op_dealloc;
    type.tp_as_async = &op_async;
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = op_iternext;
    type.tp_methods = op_methods;
    return type;
}

PyTypeObject op_type_object = make_op_type();

PyTypeObject* op_type() { return &op_type_object; }

// Calls the interpreter's first-iteration hook once and keeps its finalizer,
// as native asynchronous generators do: the event loop tracks the generator
// and closes it at shutdown or when it is dropped unfinished.
bool init_hooks(GenObject* gen) {
    if (gen->hooks_initialised) return true;
    // Set before the hook runs, so a hook that creates an operation itself does not recurse, and a
    // failing hook is not called a second time.
    gen->hooks_initialised = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) return true;
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return false;
    PyObject* firstiter = PyTuple_Check(hooks) && PyTuple_GET_SIZE(hooks) == 2
                              ? PyTuple_GET_ITEM(hooks, 0) : Py_None;
    PyObject* finalizer = PyTuple_Check(hooks) && PyTuple_GET_SIZE(hooks) == 2
                              ? PyTuple_GET_ITEM(hooks, 1) : Py_None;
    // The tuple owns its items, so the finalizer needs its own reference to outlive the release of
    // hooks below.
    if (finalizer != Py_None) gen->finalizer = Py_NewRef(finalizer);
    bool ok = true;
    if (firstiter != Py_None) {
        PyObject* called = PyObject_CallOneArg(firstiter, reinterpret_cast<PyObject*>(gen));
        ok = called != nullptr;
        Py_XDECREF(called);
    }
    Py_DECREF(hooks);
    return ok;
}

// Creating an operation runs the hooks but no generator code; the frame moves when the operation
// is awaited. Argument is null for aclose() alone.
PyObject* new_op(PyObject* gen_object, OpKind kind, PyObject* argument) {
    GenObject* gen = as_gen(gen_object);
    if (!init_hooks(gen)) return nullptr;
    // PyObject_New does not clear the fields, so each one is assigned before the object is handed
    // out.
    OpObject* op = PyObject_New(OpObject, op_type());
    if (!op) return nullptr;
    op->generator = reinterpret_cast<GenObject*>(Py_NewRef(gen_object));
    op->kind = kind;
    op->state = OpState::Init;
    op->argument = Py_XNewRef(argument);
    return reinterpret_cast<PyObject*>(op);
}

PyObject* gen_anext(PyObject* self) { return new_op(self, OpKind::Send, Py_None); }
PyObject* gen_asend(PyObject* self, PyObject* value) { return new_op(self, OpKind::Send, value); }
PyObject* gen_aclose(PyObject* self, PyObject*) { return new_op(self, OpKind::Close, nullptr); }

PyObject* gen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exception = detail::exception_from_throw_args(args, nargs);
    if (!exception) return nullptr;
    PyObject* op = new_op(self, OpKind::Throw, exception);
    Py_DECREF(exception);
    return op;
}

void gen_finalize(PyObject* object) {
    GenObject* gen = as_gen(object);
    // A finished or unstarted generator has no suspended handlers to run, so neither the hook nor
    // GeneratorExit is needed.
    if (gen->finished || !gen->frame.started()) return;
    // Finalization can happen while another exception is pending. It is set aside here and
    // restored at the end, so that the calls between neither see it nor replace it.
    PyObject* saved = PyErr_GetRaisedException();
    if (gen->finalizer) {
        // The event loop schedules aclose() on its own.
        PyObject* result = PyObject_CallOneArg(gen->finalizer, object);
        if (result) {
            Py_DECREF(result);
        } else {
            PyErr_WriteUnraisable(object);
        }
    } else if (!gen->frame.executing()) {
        // No loop to finish it: raise GeneratorExit at the yield now, so the
        // frame's handlers run; a frame that awaits here cannot complete.
        PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
        PyObject* result = nullptr;
        if (exit) {
            StepKind kind = gen->frame.step(nullptr, exit, &result);
            Py_DECREF(exit);
            // GeneratorExit coming back out is the expected end and is dropped silently. Other
            // exceptions have no caller to go to, so they are reported as unraisable.
            if (kind == StepKind::Raised) {
                if (!PyErr_ExceptionMatches(PyExc_GeneratorExit)) PyErr_WriteUnraisable(object);
                PyErr_Clear();
            } else {
                Py_XDECREF(result);
                if (kind != StepKind::Returned) {
                    PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                    PyErr_WriteUnraisable(object);
                }
            }
        } else {
            PyErr_WriteUnraisable(object);
        }
        // Releases a frame that is still suspended after yielding or awaiting, so it cannot be
        // resumed.
        mark_finished(gen);
    }
    PyErr_SetRaisedException(saved);
}

void gen_dealloc(PyObject* object) {
    // The loop's finalizer may keep a new reference in order to run aclose() later. The object is
    // then alive again, and nothing below may touch its fields.
    if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
    GenObject* gen = as_gen(object);
    if (gen->weakreflist) PyObject_ClearWeakRefs(object);
    // Python's allocator knows nothing of C++ members, so the destructor is called by hand,
    // matching the placement new in to_python.
    gen->frame.~Frame();
    Py_XDECREF(gen->finalizer);
    Py_TYPE(object)->tp_free(object);
}

PyObject* gen_get_running(PyObject* self, void*) {
    // True for the whole span of an operation, including the time its frame is suspended waiting
    // on the loop.
    return PyBool_FromLong(as_gen(self)->operation_running);
}
PyObject* gen_get_name(PyObject*, void*) { return PyUnicode_FromString("async_generator"); }
PyObject* gen_get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O, "asend(v) -> send v in generator."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_athrow)),
     METH_FASTCALL, "athrow(value) -> raise exception in generator."},
    {"aclose", gen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"ag_running", gen_get_running, nullptr, nullptr, nullptr},
    {"ag_await", gen_get_none, nullptr, nullptr, nullptr},
    {"ag_frame", gen_get_none, nullptr, nullptr, nullptr},
    {"ag_code", gen_get_none, nullptr, nullptr, nullptr},
    {"__name__", gen_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", gen_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods gen_async = {nullptr, PyObject_SelfIter, gen_anext, nullptr};

PyTypeObject make_gen_type() {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "dovrik_skill.async_generator";
    type.tp_basicsize = sizeof(GenObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "An asynchronous generator implemented in C++.";
    type.tp_dealloc = gen_dealloc;
    type.tp_finalize = gen_finalize;
    type.tp_as_async = &gen_async;
    type.tp_methods = gen_methods;
    type.tp_getset = gen_getset;
    // Gives Python the place of the weak reference list, which event loops rely on to track live
    // generators in a weak set.
    type.tp_weaklistoffset = offsetof(GenObject, weakreflist);
    return type;
}

PyTypeObject gen_type_object = make_gen_type();

}  // namespace

// Readies both types on first use, since new_op allocates operations without checking. If a step
// throws, ready stays false and the next call tries again.
PyTypeObject* async_generator_type() {
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&gen_type_object) < 0 || PyType_Ready(op_type()) < 0) {
            throw nb::python_error();
        }
        detail::register_with_abc(&gen_type_object, "AsyncGenerator");
        ready = true;
    }
    return &gen_type_object;
}

nb::object to_python(AsyncGen&& generator) {
    PyTypeObject* type = async_generator_type();
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) throw nb::python_error();
    GenObject* gen = as_gen(object);
    // tp_alloc returns raw zeroed memory in which no Frame has been constructed, so the frame is
    // built in place from the one that generator gives up. Plain assignment would act on an object
    // that does not exist yet.
    new (&gen->frame) Frame(generator.release_frame());
    gen->finished = false;
    gen->operation_running = false;
    gen->hooks_initialised = false;
    gen->finalizer = nullptr;
    gen->weakreflist = nullptr;
    return nb::steal(object);
}

}  // namespace pyrt

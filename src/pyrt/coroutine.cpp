// The Python coroutine type that drives a C++ coroutine frame.
#include "pyrt/pyrt.h"
#include "pyrt/bridge_types.h"

#include <new>

// Type objects are filled field by field; the rest stays zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pyrt {
namespace {

using detail::Frame;
using detail::StepKind;

// Sits at the start of the block that also holds the coroutine frame. allocate_coroutine_frame
// constructs it before any Python object exists, and the object header becomes usable only once
// to_python has called PyObject_Init.
struct CoroObject {
    PyObject_HEAD
    Frame frame;
    // Set when the frame returns, raises, or is closed or thrown into before its start; it is
    // never reset, so later sends are refused.
    bool finished = false;
    bool object_made = false;  // the Python object lives in this block
    PyObject* weakreflist = nullptr;
};

CoroObject* as_coro(PyObject* self) { return reinterpret_cast<CoroObject*>(self); }

// The frame follows the object's room at the alignment operator new gives.
constexpr std::size_t kFrameAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// Rounds the object's size up to a multiple of the alignment: with alignment 16, a 56-byte object
// takes (56 + 15) / 16 * 16 = 64 bytes.
constexpr std::size_t kObjectRoom =
    (sizeof(CoroObject) + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
static_assert(kFrameAlignment <= 16, "the host's small-object allocator aligns to 16 bytes");

// Inverse of the offset added in allocate_coroutine_frame, so it is valid only for frame addresses
// that came from there.
CoroObject* object_room(void* frame) {
    return reinterpret_cast<CoroObject*>(static_cast<char*>(frame) - kObjectRoom);
}

// Converts the outcome of a step into a send status.
PySendResult finish_step(CoroObject* self, StepKind kind) {
    switch (kind) {
        case StepKind::ToLoop:
            return PYGEN_NEXT;
        case StepKind::Returned:
            self->finished = true;
            return PYGEN_RETURN;
        case StepKind::Yielded:  // a coroutine has no co_yield
        case StepKind::Raised:
            break;
    }
    self->finished = true;
    // A StopIteration that escaped the body would look like a normal return to whoever awaits, so
    // it is replaced by a RuntimeError that keeps the original as cause and context.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject* error = PyErr_GetRaisedException();
        // Both setters steal a reference: the extra one goes to the cause, and the one obtained
        // from PyErr_GetRaisedException goes to the context.
        PyException_SetCause(error, Py_NewRef(cause));
        PyException_SetContext(error, cause);
        PyErr_SetRaisedException(error);
    }
    return PYGEN_ERROR;
}

// Guards each send. Re-entry, where code run by the frame sends to its own coroutine, gets a
// ValueError and leaves the state untouched.
bool check_can_step(CoroObject* self) {
    if (self->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    if (self->frame.executing()) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

// Common path of send() and iteration. On PYGEN_NEXT and PYGEN_RETURN the caller owns *result; on
// PYGEN_ERROR a Python exception is set.
PySendResult coro_am_send(PyObject* object, PyObject* value, PyObject** result) {
    CoroObject* self = as_coro(object);
    *result = nullptr;
    if (!check_can_step(self)) return PYGEN_ERROR;
    // Before the first step no co_await is waiting to receive a value, so only None or a null
    // pointer is accepted.
    if (!self->frame.started() && value && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    return finish_step(self, self->frame.step(value, nullptr, result));
}

// Translates a send status into the method convention and consumes the result: a yielded value is
// handed on, a returned one moves into StopIteration, and an error leaves null with the exception
// already set.
PyObject* result_or_stop(PySendResult status, PyObject* result) {
    if (status == PYGEN_NEXT) return result;
    if (status == PYGEN_RETURN) {
        detail::set_stop_iteration(result);
        Py_XDECREF(result);
    }
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult status = coro_am_send(self, value, &result);
    return result_or_stop(status, result);
}

// The interpreter's `await` steps the coroutine through this slot, not
// through am_send, and takes its end from a StopIteration. An iterator that
// ends without a value may return null with no error set instead: every
// caller of the slot reads that as StopIteration() (next() and __next__ raise
// it), so a coroutine returning None ends without an exception object.
PyObject* coro_iternext(PyObject* self) {
    PyObject* result = nullptr;
    // None passes the just-started check, so the same call serves the first step and the later
    // ones.
    PySendResult status = coro_am_send(self, Py_None, &result);
    if (status == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);
        return nullptr;
    }
    return result_or_stop(status, result);
}

// Borrows the exception. The executing test comes first because the branch below destroys the
// frame, which must not happen while it runs.
PyObject* throw_exception(CoroObject* self, PyObject* exception) {
    if (self->frame.executing()) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->finished || !self->frame.started()) {
        // Nothing of the frame runs: the exception comes straight back.
        self->finished = true;
        // The block survives this, since object_made keeps free_coroutine_frame from releasing it.
        // coro_dealloc calls destroy again later, so destroy has to accept a frame that is already
        // gone.
        self->frame.destroy();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
        return nullptr;
    }
    PyObject* result = nullptr;
    PySendResult status = finish_step(self, self->frame.step(nullptr, exception, &result));
    return result_or_stop(status, result);
}

PyObject* coro_throw(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exception = detail::exception_from_throw_args(args, nargs);
    if (!exception) return nullptr;
    PyObject* result = throw_exception(as_coro(object), exception);
    Py_DECREF(exception);
    return result;
}

// Ends the coroutine by raising GeneratorExit at its suspension point, so that C++ cleanup code
// runs. One that never started has no such point: its frame is just destroyed, and closing a
// finished one again returns None.
PyObject* coro_close(PyObject* object, PyObject*) {
    CoroObject* self = as_coro(object);
    if (self->frame.executing()) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->finished || !self->frame.started()) {
        self->finished = true;
        self->frame.destroy();
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* result = nullptr;
    // Steps the frame directly and not through finish_step, because a StopIteration or
    // GeneratorExit coming out counts as a normal end here and must not become a RuntimeError.
    StepKind kind = self->frame.step(nullptr, exit, &result);
    Py_DECREF(exit);
    switch (kind) {
        case StepKind::ToLoop:
        case StepKind::Yielded:
            // The body awaited again instead of ending. The yielded value is dropped and finished
            // stays false, so the coroutine remains suspended and can still be stepped.
            Py_DECREF(result);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        case StepKind::Returned:
            self->finished = true;
            return result;
        case StepKind::Raised:
            self->finished = true;
            // These two mean that the close succeeded; any other exception reaches the caller of
            // close().
            if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
                PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                Py_RETURN_NONE;
            }
            return nullptr;
    }
    return nullptr;
}

// Closes a coroutine dropped while suspended, giving its cleanup code a chance to run before
// deallocation.
void coro_finalize(PyObject* object) {
    CoroObject* self = as_coro(object);
    if (self->finished || !self->frame.started()) return;
    // The last reference may go away while another exception is propagating; it is set aside so
    // that the frame runs with a clear error state, and restored at the end.
    PyObject* saved = PyErr_GetRaisedException();
    PyObject* result = coro_close(object, nullptr);
    if (result) {
        Py_DECREF(result);
    } else {
        // No caller can receive an error here, including the one for an ignored GeneratorExit, so
        // it is only reported.
        PyErr_WriteUnraisable(object);
    }
    PyErr_SetRaisedException(saved);
}

void coro_dealloc(PyObject* object) {
    CoroObject* self = as_coro(object);
    // Only a suspended frame has anything to finalize.
    if (!self->finished && self->frame.started() &&
        PyObject_CallFinalizerFromDealloc(object) < 0)
        return;  // resurrected
    if (self->weakreflist) PyObject_ClearWeakRefs(object);
    self->frame.destroy();  // the frame's memory is this block: it stays until freed here
    // The object was built with placement new, so its destructor is called by hand before the
    // block goes back to the allocator.
    self->~CoroObject();
    PyObject_Free(object);
}

// The coroutine is its own iterator: tp_iternext drives it, so no separate wrapper is needed.
PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->frame.executing());
}
// True only between two steps: a coroutine not yet started, one now running and a finished one all
// give False.
PyObject* coro_get_suspended(PyObject* self, void*) {
    CoroObject* coro = as_coro(self);
    return PyBool_FromLong(!coro->finished && coro->frame.started() && !coro->frame.executing());
}
PyObject* coro_get_name(PyObject*, void*) { return PyUnicode_FromString("coroutine"); }
PyObject* coro_get_none(PyObject*, void*) { Py_RETURN_NONE; }

// throw takes an argument array and a count, unlike a plain PyCFunction; METH_FASTCALL tells the
// interpreter the real signature, so the flag and the cast must change together.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "Sends a value into the coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL, "Raises an exception at the coroutine's suspension point."},
    {"close", coro_close, METH_NOARGS, "Raises GeneratorExit at the suspension point."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only.
PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_none, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
    {"cr_code", coro_get_none, nullptr, nullptr, nullptr},
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Positional order is await, aiter, anext, send; the two null slots belong to asynchronous
// iteration.
PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

PyTypeObject make_coro_type() {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "dovrik_skill.coroutine";
    type.tp_basicsize = sizeof(CoroObject);
    // Without the garbage collection flag there is no collector header in front of the object,
    // which lets it begin exactly where PyObject_Malloc's block does. tp_new stays empty, so
    // Python code cannot create an instance that has no frame behind it.
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "A coroutine implemented in C++.";
    type.tp_dealloc = coro_dealloc;
    type.tp_finalize = coro_finalize;
    type.tp_as_async = &coro_async;
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = coro_iternext;
    type.tp_methods = coro_methods;
    type.tp_getset = coro_getset;
    type.tp_weaklistoffset = offsetof(CoroObject, weakreflist);
    return type;
}

PyTypeObject coro_type_object = make_coro_type();

}  // namespace

// Readies the type on first use. The flag is set only after both steps succeed, so a failed
// attempt is repeated by the next call; nothing but the GIL guards it.
PyTypeObject* coroutine_type() {
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&coro_type_object) < 0) throw nb::python_error();
        detail::register_with_abc(&coro_type_object, "Coroutine");
        ready = true;
    }
    return &coro_type_object;
}

nb::object to_python(Coro&& coroutine) {
    // Comes first because it can throw: until release_frame below, the argument still owns the
    // frame and can free it.
    PyTypeObject* type = coroutine_type();
    // The object's room was set aside with the frame: nothing to allocate,
    // and its empty frame is replaced by the real one.
    CoroObject* self = object_room(coroutine.address());
    new (&self->frame) Frame(coroutine.release_frame());
    // From here the block belongs to the Python object, and free_coroutine_frame leaves it alone.
    self->object_made = true;
    // PyObject_Init sets the type and a reference count of one, which steal takes over.
    return nb::steal(PyObject_Init(reinterpret_cast<PyObject*>(self), type));
}

namespace detail {

// Called by the promise's operator new. If the room is 64 bytes and the frame needs 200, it
// allocates 264 and returns the address 64 bytes in.
void* allocate_coroutine_frame(std::size_t size) {
    void* block = PyObject_Malloc(kObjectRoom + size);
    if (!block) throw std::bad_alloc();
    // Constructed now so that object_made reads false if the coroutine is dropped without reaching
    // Python.
    new (block) CoroObject();
    return static_cast<char*>(block) + kObjectRoom;
}

// Reached whenever a frame is destroyed; it frees the block only for a coroutine that was never
// handed to Python.
void free_coroutine_frame(void* frame) noexcept {
    CoroObject* self = object_room(frame);
    if (self->object_made) return;  // the object frees the block when it dies
    self->~CoroObject();
    PyObject_Free(self);
}

PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    // Checked before any exception is created, so this failure has nothing to release.
    if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exception = nullptr;
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exception = Py_NewRef(type);
    } else if (PyExceptionClass_Check(type)) {
        // With ValueError as the type, an existing ValueError is used as it is, no value gives
        // ValueError(), the tuple (1, 2) gives ValueError(1, 2) and "x" gives ValueError("x").
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            exception = Py_NewRef(value);
        } else if (value == Py_None) {
            exception = PyObject_CallNoArgs(type);
        } else if (PyTuple_Check(value)) {
            exception = PyObject_Call(type, value, nullptr);
        } else {
            exception = PyObject_CallOneArg(type, value);
        }
        if (!exception) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    // When the caller passed an instance, this changes that same object.
    if (traceback != Py_None) PyException_SetTraceback(exception, traceback);
    return exception;
}

// Registration makes isinstance checks against the abstract class succeed without it being a base;
// asyncio recognises coroutine objects of foreign types this way.
void register_with_abc(PyTypeObject* type, const char* abc_name) {
    nb::object abc = import("collections.abc").attr(abc_name);
    abc.attr("register")(nb::handle(reinterpret_cast<PyObject*>(type)));
}

}  // namespace detail
}  // namespace pyrt

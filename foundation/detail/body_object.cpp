// The shared shell of native coroutines and async generators (see
// body_object.hpp).
#include "body_object.hpp"
#include "pyframe.hpp"

namespace orvex::detail {

// Creates, exposes and tears down the object head that wraps a C++ coroutine frame. The object
// owns the frame through its handle, while the frame keeps a pointer back into the object.
// Allocation leaves the object untracked, so the caller fills its own fields before tracking it.
// Teardown runs in two halves, with the derived type releasing its own fields in between.
BodyObject *body_alloc(PyTypeObject *tp, std::coroutine_handle<> h, FrameState *frame_state,
                       PyObject *name, PyObject *qualname) {
    auto *b = (BodyObject *) _PyObject_GC_New(tp);
    if (!b) {
        h.destroy();
        return nullptr;
    }
    b->h = h;
    b->frame_state = frame_state;
    b->name = Py_NewRef(name);
    b->qualname = Py_NewRef(qualname);
    // The slot's address, not the string, so a later rename shows in new traceback entries.
    frame_state->qualname = &b->qualname;  // what its traceback entries are called
    b->weakrefs = nullptr;
    // Copied because body_get_code still needs it once the frame is destroyed.
    b->site = frame_state->body_site;
    b->started = b->finished = b->running = false;
    return b;
}

int body_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *b = (BodyObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(b->name);
    Py_VISIT(b->qualname);
    // Null once body_finish has destroyed the frame.
    if (b->frame_state) return b->frame_state->traverse(visit, arg);
    return 0;
}

bool body_dealloc_start(PyObject *self) {
    auto *b = (BodyObject *) self;
    PyObject_GC_UnTrack(self);
    if (b->weakrefs) PyObject_ClearWeakRefs(self);
    // A finished object (every awaited coroutine) has nothing to finalise:
    // no round trip through the finaliser.
    if (!b->finished) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return false;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    // Needed for finished objects too: make_coroutine's failure path sets the flag with the frame
    // still alive. The name slots must outlive this, as the frame points at one.
    body_finish(b);
    return true;
}

void body_dealloc_end(PyObject *self) {
    auto *b = (BodyObject *) self;
    Py_CLEAR(b->name);
    Py_CLEAR(b->qualname);
    // Read before the memory goes; each instance holds a reference to its heap type, dropped last.
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *body_repr(PyObject *self, const char *kind) {
    return PyUnicode_FromFormat("<%s object %S at %p>", kind, ((BodyObject *) self)->qualname,
                                self);
}

PyObject *body_self(PyObject *self) { return Py_NewRef(self); }
PyObject *body_self_method(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyObject *body_get_running(PyObject *self, void *) {
    return PyBool_FromLong(((BodyObject *) self)->running);
}

PyObject *body_get_await(PyObject *self, void *) {
    auto *b = (BodyObject *) self;
    if (b->frame_state && b->frame_state->inner) return Py_NewRef(b->frame_state->inner);
    Py_RETURN_NONE;
}

// The line it is suspended at; before it starts, the body's own.
PyObject *body_get_frame(PyObject *self, void *) {
    auto *b = (BodyObject *) self;
    // Must precede the frame_state reads, which may be null after finishing.
    if (b->finished) Py_RETURN_NONE;
    bool suspended = b->started && b->frame_state->suspended_at.line();
    return placeholder_frame(b->qualname, suspended ? b->frame_state->suspended_at : b->site);
}

PyObject *body_get_code(PyObject *self, void *) {
    auto *b = (BodyObject *) self;
    return placeholder_code(b->qualname, b->site);
}

// Heap types learn their weak reference slot from this specially named member.
PyMemberDef body_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BodyObject, weakrefs), READONLY, nullptr},
    {},
};

} // namespace orvex::detail

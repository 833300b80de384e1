// The head every native body object starts with, and the parts of the
// Python shell that coroutines and async generators share, as
// Objects/genobject.c keeps one head for generators, coroutines and async
// generators.  coroutine.cpp and asyncgen.cpp add only what differs: the
// state of a running step, how a dropped object is finalised, the
// protocol's methods.
#pragma once

#include "../frame.hpp"
#include "body_names.hpp"

#include <structmember.h>

#include <cstddef>

namespace orvex::detail {

struct BodyObject {
    PyObject_HEAD
    std::coroutine_handle<> h;  // the body, null once it is destroyed
    FrameState *frame_state;             // its frame (the promise), null with it
    PyObject *name;
    PyObject *qualname;
    PyObject *weakrefs;
    std::source_location site;  // of the body, for the code object
    bool started;
    bool finished;
    // cr_running / ag_running: a coroutine's step is being taken; an async
    // generator's step awaitable has started and not concluded.
    bool running;
};

// A new object of `tp` (T derives from BodyObject) taking over the body `h`
// suspended at its start, its head filled in and the rest left to the
// caller, which tracks it once it is complete.  The body is destroyed when
// there is no memory for it.
BodyObject *body_alloc(PyTypeObject *tp, std::coroutine_handle<> h, FrameState *frame_state,
                       PyObject *name, PyObject *qualname);
template <class T>
T *body_new(PyTypeObject *tp, std::coroutine_handle<> h, FrameState *frame_state, PyObject *name,
            PyObject *qualname) {
    static_assert(std::is_base_of_v<BodyObject, T>);
    return static_cast<T *>(body_alloc(tp, h, frame_state, name, qualname));
}

// The body has ended, or will run no more: its frame is destroyed (its
// destructors release what it holds) unless it is on the C stack now, in
// which case the resumption that runs it ends first.
inline void body_finish(BodyObject *b) {
    b->finished = true;
    if (b->h && !b->frame_state->executing) {
        auto h = std::exchange(b->h, {});
        b->frame_state = nullptr;
        h.destroy();
    }
}

// tp_traverse of the head: the type, the names and what the frame holds.
int body_traverse(PyObject *self, visitproc visit, void *arg);

// tp_dealloc up to the fields of the type's own: untracked, weak references
// cleared, an unfinished object finalised (tracked meanwhile, as
// genobject.c keeps it, so that what the finaliser resurrects stays visible
// to the collector), the frame dropped.  False: the finaliser resurrected
// it, and nothing more may be done.
bool body_dealloc_start(PyObject *self);
// The end of tp_dealloc: the names released, the memory freed.
void body_dealloc_end(PyObject *self);

// "<coroutine object f at 0x...>"
PyObject *body_repr(PyObject *self, const char *kind);

// `return self`, for __await__/__aiter__ and the iterator slots.
PyObject *body_self(PyObject *self);
PyObject *body_self_method(PyObject *self, PyObject *);

// cr_running/ag_running, cr_await/ag_await, cr_frame/ag_frame, cr_code/ag_code.
PyObject *body_get_running(PyObject *self, void *);
PyObject *body_get_await(PyObject *self, void *);
PyObject *body_get_frame(PyObject *self, void *);
PyObject *body_get_code(PyObject *self, void *);

// Weak references, through the head's slot.
extern PyMemberDef body_members[];

} // namespace orvex::detail

// The getset entries of the head, `prefix` being "cr" or "ag"; the names
// pass the offset of their slot (body_names.hpp).
#define ORVEX_BODY_GETSET(prefix)                                                              \
    {"__name__", ::orvex::get_str_slot, ::orvex::set_name_slot, nullptr,                       \
     (void *) offsetof(::orvex::detail::BodyObject, name)},                                    \
        {"__qualname__", ::orvex::get_str_slot, ::orvex::set_qualname_slot, nullptr,           \
         (void *) offsetof(::orvex::detail::BodyObject, qualname)},                            \
        {prefix "_running", ::orvex::detail::body_get_running, nullptr, nullptr, nullptr},     \
        {prefix "_await", ::orvex::detail::body_get_await, nullptr, nullptr, nullptr},         \
        {prefix "_frame", ::orvex::detail::body_get_frame, nullptr, nullptr, nullptr},         \
        {prefix "_code", ::orvex::detail::body_get_code, nullptr, nullptr, nullptr}

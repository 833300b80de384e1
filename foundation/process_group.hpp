// Commands that run in a process group of their own (a session on POSIX, a
// job object on Windows), so that ending one on a time-out ends everything
// it started, not just the shell: a `sleep 100 &` in the command would
// otherwise keep running and keep the output pipes open.
#pragma once

#include "py.hpp"
#include "job_object.hpp"

namespace orvex {

// The keyword argument that starts a command in a group of its own, for
// `subprocess.Popen` and `asyncio.create_subprocess_shell` alike:
// start_new_session=True on POSIX; on Windows creationflags that start it
// in a console process group of its own and suspended, so that
// `group_started` can put it into a job object before it starts anything.
struct GroupOption {
    object name;
    object value;
};

inline GroupOption new_group_option() {
#ifdef _WIN32
    object flags = check(PyLong_FromUnsignedLong(win32::suspended_group_flags()));
    return {intern("creationflags"), flags};
#else
    return {intern("start_new_session"), nb::borrow(Py_True)};
#endif
}

#ifdef _WIN32
// The attribute of the process object that holds its job (a capsule that
// closes the job's handle when the process object goes).
inline object job_attr_name() { return intern("_orvex_job"); }
constexpr const char *kJobCapsule = "orvex.job";
#endif

// Called once the command started with `new_group_option` has its process
// object (`subprocess.Popen` or an asyncio `Process`): on Windows it joins
// a job object of its own and is let run; nothing to do on POSIX.  Every
// start with the option must be followed by this call, or on Windows the
// command never runs.
inline void group_started(handle proc) {
#ifdef _WIN32
    object pid = get_attr(proc, nb::str("pid"));
    unsigned long id = PyLong_AsUnsignedLong(pid.ptr());
    if (id == (unsigned long) -1 && PyErr_Occurred()) throw Error();
    void *job = win32::adopt_suspended(id);
    if (!job) return;
    PyObject *capsule = PyCapsule_New(job, kJobCapsule, [](PyObject *c) {
        win32::close_job(PyCapsule_GetPointer(c, kJobCapsule));
    });
    if (!capsule) {
        win32::close_job(job);
        throw Error();
    }
    set_attr(proc, job_attr_name(), nb::steal(capsule));
#else
    (void) proc;
#endif
}

// Kill the command's whole group: `os.killpg(pid, SIGKILL)` on POSIX; on
// Windows every process of its job, then the process itself (which is all
// there is when it joined no job).  A group that is already gone is fine.
// `proc` is a `subprocess.Popen` or an asyncio `Process`; nothing is awaited.
inline void kill_group(handle proc) {
#ifdef _WIN32
    PyObject *capsule = PyObject_GetAttr(proc.ptr(), job_attr_name().ptr());
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error();
        PyErr_Clear();
    }
    object job = nb::steal(capsule);
    if (job.is_valid() && PyCapsule_IsValid(job.ptr(), kJobCapsule))
        win32::end_job(PyCapsule_GetPointer(job.ptr(), kJobCapsule));
    try {
        call_method(proc, nb::str("kill"));
    } catch (Error &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
#else
    object pid = get_attr(proc, nb::str("pid"));
    try {
        object sigkill = get_attr(import("signal"), nb::str("SIGKILL"));
        call_method(import("os"), nb::str("killpg"), pid, sigkill);
    } catch (Error &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
#endif
}

} // namespace orvex

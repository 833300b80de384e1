// Commands that run in a process group (a session on POSIX) of their own,
// so that ending one on a time-out ends everything it started, not just
// the shell: a `sleep 100 &` in the command would otherwise keep running
// and keep the output pipes open.
#pragma once

#include "py.hpp"

namespace orvex {

// The keyword argument that starts a command in a group of its own, for
// `subprocess.Popen` and `asyncio.create_subprocess_shell` alike:
// start_new_session=True on POSIX, creationflags=CREATE_NEW_PROCESS_GROUP
// on Windows.
struct GroupOption {
    object name;
    object value;
};

inline GroupOption new_group_option() {
#ifdef _WIN32
    object flag = get_attr(import("subprocess"), nb::str("CREATE_NEW_PROCESS_GROUP"));
    return {intern("creationflags"), flag};
#else
    return {intern("start_new_session"), nb::borrow(Py_True)};
#endif
}

// Kill the command's whole group: `os.killpg(pid, SIGKILL)` on POSIX; on
// Windows `taskkill /F /T` ends the process tree, then the process itself
// is killed.  A group that is already gone is fine.  `proc` is a
// `subprocess.Popen` or an asyncio `Process`; nothing is awaited.
inline void kill_group(handle proc) {
    object pid = get_attr(proc, nb::str("pid"));
    try {
#ifdef _WIN32
        // By its full path: a bare name is searched in the application's
        // and the current folder before System32.
        object os = import("os");
        object root = call_method(get_attr(os, nb::str("environ")), nb::str("get"),
                                  nb::str("SystemRoot"), nb::str("C:\\Windows"));
        object taskkill = call_method(get_attr(os, nb::str("path")), nb::str("join"), root,
                                      nb::str("System32"), nb::str("taskkill.exe"));
        object argv = check(PyList_New(0));
        check_status(PyList_Append(argv.ptr(), taskkill.ptr()));
        for (const char *a : {"/F", "/T", "/PID"})
            check_status(PyList_Append(argv.ptr(), str(a).ptr()));
        check_status(PyList_Append(argv.ptr(), to_str(pid).ptr()));
        object kw = nb::make_tuple("capture_output");
        call_kw(get_attr(import("subprocess"), nb::str("run")), {argv}, kw, {Py_True});
        call_method(proc, nb::str("kill"));
#else
        object sigkill = get_attr(import("signal"), nb::str("SIGKILL"));
        call_method(import("os"), nb::str("killpg"), pid, sigkill);
#endif
    } catch (Error &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

} // namespace orvex

// The state file with plain POSIX calls (see skills/state_file.hpp).  What
// Python's way does, and what is done here instead:
//   Path.exists()      os.stat; ENOENT, ENOTDIR, EBADF and ELOOP (and a
//                      NUL in the path) mean False, any other failure is
//                      raised with the path's text as filename;
//   Path.read_text()   open, read to the end, close, decoded with the
//                      locale's encoding and newlines translated;
//   os.lstat(target)   lstat; a link is left to the Python way, which
//                      follows it;
//   open(tmp, "x"), os.chmod(tmp, mode) when the target exists, write,
//   close, os.replace(tmp, target).
// The audit events Python's open, os.chmod and os.replace raise are
// raised too.
#include "skills/state_file.hpp"

#ifndef _WIN32

#include "skills/scriptling.hpp"

#include "foundation/orvex.hpp"
#include "foundation/posix_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvex;

namespace {

// The flags Python's open() passes for modes "r" and "x".
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
// Python's open() creates files with this mode, less the umask.
constexpr mode_t kCreateMode = 0666;
// The permission bits of a file's mode (stat.S_IMODE).
constexpr mode_t kPermissionBits = 07777;
// The first read asks for the size stat() saw and one byte more (so that
// the end shows at once), and for no less than this.
constexpr std::size_t kFirstRead = 1024;

struct Names {
#define ORVEX_NAMES(X) X(open) X(stat) X(lstat) X(chmod) X(replace) X(getpid) X(parent) X(unlink)
    ORVEX_NAMES(ORVEX_NAME_FIELD)
    object io, os, posix_path, io_open, os_stat, os_lstat, os_chmod, os_replace, os_getpid,
        kw_missing_ok;
    // pathlib's methods and properties that the Python way calls on the
    // state file (exists and read_text and what they call; name, parent,
    // `/` and the text of the temporary file's path).
    Unpatched *path_methods;
    // With -X warn_default_encoding, read_text() and open() without an
    // encoding warn: only the Python way does.
    bool encoding_warned;
};
Names *S;

// Whether `path` is a plain PosixPath answering as pathlib does.
bool standard_path(handle path) {
    return Py_TYPE(path.ptr()) == reinterpret_cast<PyTypeObject *>(S->posix_path.ptr()) &&
           !S->encoding_warned && S->path_methods->holds();
}

// Whether `module.name` is `standard`; anything that is not a plain module
// with that entry (a stand-in, a deleted name) is for the Python way.
bool standard_in(handle module, handle name, handle standard) {
    PyObject *v = module_own_attr(module.ptr(), name.ptr());
    if (!v) return false;
    Py_DECREF(v);  // compared only
    return v == standard.ptr();
}

// The path's text as os functions encode it (os.fsencode); empty when it
// cannot be encoded: the Python way then says what that means.
object fs_encoded(handle text) {
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) {
        PyErr_Clear();
        return object();
    }
    return nb::steal(b);
}

bool has_nul(handle bytes) {
    return std::memchr(PyBytes_AS_STRING(bytes.ptr()), 0,
                       (std::size_t) PyBytes_GET_SIZE(bytes.ptr())) != nullptr;
}

bool all_ascii(const std::string &data) {
    for (unsigned char c : data)
        if (c >= 0x80) return false;
    return true;
}

// The whole file as read_text() reads it, up to the decoding; false when
// that would have raised.
bool read_file(handle text, const char *path, std::size_t size_hint, std::string &data) {
    check_status(PySys_Audit("open", "Osi", text.ptr(), "r", kReadFlags));
    Fd fd(retried([&] { return ::open(path, kReadFlags); }));
    if (!fd.is_open()) return false;
    // Read until the end is reached, as Python does: the file may have
    // grown since stat() saw it.
    data.resize(std::max(kFirstRead, size_hint + 1));
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) data.resize(2 * used);
        ssize_t n = retried([&] { return ::read(fd.get(), &data[used], data.size() - used); });
        if (n < 0) return false;
        if (n == 0) break;
        used += (std::size_t) n;
    }
    data.resize(used);
    return released([&] { return fd.close(); }) == 0;
}

} // namespace

void state_file_init() {
    S = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(S);
    S->io = import("io");
    S->os = import("os");
    S->io_open = get_attr(S->io, S->open);
    S->os_stat = get_attr(S->os, S->stat);
    S->os_lstat = get_attr(S->os, S->lstat);
    S->os_chmod = get_attr(S->os, S->chmod);
    S->os_replace = get_attr(S->os, S->replace);
    S->os_getpid = get_attr(S->os, S->getpid);
    S->kw_missing_ok = kwnames({"missing_ok"});
    S->posix_path = import_from("pathlib", nb::str("PosixPath"));
    S->path_methods = new Unpatched(reinterpret_cast<PyTypeObject *>(S->posix_path.ptr()),
                                    {"exists", "stat", "read_text", "open", "name", "parent",
                                     "__truediv__", "__fspath__", "__str__"});
    object flags = get_attr(import("sys"), nb::str("flags"));
    S->encoding_warned = truthy(get_attr(flags, nb::str("warn_default_encoding")));
}

StateText read_state_text(handle path) {
    // Path.exists() and read_text() call pathlib's os.stat and io.open:
    // the modules remembered are the ones pathlib imported.
    if (!standard_path(path) || !standard_in(S->os, S->stat, S->os_stat) ||
        !standard_in(S->io, S->open, S->io_open))
        return {};
    object text = check(PyOS_FSPath(path.ptr()));  // what os.stat and open() take of it
    if (!PyUnicode_CheckExact(text.ptr())) return {};
    object encoded = fs_encoded(text);
    if (!encoded.is_valid()) return {};
    if (has_nul(encoded)) return {StateRead::Missing, {}};  // os.stat's ValueError
    const char *name = PyBytes_AS_STRING(encoded.ptr());

    struct stat st;
    if (released([&] { return ::stat(name, &st); }) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP)
            return {StateRead::Missing, {}};
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, text.ptr());
        throw Error();
    }

    // read_text() and its decoding run under the caller's `except
    // Exception`: what they raise (a file too large for memory too:
    // MemoryError) means "unreadable"; an interrupt passes.
    //
    // Every locale encoding of a POSIX system reads ASCII bytes as ASCII,
    // so such a file is decoded here; any other byte is left to read_text
    // and the locale.  The newlines stay untranslated: JSON reads "\r",
    // "\r\n" and "\n" alike between its tokens and rejects all three raw
    // inside a string, so json.loads gives the same result either way.
    StateText got{StateRead::Unreadable, {}};
    Caught failed;
    try {
        std::string data;
        std::size_t hint = st.st_size > 0 ? (std::size_t) st.st_size : 0;
        if (read_file(text, name, hint, data)) {
            if (!all_ascii(data))
                got.kind = StateRead::NotAscii;
            else
                got = {StateRead::Text, check(PyUnicode_DecodeASCII(
                                            data.data(), (Py_ssize_t) data.size(), nullptr))};
        }
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    catch (const std::bad_alloc &) {
    }
    if (failed) return {StateRead::Unreadable, {}};
    return got;
}

bool replace_state_text(handle target, handle text, handle os, unsigned long long &serial) {
    // ASCII text is written as the same bytes whatever the locale's encoding.
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return false;
    if (!standard_path(target)) return false;
    if (scriptling_module().global(S->open).ptr() != S->io_open.ptr()) return false;
    if (!standard_in(os, S->replace, S->os_replace) || !standard_in(os, S->getpid, S->os_getpid) ||
        !standard_in(os, S->lstat, S->os_lstat) || !standard_in(os, S->chmod, S->os_chmod))
        return false;
    object target_text = check(PyOS_FSPath(target.ptr()));
    if (!PyUnicode_CheckExact(target_text.ptr())) return false;
    object target_bytes = fs_encoded(target_text);
    if (!target_bytes.is_valid() || has_nul(target_bytes)) return false;
    // pathlib's text has no empty or "." parts and no "/" at the end, so
    // `target.parent / name` is the text up to its last "/" followed by the
    // name ("." for a parent adds nothing, a root stays as it is).  The
    // root itself and "." have no name of their own: the Python way.
    Py_ssize_t length = PyUnicode_GET_LENGTH(target_text.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(target_text.ptr(), '/', 0, length, -1);
    if (slash == -2) throw Error();
    object folder = check(PyUnicode_Substring(target_text.ptr(), 0, slash + 1));
    object name = check(PyUnicode_Substring(target_text.ptr(), slash + 1, length));
    Py_ssize_t name_length = PyUnicode_GET_LENGTH(name.ptr());
    if (name_length == 0 || (name_length == 1 && PyUnicode_READ_CHAR(name.ptr(), 0) == '.'))
        return false;

    // What is replaced: a link is followed, by the Python way; an existing
    // file keeps its permissions.
    struct stat st;
    bool keep_mode = false;
    mode_t mode = 0;
    if (released([&] { return ::lstat(PyBytes_AS_STRING(target_bytes.ptr()), &st); }) == 0) {
        if (S_ISLNK(st.st_mode)) return false;
        keep_mode = S_ISREG(st.st_mode);
        mode = st.st_mode & kPermissionBits;
    } else if (errno != ENOENT) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, target_text.ptr());
        throw Error();
    }

    long pid = (long) ::getpid();
    unsigned long long taken = 0;
    object tmp;
    object tmp_bytes;
    Fd fd;
    for (;;) {
        taken = ++serial;
        tmp = check(PyUnicode_FromFormat("%U.%U.%ld.%llu.tmp", folder.ptr(), name.ptr(), pid, taken));
        tmp_bytes = check(PyUnicode_EncodeFSDefault(tmp.ptr()));
        check_status(PySys_Audit("open", "Osi", tmp.ptr(), "x", kCreateFlags));
        const char *path = PyBytes_AS_STRING(tmp_bytes.ptr());
        int opened = retried([&] { return ::open(path, kCreateFlags, kCreateMode); });
        if (opened >= 0) {
            fd.reset(opened);
            break;
        }
        if (errno != EEXIST) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, tmp.ptr());
            throw Error();
        }
    }

    Caught failed;
    try {
        if (keep_mode) {
            check_status(PySys_Audit("os.chmod", "Oii", tmp.ptr(), (int) mode, -1));
            if (released([&] { return ::fchmod(fd.get(), mode); }) != 0) {
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, tmp.ptr());
                throw Error();
            }
        }
        const char *data = (const char *) PyUnicode_1BYTE_DATA(text.ptr());
        std::size_t left = (std::size_t) PyUnicode_GET_LENGTH(text.ptr());
        while (left > 0) {
            ssize_t n = retried([&] { return ::write(fd.get(), data, left); });
            if (n < 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                throw Error();
            }
            data += n;
            left -= (std::size_t) n;
        }
        if (released([&] { return fd.close(); }) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw Error();
        }
        check_status(PySys_Audit("os.rename", "OOii", tmp.ptr(), target_text.ptr(), -1, -1));
        const char *from = PyBytes_AS_STRING(tmp_bytes.ptr());
        const char *to = PyBytes_AS_STRING(target_bytes.ptr());
        if (released([&] { return ::rename(from, to); }) != 0) {
            PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, tmp.ptr(), target_text.ptr());
            throw Error();
        }
        return true;
    } catch (...) {
        failed.capture();
    }
    // As the Python way: the file is closed, then removed through the same
    // Path.unlink(missing_ok=True), whose own failure is not reported.
    Handling handling(failed);
    fd.close();
    Caught ignored;
    try {
        object tmp_name = check(PyUnicode_FromFormat(".%U.%ld.%llu.tmp", name.ptr(), pid, taken));
        object tmp_path = check(PyNumber_TrueDivide(get_attr(target, S->parent).ptr(), tmp_name.ptr()));
        call_method_kw(tmp_path, S->unlink, {}, S->kw_missing_ok, {Py_True});
    }
    ORVEX_EXCEPT_EXCEPTION(e, ignored)
    rethrow(failed);
}

#endif

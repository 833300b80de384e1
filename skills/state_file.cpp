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
Names *names;

// Whether `path` is a plain PosixPath answering as pathlib does.
bool standard_path(handle path) {
    return Py_TYPE(path.ptr()) == reinterpret_cast<PyTypeObject *>(names->posix_path.ptr()) &&
           !names->encoding_warned && names->path_methods->holds();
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
    names = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(names);
    names->io = import("io");
    names->os = import("os");
    names->io_open = get_attr(names->io, names->open);
    names->os_stat = get_attr(names->os, names->stat);
    names->os_lstat = get_attr(names->os, names->lstat);
    names->os_chmod = get_attr(names->os, names->chmod);
    names->os_replace = get_attr(names->os, names->replace);
    names->os_getpid = get_attr(names->os, names->getpid);
    names->kw_missing_ok = kwnames({"missing_ok"});
    names->posix_path = import_from("pathlib", nb::str("PosixPath"));
    names->path_methods = new Unpatched(reinterpret_cast<PyTypeObject *>(names->posix_path.ptr()),
                                    {"exists", "stat", "read_text", "open", "name", "parent",
                                     "__truediv__", "__fspath__", "__str__"});
    object flags = get_attr(import("sys"), nb::str("flags"));
    names->encoding_warned = truthy(get_attr(flags, nb::str("warn_default_encoding")));
}

StateText read_state_text(handle path) {
    // Path.exists() and read_text() call pathlib's os.stat and io.open:
    // the modules remembered are the ones pathlib imported.
    if (!standard_path(path) || !standard_in(names->os, names->stat, names->os_stat) ||
        !standard_in(names->io, names->open, names->io_open))
        return {};
    object text = check(PyOS_FSPath(path.ptr()));  // what os.stat and open() take of it
    if (!PyUnicode_CheckExact(text.ptr())) return {};
    object encoded = fs_encoded(text);
    if (!encoded.is_valid()) return {};
    if (has_nul(encoded)) return {StateRead::Missing, {}};  // os.stat's ValueError
    const char *name = PyBytes_AS_STRING(encoded.ptr());

    struct stat info;
    if (released([&] { return ::stat(name, &info); }) != 0) {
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
        std::size_t hint = info.st_size > 0 ? (std::size_t) info.st_size : 0;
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

namespace {

// The target of a replacement, as the system calls take it: its text (for
// messages and audit events), its bytes, and its folder (with the trailing
// "/") and name as `target.parent / name` would join them again.
struct Target {
    object text, bytes, folder, name;
};

// Whether every object the Python way would use is the standard one and
// the target's path something this way can take; `to` is filled then.
bool standard_replacement(handle target, handle text, handle os, handle open, Target &to) {
    // ASCII text is written as the same bytes whatever the locale's encoding.
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return false;
    if (!standard_path(target)) return false;
    if (open.ptr() != names->io_open.ptr()) return false;
    if (!standard_in(os, names->replace, names->os_replace) ||
        !standard_in(os, names->getpid, names->os_getpid) ||
        !standard_in(os, names->lstat, names->os_lstat) ||
        !standard_in(os, names->chmod, names->os_chmod))
        return false;
    to.text = check(PyOS_FSPath(target.ptr()));
    if (!PyUnicode_CheckExact(to.text.ptr())) return false;
    to.bytes = fs_encoded(to.text);
    if (!to.bytes.is_valid() || has_nul(to.bytes)) return false;
    // pathlib's text has no empty or "." parts and no "/" at the end, so
    // `target.parent / name` is the text up to its last "/" followed by the
    // name ("." for a parent adds nothing, a root stays as it is).  The
    // root itself and "." have no name of their own: the Python way.
    Py_ssize_t length = PyUnicode_GET_LENGTH(to.text.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(to.text.ptr(), '/', 0, length, -1);
    if (slash == -2) throw Error();
    to.folder = check(PyUnicode_Substring(to.text.ptr(), 0, slash + 1));
    to.name = check(PyUnicode_Substring(to.text.ptr(), slash + 1, length));
    Py_ssize_t name_length = PyUnicode_GET_LENGTH(to.name.ptr());
    return !(name_length == 0 ||
             (name_length == 1 && PyUnicode_READ_CHAR(to.name.ptr(), 0) == '.'));
}

// What is replaced: a link is followed, by the Python way (false); an
// existing file keeps its permissions (`keep_mode`, `mode`).
bool plain_target(const Target &to, bool &keep_mode, mode_t &mode) {
    struct stat existing;
    if (released([&] { return ::lstat(PyBytes_AS_STRING(to.bytes.ptr()), &existing); }) == 0) {
        if (S_ISLNK(existing.st_mode)) return false;
        keep_mode = S_ISREG(existing.st_mode);
        mode = (mode_t) (existing.st_mode & kPermissionBits);
    } else if (errno != ENOENT) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, to.text.ptr());
        throw Error();
    }
    return true;
}

// The temporary file beside the target, made with open(tmp, "x"): the
// first of the names ".<name>.<pid>.<serial>.tmp" that is not taken.
struct TempFile {
    object text, bytes;
    unsigned long long taken = 0;
    Fd fd;
};

void create_temp(const Target &to, long pid, unsigned long long &serial, TempFile &tmp) {
    for (;;) {
        tmp.taken = ++serial;
        tmp.text = check(PyUnicode_FromFormat("%U.%U.%ld.%llu.tmp", to.folder.ptr(),
                                              to.name.ptr(), pid, tmp.taken));
        tmp.bytes = check(PyUnicode_EncodeFSDefault(tmp.text.ptr()));
        check_status(PySys_Audit("open", "Osi", tmp.text.ptr(), "x", kCreateFlags));
        const char *path = PyBytes_AS_STRING(tmp.bytes.ptr());
        int opened = retried([&] { return ::open(path, kCreateFlags, kCreateMode); });
        if (opened >= 0) {
            tmp.fd.reset(opened);
            return;
        }
        if (errno != EEXIST) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, tmp.text.ptr());
            throw Error();
        }
    }
}

// The mode kept (os.chmod), the text written whole, the file closed.
void write_temp(TempFile &tmp, handle text, bool keep_mode, mode_t mode) {
    if (keep_mode) {
        check_status(PySys_Audit("os.chmod", "Oii", tmp.text.ptr(), (int) mode, -1));
        if (released([&] { return ::fchmod(tmp.fd.get(), mode); }) != 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, tmp.text.ptr());
            throw Error();
        }
    }
    const char *data = (const char *) PyUnicode_1BYTE_DATA(text.ptr());
    std::size_t left = (std::size_t) PyUnicode_GET_LENGTH(text.ptr());
    while (left > 0) {
        ssize_t n = retried([&] { return ::write(tmp.fd.get(), data, left); });
        if (n < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw Error();
        }
        data += n;
        left -= (std::size_t) n;
    }
    if (released([&] { return tmp.fd.close(); }) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw Error();
    }
}

// os.replace(tmp, target)
void move_into_place(const TempFile &tmp, const Target &to) {
    check_status(PySys_Audit("os.rename", "OOii", tmp.text.ptr(), to.text.ptr(), -1, -1));
    const char *from = PyBytes_AS_STRING(tmp.bytes.ptr());
    const char *into = PyBytes_AS_STRING(to.bytes.ptr());
    if (released([&] { return ::rename(from, into); }) != 0) {
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, tmp.text.ptr(), to.text.ptr());
        throw Error();
    }
}

} // namespace

bool replace_state_text(handle target, handle text, handle os, handle open,
                        unsigned long long &serial) {
    Target to;
    if (!standard_replacement(target, text, os, open, to)) return false;
    bool keep_mode = false;
    mode_t mode = 0;
    if (!plain_target(to, keep_mode, mode)) return false;
    long pid = (long) ::getpid();
    TempFile tmp;
    create_temp(to, pid, serial, tmp);
    Caught failed;
    try {
        write_temp(tmp, text, keep_mode, mode);
        move_into_place(tmp, to);
        return true;
    } catch (...) {
        failed.capture();
    }
    // As the Python way: the file is closed, then removed through the same
    // Path.unlink(missing_ok=True), whose own failure is not reported.
    Handling handling(failed);
    tmp.fd.close();
    Caught ignored;
    try {
        object tmp_name =
            check(PyUnicode_FromFormat(".%U.%ld.%llu.tmp", to.name.ptr(), pid, tmp.taken));
        object tmp_path =
            check(PyNumber_TrueDivide(get_attr(target, names->parent).ptr(), tmp_name.ptr()));
        call_method_kw(tmp_path, names->unlink, {}, names->kw_missing_ok, {Py_True});
    }
    ORVEX_EXCEPT_EXCEPTION(e, ignored)
    rethrow(failed);
}

#endif

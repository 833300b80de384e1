// str-facing text operations of the agent's file editor.
//
// All three calls need the GIL, take borrowed references, and return a new
// reference, or NULL with a Python exception set.  They never throw.
//
//   view_text(content, path, view_range)
//       The numbered view the editor shows for "view": a "Contents of
//       {path}:\n" or "Lines {start}-{end} of {path}:\n" header followed by
//       the lines numbered like format(i, "4d") + " | " + line, joined with
//       "\n".  view_range may be NULL or any object; it selects a range when
//       it is true and has len() 2, unpacked into start and end, with the
//       lines taken as splitlines()[start - 1:end] under Python's slice rules.
//       Every shown line carries its own line number in the file, also when
//       a bound below 1 counts from the end.  Errors raised by Python for the
//       same steps (truth value, len(), unpacking, start - 1, slice bounds,
//       format()) come out unchanged.
//   replace_first(content, old_str, new_str)
//       content with the first occurrence of old_str replaced by new_str, or
//       None when old_str does not occur.  The empty old_str occurs at 0.
//   insert_line(content, line, new_str)
//       content with new_str + "\n" inserted as a new line at list position
//       line of splitlines(keepends=True), by list.insert() rules.
//       When it lands after a last line that has no terminator, that line is
//       ended with "\n" first so the two do not run together.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "editor_text.hpp"

namespace orvex::editor {

namespace pydetail {

// Owned reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        Py_XDECREF(std::exchange(p_, std::exchange(o.p_, nullptr)));
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// The code units of a str (or of an ASCII literal).
struct Text {
    int kind = PyUnicode_1BYTE_KIND;
    const void* data = "";
    std::size_t len = 0;
    std::uint32_t top = 0x7F;  // PyUnicode_MAX_CHAR_VALUE: class of the widest unit
};

inline bool ensure_ready(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s) == 0;
#else
    (void)s;
    return true;
#endif
}

// s must be a str that passed ensure_ready().
inline Text text_of(PyObject* s) noexcept {
    return Text{static_cast<int>(PyUnicode_KIND(s)), PyUnicode_DATA(s),
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)),
                static_cast<std::uint32_t>(PyUnicode_MAX_CHAR_VALUE(s))};
}

template <std::size_t N>
constexpr Text literal(const char (&s)[N]) noexcept {
    return Text{PyUnicode_1BYTE_KIND, s, N - 1, 0x7F};
}

template <class F>
decltype(auto) with_units(int kind, const void* data, F&& f) {
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            return f(static_cast<const std::uint8_t*>(data));
        case PyUnicode_2BYTE_KIND:
            return f(static_cast<const std::uint16_t*>(data));
        default:
            return f(static_cast<const std::uint32_t*>(data));
    }
}

template <class F>
decltype(auto) with_units(const Text& t, F&& f) {
    return with_units(t.kind, t.data, std::forward<F>(f));
}

template <class F>
decltype(auto) with_output(PyObject* out, F&& f) {
    void* data = PyUnicode_DATA(out);
    switch (PyUnicode_KIND(out)) {
        case PyUnicode_1BYTE_KIND:
            return f(static_cast<std::uint8_t*>(data));
        case PyUnicode_2BYTE_KIND:
            return f(static_cast<std::uint16_t*>(data));
        default:
            return f(static_cast<std::uint32_t*>(data));
    }
}

template <class D>
D* put(D* out, const Text& t, std::size_t from, std::size_t count) noexcept {
    return with_units(t, [&](auto* s) { return copy_units(s + from, count, out); });
}

template <class D>
D* put(D* out, const Text& t) noexcept {
    return put(out, t, 0, t.len);
}

// A new str of `length` units able to hold characters up to `top`.
inline PyObject* new_text(std::size_t length, std::uint32_t top) noexcept {
    if (length > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return nullptr;
    }
    return PyUnicode_New(static_cast<Py_ssize_t>(length), static_cast<Py_UCS4>(top));
}

inline bool require_str(PyObject* o, const char* func, int argno) {
    if (PyUnicode_Check(o)) return ensure_ready(o);
    PyErr_Format(PyExc_TypeError, "%s() argument %d must be str, not %.200s", func, argno,
                 o == Py_None ? "None" : Py_TYPE(o)->tp_name);
    return false;
}

// format(o) as an f-string field without a format specifier computes it.
inline PyObject* format_field(PyObject* o) {
    Ref empty(PyUnicode_FromStringAndSize("", 0));
    if (!empty) return nullptr;
    PyObject* r = PyObject_Format(o, empty.get());
    if (r && !ensure_ready(r)) {
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

// `a, b = v` as the interpreter unpacks it.
inline bool unpack_pair(PyObject* v, Ref& a, Ref& b) {
    if ((PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2) ||
        (PyList_CheckExact(v) && PyList_GET_SIZE(v) == 2)) {
        PyObject* x = PySequence_Fast_GET_ITEM(v, 0);
        PyObject* y = PySequence_Fast_GET_ITEM(v, 1);
        Py_INCREF(x);
        Py_INCREF(y);
        a = Ref(x);
        b = Ref(y);
        return true;
    }
    Ref it(PyObject_GetIter(v));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
            !PySequence_Check(v)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(v)->tp_name);
        }
        return false;
    }
    Ref* slots[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = Ref(PyIter_Next(it.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected 2, got %d)", i);
            return false;
        }
    }
    Ref extra(PyIter_Next(it.get()));
    if (!extra) return !PyErr_Occurred();
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v)) {
        const Py_ssize_t size = PyDict_CheckExact(v) ? PyDict_Size(v) : Py_SIZE(v);
        if (size > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)",
                         size);
            return false;
        }
    }
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
}

// A slice bound: None gives `absent`, an __index__ object its value clamped
// to Py_ssize_t.
inline bool slice_bound(PyObject* o, Py_ssize_t absent, Py_ssize_t& out) {
    if (o == Py_None) {
        out = absent;
        return true;
    }
    if (!PyIndex_Check(o)) {
        PyErr_SetString(PyExc_TypeError,
                        "slice indices must be integers or None or have an __index__ method");
        return false;
    }
    out = PyNumber_AsSsize_t(o, nullptr);
    return !(out == -1 && PyErr_Occurred());
}

// The slice bound `start - 1`.
inline bool start_bound(PyObject* start, Py_ssize_t& out) {
    if (PyLong_CheckExact(start) || PyBool_Check(start)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(start, &overflow);
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow > 0 || v > static_cast<long long>(PY_SSIZE_T_MAX))
            out = PY_SSIZE_T_MAX;
        else if (overflow < 0 || v <= static_cast<long long>(PY_SSIZE_T_MIN))
            out = PY_SSIZE_T_MIN;
        else
            out = static_cast<Py_ssize_t>(v - 1);
        return true;
    }
    Ref one(PyLong_FromLong(1));
    if (!one) return false;
    Ref shifted(PyNumber_Subtract(start, one.get()));
    return shifted && slice_bound(shifted.get(), 0, out);
}

// A negative index counted back from the end, clamped at 0, as slices (with
// a positive step) and list.insert() take it; others clamped at count.
inline std::size_t adjust_bound(Py_ssize_t i, std::size_t count) noexcept {
    if (i < 0) {
        const std::size_t back = static_cast<std::size_t>(-(i + 1)) + 1;
        return back >= count ? 0 : count - back;
    }
    return std::min(static_cast<std::size_t>(i), count);
}

}  // namespace pydetail

inline PyObject* view_text(PyObject* content, PyObject* path, PyObject* view_range) {
    using namespace pydetail;
    if (!require_str(content, "view_text", 1)) return nullptr;

    bool ranged = false;
    if (view_range && view_range != Py_None) {
        const int truth = PyObject_IsTrue(view_range);
        if (truth < 0) return nullptr;
        if (truth) {
            const Py_ssize_t size = PyObject_Size(view_range);
            if (size < 0) return nullptr;
            ranged = size == 2;
        }
    }

    Ref start, end, start_text, end_text, path_text;
    Py_ssize_t lo = 0, hi = PY_SSIZE_T_MAX;
    if (ranged) {
        if (!unpack_pair(view_range, start, end)) return nullptr;
        if (!start_bound(start.get(), lo) || !slice_bound(end.get(), PY_SSIZE_T_MAX, hi))
            return nullptr;
        start_text = Ref(format_field(start.get()));
        if (!start_text) return nullptr;
        end_text = Ref(format_field(end.get()));
        if (!end_text) return nullptr;
    }
    if (PyUnicode_CheckExact(path)) {
        if (!ensure_ready(path)) return nullptr;
        Py_INCREF(path);
        path_text = Ref(path);
    } else {
        path_text = Ref(format_field(path));
        if (!path_text) return nullptr;
    }
    if (ranged && !PyLong_CheckExact(start.get()) && !PyBool_Check(start.get())) {
        // The line count starts from `start`, which has to be an integer.
        Ref index(PyNumber_Index(start.get()));
        if (!index) return nullptr;
    }

    // The kept lines are [first, last); a text of n units has at most n lines.
    const Text body_text = text_of(content);
    std::size_t first = 0, last = 0;
    const std::size_t offset = with_units(body_text, [&](auto* s) {
        if (lo >= 0 && hi >= 0) {
            first = std::min(static_cast<std::size_t>(lo), body_text.len);
            last = std::min(static_cast<std::size_t>(hi), body_text.len);
            return line_start(s, body_text.len, first);
        }
        // A bound counting from the end needs the number of lines.
        const std::size_t count = count_lines(s, body_text.len);
        first = adjust_bound(lo, count);
        last = adjust_bound(hi, count);
        return line_start(s, body_text.len, first, count);
    });

    Text header[7];
    std::size_t parts = 0;
    if (ranged) {
        header[parts++] = literal("Lines ");
        header[parts++] = text_of(start_text.get());
        header[parts++] = literal("-");
        header[parts++] = text_of(end_text.get());
        header[parts++] = literal(" of ");
    } else {
        header[parts++] = literal("Contents of ");
    }
    header[parts++] = text_of(path_text.get());
    header[parts++] = literal(":\n");
    std::size_t length = 0;
    std::uint32_t top = 0x7F;
    for (std::size_t i = 0; i < parts; ++i) {
        length += header[i].len;
        top = std::max(top, header[i].top);
    }

    // Lines are numbered by their place in the file, so a range reaching
    // back from the end shows the same numbers as the whole file does.
    const std::int64_t first_number = static_cast<std::int64_t>(first) + 1;
    const bool want_bits = body_text.top > top;
    const std::size_t max_lines = last > first ? last - first : 0;
    const ViewBody body = with_units(body_text, [&](auto* s) {
        return measure_view(s, body_text.len, offset, max_lines, first_number, want_bits);
    });
    if (want_bits) top = std::max(top, char_class_max(body.bits));

    PyObject* out = new_text(length + body.length, top);
    if (!out) return nullptr;
    with_output(out, [&](auto* o) {
        for (std::size_t i = 0; i < parts; ++i) o = put(o, header[i]);
        with_units(body_text, [&](auto* s) {
            write_view(s, body_text.len, body, first_number, o);
        });
    });
    return out;
}

inline PyObject* replace_first(PyObject* content, PyObject* old_str, PyObject* new_str) {
    using namespace pydetail;
    if (!require_str(content, "replace_first", 1)) return nullptr;
    if (!PyUnicode_Check(old_str)) {
        PyErr_Format(PyExc_TypeError, "'in <string>' requires string as left operand, not %.100s",
                     Py_TYPE(old_str)->tp_name);
        return nullptr;
    }
    if (!ensure_ready(old_str)) return nullptr;
    if (!PyUnicode_Check(new_str)) {
        PyErr_Format(PyExc_TypeError, "replace() argument 2 must be str, not %.200s",
                     new_str == Py_None ? "None" : Py_TYPE(new_str)->tp_name);
        return nullptr;
    }
    if (!ensure_ready(new_str)) return nullptr;

    const Text hay = text_of(content), old_t = text_of(old_str), new_t = text_of(new_str);
    std::size_t at = 0;
    if (old_t.len != 0) {
        // A needle with a unit wider than the text's storage cannot occur.
        if (old_t.kind > hay.kind) Py_RETURN_NONE;
        bool no_memory = false;
        at = with_units(hay, [&](auto* h) -> std::size_t {
            using CU = std::remove_const_t<std::remove_pointer_t<decltype(h)>>;
            if (old_t.kind == hay.kind)
                return find_first(h, hay.len, static_cast<const CU*>(old_t.data), old_t.len);
            // Search with the needle widened to the text's unit.
            std::vector<CU> needle;
            try {
                needle.resize(old_t.len);
            } catch (const std::bad_alloc&) {
                no_memory = true;
                return npos;
            }
            put(needle.data(), old_t);
            return find_first(h, hay.len, needle.data(), needle.size());
        });
        if (no_memory) return PyErr_NoMemory();
        if (at == npos) Py_RETURN_NONE;
    }

    const std::size_t tail = at + old_t.len;
    if (hay.len - old_t.len > static_cast<std::size_t>(PY_SSIZE_T_MAX) - new_t.len) {
        PyErr_SetString(PyExc_OverflowError, "replace string is too long");
        return nullptr;
    }
    // The result keeps the text's character class unless the replaced part
    // held its only characters of that class.
    std::uint32_t top = std::max(hay.top, new_t.top);
    if (new_t.top < hay.top && old_t.top == hay.top) {
        const std::uint32_t below = hay.top == 0xFF ? 0x7F : hay.top == 0xFFFF ? 0xFF : 0xFFFF;
        top = with_units(hay, [&](auto* s) -> std::uint32_t {
            std::uint32_t bits = or_units_upto(s, at, below);
            if (bits <= below) bits |= or_units_upto(s + tail, hay.len - tail, below);
            return std::max(char_class_max(bits), new_t.top);
        });
    }

    PyObject* out = new_text(hay.len - old_t.len + new_t.len, top);
    if (!out) return nullptr;
    with_output(out, [&](auto* o) {
        o = put(o, hay, 0, at);
        o = put(o, new_t);
        put(o, hay, tail, hay.len - tail);
    });
    return out;
}

inline PyObject* insert_line(PyObject* content, PyObject* line, PyObject* new_str) {
    using namespace pydetail;
    if (!require_str(content, "insert_line", 1)) return nullptr;

    // The inserted element is new_str + "\n"; for anything but a str that
    // is whatever the + operator makes of it.
    Ref piece;
    bool add_newline = true;
    if (PyUnicode_Check(new_str)) {
        Py_INCREF(new_str);
        piece = Ref(new_str);
    } else {
        Ref newline(PyUnicode_FromStringAndSize("\n", 1));
        if (!newline) return nullptr;
        piece = Ref(PyNumber_Add(new_str, newline.get()));
        if (!piece) return nullptr;
        add_newline = false;
    }

    Py_ssize_t where;
    if (PyLong_CheckExact(line)) {
        where = PyLong_AsSsize_t(line);
    } else {
        Ref index(PyNumber_Index(line));
        if (!index) return nullptr;
        where = PyLong_AsSsize_t(index.get());
    }
    if (where == -1 && PyErr_Occurred()) return nullptr;

    const Text hay = text_of(content);
    const std::size_t at = with_units(hay, [&](auto* s) -> std::size_t {
        if (where >= 0) return line_start(s, hay.len, static_cast<std::size_t>(where));
        const std::size_t count = count_lines(s, hay.len);
        return line_start(s, hay.len, adjust_bound(where, count), count);
    });

    if (!PyUnicode_Check(piece.get())) {
        // "".join() refuses the non-str element at its list position.
        const Py_ssize_t position =
            with_units(hay, [&](auto* s) { return static_cast<Py_ssize_t>(count_lines(s, at)); });
        PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found",
                     position, Py_TYPE(piece.get())->tp_name);
        return nullptr;
    }
    if (!ensure_ready(piece.get())) return nullptr;
    const Text added = text_of(piece.get());

    // Appending after a last line without terminator: end that line first,
    // or the new text would be glued onto it.
    const bool close_last =
        at == hay.len && with_units(hay, [&](auto* s) { return ends_unterminated(s, hay.len); });
    const std::size_t extra = std::size_t{close_last} + std::size_t{add_newline};
    if (added.len > static_cast<std::size_t>(PY_SSIZE_T_MAX) - extra ||
        hay.len > static_cast<std::size_t>(PY_SSIZE_T_MAX) - extra - added.len) {
        PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
        return nullptr;
    }

    PyObject* out = new_text(hay.len + added.len + extra, std::max(hay.top, added.top));
    if (!out) return nullptr;
    with_output(out, [&](auto* o) {
        o = put(o, hay, 0, at);
        if (close_last) *o++ = '\n';
        o = put(o, added);
        if (add_newline) *o++ = '\n';
        put(o, hay, at, hay.len - at);
    });
    return out;
}

}  // namespace orvex::editor

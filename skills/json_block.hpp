// The JSON a model's answer holds: the answer stripped, and when it holds
// a code fence (three backquotes), only the stripped content of the first
// fenced block, a "```json" block first, else a plain one (which leaves a
// language name such as JSON at the start).  Written for answers of
// megabytes: the answer is scanned once, up to the end of the block, by
// looking for backquotes (memchr underneath), and the result is copied out
// of it once.
#pragma once

#include "foundation/orvex.hpp"

namespace orvex::json_block {

class Scanner {
public:
    explicit Scanner(PyObject *s)
        : s_(s), kind_(PyUnicode_KIND(s)), data_(PyUnicode_DATA(s)) {}

    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }

    // Narrow [a, b) to what `s[a:b].strip()` keeps.
    void strip(Py_ssize_t &a, Py_ssize_t &b) const {
        while (a < b && Py_UNICODE_ISSPACE(at(a))) ++a;
        while (b > a && Py_UNICODE_ISSPACE(at(b - 1))) --b;
    }

    // The first "```" that lies wholly in [from, to), or -1.
    Py_ssize_t fence(Py_ssize_t from, Py_ssize_t to) const {
        while (from + 3 <= to) {
            Py_ssize_t i = PyUnicode_FindChar(s_, '`', from, to, 1);
            if (i == -2) throw Error();
            if (i < 0 || i + 3 > to) return -1;
            if (at(i + 1) != '`') from = i + 2;
            else if (at(i + 2) != '`') from = i + 3;
            else return i;
        }
        return -1;
    }

    // Whether "```json" starts at i and lies wholly before `to`.
    bool json_fence(Py_ssize_t i, Py_ssize_t to) const {
        static const char tag[] = "```json";
        if (i < 0 || i + 7 > to) return false;
        for (int k = 0; k < 7; ++k)
            if (at(i + k) != (Py_UCS4) tag[k]) return false;
        return true;
    }

private:
    PyObject *s_;
    int kind_;
    const void *data_;
};

// The text to parse, from an answer that is a str (a subclass included).
inline object extract(PyObject *s) {
    Scanner scan(s);
    Py_ssize_t a = 0, b = PyUnicode_GET_LENGTH(s);
    scan.strip(a, b);
    Py_ssize_t first = scan.fence(a, b);
    if (first < 0) return check(PyUnicode_Substring(s, a, b));
    // Every "```json" starts with a fence, so the first one is among them.
    Py_ssize_t open = first;
    while (open >= 0 && !scan.json_fence(open, b)) open = scan.fence(open + 1, b);
    if (open < 0) {
        // A plain block: up to the next fence.
        a = first + 3;
        Py_ssize_t close = scan.fence(a, b);
        if (close >= 0) b = close;
    } else {
        // A json block: up to the next fence.
        a = open + 7;
        Py_ssize_t close = scan.fence(a, b);
        if (close >= 0) b = close;
    }
    scan.strip(a, b);
    return check(PyUnicode_Substring(s, a, b));
}

} // namespace orvex::json_block

// libFuzzer harness: the editor's text core (view, first-occurrence
// replace, line insert) against the same steps done by Python's own str
// operations (oracle.py).
//
// Input: byte 0 picks the storage width of the texts and which view range
// to ask for; bytes 1-2 are the lengths (in units) of the searched and the
// replacing text; bytes 3-4 are signed line numbers; the rest are the code
// units: the searched text, the replacing text, then the content.
#include "embed.hpp"

#include "core/editor_text_py.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Units of width 1, 2 or 4 bytes; 4-byte units are folded into the code
// point range.  Line terminators are made common in the wide forms too.
PyObject *text(int width, const std::uint8_t *p, std::size_t units) {
    std::vector<Py_UCS4> cps(units);
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t v = 0;
        std::memcpy(&v, p + i * width, width);
        if (width == 2 && (v >> 8) == 0xFF) v = 0x2028 + (v & 1);     // U+2028 / U+2029
        if (width == 4) v %= 0x110000;
        cps[i] = v;
    }
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), (Py_ssize_t) units);
}

PyObject *view_range(std::uint8_t selector, int a, int b) {
    switch (selector % 5) {
        case 0: Py_RETURN_NONE;
        case 1: return Py_BuildValue("[ii]", a, b);
        case 2: return Py_BuildValue("(ii)", a, b);
        case 3: return Py_BuildValue("[i]", a);
        default: return PyList_New(0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::start_interpreter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 5) return 0;
    const int widths[3] = {1, 2, 4};
    const int width = widths[data[0] % 3];
    const std::size_t units = (size - 5) / width;
    const std::size_t old_len = std::min<std::size_t>(data[1] % 16, units);
    const std::size_t new_len = std::min<std::size_t>(data[2] % 8, units - old_len);
    const int a = static_cast<std::int8_t>(data[3]), b = static_cast<std::int8_t>(data[4]);
    const std::uint8_t *p = data + 5;

    PyObject *old_str = text(width, p, old_len);
    PyObject *new_str = text(width, p + old_len * width, new_len);
    PyObject *content = text(width, p + (old_len + new_len) * width, units - old_len - new_len);
    PyObject *path = PyUnicode_FromString("f.txt");
    PyObject *range = view_range(static_cast<std::uint8_t>(data[0] / 3), a, b);
    PyObject *line = PyLong_FromLong(a);
    if (!old_str || !new_str || !content || !path || !range || !line) fuzz::fail("inputs");

    using namespace orvex::editor;
    PyObject *args = PyTuple_Pack(3, content, path, range);
    fuzz::expect_same("view_text", args, fuzz::outcome(view_text(content, path, range)),
                      fuzz::ask("view_text", args));
    Py_DECREF(args);

    args = PyTuple_Pack(3, content, old_str, new_str);
    fuzz::expect_same("replace_first", args, fuzz::outcome(replace_first(content, old_str, new_str)),
                      fuzz::ask("replace_first", args));
    Py_DECREF(args);

    args = PyTuple_Pack(3, content, line, new_str);
    fuzz::expect_same("insert_line", args, fuzz::outcome(insert_line(content, line, new_str)),
                      fuzz::ask("insert_line", args));
    Py_DECREF(args);

    Py_DECREF(old_str);
    Py_DECREF(new_str);
    Py_DECREF(content);
    Py_DECREF(path);
    Py_DECREF(range);
    Py_DECREF(line);
    return 0;
}

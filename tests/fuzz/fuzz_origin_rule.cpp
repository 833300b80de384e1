// libFuzzer harness: the gateway's origin and host rule against the same
// steps done by Python's own bytes operations (oracle.py).
//
// Input: byte 0 holds flags (Host present, wss); the rest is split at NUL
// bytes into the Origin, the Host, then listed origins and listed hosts
// alternately.
#include "embed.hpp"

#include "gateway/origin_rule.hpp"

#include <set>
#include <string>
#include <vector>

// libFuzzer calls this once before the first input, so the interpreter and the oracle module are
// ready before any Python object is made below.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::start_interpreter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const bool has_host = data[0] & 1, secure = data[0] & 2;
    // Starts with one empty field so that back() is valid from the first byte. Adjacent NULs give
    // an empty field: after the flags byte, a NUL b NUL NUL c splits into "a", "b", "" and "c", so
    // "" is a listed origin and "c" a listed host.
    std::vector<std::string> fields(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    // An input with no NUL has no Host field, so pad to two. The references below are taken after
    // this resize, which may move the strings.
    fields.resize(std::max<std::size_t>(fields.size(), 2));
    const std::string &origin = fields[0], &host = fields[1];

    std::set<std::string> origins, hosts;
    PyObject *origin_list = PyList_New(0), *host_list = PyList_New(0);
    for (std::size_t i = 2; i < fields.size(); ++i) {
        const bool is_origin = i % 2 == 0;
        PyObject *item = PyBytes_FromStringAndSize(fields[i].data(), (Py_ssize_t) fields[i].size());
        PyList_Append(is_origin ? origin_list : host_list, item);
        Py_DECREF(item);
        // The native sets hold entries already normalised or lowercased, while the Python lists
        // get the raw bytes.
        if (is_origin)
            origins.insert(orvex::gateway::normalise_origin(fields[i]));
        else
            hosts.insert(orvex::gateway::lower_ascii(fields[i]));
    }

    // The parts, each against its Python steps.
    auto bytes = [](const std::string &s) {
        return PyBytes_FromStringAndSize(s.data(), (Py_ssize_t) s.size());
    };
    auto same_bytes = [&](const char *name, const std::string &in, const std::string &native) {
        // "N" hands the new bytes object over to the tuple, so releasing args frees both.
        // expect_same releases the two outcomes but not args.
        PyObject *args = Py_BuildValue("(N)", bytes(in));
        fuzz::expect_same(name, args, fuzz::outcome(bytes(native)), fuzz::ask(name, args));
        Py_DECREF(args);
    };
    same_bytes("normalise_origin", origin, orvex::gateway::normalise_origin(origin));
    const std::string name = orvex::gateway::host_name(host);
    same_bytes("host_name", host, name);
    // Both sides get the native host name, which the check above has just matched against
    // Python's.
    PyObject *name_args = Py_BuildValue("(N)", bytes(name));
    fuzz::expect_same("is_loopback_host", name_args,
                      fuzz::outcome(PyBool_FromLong(orvex::gateway::is_loopback_host(name))),
                      fuzz::ask("is_loopback_host", name_args));
    Py_DECREF(name_args);

    const bool admitted = orvex::gateway::origin_admitted(
        origin, has_host ? &host : nullptr, secure,
        [&](const std::string &o) { return origins.count(o) != 0; },
        [&](const std::string &h) { return hosts.count(h) != 0; });

    // None needs its own reference here because "N" below takes one over in either case.
    PyObject *host_obj = has_host ? PyBytes_FromStringAndSize(host.data(), (Py_ssize_t) host.size())
                                  : (Py_INCREF(Py_None), Py_None);
    // "O" adds references of its own, so both lists still have to be released at the end.
    PyObject *args = Py_BuildValue("(y#NOOO)", origin.data(), (Py_ssize_t) origin.size(), host_obj,
                                   secure ? Py_True : Py_False, origin_list, host_list);
    if (!args) fuzz::fail("inputs");
    fuzz::expect_same("origin_admitted", args, fuzz::outcome(PyBool_FromLong(admitted)),
                      fuzz::ask("origin_admitted", args));
    Py_DECREF(args);
    Py_DECREF(origin_list);
    Py_DECREF(host_list);
    return 0;
}

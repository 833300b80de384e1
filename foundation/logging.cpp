/*
 * Calls a Python logger's methods by name, with the name strings and the keyword tuple made on
 * first use and then reused.
 */
#include "logging.hpp"
#include "kwnames.hpp"

namespace orvex {

void log(handle logger, Level level, handle message) {
    // Indexed by the value of Level, so the orders must match: Level::Warning is 2, "warning".
    static PyObject *names[] = {
        PyUnicode_InternFromString("debug"), PyUnicode_InternFromString("info"),
        PyUnicode_InternFromString("warning"), PyUnicode_InternFromString("error")};
    call_method(logger, names[(int) level], message);
}

void log_exception(handle logger, handle message, const Error &e) {
    static PyObject *error = PyUnicode_InternFromString("error");
    static PyObject *kw = kwnames({"exc_info"}).release().ptr();  // kept for the process
    object meth = get_attr(logger, error);
    call_kw(meth, {message}, kw, {e.value()});
}

} // namespace orvex

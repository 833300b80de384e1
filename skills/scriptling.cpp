// orvex.skills.scriptling — runs Python skills: user-written scripts that
// define `async def run(ctx, params)`, loaded afresh for every run and
// driven under a time limit against a context object (OrvexContext) that
// offers logging, persistent state, files, documents, shell commands and
// (skills/context_web.cpp) the browser and the language model.
#include "skills/scriptling.hpp"

#include "foundation/orvex.hpp"
#include "foundation/process_group.hpp"
#include "skills/context_web.hpp"
#include "skills/log_stamp.hpp"
#include "skills/skill_name.hpp"
#include "skills/state_file.hpp"

#include <string>

using namespace orvex;

namespace {

// A skill's run is given this long (its messages say "300").
constexpr int kSkillTimeLimitSeconds = 300;
// `shell`: the default limit, and how much of the command its log entry quotes.
constexpr double kShellTimeoutSeconds = 30.0;
constexpr Py_ssize_t kShellLogCommandChars = 50;
// The model of the skills' language-model calls, the default of both
// PythonSkillRunner and OrvexContext.
const char *const kDefaultModel = "gpt-4.1-mini";

// The module once imported.  `global(names->x)` is Python's `x` in one of its
// functions: looked up when the call is made, so that a patch takes effect.
const Module *this_module;
inline object global(handle name) { return this_module->global(name); }

// Interned names and fixed texts, created once at import.
struct Names {
#define ORVEX_NAMES(X)                                                                        \
    X(asyncio) X(importlib) X(json) X(os) X(sys) X(time) X(Path) X(logger) X(STATE_DIR)      \
    X(SKILLS_DIR) X(OUTPUT_DIR) X(PythonSkillResult) X(OrvexContext) X(util)                 \
    X(spec_from_file_location) X(module_from_spec) X(loader) X(exec_module) X(path) X(exists) \
    X(insert) X(parent) X(run) X(iscoroutinefunction) X(log) X(get_logs) X(wait_for)         \
    X(TimeoutError) X(cleanup) X(iterdir) X(is_file) X(strftime) X(skill_name) X(_llm)      \
    X(_llm_model) X(_browser_instance) X(_browser_context) X(_page) X(_playwright) X(_logs)  \
    X(_state_file) X(_output_dir) X(mkdir) X(read_text) X(write_text) X(loads) X(dumps)      \
    X(_load_full_state) X(unlink) X(replace) X(browser_close) X(success) X(result) X(error)  \
    X(logs) X(duration) X(output_files) X(isabs) X(create_subprocess_shell) X(subprocess)    \
    X(PIPE) X(communicate) X(decode) X(code) X(strip) X(Document) X(add_heading)             \
    X(add_paragraph) X(save) X(split) X(__name__) X(round) X(name) X(getpid) X(open)         \
    X(write) X(close) X(rpartition) X(sep) X(stat) X(lstat) X(chmod) X(realpath) X(st_mode)
    ORVEX_NAMES(ORVEX_NAME_FIELD)
    object time_strftime;  // the standard time.strftime
    object posix_path;     // pathlib.PosixPath
    object path_class;     // pathlib.Path
    object m_docx, limit, zero, two, kw_result_failed, kw_result_logged, kw_result_success,
        kw_context, kw_shell, new_group, kw_timeout, kw_mkdir, kw_dumps, kw_encoding, kw_missing_ok,
        time_format, utf_8, errors_replace, mode_exclusive, ascii_equals, paragraph_break,
        t_limit_log, t_limit_error;  // the time-out texts, naming the limit
};
Names *names;


// Python `a / b` (path joining).
object join(handle a, handle b) { return check(PyNumber_TrueDivide(a.ptr(), b.ptr())); }


object now() { return call_method(global(names->time), names->time); }

object since(handle start) { return check(PyNumber_Subtract(now().ptr(), start.ptr())); }

// A skill name is one plain file name (skills/skill_name.hpp).
bool plain_file_name(handle name) {
    Py_ssize_t n = PyUnicode_GetLength(name.ptr());
    if (n < 0) throw Error();
    int kind = PyUnicode_KIND(name.ptr());
    const void *data = PyUnicode_DATA(name.ptr());
    return orvex::plain_file_name(static_cast<std::size_t>(n), [&](std::size_t i) {
        return static_cast<char32_t>(PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i)));
    });
}

object invalid_name_text(handle name) {
    return concat(TEXT("Invalid skill name: "), check(PyObject_Repr(name.ptr())));
}

// ---------------------------------------------------------------- result record

object result_to_dict(object self) {
    object duration = get_attr(self, names->duration);
    object rounded = call(global(names->round), duration, names->two);
    return make_dict({{TEXT("success"), get_attr(self, names->success)},
                      {TEXT("skill_name"), get_attr(self, names->skill_name)},
                      {TEXT("result"), get_attr(self, names->result)},
                      {TEXT("error"), get_attr(self, names->error)},
                      {TEXT("logs"), get_attr(self, names->logs)},
                      {TEXT("duration_seconds"), rounded},
                      {TEXT("output_files"), get_attr(self, names->output_files)}});
}

// PythonSkillResult(success=False, skill_name=..., error=...)
object failed_result(handle skill_name, handle error) {
    return call_kw(global(names->PythonSkillResult), {}, names->kw_result_failed,
                   {Py_False, skill_name, error});
}

// ... with the context's log and the time taken.
object failed_result(handle skill_name, handle error, handle ctx, handle start) {
    object logs = call_method(ctx, names->get_logs);
    object duration = since(start);
    return call_kw(global(names->PythonSkillResult), {}, names->kw_result_logged,
                   {Py_False, skill_name, error, logs, duration});
}

// What a skill's sys.exit() is reported as, wherever it was called.
object exit_result(handle skill_name, handle exit, handle ctx, handle start) {
    object code = fmt(get_attr(exit, names->code));
    call_method(ctx, names->log, cat({TEXT("Skill called sys.exit("), code, TEXT(")")}));
    object error = cat({TEXT("Skill called sys.exit("), code,
                        TEXT(") \u2014 blocked to protect the backend")});
    return failed_result(skill_name, error, ctx, start);
}

// ---------------------------------------------------------------- runner

object runner_init(object self, object llm_model) {
    set_attr(self, names->_llm_model, llm_model);
    return nb::none();
}

#ifndef _WIN32
// str(PosixPath(path).parent), as pathlib parses and formats it: a leading
// "//" stays, one or three and more leading slashes make the root "/"; the
// rest splits at "/", empty and "." parts dropped ("..", being a name to
// pathlib, stays); the parent drops the last part, a root alone is its own
// parent; no parts and no root read ".".
object posix_parent_text(handle path) {
    PyObject *p = path.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    int kind = PyUnicode_KIND(p);
    const void *data = PyUnicode_DATA(p);
    Py_ssize_t i = 0;
    while (i < n && PyUnicode_READ(kind, data, i) == '/') ++i;
    object root = check(PyUnicode_Substring(p, 0, i == 2 ? 2 : (i > 0 ? 1 : 0)));
    object parts = check(PyList_New(0));
    while (i < n) {
        Py_ssize_t start = i;
        while (i < n && PyUnicode_READ(kind, data, i) != '/') ++i;
        bool dot = i - start == 1 && PyUnicode_READ(kind, data, start) == '.';
        if (i > start && !dot) append(parts, check(PyUnicode_Substring(p, start, i)));
        ++i;
    }
    Py_ssize_t count = PyList_GET_SIZE(parts.ptr());
    if (count > 0) check_status(PyList_SetSlice(parts.ptr(), count - 1, count, nullptr));
    object joined = check(PyUnicode_Join(TEXT("/").ptr(), parts.ptr()));
    if (PyUnicode_GET_LENGTH(root.ptr()) == 0 && PyUnicode_GET_LENGTH(joined.ptr()) == 0)
        return nb::borrow(TEXT("."));
    return concat(root, joined);
}
#endif

// The script's folder as text: str(Path(script_path).parent).  With the
// standard Path on a POSIX system the text is worked out here
// (posix_parent_text): making the path object, its parent and its text
// costs more than all the rest of a run's own work.
object script_folder(handle script_path) {
    object path_class = global(names->Path);
#ifndef _WIN32
    if (path_class.ptr() == names->path_class.ptr() && PyUnicode_CheckExact(script_path.ptr()))
        return posix_parent_text(script_path);
#endif
    return to_str(get_attr(call(path_class, script_path), names->parent));
}

// Load the script as a fresh module and find its `run` coroutine function.
// Returns it, or leaves it empty and sets `early` to the result to report.
object load_skill(handle ctx, handle skill_name, handle script_path, handle start,
                  object &early) {
    object util = get_attr(global(names->importlib), names->util);
    object module_name = concat(TEXT("orvex_skill_"), skill_name);
    object spec = call_method(util, names->spec_from_file_location, module_name, script_path);
    if (spec.is_none() || get_attr(spec, names->loader).is_none()) {
        early = failed_result(skill_name, concat(TEXT("Failed to load module from "), script_path));
        return object();
    }
    object module = call_method(util, names->module_from_spec, spec);
    object folder = script_folder(script_path);
    object sys_path = get_attr(global(names->sys), names->path);
    if (!check_status(PySequence_Contains(sys_path.ptr(), folder.ptr())))
        call_method(sys_path, names->insert, names->zero, folder);

    // The script's top-level code may call sys.exit() too: that must not
    // end the host either, and is reported like an exit from `run`.
    Caught exited;
    try {
        call_method(get_attr(spec, names->loader), names->exec_module, module);
    } catch (Error &e) {
        if (!e.matches(PyExc_SystemExit)) throw;
        exited.emplace(std::move(e));
    }
    if (exited) {
        early = exit_result(skill_name, exited->value(), ctx, start);
        return object();
    }

    PyObject *run = PyObject_GetAttr(module.ptr(), names->run.ptr());
    if (!run) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error();
        PyErr_Clear();
        early = failed_result(skill_name,
                              TEXT("Skill must define 'async def run(ctx, params) -> dict'"));
        return object();
    }
    object run_func = nb::steal(run);
    if (!truthy(call_method(global(names->asyncio), names->iscoroutinefunction, run_func))) {
        early = failed_result(skill_name,
                              TEXT("run() must be an async function (async def run(ctx, params))"));
        return object();
    }
    return run_func;
}

// The awaited unit of a run: the skill's coroutine, with two of its own
// exceptions caught here, inside it, and left in `caught_box[0]`:
// - a sys.exit(): on Python 3.11 `asyncio.wait_for` runs its awaitable as a
//   task of its own, and a SystemExit escaping a task is raised again by the
//   event loop, ending the host even though the runner catches it;
// - a TimeoutError of the skill's own (an inner wait_for, a socket read):
//   out of `wait_for` it would look like the run's time limit.  Only a
//   TimeoutError that `wait_for` itself raises means the limit passed.
CoroV contain_skill_exits(object awaitable, object caught_box) {
    Caught caught;
    try {
        object value = co_await awaitable;
        co_return value;
    } catch (Error &e) {
        if (!e.matches(PyExc_SystemExit) && !e.matches(PyExc_TimeoutError)) throw;
        caught.emplace(std::move(e));
    }
    check_status(PyList_SetItem(caught_box.ptr(), 0, Py_NewRef(caught->value().ptr())));
    co_return nb::none();
}

// The success result: a non-mapping return value is wrapped; the files at
// the top of the output folder are listed.
object success_result(handle skill_name, object value, handle ctx, handle start) {
    if (!PyDict_Check(value.ptr())) value = make_dict({{names->result, to_str(value)}});
    object success = mapping_get(value, names->success, Py_True);
    object output_dir = join(global(names->OUTPUT_DIR), skill_name);
    object output_files = check(PyList_New(0));
    if (truthy(call_method(output_dir, names->exists))) {
        object it = check(PyObject_GetIter(call_method(output_dir, names->iterdir).ptr()));
        while (PyObject *e = PyIter_Next(it.ptr())) {
            object entry = nb::steal(e);
            if (truthy(call_method(entry, names->is_file))) append(output_files, to_str(entry));
        }
        if (PyErr_Occurred()) throw Error();
    }
    object logs = call_method(ctx, names->get_logs);
    object duration = since(start);
    return call_kw(global(names->PythonSkillResult), {}, names->kw_result_success,
                   {success, skill_name, value, logs, duration, output_files});
}

// str(SKILLS_DIR / (skill_name + ".py")) for a plain skill name.  Where the
// folder is a plain PosixPath the text is joined here as pathlib joins it
// (one "/" between, none after a root, none for the folder "."): building
// the path object and formatting it again costs more than the rest of a
// run's own work.  Any other folder object is joined by Python.
object default_script_path(handle skill_name) {
    object folder = global(names->SKILLS_DIR);
    object file = concat(skill_name, TEXT(".py"));
#ifndef _WIN32
    if (Py_TYPE(folder.ptr()) == (PyTypeObject *) names->posix_path.ptr()) {
        object text = to_str(folder);
        Py_ssize_t n = PyUnicode_CheckExact(text.ptr()) ? PyUnicode_GET_LENGTH(text.ptr()) : 0;
        if (n == 1 && PyUnicode_READ_CHAR(text.ptr(), 0) == '.') return file;
        if (n > 0 && PyUnicode_READ_CHAR(text.ptr(), n - 1) == '/') return concat(text, file);
        if (n > 0) return cat({text, TEXT("/"), file});
    }
#endif
    return to_str(join(folder, file));
}

// The skill's run started: `asyncio.wait_for(run(ctx, params), timeout)`,
// the coroutine within contain_skill_exits, which leaves in `caught_box` a
// sys.exit() or a TimeoutError of the skill's own.  The awaitable.
object start_skill(handle ctx, handle skill_name, handle run_func, handle params,
                   handle caught_box) {
    call_method(ctx, names->log, concat(TEXT("Starting skill: "), skill_name));
    object skill = call(run_func, ctx, params);
    object unit = to_python(contain_skill_exits(std::move(skill), nb::borrow(caught_box)),
                            names->run.ptr(), names->run.ptr());
    object wait_for = get_attr(global(names->asyncio), names->wait_for);
    return call_kw(wait_for, {unit}, names->kw_timeout, {names->limit});
}

// What the wait for the run came to: the time limit passed, a sys.exit()
// (out of the wait or contained), the skill's own TimeoutError raised again
// as its failure, or the value it returned.
object run_outcome(handle skill_name, handle ctx, handle start, Caught &wait_failed,
                   handle caught, object value) {
    if (wait_failed) {
        Handling handling(wait_failed);
        if (wait_failed->matches(get_attr(global(names->asyncio), names->TimeoutError))) {
            call_method(ctx, names->log, names->t_limit_log);
            return failed_result(skill_name, names->t_limit_error, ctx, start);
        }
        if (wait_failed->matches(PyExc_SystemExit))
            return exit_result(skill_name, wait_failed->value(), ctx, start);
        rethrow(wait_failed);
    }
    if (PyObject_TypeCheck(caught.ptr(), (PyTypeObject *) PyExc_SystemExit))
        return exit_result(skill_name, caught, ctx, start);
    if (!caught.is_none()) {
        // The skill's own TimeoutError fails the run like any other
        // exception of the skill, with its traceback.
        restore_exception(caught.ptr());
        throw Error();
    }
    return success_result(skill_name, std::move(value), ctx, start);
}

// A run that failed: logged with its traceback, reported as "Type: text".
object fatal_result(handle skill_name, handle ctx, handle start, const Caught &failed) {
    Handling handling(failed);
    handle exc = failed->value();
    object tb = format_error(*failed);
    object text = to_str(exc);
    call_method(ctx, names->log, concat(TEXT("FATAL ERROR: "), text));
    log(global(names->logger), Level::Error,
        cat({TEXT("Python skill "), skill_name, TEXT(" failed:\n"), tb}));
    object type_name = get_attr((PyObject *) Py_TYPE(exc.ptr()), names->__name__);
    return failed_result(skill_name, cat({type_name, TEXT(": "), text}), ctx, start);
}

CoroV runner_run(object self, object skill_name, object params, object script_path) {
    Local start = now();
    if (!plain_file_name(skill_name))
        co_return failed_result(skill_name, invalid_name_text(skill_name));
    if (script_path.is_none())
        script_path = default_script_path(skill_name);
    Local os_path = get_attr(global(names->os), names->path);
    if (!truthy(call_method(os_path, names->exists, script_path)))
        co_return failed_result(skill_name, concat(TEXT("Script not found: "), fmt(script_path)));

    Local ctx = call_kw(global(names->OrvexContext), {}, names->kw_context,
                        {skill_name, get_attr(self, names->_llm_model)});

    // try: ... finally: await ctx.cleanup()
    Local result;
    Caught escaped;
    try {
        Caught failed;
        try {
            Local run_func = load_skill(ctx, skill_name, script_path, start, result);
            if (run_func.is_valid()) {
                Local caught_box = check(PyList_New(1));
                PyList_SET_ITEM(caught_box.ptr(), 0, Py_NewRef(Py_None));
                object pending = start_skill(ctx, skill_name, run_func, params, caught_box);
                object value;
                Caught wait_failed;
                try {
                    value = co_await std::move(pending);
                } catch (Error &e) {
                    wait_failed.emplace(std::move(e));
                }
                handle caught = PyList_GET_ITEM(caught_box.ptr(), 0);
                result = run_outcome(skill_name, ctx, start, wait_failed, caught, std::move(value));
            }
        }
        ORVEX_EXCEPT_EXCEPTION(e, failed)
        if (failed) result = fatal_result(skill_name, ctx, start, failed);
    } catch (...) {
        escaped.capture();
    }
    {
        Handling cleanup(escaped);
        try {
            co_await call_method(ctx, names->cleanup);
        } catch (...) {
            escaped.capture();
        }
    }
    escaped.rethrow();
    co_return result;
}

// ---------------------------------------------------------------- context core

object context_init(object self, object skill_name, object llm_client, object llm_model) {
    if (!plain_file_name(skill_name)) raise(PyExc_ValueError, invalid_name_text(skill_name));
    set_attr(self, names->skill_name, skill_name);
    set_attr(self, names->_llm, llm_client);
    set_attr(self, names->_llm_model, llm_model);
    set_attr(self, names->_browser_instance, Py_None);
    set_attr(self, names->_browser_context, Py_None);
    set_attr(self, names->_page, Py_None);
    set_attr(self, names->_playwright, Py_None);
    set_attr(self, names->_logs, check(PyList_New(0)));
    set_attr(self, names->_state_file,
             join(global(names->STATE_DIR), concat(skill_name, TEXT(".json"))));
    set_attr(self, names->_output_dir, join(global(names->OUTPUT_DIR), skill_name));
    call_method_kw(global(names->STATE_DIR), names->mkdir, {}, names->kw_mkdir, {Py_True, Py_True});
    call_method_kw(get_attr(self, names->_output_dir), names->mkdir, {}, names->kw_mkdir,
                   {Py_True, Py_True});
    return nb::none();
}

// "[" + time.strftime("%H:%M:%S") + "] " + message, with `time` and its
// `strftime` looked up as the call is made: while that is the standard
// function the stamp is made here (skills/log_stamp.hpp); a replacement is
// called.
object stamped_log_entry(handle message) {
    object strftime = get_attr(global(names->time), names->strftime);
    if (strftime.ptr() == names->time_strftime.ptr())
        if (std::optional<TimeOfDay> now = local_time_of_day()) return stamped_entry(*now, message);
    object clock = call(strftime, names->time_format);
    return cat({TEXT("["), clock, TEXT("] "), message});
}

object context_log(object self, object message) {
    object entry = stamped_log_entry(message);
    object logs = get_attr(self, names->_logs);
    if (PyList_CheckExact(logs.ptr()))
        append(logs, entry);
    else
        call_method(logs, TEXT("append"), entry);
    object record = cat({TEXT("["), fmt(get_attr(self, names->skill_name)), TEXT("] "), message});
    log(global(names->logger), Level::Info, record);
    return nb::none();
}

object context_get_logs(object self) {
    return check(PySequence_List(get_attr(self, names->_logs).ptr()));
}

// A missing, unreadable or damaged state file reads as no state.  With a
// plain PosixPath on a POSIX system the file is found and read without
// Python's io stack (skills/state_file.hpp); json.loads parses it anyway.
object context_load_full_state(object self) {
    object state_file = get_attr(self, names->_state_file);
    StateText read;
#ifndef _WIN32
    read = read_state_text(state_file);
    if (read.kind == StateRead::Missing || read.kind == StateRead::Unreadable)
        return check(PyDict_New());
#endif
    if (read.kind == StateRead::Declined && !truthy(call_method(state_file, names->exists)))
        return check(PyDict_New());
    object data;
    Caught failed;
    try {
        object text =
            read.kind == StateRead::Text ? read.text : call_method(state_file, names->read_text);
        data = call_method(global(names->json), names->loads, text);
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed || !PyDict_Check(data.ptr())) return check(PyDict_New());
    return data;
}

// What a replacement of `target` replaces: a link is followed (the file
// it names is replaced, the link stays), and the permissions of an existing
// file are kept (a new file would otherwise take the default ones, and a
// private state file would become readable by all).
struct ReplaceTarget {
    object path;  // the file to replace
    object mode;  // its permission bits, or None for a file made anew
};

// Whether a stat result's st_mode is of the given file type (its
// permission bits: skills/state_file.hpp).  The values are those of
// Python's stat module, the same on every platform.
constexpr long kFileTypeBits = 0170000, kLinkType = 0120000, kRegularType = 0100000;

long st_mode(handle stat_result) {
    long mode = PyLong_AsLong(get_attr(stat_result, names->st_mode).ptr());
    if (mode == -1 && PyErr_Occurred()) throw Error();
    return mode;
}

// `os.<stat>(path)`, or an empty object when the file is not there.
object stat_if_there(handle os, handle stat, handle path) {
    try {
        return call_method(os, stat, path);
    } catch (Error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return object();
}

ReplaceTarget replace_target(handle os, handle target) {
    ReplaceTarget to{nb::borrow(target), nb::none()};
    object found = stat_if_there(os, names->lstat, target);
    if (!found.is_valid()) return to;
    if ((st_mode(found) & kFileTypeBits) == kLinkType) {
        object real = call_method(get_attr(os, names->path), names->realpath, target);
        to.path = call(nb::borrow((PyObject *) Py_TYPE(target.ptr())), real);
        found = stat_if_there(os, names->stat, to.path);
        if (!found.is_valid()) return to;
    }
    long mode = st_mode(found);
    if ((mode & kFileTypeBits) == kRegularType) to.mode = nb::int_(mode & kPermissionBits);
    return to;
}

// Replace `target` with `text` in one step: the text goes to a new file
// in the same folder, which then takes the target's place (`os.replace`),
// so a crash or a full disk mid-write leaves the old file whole.  The file
// is written in text mode, like `Path.write_text`; on a POSIX system, with
// the standard objects, by plain system calls (skills/state_file.hpp).
void replace_file_text(handle given, handle text) {
    static unsigned long long serial = 0;  // with the process id: a name no one else uses
    object os = global(names->os);
#ifndef _WIN32
    if (replace_state_text(given, text, os, global(names->open), serial)) return;
#endif
    auto [target, mode] = replace_target(os, given);
    object pid = call_method(os, names->getpid);
    object file;
    object tmp;
    for (;;) {
        object name = check(PyUnicode_FromFormat(
            ".%U.%S.%llu.tmp", get_attr(target, names->name).ptr(), pid.ptr(), ++serial));
        tmp = join(get_attr(target, names->parent), name);
        Caught taken;
        try {
            file = call(global(names->open), tmp, names->mode_exclusive);
        } catch (Error &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            taken.emplace(std::move(e));
        }
        if (!taken) break;
    }
    Caught failed;
    try {
        Caught write_failed;
        try {
            if (!mode.is_none()) call_method(os, names->chmod, tmp, mode);
            call_method(file, names->write, text);
        } catch (...) {
            write_failed.capture();
        }
        {
            Handling cleanup(write_failed);
            call_method(file, names->close);
        }
        if (write_failed) rethrow(write_failed);
        call_method(os, names->replace, tmp, target);
    } catch (...) {
        failed.capture();
    }
    if (!failed) return;
    Handling handling(failed);
    // Leave nothing behind; the failure to report is the write's.
    Caught ignored;
    try {
        call_method_kw(tmp, names->unlink, {}, names->kw_missing_ok, {Py_True});
    }
    ORVEX_EXCEPT_EXCEPTION(e, ignored)
    rethrow(failed);
}

object context_save_state(object self, object key, object value) {
    object state = call_method(self, names->_load_full_state);
    check_status(PyObject_SetItem(state.ptr(), key.ptr(), value.ptr()));
    object text = call_kw(get_attr(global(names->json), names->dumps), {state}, names->kw_dumps,
                          {names->two, (PyObject *) &PyUnicode_Type});
    replace_file_text(get_attr(self, names->_state_file), text);
    return nb::none();
}

object context_load_state(object self, object key, object dflt) {
    object state = call_method(self, names->_load_full_state);
    return mapping_get(state, key, dflt);
}

object context_clear_state(object self) {
    object state_file = get_attr(self, names->_state_file);
    if (truthy(call_method(state_file, names->exists))) call_method(state_file, names->unlink);
    return nb::none();
}

Coro context_cleanup(object self) { co_await call_method(self, names->browser_close); }

// ---------------------------------------------------------------- files, documents, shell

// A relative path is taken inside the skill's output folder.
object resolve(handle self, handle path) {
    if (truthy(call_method(get_attr(global(names->os), names->path), names->isabs, path)))
        return nb::borrow(path);
    return to_str(join(get_attr(self, names->_output_dir), path));
}

// Path(path).write_text(text, encoding="utf-8")
void write_utf8(handle path, handle text) {
    object p = call(global(names->Path), path);
    call_method_kw(p, names->write_text, {text}, names->kw_encoding, {names->utf_8});
}

object context_write_file(object self, object path, object content) {
    path = resolve(self, path);
    object parent = get_attr(call(global(names->Path), path), names->parent);
    call_method_kw(parent, names->mkdir, {}, names->kw_mkdir, {Py_True, Py_True});
    write_utf8(path, content);
    Py_ssize_t n = PyUnicode_GetLength(content.ptr());
    call_method(self, names->log,
                check(PyUnicode_FromFormat("Wrote file: %U (%zd chars)", path.ptr(), n)));
    return path;
}

object context_read_file(object self, object path) {
    path = resolve(self, path);
    object p = call(global(names->Path), path);
    return call_method_kw(p, names->read_text, {}, names->kw_encoding, {names->utf_8});
}

// Letters and digits of any script, spaces, "-" and "_" stay; every other
// character becomes "_".
object safe_title(handle title) {
    Py_ssize_t n = PyUnicode_GetLength(title.ptr());
    if (n < 0) throw Error();
    int kind = PyUnicode_KIND(title.ptr());
    const void *data = PyUnicode_DATA(title.ptr());
    object out = check(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(title.ptr())));
    int out_kind = PyUnicode_KIND(out.ptr());
    void *out_data = PyUnicode_DATA(out.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool keep = Py_UNICODE_ISALNUM(c) || c == ' ' || c == '-' || c == '_';
        PyUnicode_WRITE(out_kind, out_data, i, keep ? c : (Py_UCS4) '_');
    }
    return out;
}

object plain_layout(handle title, handle content) {
    Py_ssize_t n = PyUnicode_GetLength(title.ptr());
    if (n < 0) throw Error();
    object rule = check(PySequence_Repeat(names->ascii_equals.ptr(), n));
    return cat({title, TEXT("\n"), rule, TEXT("\n\n"), content});
}

// The fallback's path when python-docx is missing: ".docx" becomes ".txt" in
// the file's own name only.  A folder whose name holds ".docx" (a skill
// named "report.docx", a subfolder in `filename`) stays the folder written
// into; rewriting it would put the file in another skill's output folder.
object plain_text_path(handle path) {
    object parts = call_method(path, names->rpartition, get_attr(global(names->os), names->sep));
    object name = call_method(PyTuple_GET_ITEM(parts.ptr(), 2), names->replace, TEXT(".docx"),
                              TEXT(".txt"));
    return cat({PyTuple_GET_ITEM(parts.ptr(), 0), PyTuple_GET_ITEM(parts.ptr(), 1), name});
}

object context_create_document(object self, object title, object content, object format,
                               object filename) {
    if (PyUnicode_GetLength(filename.ptr()) == 0)
        filename = cat({safe_title(title), TEXT("."), format});
    object path = to_str(join(get_attr(self, names->_output_dir), filename));
    object text;
    if (equals(format, TEXT("docx"))) {
        Caught missing;
        try {
            object document = import_from(names->m_docx, names->Document);
            object doc = call(document);
            call_method(doc, names->add_heading, title, names->zero);
            object pieces = call_method(content, names->split, names->paragraph_break);
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(pieces.ptr()); i < n; ++i) {
                object piece = call_method(PyList_GET_ITEM(pieces.ptr(), i), names->strip);
                if (PyUnicode_GetLength(piece.ptr()) > 0)
                    call_method(doc, names->add_paragraph, piece);
            }
            call_method(doc, names->save, path);
        } catch (Error &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            missing.emplace(std::move(e));
        }
        if (missing) {
            path = plain_text_path(path);
            text = plain_layout(title, content);
        }
    } else if (equals(format, TEXT("md"))) {
        text = cat({TEXT("# "), title, TEXT("\n\n"), content});
    } else {
        text = plain_layout(title, content);
    }
    if (text.is_valid()) write_utf8(path, text);
    call_method(self, names->log, concat(TEXT("Created document: "), path));
    return path;
}

object decode_utf8(handle data) {
    return call_method(data, names->decode, names->utf_8, names->errors_replace);
}

CoroV context_shell(object self, object command, object timeout) {
    Local output;
    Caught failed;
    bool timed_out = false;
    try {
        Local asyncio = global(names->asyncio);
        Local pipe = get_attr(get_attr(asyncio, names->subprocess), names->PIPE);
        object starting = call_kw(get_attr(asyncio, names->create_subprocess_shell), {command},
                                  names->kw_shell, {pipe, pipe, names->new_group});
        Local proc = co_await std::move(starting);
        group_started(proc);
        Local wait_for = get_attr(asyncio, names->wait_for);
        object pending = call_kw(wait_for, {call_method(proc, names->communicate)},
                                 names->kw_timeout, {timeout});
        Local outputs;
        Caught wait_failed;
        try {
            outputs = co_await std::move(pending);
        } catch (Error &e) {
            wait_failed.emplace(std::move(e));
        }
        if (wait_failed) {
            Handling handling(wait_failed);
            // On a time-out, and also when the skill is cancelled meanwhile,
            // the command and whatever it started are ended.
            kill_group(proc);
            if (!wait_failed->matches(get_attr(asyncio, names->TimeoutError))) rethrow(wait_failed);
            timed_out = true;
        } else {
            object stdout_bytes = check(PySequence_GetItem(outputs.ptr(), 0));
            object stderr_bytes = check(PySequence_GetItem(outputs.ptr(), 1));
            output = decode_utf8(stdout_bytes);
            if (truthy(stderr_bytes))
                output = cat({output, TEXT("\n"), decode_utf8(stderr_bytes)});
            object length = check(PyLong_FromSsize_t(PyUnicode_GetLength(output.ptr())));
            object line = cat({TEXT("Shell: "), slice_to(command, kShellLogCommandChars),
                               TEXT("... \u2192 "), to_str(length), TEXT(" chars")});
            call_method(self, names->log, line);
        }
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed) {
        Handling handling(failed);
        co_return concat(TEXT("[ERROR] "), to_str(failed->value()));
    }
    if (timed_out)
        co_return cat({TEXT("[TIMEOUT] Command timed out after "), fmt(timeout), TEXT("s")});
    co_return call_method(output, names->strip);
}

// ---------------------------------------------------------------- module

const char *const kModuleDoc =
    "Python Skill Runner \u2014 executes complex Python-based skills.\n"
    "\n"
    "Unlike simple JSON skills (linear step sequences), Python skills are full\n"
    "Python scripts that can use loops, conditionals, LLM calls, browser\n"
    "automation, file I/O, and any Python library.\n"
    "\n"
    "Every Python skill must define:\n"
    "    async def run(ctx: OrvexContext, params: dict) -> dict\n"
    "\n"
    "The OrvexContext provides a clean API for everything a skill needs:\n"
    "  - Browser automation (Playwright)\n"
    "  - LLM calls (ask questions, get JSON responses)\n"
    "  - File I/O (read, write, create documents)\n"
    "  - Shell commands\n"
    "  - State persistence (across runs)\n"
    "  - Logging\n";

const char *const kContextDoc =
    "Everything a Python skill needs to interact with the world.\n"
    "    \n"
    "    This is the single object passed to every Python skill's run() function.\n"
    "    It provides a clean, high-level API so skills don't need to know about\n"
    "    Orvex internals.\n"
    "    ";

const char *const kRunDoc =
    "Execute a Python skill.\n"
    "        \n"
    "        Args:\n"
    "            skill_name: Name of the skill\n"
    "            params: Parameters to pass to the skill's run() function\n"
    "            script_path: Path to the .py file (if None, looks in SKILLS_DIR)\n"
    "        ";

void init_names() {
    names = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(names);
    names->m_docx = intern("docx");
    names->limit = nb::int_(kSkillTimeLimitSeconds);
    names->t_limit_log = check(PyUnicode_FromFormat("TIMEOUT: Skill exceeded %ds limit",
                                                kSkillTimeLimitSeconds));
    names->t_limit_error = check(PyUnicode_FromFormat("Skill timed out after %d seconds",
                                                  kSkillTimeLimitSeconds));
    names->zero = nb::int_(0);
    names->two = nb::int_(2);
    names->kw_result_failed = kwnames({"success", "skill_name", "error"});
    names->kw_result_logged = kwnames({"success", "skill_name", "error", "logs", "duration"});
    names->kw_result_success = kwnames({"success", "skill_name", "result", "logs", "duration",
                                          "output_files"});
    names->kw_context = kwnames({"skill_name", "llm_model"});
    names->kw_timeout = kwnames({"timeout"});
    names->kw_mkdir = kwnames({"parents", "exist_ok"});
    names->kw_dumps = kwnames({"indent", "default"});
    names->kw_encoding = kwnames({"encoding"});
    names->kw_missing_ok = kwnames({"missing_ok"});
    names->time_format = intern("%H:%M:%S");
    names->utf_8 = intern("utf-8");
    names->errors_replace = intern("replace");
    names->mode_exclusive = intern("x");
    names->ascii_equals = intern("=");
    names->paragraph_break = intern("\n\n");
    GroupOption group = new_group_option();
    names->kw_shell = kwnames({"stdout", "stderr", PyUnicode_AsUTF8(group.name.ptr())});
    names->new_group = group.value;
}

} // namespace

const Module &scriptling_module() { return *this_module; }

namespace {

// What registration takes from the standard library, and the annotations
// the signatures and the result's fields show.
struct Registration {
    object Any, dataclass, field;
    handle str_t{(PyObject *) &PyUnicode_Type}, bool_t{(PyObject *) &PyBool_Type};
    handle float_t{(PyObject *) &PyFloat_Type}, dict_t{(PyObject *) &PyDict_Type};
    handle none{Py_None};
    object str_or_none, list_str, dict_str_any, default_model;
};

// What the module imports for its own use, as module globals: looked up at
// call time, so a host or a test that patches one sees its patch used.
// Then the folders under ~/.orvex and the logger.
Registration set_globals(const Module &mod) {
    Registration r;
    mod.set("asyncio", import("asyncio"));
    import("importlib.util");
    mod.set("importlib", import("importlib"));
    mod.set("json", import("json"));
    mod.set("logging", import("logging"));
    mod.set("os", import("os"));
    mod.set("sys", import("sys"));
    object time_module = import("time");
    names->time_strftime = get_attr(time_module, names->strftime);
    mod.set("time", time_module);
    mod.set("traceback", import("traceback"));
    r.dataclass = import_from("dataclasses", nb::str("dataclass"));
    r.field = import_from("dataclasses", nb::str("field"));
    mod.set("dataclass", r.dataclass);
    mod.set("field", r.field);
    object Path = import_from("pathlib", nb::str("Path"));
    names->posix_path = import_from("pathlib", nb::str("PosixPath"));
    names->path_class = Path;
    mod.set("Path", Path);
    r.Any = import_from("typing", nb::str("Any"));
    mod.set("Any", r.Any);

    object home = call_method(Path, nb::str("home"));
    object orvex_dir = join(home, nb::str(".orvex"));
    mod.set("STATE_DIR", join(orvex_dir, nb::str("skill_state")));
    mod.set("SKILLS_DIR", join(orvex_dir, nb::str("skills")));
    mod.set("OUTPUT_DIR", join(orvex_dir, nb::str("skill_output")));
    mod.set("logger", call_method(import("logging"), nb::str("getLogger"),
                                  nb::str("orvex.skills.scriptling")));

    r.str_or_none = check(PyNumber_Or(r.str_t.ptr(), Py_None));
    r.list_str = check(Py_GenericAlias((PyObject *) &PyList_Type, r.str_t.ptr()));
    r.dict_str_any =
        check(Py_GenericAlias(r.dict_t.ptr(), nb::make_tuple(r.str_t, r.Any).ptr()));
    r.default_model = str(kDefaultModel);
    return r;
}

object add_result_class(const Module &mod, const Registration &r) {
    // field(default_factory=list): a new list per instance (one field object per field).
    auto per_instance_list = [&] {
        return call_kw(r.field, {}, kwnames({"default_factory"}), {(PyObject *) &PyList_Type});
    };
    return ClassBuilder(mod, "PythonSkillResult", "Result of a Python skill execution.")
        .annotated("success", r.bool_t)
        .annotated("skill_name", r.str_t)
        .annotated("result", r.Any, r.none)
        .annotated("error", r.str_or_none, r.none)
        .annotated("logs", r.list_str, per_instance_list())
        .annotated("duration", r.float_t, nb::float_(0.0))
        .annotated("output_files", r.list_str, per_instance_list())
        .method("to_dict", result_to_dict, {P("self")}, nullptr, r.dict_t)
        .decorate(r.dataclass)
        .finish();
}

void add_runner_class(const Module &mod, const Registration &r, handle result_cls) {
    ClassBuilder(mod, "PythonSkillRunner", "Loads and executes Python-based skills.")
        .method("__init__", runner_init,
                {P("self"), P("llm_model", Check::Str).ann(r.str_t).def(r.default_model)})
        .method("run", runner_run,
                {P("self"), P("skill_name", Check::Str).ann(r.str_t),
                 P("params", Check::Dict).ann(r.dict_str_any),
                 P("script_path", Check::StrOrNone).ann(r.str_or_none).def(r.none)},
                kRunDoc, result_cls)
        .finish();
}

void add_context_class(const Module &mod, const Registration &r) {
    ClassBuilder context(mod, "OrvexContext", kContextDoc);
    context
        .method("__init__", context_init,
                {P("self"), P("skill_name", Check::Str).ann(r.str_t),
                 P("llm_client").ann(r.Any).def(r.none),
                 P("llm_model", Check::Str).ann(r.str_t).def(r.default_model)})
        .method("log", context_log, {P("self"), P("message", Check::Str).ann(r.str_t)},
                "Log a message (visible in skill execution results).", r.none)
        .method("get_logs", context_get_logs, {P("self")}, "Get all log entries.", r.list_str)
        .method("save_state", context_save_state,
                {P("self"), P("key", Check::Str).ann(r.str_t), P("value").ann(r.Any)},
                "Save a value to persistent state (survives restarts).\n"
                "        \n"
                "        State is stored per-skill in ~/.orvex/skill_state/{skill_name}.json\n"
                "        ",
                r.none)
        .method("load_state", context_load_state,
                {P("self"), P("key", Check::Str).ann(r.str_t), P("default").ann(r.Any).def(r.none)},
                "Load a value from persistent state.", r.Any)
        .method("_load_full_state", context_load_full_state, {P("self")}, nullptr, r.dict_t)
        .method("clear_state", context_clear_state, {P("self")},
                "Clear all persistent state for this skill.", r.none)
        .method("cleanup", context_cleanup, {P("self")},
                "Clean up resources (called automatically after skill execution).", r.none);
    add_context_web_methods(context);
    context
        .method("write_file", context_write_file,
                {P("self"), P("path", Check::Str).ann(r.str_t),
                 P("content", Check::Str).ann(r.str_t)},
                "Write content to a file. Creates directories if needed.\n"
                "        \n"
                "        If path is relative, it's relative to the skill's output directory.\n"
                "        Returns the absolute path.\n"
                "        ",
                r.str_t)
        .method("read_file", context_read_file, {P("self"), P("path", Check::Str).ann(r.str_t)},
                "Read a file and return its content.", r.str_t)
        .method("create_document", context_create_document,
                {P("self"), P("title", Check::Str).ann(r.str_t),
                 P("content", Check::Str).ann(r.str_t),
                 P("format", Check::Str).ann(r.str_t).def(str("txt")),
                 P("filename", Check::Str).ann(r.str_t).def(str(""))},
                "Create a document file (txt, md, or docx).\n"
                "        \n"
                "        Returns the file path.\n"
                "        ",
                r.str_t)
        .method("shell", context_shell,
                {P("self"), P("command", Check::Str).ann(r.str_t),
                 P("timeout", Check::Real).ann(r.float_t).def(nb::float_(kShellTimeoutSeconds))},
                "Run a shell command and return the output.", r.str_t)
        .finish();
}

} // namespace

NB_MODULE(scriptling, m) {
    init_names();
#ifndef _WIN32
    state_file_init();
#endif
    // Never destroyed: module objects outlive every static destructor.
    Module &mod = *new Module(m);
    this_module = &mod;
    set_attr(m, nb::str("__doc__"), nb::str(kModuleDoc));
    Registration r = set_globals(mod);
    object result_cls = add_result_class(mod, r);
    add_runner_class(mod, r, result_cls);
    add_context_class(mod, r);
}

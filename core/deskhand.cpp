// orvex.core.deskhand — the computer-use agent: the model loop that lets a
// vision model see and control the desktop, its events, and the shell and
// text-editor tools it runs itself (screen actions go to the host executor).
#include "foundation/orvex.hpp"
#include "foundation/process_group.hpp"

#include "core/editor_text_py.hpp"

#include <iterator>
#include <string>
#include <unordered_set>

using namespace orvex;

namespace {

const Module *M;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Seconds a shell command may run: the default of _BASH_TIMEOUT.
constexpr long kBashTimeoutSeconds = 30;
// Model turns of one task: the default of MAX_ITERATIONS and max_iterations.
constexpr long kMaxIterations = 50;
// Output tokens asked of the model per turn.
constexpr long kMaxTokens = 4096;
// Characters of a missing search string quoted in the editor's error.
constexpr Py_ssize_t kErrorQuoteChars = 100;

// Interned names and fixed texts, created once at import.
struct Names {
#define ORVEX_NAMES(X)                                                                        \
    X(type) X(data) X(message) X(content) X(role) X(user) X(assistant) X(text) X(tool_use)   \
    X(tool_result) X(tool_use_id) X(is_error) X(image) X(source) X(base64) X(media_type)     \
    X(error) X(id) X(name) X(input) X(result) X(tool) X(number) X(max) X(iterations)         \
    X(thinking) X(iteration) X(done) X(cancelled) X(get) X(append) X(action) X(tool_call)                 \
    X(_api_key) X(_model) X(_max_iterations) X(_executor) X(_event_handlers) X(_messages)    \
    X(_running) X(_iteration_count) X(ACTION_DELAY) X(get_tool_definition) X(execute_action) \
    X(get_tool_definitions) X(_build_system_prompt) X(_serialize_block) X(_execute_tool)     \
    X(_execute_bash) X(_execute_text_editor) X(ComputerUseEvent) X(asyncio) X(sleep)         \
    X(to_thread) X(iscoroutine) X(AsyncAnthropic) X(beta) X(messages) X(create) X(APIError)  \
    X(command) X(path) X(view_range) X(file_text) X(old_str) X(new_str) X(insert_line)       \
    X(Path) X(expanduser) X(exists) X(read_text) X(write_text) X(parent) X(mkdir) X(home)    \
    X(startswith) X(Popen) X(communicate) X(TimeoutExpired) X(PIPE) X(wait)   \
    X(returncode) X(computer) X(bash) X(str_replace_editor) \
    X(view) X(str_replace) X(insert) X(undo_edit) X(_BASH_TIMEOUT) X(ComputerUseExecutor)
    ORVEX_NAMES(ORVEX_NAME_FIELD)
    object empty, zero, max_tokens, beta_flag, system_prompt, bash_tool_type,
        editor_tool_type, kw_api_key, kw_create, kw_timeout, kw_mkdir, kw_popen,
        new_group, t_unknown_error, t_task_completed,
        t_task_cancelled_by_user, t_already_running, t_sdk_missing, t_cd_prefix,
        t_no_command, t_no_output, t_timed_out, t_no_path, t_undo, t_stderr_head,
        number_abc;
};
Names *S;

// Agents with a task in progress (from the first step of run_task until its
// body has unwound).  Each entry is kept alive by the task that put it there.
std::unordered_set<PyObject *> *active_tasks;



[[noreturn]] void argument_error(const char *qualname, const char *arg, const char *what,
                                 handle value) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", qualname, arg,
                 what, Py_TYPE(value.ptr())->tp_name);
    throw Error();
}

object text_result(handle message) { return make_dict({{S->type, S->text}, {S->text, message}}); }
object error_result(handle message) { return make_dict({{S->type, S->error}, {S->error, message}}); }

// ComputerUseEvent(type, data), looked up at call time like any global.
object make_event(handle type, handle data) {
    return call(M->global(S->ComputerUseEvent), type, data);
}

// ---------------------------------------------------------------- ComputerUseEvent

object event_init(object self, object type, object data) {
    set_attr(self, S->type, type);
    set_attr(self, S->data, truthy(data) ? data : check(PyDict_New()));
    return nb::none();
}

object event_to_dict(object self) {
    object out = make_dict({{S->type, get_attr(self, S->type)}});
    object data = get_attr(self, S->data);
    if (PyDict_Update(out.ptr(), data.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping",
                     Py_TYPE(data.ptr())->tp_name);
        throw Error();
    }
    return out;
}

// ---------------------------------------------------------------- ComputerUseAgent: set-up

// An int stays as it is; another kind of number is truncated like int().
object iterations_argument(handle value) {
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
        check_status(PyObject_IsInstance(value.ptr(), S->number_abc.ptr())))
        return check(PyNumber_Long(value.ptr()));
    argument_error("ComputerUseAgent.__init__", "max_iterations", "int", value);
}

object agent_init(object self, object api_key, object model, object executor,
                  object max_iterations) {
    object iterations = iterations_argument(max_iterations);
    set_attr(self, S->_api_key, api_key);
    set_attr(self, S->_model, model);
    set_attr(self, S->_max_iterations, iterations);
    if (executor.is_none())
        executor = call(import_from("orvex.pc.computer_use", S->ComputerUseExecutor));
    set_attr(self, S->_executor, executor);
    set_attr(self, S->_event_handlers, check(PyList_New(0)));
    set_attr(self, S->_messages, check(PyList_New(0)));
    set_attr(self, S->_running, Py_False);
    set_attr(self, S->_iteration_count, S->zero);
    return nb::none();
}

object agent_on_event(object self, object handler) {
    call_method(get_attr(self, S->_event_handlers), S->append, handler);
    return nb::none();
}

Coro agent_emit(object self, object event) {
    Local it = check(PyObject_GetIter(get_attr(self, S->_event_handlers).ptr()));
    while (PyObject *h = PyIter_Next(it.ptr())) {
        Local handler = nb::steal(h);
        Local outcome = call(handler, event);
        Local asyncio = M->global(S->asyncio);
        if (truthy(call_method(asyncio, S->iscoroutine, outcome))) co_await std::move(outcome);
    }
    if (PyErr_Occurred()) throw Error();
}

object agent_get_tool_definitions(object self) {
    object computer = call_method(get_attr(self, S->_executor), S->get_tool_definition);
    object bash = make_dict({{S->type, S->bash_tool_type}, {S->name, S->bash}});
    object editor = make_dict({{S->type, S->editor_tool_type}, {S->name, S->str_replace_editor}});
    object tools = check(PyList_New(3));
    PyList_SET_ITEM(tools.ptr(), 0, computer.release().ptr());
    PyList_SET_ITEM(tools.ptr(), 1, bash.release().ptr());
    PyList_SET_ITEM(tools.ptr(), 2, editor.release().ptr());
    return tools;
}

object agent_build_system_prompt(object) { return S->system_prompt; }

object agent_serialize_block(object, object block) {
    object type = get_attr(block, S->type);
    if (equals(type, S->text))
        return make_dict({{S->type, S->text}, {S->text, get_attr(block, S->text)}});
    if (equals(type, S->tool_use)) {
        object id = get_attr(block, S->id);
        object name = get_attr(block, S->name);
        object input = get_attr(block, S->input);
        return make_dict({{S->type, S->tool_use}, {S->id, id}, {S->name, name}, {S->input, input}});
    }
    return make_dict({{S->type, type}});
}

object agent_stop(object self) {
    set_attr(self, S->_running, Py_False);
    return nb::none();
}

object agent_is_running(object self) { return get_attr(self, S->_running); }
object agent_iteration_count(object self) { return get_attr(self, S->_iteration_count); }

// ---------------------------------------------------------------- tool execution

CoroV agent_execute_tool(object self, object tool_name, object tool_input) {
    if (equals(tool_name, S->computer)) {
        Local action = mapping_get(tool_input, S->action, S->empty);
        Local params = check(PyDict_New());
        Local items = check(PyMapping_Items(tool_input.ptr()));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            handle pair = PyList_GET_ITEM(items.ptr(), i);
            object key, value;
            if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
                key = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
                value = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
            } else {
                key = check(PySequence_GetItem(pair.ptr(), 0));
                value = check(PySequence_GetItem(pair.ptr(), 1));
            }
            if (equals(key, S->action)) continue;
            dict_set(params, key, value);
        }
        Local execute = get_attr(get_attr(self, S->_executor), S->execute_action);
        Local to_thread = get_attr(M->global(S->asyncio), S->to_thread);
        Local args = nb::make_tuple(execute, action);
        Local pending = check(PyObject_Call(to_thread.ptr(), args.ptr(), params.ptr()));
        Local result = co_await std::move(pending);
        if (!result.is_none() && !is_mapping(result)) {
            PyErr_Format(PyExc_TypeError,
                         "execute_action() must return a mapping or None, not %.200s",
                         Py_TYPE(result.ptr())->tp_name);
            throw Error();
        }
        co_return result;
    }
    if (equals(tool_name, S->bash)) {
        Local result = co_await call_method(self, S->_execute_bash, tool_input);
        co_return result;
    }
    if (equals(tool_name, S->str_replace_editor)) {
        Local result = co_await call_method(self, S->_execute_text_editor, tool_input);
        co_return result;
    }
    co_return error_result(concat(TEXT("Unknown tool: "), fmt(tool_name)));
}


// -- shell

// The command runs in a session (process group) of its own, so that a
// time-out ends everything it started, not just the shell.  Leaving
// `with Popen(...)` closes the pipes and reaps the shell.
object run_command(handle command) {
    object subprocess = import("subprocess");
    object cwd = truthy(call_method(command, S->startswith, S->t_cd_prefix))
                     ? nb::none()
                     : to_str(call_method(M->global(S->Path), S->home));
    object pipe = get_attr(subprocess, S->PIPE);
    object popen = get_attr(subprocess, S->Popen);
    object proc = call_kw(popen, {command}, S->kw_popen,
                          {Py_True, pipe, pipe, Py_True, cwd, S->new_group});
    group_started(proc);
    object outputs;
    bool timed_out = false;
    with(proc, [&](handle running) {
        try {
            outputs = call_kw(get_attr(running, S->communicate), {}, S->kw_timeout,
                              {M->global(S->_BASH_TIMEOUT)});
        } catch (Error &e) {
            if (!e.matches(get_attr(subprocess, S->TimeoutExpired))) {
                kill_group(running);
                throw;
            }
            timed_out = true;
        }
        if (!timed_out) return;
        kill_group(running);
        // Windows reads the pipes on helper threads: let them finish first.
        if (kWindows) call_method(running, S->communicate);
    });
    if (timed_out) return error_result(S->t_timed_out);
    object out = check(PySequence_GetItem(outputs.ptr(), 0));
    object err = check(PySequence_GetItem(outputs.ptr(), 1));
    if (truthy(err)) out = cat({out, S->t_stderr_head, err});
    object code = get_attr(proc, S->returncode);
    if (!equals(code, S->zero))
        out = cat({out, TEXT("\n(exit code: "), fmt(code), TEXT(")")});
    return text_result(truthy(out) ? out : S->t_no_output);
}

CoroV agent_execute_bash(object, object tool_input) {
    Local command = mapping_get(tool_input, S->command, S->empty);
    if (!truthy(command)) co_return error_result(S->t_no_command);
    Caught failed;
    Local result;
    try {
        result = run_command(command);
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed) {
        Handling handling(failed);
        co_return error_result(concat(TEXT("Command failed: "), to_str(failed->value())));
    }
    co_return result;
}


// -- text editor

// The editor's text work is done by editor_text_py.hpp, which returns a new
// reference or NULL with an exception set.
object edited(PyObject *r) { return check(r); }

object not_found(handle path) { return error_result(concat(TEXT("File not found: "), fmt(path))); }

object editor_command(handle command, handle path, handle file_path, handle tool_input) {
    if (equals(command, S->view)) {
        if (!truthy(call_method(file_path, S->exists))) return not_found(path);
        object content = call_method(file_path, S->read_text);
        object view_range = mapping_get(tool_input, S->view_range);
        return text_result(
            edited(editor::view_text(content.ptr(), path.ptr(), view_range.ptr())));
    }
    if (equals(command, S->create)) {
        object file_text = mapping_get(tool_input, S->file_text, S->empty);
        object mkdir = get_attr(get_attr(file_path, S->parent), S->mkdir);
        call_kw(mkdir, {}, S->kw_mkdir, {Py_True, Py_True});
        call_method(file_path, S->write_text, file_text);
        return text_result(concat(TEXT("Created "), fmt(path)));
    }
    if (equals(command, S->str_replace)) {
        if (!truthy(call_method(file_path, S->exists))) return not_found(path);
        object old_str = mapping_get(tool_input, S->old_str, S->empty);
        object new_str = mapping_get(tool_input, S->new_str, S->empty);
        object content = call_method(file_path, S->read_text);
        object replaced =
            edited(editor::replace_first(content.ptr(), old_str.ptr(), new_str.ptr()));
        if (replaced.is_none())
            return error_result(check(PyUnicode_FromFormat(
                "String not found in %U: %U", fmt(path).ptr(), slice_to(old_str, kErrorQuoteChars).ptr())));
        call_method(file_path, S->write_text, replaced);
        return text_result(concat(TEXT("Replaced text in "), fmt(path)));
    }
    if (equals(command, S->insert)) {
        if (!truthy(call_method(file_path, S->exists))) return not_found(path);
        object line = mapping_get(tool_input, S->insert_line, S->zero);
        object new_str = mapping_get(tool_input, S->new_str, S->empty);
        object content = call_method(file_path, S->read_text);
        object updated = edited(editor::insert_line(content.ptr(), line.ptr(), new_str.ptr()));
        call_method(file_path, S->write_text, updated);
        return text_result(check(PyUnicode_FromFormat("Inserted text at line %U in %U",
                                                      fmt(line).ptr(), fmt(path).ptr())));
    }
    if (equals(command, S->undo_edit)) return text_result(S->t_undo);
    return error_result(concat(TEXT("Unknown editor command: "), fmt(command)));
}

CoroV agent_execute_text_editor(object, object tool_input) {
    Local command = mapping_get(tool_input, S->command, S->empty);
    Local path = mapping_get(tool_input, S->path, S->empty);
    if (!truthy(path)) co_return error_result(S->t_no_path);
    Local file_path = call_method(call(M->global(S->Path), path), S->expanduser);
    Caught failed;
    Local result;
    try {
        result = editor_command(command, path, file_path, tool_input);
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed) {
        Handling handling(failed);
        co_return error_result(concat(TEXT("Editor error: "), to_str(failed->value())));
    }
    co_return result;
}


// ---------------------------------------------------------------- the task loop

// Marks the agent busy for as long as the task body lives; whatever ends
// the task (its last event, an exception, aclose(), cancellation, the
// generator being dropped) clears `_running` on the way out.
class TaskGuard {
public:
    explicit TaskGuard(handle agent) : agent_(nb::borrow(agent)) {
        active_tasks->insert(agent_.ptr());
    }
    TaskGuard(const TaskGuard &) = delete;
    ~TaskGuard() {
        active_tasks->erase(agent_.ptr());
        SavedError keep;  // any exception being raised while we unwind
        if (PyObject_SetAttr(agent_.ptr(), S->_running.ptr(), Py_False) < 0)
            PyErr_WriteUnraisable(agent_.ptr());
    }

private:
    Local agent_;  // seen by the collector, like the body's own variables
};

// The tool_result block that carries one result back to the model.
object tool_result_block(handle id, handle result) {
    object rtype = result.is_none() ? nb::none() : mapping_get(result, S->type);
    if (equals(rtype, S->image)) {
        object media_type = check(PyObject_GetItem(result.ptr(), S->media_type.ptr()));
        object data = check(PyObject_GetItem(result.ptr(), S->base64.ptr()));
        object source = make_dict({{S->type, S->base64}, {S->media_type, media_type}, {S->data, data}});
        object image = make_dict({{S->type, S->image}, {S->source, source}});
        object content = check(PyList_New(1));
        PyList_SET_ITEM(content.ptr(), 0, image.release().ptr());
        return make_dict({{S->type, S->tool_result}, {S->tool_use_id, id}, {S->content, content}});
    }
    if (equals(rtype, S->error)) {
        object message = mapping_get(result, S->error, S->t_unknown_error);
        return make_dict({{S->type, S->tool_result},
                          {S->tool_use_id, id},
                          {S->content, message},
                          {S->is_error, Py_True}});
    }
    object content;
    if (!result.is_none() && check_status(PySequence_Contains(result.ptr(), S->text.ptr())))
        content = check(PyObject_GetItem(result.ptr(), S->text.ptr()));
    else
        content = to_str(result);
    return make_dict({{S->type, S->tool_result}, {S->tool_use_id, id}, {S->content, content}});
}

void append_message(handle self, handle entry) {
    object messages = get_attr(self, S->_messages);
    if (PyList_CheckExact(messages.ptr()))
        append(messages, entry);
    else
        call_method(messages, S->append, entry);
}

object message_event(handle type, handle message) {
    return make_event(type, make_dict({{S->message, message}}));
}

AsyncGen run_task(object self, object user_message) {
    // One task at a time: a second one would take over the first one's
    // history and running flag.
    if (active_tasks->count(self.ptr())) {
        Local refused = message_event(S->error, S->t_already_running);
        co_yield std::move(refused);
        co_return;
    }
    TaskGuard guard(self);
    set_attr(self, S->_running, Py_True);
    set_attr(self, S->_iteration_count, S->zero);
    {
        Local ev = message_event(S->thinking, concat(TEXT("Starting task: "), user_message));
        co_yield std::move(ev);
    }
    {
        Local first = make_dict({{S->role, S->user}, {S->content, user_message}});
        Local history = check(PyList_New(1));
        PyList_SET_ITEM(history.ptr(), 0, first.release().ptr());
        set_attr(self, S->_messages, history);
    }

    Local anthropic;
    bool sdk_missing = false;
    try {
        anthropic = import("anthropic");
    } catch (Error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        sdk_missing = true;
    }
    if (sdk_missing) {
        Local ev = message_event(S->error, S->t_sdk_missing);
        co_yield std::move(ev);
        co_return;
    }

    Local client = call_kw(get_attr(anthropic, S->AsyncAnthropic), {}, S->kw_api_key,
                            {get_attr(self, S->_api_key)});
    Local tools = call_method(self, S->get_tool_definitions);
    Local system = call_method(self, S->_build_system_prompt);

    Py_ssize_t limit = PyNumber_AsSsize_t(
        check(PyNumber_Index(get_attr(self, S->_max_iterations).ptr())).ptr(), nullptr);
    if (limit == -1 && PyErr_Occurred()) throw Error();

    for (Py_ssize_t index = 0; index < limit; ++index) {
        if (!truthy(get_attr(self, S->_running))) {
            Local ev = message_event(S->cancelled, TEXT("Task cancelled by user"));
            co_yield std::move(ev);
            co_return;
        }
        Local number = check(PyLong_FromSsize_t(index + 1));
        set_attr(self, S->_iteration_count, number);
        {
            Local data = make_dict({{S->number, number}, {S->max, get_attr(self, S->_max_iterations)}});
            Local ev = make_event(S->iteration, data);
            co_yield std::move(ev);
        }

        // The model request: service and transport errors are told apart
        // from everything else; nothing else in the loop is guarded.
        Local response;
        Caught failed;
        try {
            Local create = get_attr(get_attr(get_attr(client, S->beta), S->messages), S->create);
            Local betas = check(PyList_New(1));
            PyList_SET_ITEM(betas.ptr(), 0, Py_NewRef(S->beta_flag.ptr()));
            Local model = get_attr(self, S->_model);
            Local history = get_attr(self, S->_messages);
            Local pending = call_kw(create, {}, S->kw_create,
                                     {model, S->max_tokens, system, tools, history, betas});
            response = co_await std::move(pending);
        }
        ORVEX_EXCEPT_EXCEPTION(e, failed)
        if (failed) {
            Handling handling(failed);
            handle exc = failed->value();
            Local api_error = get_attr(anthropic, S->APIError);
            handle prefix = PyErr_GivenExceptionMatches(exc.ptr(), api_error.ptr())
                                ? TEXT("API error: ")
                                : TEXT("Unexpected error: ");
            Local ev = message_event(S->error, concat(prefix, to_str(exc)));
            co_yield std::move(ev);
            co_return;
        }

        Local blocks = check(PySequence_List(get_attr(response, S->content).ptr()));
        Py_ssize_t count = PyList_GET_SIZE(blocks.ptr());
        Local tool_blocks = check(PyList_New(0));
        for (Py_ssize_t i = 0; i < count; ++i) {
            handle block = PyList_GET_ITEM(blocks.ptr(), i);
            if (equals(get_attr(block, S->type), S->tool_use))
                append(tool_blocks, block);
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            Local block = nb::borrow(PyList_GET_ITEM(blocks.ptr(), i));
            if (!equals(get_attr(block, S->type), S->text)) continue;
            Local data = make_dict({{S->content, get_attr(block, S->text)}});
            Local ev = make_event(S->text, data);
            co_yield std::move(ev);
        }
        Py_ssize_t ntools = PyList_GET_SIZE(tool_blocks.ptr());
        if (ntools == 0) {
            Local data = make_dict({{S->iterations, number}, {S->message, S->t_task_completed}});
            Local ev = make_event(S->done, data);
            co_yield std::move(ev);
            co_return;
        }

        {
            Local serialized = check(PyList_New(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                Local entry = call_method(self, S->_serialize_block,
                                           PyList_GET_ITEM(blocks.ptr(), i));
                PyList_SET_ITEM(serialized.ptr(), i, entry.release().ptr());
            }
            append_message(self, make_dict({{S->role, S->assistant}, {S->content, serialized}}));
        }

        Local results = check(PyList_New(0));
        for (Py_ssize_t i = 0; i < ntools; ++i) {
            Local block = nb::borrow(PyList_GET_ITEM(tool_blocks.ptr(), i));
            Local name = get_attr(block, S->name);
            Local input = get_attr(block, S->input);
            Local id = get_attr(block, S->id);
            {
                Local data = make_dict({{S->id, id}, {S->tool, name}, {S->input, input}});
                Local ev = make_event(S->tool_call, data);
                co_yield std::move(ev);
            }
            Local pending = call_method(self, S->_execute_tool, name, input);
            Local result = co_await std::move(pending);
            {
                Local data = make_dict({{S->id, id}, {S->tool, name}, {S->result, result}});
                Local ev = make_event(S->tool_result, data);
                co_yield std::move(ev);
            }
            append(results, tool_result_block(id, result));
            Local pause = call_method(M->global(S->asyncio), S->sleep,
                                       get_attr(self, S->ACTION_DELAY));
            co_await std::move(pause);
        }
        append_message(self, make_dict({{S->role, S->user}, {S->content, results}}));
    }

    Local message = check(PyUnicode_FromFormat(
        "Reached maximum iterations (%U). Task may be incomplete.",
        fmt(get_attr(self, S->_max_iterations)).ptr()));
    Local ev = message_event(S->error, message);
    co_yield std::move(ev);
}

// ---------------------------------------------------------------- module

const char *const kSystemPrompt[] = {
    "You are Orvex, an AI assistant that controls the user's computer to complete tasks. You "
    "can see the screen via screenshots, click on elements, type text, use keyboard shortcuts, "
    "and run shell commands.",
    "",
    "IMPORTANT RULES:",
    "1. ALWAYS take a screenshot first to see what's on screen before acting.",
    "2. After clicking or typing, take another screenshot to verify the result.",
    "3. If you need to open an application:",
    "   - On Windows: Use the Windows key to open Start, then type the app name",
    "   - On macOS: Use Command+Space for Spotlight, then type the app name",
    "   - On Linux: Use the application menu or terminal",
    "4. Be precise with clicks \u2014 click exactly on the element you want.",
    "5. Wait briefly after actions for the UI to update before taking the next screenshot.",
    "6. If something doesn't work, try an alternative approach.",
    "7. When typing into a field, click on it first to make sure it's focused.",
    "8. For web browsing, you can type URLs directly into the address bar.",
    "9. Use keyboard shortcuts when they're faster (Ctrl+C, Ctrl+V, etc.).",
    "10. Tell the user what you're doing at each step.",
    "",
    "You have access to three tools:",
    "- `computer`: Take screenshots, click, type, scroll, and interact with the desktop",
    "- `bash`: Run shell commands",
    "- `str_replace_editor`: View and edit text files",
    "",
    "Always start by taking a screenshot to understand the current state of the screen.",
};

object system_prompt() {
    std::string joined;
    for (std::size_t i = 0; i < std::size(kSystemPrompt); ++i) {
        if (i) joined += '\n';
        joined += kSystemPrompt[i];
    }
    return check(PyUnicode_InternFromString(joined.c_str()));
}

void init_names() {
    S = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(S);
    S->empty = intern("");
    S->zero = nb::int_(0);
    S->max_tokens = nb::int_(kMaxTokens);
    S->beta_flag = intern("computer-use-2025-01-24");
    S->system_prompt = system_prompt();
    S->bash_tool_type = intern("bash_20250124");
    S->editor_tool_type = intern("text_editor_20250124");
    S->kw_api_key = nb::make_tuple("api_key");
    S->kw_create = nb::make_tuple("model", "max_tokens", "system", "tools", "messages", "betas");
    S->kw_timeout = nb::make_tuple("timeout");
    S->kw_mkdir = nb::make_tuple("parents", "exist_ok");
    GroupOption group = new_group_option();
    S->kw_popen = nb::make_tuple("shell", "stdout", "stderr", "text", "cwd", group.name);
    S->new_group = group.value;
    S->t_unknown_error = intern("Unknown error");
    S->t_task_completed = intern("Task completed");
    S->t_already_running = intern("A computer use task is already running on this agent");
    S->t_sdk_missing = intern("The 'anthropic' package is required for computer use. "
                              "Install it with: pip install anthropic");
    S->t_cd_prefix = intern("cd ");
    S->t_no_command = intern("No command provided");
    S->t_no_output = intern("(no output)");
    S->t_timed_out = intern("Command timed out after 30 seconds");
    S->t_no_path = intern("No path provided");
    S->t_undo = intern("Undo not supported yet");
    S->t_stderr_head = intern("\nSTDERR:\n");
    S->number_abc = get_attr(import("numbers"), nb::str("Number"));
    active_tasks = new std::unordered_set<PyObject *>();
}


const char *const kModuleDoc =
    "Computer use agent: lets a vision model see and control the desktop.\n"
    "\n"
    "The agent loop talks to the Anthropic Messages API directly:\n"
    "\n"
    "- it uses the beta interface with the computer-use beta header;\n"
    "- the ``computer`` tool is sent without a schema (the service defines it);\n"
    "- screenshots go back to the model as base64 images inside tool_result\n"
    "  content blocks;\n"
    "- coordinate scaling is left to ComputerUseExecutor;\n"
    "- it keeps going until the model stops requesting tool calls.\n";

const char *const kAgentDoc =
    "Agent loop for computer use.\n"
    "\n"
    "Talks to the Anthropic API directly instead of going through the standard\n"
    "agent, because the computer tool needs the beta header, schema-less tool\n"
    "definitions, image blocks inside tool results and the multi-turn tool-use\n"
    "message format.";

} // namespace

NB_MODULE(deskhand, m) {
    init_names();
    // Never destroyed: module objects outlive every static destructor.
    Module &mod = *new Module(m);
    M = &mod;

    check_status(PyObject_SetAttrString(m.ptr(), "__doc__", str(kModuleDoc).ptr()));
    mod.set("asyncio", import("asyncio"));
    mod.set("logging", import("logging"));
    mod.set("Path", import_from("pathlib", nb::str("Path")));
    mod.set("logger", call_method(import("logging"), nb::str("getLogger"),
                                  nb::str("orvex.agent.computer_use")));
    mod.set("_BASH_TIMEOUT", nb::int_(kBashTimeoutSeconds));

    object typing = import("typing");
    object Any = get_attr(typing, nb::str("Any"));
    object Mapping = get_attr(import("collections.abc"), nb::str("Mapping"));
    object AsyncIterator = get_attr(import("collections.abc"), nb::str("AsyncIterator"));
    object Callable = get_attr(import("collections.abc"), nb::str("Callable"));
    handle str_t((PyObject *) &PyUnicode_Type), int_t((PyObject *) &PyLong_Type);
    handle none(Py_None);
    object str_any = nb::make_tuple(str_t, Any);
    object dict_str_any = check(Py_GenericAlias((PyObject *) &PyDict_Type, str_any.ptr()));
    object mapping_str_any = check(PyObject_GetItem(Mapping.ptr(), str_any.ptr()));
    object data_t = check(PyNumber_Or(mapping_str_any.ptr(), Py_None));
    object list_dict = check(Py_GenericAlias((PyObject *) &PyList_Type, dict_str_any.ptr()));

    object event_cls =
        ClassBuilder(mod, "ComputerUseEvent", "Events emitted by the computer use agent for the UI.")
            .method("__init__", event_init,
                    {P("self"), P("type", Check::Str).ann(str_t), P("data", Check::MappingOrNone).ann(data_t).def(Py_None)},
                    nullptr, none)
            .method("to_dict", event_to_dict, {P("self")}, nullptr, dict_str_any)
            .finish();

    object handler_args = check(PyList_New(1));
    PyList_SET_ITEM(handler_args.ptr(), 0, Py_NewRef(event_cls.ptr()));
    object handler_t =
        check(PyObject_GetItem(Callable.ptr(), nb::make_tuple(handler_args, Any).ptr()));
    object events_t = check(PyObject_GetItem(AsyncIterator.ptr(), event_cls.ptr()));

    ClassBuilder(mod, "ComputerUseAgent", kAgentDoc)
        .attr("MAX_ITERATIONS", nb::int_(kMaxIterations))
        .attr("ACTION_DELAY", nb::float_(0.5))
        .method("__init__", agent_init,
                {P("self"), P("api_key", Check::Str).ann(str_t),
                 P("model", Check::Str).ann(str_t).def(TEXT("claude-sonnet-4-6")),
                 P("executor").ann(Any).def(Py_None),
                 P("max_iterations").ann(int_t).def(nb::int_(kMaxIterations))},
                nullptr, none)
        .method("on_event", agent_on_event, {P("self"), P("handler").ann(handler_t)},
                "Register an event handler.", none)
        .method("_emit", agent_emit, {P("self"), P("event").ann(event_cls)}, nullptr, none)
        .method("get_tool_definitions", agent_get_tool_definitions, {P("self")},
                "Get the tool definitions for the Anthropic API.\n"
                "\n"
                "Returns the computer use tool plus bash and text editor tools.",
                list_dict)
        .method("_build_system_prompt", agent_build_system_prompt, {P("self")},
                "Build the system prompt for computer use.", str_t)
        .method("_serialize_block", agent_serialize_block, {P("self"), P("block").ann(Any)},
                "Serialize an API content block to a dict for message history.", dict_str_any)
        .method("run_task", run_task, {P("self"), P("user_message", Check::Str).ann(str_t)},
                "Run a computer use task from a user message.\n"
                "\n"
                "Yields ComputerUseEvent objects for the UI to display.",
                events_t)
        .method("_execute_tool", agent_execute_tool,
                {P("self"), P("tool_name", Check::Str).ann(str_t),
                 P("tool_input", Check::Mapping).ann(mapping_str_any)},
                "Execute a tool call from Claude.", dict_str_any)
        .method("_execute_bash", agent_execute_bash,
                {P("self"), P("tool_input", Check::Mapping).ann(mapping_str_any)},
                "Execute a bash command.", dict_str_any)
        .method("_execute_text_editor", agent_execute_text_editor,
                {P("self"), P("tool_input", Check::Mapping).ann(mapping_str_any)},
                "Execute a text editor command (view, create, str_replace, insert).", dict_str_any)
        .method("stop", agent_stop, {P("self")}, "Stop the current task.", none)
        .property("is_running", agent_is_running)
        .property("iteration_count", agent_iteration_count)
        .finish();
}

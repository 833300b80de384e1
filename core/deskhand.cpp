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

// The module once imported.  `global(names->x)` is Python's `x` in one of its
// functions: looked up when the call is made, so that a patch takes effect.
const Module *this_module;
inline object global(handle name) { return this_module->global(name); }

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
// Seconds between one tool call and the next (the default of ACTION_DELAY):
// the desktop gets time to redraw before the model's next screenshot.
constexpr double kActionDelaySeconds = 0.5;
// Characters of a missing search string quoted in the editor's error.
constexpr Py_ssize_t kErrorQuoteChars = 100;

// Interned names and fixed texts, created once at import.
struct Names {
#define ORVEX_NAMES(X)                                                                    \
    X(type) X(data) X(message) X(content) X(role) X(user) X(assistant) X(text)            \
    X(tool_use) X(tool_result) X(tool_use_id) X(is_error) X(image) X(source) X(base64)    \
    X(media_type) X(error) X(id) X(name) X(input) X(result) X(tool) X(number) X(max)      \
    X(iterations) X(thinking) X(iteration) X(done) X(cancelled) X(append) X(action)       \
    X(tool_call) X(_api_key) X(_model) X(_max_iterations) X(_executor)                    \
    X(_event_handlers) X(_messages) X(_running) X(_iteration_count) X(ACTION_DELAY)       \
    X(get_tool_definition) X(execute_action) X(get_tool_definitions)                      \
    X(_build_system_prompt) X(_serialize_block) X(_execute_tool) X(_execute_bash)         \
    X(_execute_text_editor) X(ComputerUseEvent) X(asyncio) X(sleep) X(to_thread)          \
    X(iscoroutine) X(AsyncAnthropic) X(beta) X(messages) X(create) X(APIError)            \
    X(command) X(path) X(view_range) X(file_text) X(old_str) X(new_str) X(insert_line)    \
    X(Path) X(expanduser) X(exists) X(read_text) X(write_text) X(parent) X(mkdir)         \
    X(home) X(startswith) X(Popen) X(communicate) X(TimeoutExpired) X(PIPE)               \
    X(returncode) X(computer) X(bash) X(str_replace_editor) X(view) X(str_replace)        \
    X(insert) X(undo_edit) X(_BASH_TIMEOUT) X(ComputerUseExecutor)
    ORVEX_NAMES(ORVEX_NAME_FIELD)
    object empty, zero, max_tokens, beta_flag, system_prompt, bash_tool_type,
        editor_tool_type, kw_api_key, kw_create, kw_timeout, kw_mkdir, kw_popen,
        new_group, number_abc;
};
Names *names;

// Agents with a task in progress (from the first step of run_task until its
// body has unwound).  Each entry is kept alive by the task that put it there.
std::unordered_set<PyObject *> *active_tasks;



[[noreturn]] void argument_error(const char *qualname, const char *arg, const char *what,
                                 handle value) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", qualname, arg,
                 what, Py_TYPE(value.ptr())->tp_name);
    throw Error();
}

object text_result(handle message) {
    return make_dict({{names->type, names->text}, {names->text, message}});
}
object error_result(handle message) {
    return make_dict({{names->type, names->error}, {names->error, message}});
}

// ComputerUseEvent(type, data), looked up at call time like any global.
object make_event(handle type, handle data) {
    return call(global(names->ComputerUseEvent), type, data);
}

// ---------------------------------------------------------------- ComputerUseEvent

object event_init(object self, object type, object data) {
    set_attr(self, names->type, type);
    set_attr(self, names->data, truthy(data) ? data : check(PyDict_New()));
    return nb::none();
}

object event_to_dict(object self) {
    object out = make_dict({{names->type, get_attr(self, names->type)}});
    object data = get_attr(self, names->data);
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
        check_status(PyObject_IsInstance(value.ptr(), names->number_abc.ptr())))
        return check(PyNumber_Long(value.ptr()));
    argument_error("ComputerUseAgent.__init__", "max_iterations", "int", value);
}

object agent_init(object self, object api_key, object model, object executor,
                  object max_iterations) {
    object iterations = iterations_argument(max_iterations);
    set_attr(self, names->_api_key, api_key);
    set_attr(self, names->_model, model);
    set_attr(self, names->_max_iterations, iterations);
    if (executor.is_none())
        executor = call(import_from("orvex.pc.computer_use", names->ComputerUseExecutor));
    set_attr(self, names->_executor, executor);
    set_attr(self, names->_event_handlers, check(PyList_New(0)));
    set_attr(self, names->_messages, check(PyList_New(0)));
    set_attr(self, names->_running, Py_False);
    set_attr(self, names->_iteration_count, names->zero);
    return nb::none();
}

object agent_on_event(object self, object handler) {
    call_method(get_attr(self, names->_event_handlers), names->append, handler);
    return nb::none();
}

Coro agent_emit(object self, object event) {
    Local it = check(PyObject_GetIter(get_attr(self, names->_event_handlers).ptr()));
    while (PyObject *h = PyIter_Next(it.ptr())) {
        Local handler = nb::steal(h);
        Local outcome = call(handler, event);
        Local asyncio = global(names->asyncio);
        if (truthy(call_method(asyncio, names->iscoroutine, outcome))) co_await std::move(outcome);
    }
    if (PyErr_Occurred()) throw Error();
}

object agent_get_tool_definitions(object self) {
    object computer = call_method(get_attr(self, names->_executor), names->get_tool_definition);
    object bash = make_dict({{names->type, names->bash_tool_type}, {names->name, names->bash}});
    object editor = make_dict(
        {{names->type, names->editor_tool_type}, {names->name, names->str_replace_editor}});
    object tools = check(PyList_New(3));
    PyList_SET_ITEM(tools.ptr(), 0, computer.release().ptr());
    PyList_SET_ITEM(tools.ptr(), 1, bash.release().ptr());
    PyList_SET_ITEM(tools.ptr(), 2, editor.release().ptr());
    return tools;
}

object agent_build_system_prompt(object) { return names->system_prompt; }

object agent_serialize_block(object, object block) {
    object type = get_attr(block, names->type);
    if (equals(type, names->text))
        return make_dict({{names->type, names->text}, {names->text, get_attr(block, names->text)}});
    if (equals(type, names->tool_use)) {
        object id = get_attr(block, names->id);
        object name = get_attr(block, names->name);
        object input = get_attr(block, names->input);
        return make_dict({{names->type, names->tool_use},
                          {names->id, id},
                          {names->name, name},
                          {names->input, input}});
    }
    return make_dict({{names->type, type}});
}

object agent_stop(object self) {
    set_attr(self, names->_running, Py_False);
    return nb::none();
}

object agent_is_running(object self) { return get_attr(self, names->_running); }
object agent_iteration_count(object self) { return get_attr(self, names->_iteration_count); }

// ---------------------------------------------------------------- tool execution

CoroV agent_execute_tool(object self, object tool_name, object tool_input) {
    if (equals(tool_name, names->computer)) {
        Local action = mapping_get(tool_input, names->action, names->empty);
        Local params = check(PyDict_New());
        Local items = check(PyMapping_Items(tool_input.ptr()));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            handle pair = PyList_GET_ITEM(items.ptr(), i);
            object key, value;
            unpack_pair(pair, key, value);
            if (equals(key, names->action)) continue;
            dict_set(params, key, value);
        }
        Local execute = get_attr(get_attr(self, names->_executor), names->execute_action);
        Local to_thread = get_attr(global(names->asyncio), names->to_thread);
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
    if (equals(tool_name, names->bash)) {
        Local result = co_await call_method(self, names->_execute_bash, tool_input);
        co_return result;
    }
    if (equals(tool_name, names->str_replace_editor)) {
        Local result = co_await call_method(self, names->_execute_text_editor, tool_input);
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
    object cwd = truthy(call_method(command, names->startswith, TEXT("cd ")))
                     ? nb::none()
                     : to_str(call_method(global(names->Path), names->home));
    object pipe = get_attr(subprocess, names->PIPE);
    object popen = get_attr(subprocess, names->Popen);
    object proc = call_kw(popen, {command}, names->kw_popen,
                          {Py_True, pipe, pipe, Py_True, cwd, names->new_group});
    group_started(proc);
    object outputs;
    object limit;  // _BASH_TIMEOUT as the wait read it, for the message too
    bool timed_out = false;
    with(proc, [&](handle running) {
        try {
            limit = global(names->_BASH_TIMEOUT);
            outputs =
                call_kw(get_attr(running, names->communicate), {}, names->kw_timeout, {limit});
        } catch (Error &e) {
            if (!e.matches(get_attr(subprocess, names->TimeoutExpired))) {
                kill_group(running);
                throw;
            }
            timed_out = true;
        }
        if (!timed_out) return;
        kill_group(running);
        // Windows reads the pipes on helper threads: let them finish first.
        if (kWindows) call_method(running, names->communicate);
    });
    if (timed_out)
        return error_result(cat({TEXT("Command timed out after "), fmt(limit), TEXT(" seconds")}));
    object out = check(PySequence_GetItem(outputs.ptr(), 0));
    object err = check(PySequence_GetItem(outputs.ptr(), 1));
    if (truthy(err)) out = cat({out, TEXT("\nSTDERR:\n"), err});
    object code = get_attr(proc, names->returncode);
    if (!equals(code, names->zero))
        out = cat({out, TEXT("\n(exit code: "), fmt(code), TEXT(")")});
    return text_result(truthy(out) ? out : TEXT("(no output)"));
}

CoroV agent_execute_bash(object, object tool_input) {
    Local command = mapping_get(tool_input, names->command, names->empty);
    if (!truthy(command)) co_return error_result(TEXT("No command provided"));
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
object from_editor(PyObject *result) { return check(result); }

object not_found(handle path) { return error_result(concat(TEXT("File not found: "), fmt(path))); }

object editor_command(handle command, handle path, handle file_path, handle tool_input) {
    if (equals(command, names->view)) {
        if (!truthy(call_method(file_path, names->exists))) return not_found(path);
        object content = call_method(file_path, names->read_text);
        object view_range = mapping_get(tool_input, names->view_range);
        return text_result(
            from_editor(editor::view_text(content.ptr(), path.ptr(), view_range.ptr())));
    }
    if (equals(command, names->create)) {
        object file_text = mapping_get(tool_input, names->file_text, names->empty);
        object mkdir = get_attr(get_attr(file_path, names->parent), names->mkdir);
        call_kw(mkdir, {}, names->kw_mkdir, {Py_True, Py_True});
        call_method(file_path, names->write_text, file_text);
        return text_result(concat(TEXT("Created "), fmt(path)));
    }
    if (equals(command, names->str_replace)) {
        if (!truthy(call_method(file_path, names->exists))) return not_found(path);
        object old_str = mapping_get(tool_input, names->old_str, names->empty);
        object new_str = mapping_get(tool_input, names->new_str, names->empty);
        object content = call_method(file_path, names->read_text);
        object replaced =
            from_editor(editor::replace_first(content.ptr(), old_str.ptr(), new_str.ptr()));
        if (replaced.is_none())
            return error_result(
                check(PyUnicode_FromFormat("String not found in %U: %U", fmt(path).ptr(),
                                           slice_to(old_str, kErrorQuoteChars).ptr())));
        call_method(file_path, names->write_text, replaced);
        return text_result(concat(TEXT("Replaced text in "), fmt(path)));
    }
    if (equals(command, names->insert)) {
        if (!truthy(call_method(file_path, names->exists))) return not_found(path);
        object line = mapping_get(tool_input, names->insert_line, names->zero);
        object new_str = mapping_get(tool_input, names->new_str, names->empty);
        object content = call_method(file_path, names->read_text);
        object updated = from_editor(editor::insert_line(content.ptr(), line.ptr(), new_str.ptr()));
        call_method(file_path, names->write_text, updated);
        return text_result(check(PyUnicode_FromFormat("Inserted text at line %U in %U",
                                                      fmt(line).ptr(), fmt(path).ptr())));
    }
    if (equals(command, names->undo_edit)) return text_result(TEXT("Undo not supported yet"));
    return error_result(concat(TEXT("Unknown editor command: "), fmt(command)));
}

CoroV agent_execute_text_editor(object, object tool_input) {
    Local command = mapping_get(tool_input, names->command, names->empty);
    Local path = mapping_get(tool_input, names->path, names->empty);
    if (!truthy(path)) co_return error_result(TEXT("No path provided"));
    Local file_path = call_method(call(global(names->Path), path), names->expanduser);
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
        if (PyObject_SetAttr(agent_.ptr(), names->_running.ptr(), Py_False) < 0)
            PyErr_WriteUnraisable(agent_.ptr());
    }

private:
    Local agent_;  // seen by the collector, like the body's own variables
};

// The tool_result block that carries one result back to the model.
object tool_result_block(handle id, handle result) {
    object rtype = result.is_none() ? nb::none() : mapping_get(result, names->type);
    if (equals(rtype, names->image)) {
        object media_type = check(PyObject_GetItem(result.ptr(), names->media_type.ptr()));
        object data = check(PyObject_GetItem(result.ptr(), names->base64.ptr()));
        object source = make_dict(
            {{names->type, names->base64}, {names->media_type, media_type}, {names->data, data}});
        object image = make_dict({{names->type, names->image}, {names->source, source}});
        object content = check(PyList_New(1));
        PyList_SET_ITEM(content.ptr(), 0, image.release().ptr());
        return make_dict({{names->type, names->tool_result},
                          {names->tool_use_id, id},
                          {names->content, content}});
    }
    if (equals(rtype, names->error)) {
        object message = mapping_get(result, names->error, TEXT("Unknown error"));
        return make_dict({{names->type, names->tool_result},
                          {names->tool_use_id, id},
                          {names->content, message},
                          {names->is_error, Py_True}});
    }
    object content;
    if (!result.is_none() && check_status(PySequence_Contains(result.ptr(), names->text.ptr())))
        content = check(PyObject_GetItem(result.ptr(), names->text.ptr()));
    else
        content = to_str(result);
    return make_dict(
        {{names->type, names->tool_result}, {names->tool_use_id, id}, {names->content, content}});
}

void append_message(handle self, handle entry) {
    object messages = get_attr(self, names->_messages);
    if (PyList_CheckExact(messages.ptr()))
        append(messages, entry);
    else
        call_method(messages, names->append, entry);
}

// -- the steps of a task, in the order it takes them
//
// Each event is made whole by a step and yielded by the body in a statement
// of its own: no braced list stands in an expression with co_yield (g++ 12,
// foundation/README.md "Writing a body").

object message_event(handle type, handle message) {
    return make_event(type, make_dict({{names->message, message}}));
}

// The history starts with the user's message.
void start_history(handle self, handle user_message) {
    object first = make_dict({{names->role, names->user}, {names->content, user_message}});
    object history = check(PyList_New(1));
    PyList_SET_ITEM(history.ptr(), 0, first.release().ptr());
    set_attr(self, names->_messages, history);
}

// `import anthropic`, or nothing when the package is not installed.
object import_sdk() {
    try {
        return import("anthropic");
    } catch (Error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return object();
}

Py_ssize_t iteration_limit(handle self) {
    Py_ssize_t limit = PyNumber_AsSsize_t(
        check(PyNumber_Index(get_attr(self, names->_max_iterations).ptr())).ptr(), nullptr);
    if (limit == -1 && PyErr_Occurred()) throw Error();
    return limit;
}

object iteration_event(handle self, handle number) {
    object data = make_dict(
        {{names->number, number}, {names->max, get_attr(self, names->_max_iterations)}});
    return make_event(names->iteration, data);
}

// client.beta.messages.create(...) with the history so far: the awaitable.
object model_request(handle self, handle client, handle system, handle tools) {
    object create =
        get_attr(get_attr(get_attr(client, names->beta), names->messages), names->create);
    object betas = check(PyList_New(1));
    PyList_SET_ITEM(betas.ptr(), 0, Py_NewRef(names->beta_flag.ptr()));
    object model = get_attr(self, names->_model);
    object history = get_attr(self, names->_messages);
    return call_kw(create, {}, names->kw_create,
                   {model, names->max_tokens, system, tools, history, betas});
}

// A failed request ends the task: the service's and the transport's own
// errors (anthropic.APIError) are told apart from everything else.
object request_failed_event(handle anthropic, handle exc) {
    object api_error = get_attr(anthropic, names->APIError);
    handle prefix = PyErr_GivenExceptionMatches(exc.ptr(), api_error.ptr())
                        ? TEXT("API error: ")
                        : TEXT("Unexpected error: ");
    return message_event(names->error, concat(prefix, to_str(exc)));
}

// The blocks of the reply that ask for a tool, in their order.
object tool_uses(handle blocks) {
    object found = check(PyList_New(0));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(blocks.ptr()); i < n; ++i) {
        handle block = PyList_GET_ITEM(blocks.ptr(), i);
        if (equals(get_attr(block, names->type), names->tool_use)) append(found, block);
    }
    return found;
}

object text_event(handle block) {
    object data = make_dict({{names->content, get_attr(block, names->text)}});
    return make_event(names->text, data);
}

object done_event(handle number) {
    object data =
        make_dict({{names->iterations, number}, {names->message, TEXT("Task completed")}});
    return make_event(names->done, data);
}

// The model's turn goes into the history, each block as _serialize_block
// writes it.
void record_model_turn(handle self, handle blocks) {
    Py_ssize_t count = PyList_GET_SIZE(blocks.ptr());
    object serialized = check(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        object entry =
            call_method(self, names->_serialize_block, PyList_GET_ITEM(blocks.ptr(), i));
        PyList_SET_ITEM(serialized.ptr(), i, entry.release().ptr());
    }
    append_message(self,
                   make_dict({{names->role, names->assistant}, {names->content, serialized}}));
}

object tool_call_event(handle id, handle name, handle input) {
    object data = make_dict({{names->id, id}, {names->tool, name}, {names->input, input}});
    return make_event(names->tool_call, data);
}

object tool_result_event(handle id, handle name, handle result) {
    object data = make_dict({{names->id, id}, {names->tool, name}, {names->result, result}});
    return make_event(names->tool_result, data);
}

// asyncio.sleep(ACTION_DELAY) between one tool call and the next.
object action_pause(handle self) {
    return call_method(global(names->asyncio), names->sleep, get_attr(self, names->ACTION_DELAY));
}

object limit_reached_event(handle self) {
    object message = check(PyUnicode_FromFormat(
        "Reached maximum iterations (%U). Task may be incomplete.",
        fmt(get_attr(self, names->_max_iterations)).ptr()));
    return message_event(names->error, message);
}

AsyncGen run_task(object self, object user_message) {
    // One task at a time: a second one would take over the first one's
    // history and running flag.
    if (active_tasks->count(self.ptr())) {
        co_yield message_event(names->error,
                               TEXT("A computer use task is already running on this agent"));
        co_return;
    }
    TaskGuard guard(self);
    set_attr(self, names->_running, Py_True);
    set_attr(self, names->_iteration_count, names->zero);
    co_yield message_event(names->thinking, concat(TEXT("Starting task: "), user_message));
    start_history(self, user_message);

    Local anthropic = import_sdk();
    if (!anthropic.is_valid()) {
        co_yield message_event(names->error,
                               TEXT("The 'anthropic' package is required for computer use. "
                                    "Install it with: pip install anthropic"));
        co_return;
    }
    Local client = call_kw(get_attr(anthropic, names->AsyncAnthropic), {}, names->kw_api_key,
                           {get_attr(self, names->_api_key)});
    Local tools = call_method(self, names->get_tool_definitions);
    Local system = call_method(self, names->_build_system_prompt);

    Py_ssize_t limit = iteration_limit(self);
    for (Py_ssize_t index = 0; index < limit; ++index) {
        if (!truthy(get_attr(self, names->_running))) {
            co_yield message_event(names->cancelled, TEXT("Task cancelled by user"));
            co_return;
        }
        Local number = check(PyLong_FromSsize_t(index + 1));
        set_attr(self, names->_iteration_count, number);
        co_yield iteration_event(self, number);

        // Only the model request is guarded.  The event goes out after the
        // handler: no co_yield inside a catch block.
        Local response;
        Caught failed;
        try {
            response = co_await model_request(self, client, system, tools);
        }
        ORVEX_EXCEPT_EXCEPTION(e, failed)
        if (failed) {
            Handling handling(failed);
            co_yield request_failed_event(anthropic, failed->value());
            co_return;
        }

        Local blocks = check(PySequence_List(get_attr(response, names->content).ptr()));
        Local tool_blocks = tool_uses(blocks);
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(blocks.ptr()); i < n; ++i) {
            handle block = PyList_GET_ITEM(blocks.ptr(), i);
            if (equals(get_attr(block, names->type), names->text)) co_yield text_event(block);
        }
        Py_ssize_t ntools = PyList_GET_SIZE(tool_blocks.ptr());
        if (ntools == 0) {
            co_yield done_event(number);
            co_return;
        }
        record_model_turn(self, blocks);

        Local results = check(PyList_New(0));
        for (Py_ssize_t i = 0; i < ntools; ++i) {
            handle block = PyList_GET_ITEM(tool_blocks.ptr(), i);
            Local name = get_attr(block, names->name);
            Local input = get_attr(block, names->input);
            Local id = get_attr(block, names->id);
            co_yield tool_call_event(id, name, input);
            Local result = co_await call_method(self, names->_execute_tool, name, input);
            co_yield tool_result_event(id, name, result);
            append(results, tool_result_block(id, result));
            co_await action_pause(self);
        }
        append_message(self, make_dict({{names->role, names->user}, {names->content, results}}));
    }
    co_yield limit_reached_event(self);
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
    names = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(names);
    names->empty = intern("");
    names->zero = nb::int_(0);
    names->max_tokens = nb::int_(kMaxTokens);
    names->beta_flag = intern("computer-use-2025-01-24");
    names->system_prompt = system_prompt();
    names->bash_tool_type = intern("bash_20250124");
    names->editor_tool_type = intern("text_editor_20250124");
    names->kw_api_key = kwnames({"api_key"});
    names->kw_create = kwnames({"model", "max_tokens", "system", "tools", "messages", "betas"});
    names->kw_timeout = kwnames({"timeout"});
    names->kw_mkdir = kwnames({"parents", "exist_ok"});
    GroupOption group = new_group_option();
    names->kw_popen =
        kwnames({"shell", "stdout", "stderr", "text", "cwd", PyUnicode_AsUTF8(group.name.ptr())});
    names->new_group = group.value;
    names->number_abc = get_attr(import("numbers"), nb::str("Number"));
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

// What the module imports for its own use, as module globals: looked up at
// call time, so a host or a test that patches one sees its patch used.
void set_globals(const Module &mod) {
    mod.set("asyncio", import("asyncio"));
    mod.set("logging", import("logging"));
    mod.set("Path", import_from("pathlib", nb::str("Path")));
    mod.set("logger", call_method(import("logging"), nb::str("getLogger"),
                                  nb::str("orvex.agent.computer_use")));
    mod.set("_BASH_TIMEOUT", nb::int_(kBashTimeoutSeconds));
}

} // namespace

NB_MODULE(deskhand, m) {
    init_names();
    // Never destroyed: module objects outlive every static destructor.
    Module &mod = *new Module(m);
    this_module = &mod;

    check_status(PyObject_SetAttrString(m.ptr(), "__doc__", str(kModuleDoc).ptr()));
    set_globals(mod);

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
                    {P("self"), P("type", Check::Str).ann(str_t),
                     P("data", Check::MappingOrNone).ann(data_t).def(Py_None)},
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
        .attr("ACTION_DELAY", nb::float_(kActionDelaySeconds))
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

// orvex.connectors.chatrelay — the Discord bridge: queues the messages the
// host's Discord bot receives, runs them one at a time through the standard
// agent, mirrors the activity to every browser client and answers in the
// Discord channel, screenshots included.
#include "foundation/orvex.hpp"


#include <optional>

using namespace orvex;

namespace {

// Characters of a Discord message quoted in log lines.
constexpr Py_ssize_t kLogQuoteChars = 80;
// Characters of the agent's text quoted in debug lines.
constexpr Py_ssize_t kAgentTextLogChars = 100;
// Characters of a failure's text in the error reply sent to Discord, and in
// the processing error that ends a turn's reply.
constexpr Py_ssize_t kErrorReplyChars = 500;
constexpr Py_ssize_t kProcessingErrorChars = 300;
// Tool calls listed by name under a reply's "Actions"; the rest are only
// counted, so that a long turn does not bury the answer.
constexpr Py_ssize_t kActionsListed = 8;
// Seconds the worker waits for a queued message before it looks at
// `_running` again: how soon it notices stop() when the queue is idle.
constexpr double kQueuePollSeconds = 2.0;

// The module once imported.  `global(names->x)` is Python's `x` in one of its
// functions: looked up when the call is made, so that a patch takes effect.
const Module *this_module;
inline object global(handle name) { return this_module->global(name); }

// Interned names and fixed texts, created once at import.
struct Names {
#define ORVEX_NAMES(X)                                                                       \
    X(logger) X(asyncio) X(base64) X(tempfile) X(Path) X(_bridge) X(DiscordBridge)          \
    X(_running) X(_processing) X(_queue) X(_worker_task) X(Queue) X(create_task)            \
    X(wait_for) X(CancelledError) X(get) X(put) X(done) X(cancel) X(get_state)              \
    X(connector_manager) X(discord) X(is_configured) X(agent) X(set_message_handler)        \
    X(start) X(stop) X(_on_discord_message) X(_process_queue) X(_handle_message)            \
    X(_send_reply) X(_send_screenshot) X(_get_discord) X(_get_agent) X(author_name)         \
    X(author_display_name) X(channel_id) X(_channel_id) X(send_typing) X(send_message)      \
    X(send_file) X(success) X(message_ids) X(message) X(manager) X(broadcast)               \
    X(process_message) X(to_dict) X(type) X(data) X(content) X(text) X(tool_call)           \
    X(tool_result) X(error) X(tool) X(arguments) X(operation) X(plan) X(memory)             \
    X(screenshot) X(image_base64) X(source) X(discord_message) X(b64decode)                 \
    X(NamedTemporaryFile) X(name) X(write) X(unlink) X(strip)
    ORVEX_NAMES(ORVEX_NAME_FIELD)
    object m_server, m_sockhub, empty, newline, timeout, kw_timeout, kw_channel_id,
        kw_caption_channel, kw_suffix_delete, kw_missing_ok;
};
Names *names;

object logger() { return global(names->logger); }


// logger.exception(f"{what}{e}") for the failure `failed` being handled.
void log_failure(handle what, const Caught &failed) {
    log_exception(logger(), concat(what, fmt(failed->value())), *failed);
}

// `with cm as f: f.write(data)` — leaving the block closes the file.
void write_within(handle cm, handle data) {
    with(cm, [&](handle f) { call_method(f, names->write, data); });
}

// `Path(path).unlink(missing_ok=True)`, run as the `finally` of a step that
// may have failed with `pending`: a failure of the removal replaces an
// ordinary failure (with it as context), but never a cancellation, which
// must reach the task; the removal failure is then only logged.
void remove_file(handle path, Caught &pending) {
    Handling cleanup(pending);
    auto unlink = [&] {
        object p = call(global(names->Path), path);
        call_kw(get_attr(p, names->unlink), {}, names->kw_missing_ok, {Py_True});
    };
    if (!pending || is_exception(*pending)) {
        try {
            unlink();
        } catch (...) {
            pending.reset();  // replaced, and its __context__ (Handling above)
            throw;
        }
        return;
    }
    Caught failed;
    try {
        unlink();
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed) {
        Handling handling(failed);
        log(logger(), Level::Error,
            concat(TEXT("Failed to send screenshot to Discord: "), fmt(failed->value())));
    }
}

// ---------------------------------------------------------------- lookups

object bridge_get_discord(object) {
    Caught failed;
    try {
        object get_state = import_from(names->m_server, names->get_state);
        object state = call(get_state);
        object connector_mgr = mapping_get(state, names->connector_manager);
        if (!truthy(connector_mgr)) return nb::none();
        object connector = mapping_get(connector_mgr, names->discord);
        if (truthy(connector) && truthy(get_attr(connector, names->is_configured)))
            return connector;
        return nb::none();
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    Handling handling(failed);
    log(logger(), Level::Error,
        cat({TEXT("Failed to get Discord connector: "), fmt(failed->value())}));
    return nb::none();
}

object bridge_get_agent(object) {
    Caught failed;
    try {
        object get_state = import_from(names->m_server, names->get_state);
        return mapping_get(call(get_state), names->agent);
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    Handling handling(failed);
    log(logger(), Level::Error, cat({TEXT("Failed to get agent: "), fmt(failed->value())}));
    return nb::none();
}

// ---------------------------------------------------------------- lifecycle

object bridge_init(object self) {
    set_attr(self, names->_running, Py_False);
    set_attr(self, names->_processing, Py_False);
    set_attr(self, names->_queue, call_method(global(names->asyncio), names->Queue));
    set_attr(self, names->_worker_task, Py_None);
    return nb::none();
}

object bridge_is_running(object self) { return get_attr(self, names->_running); }

Coro bridge_start(object self) {
    if (truthy(get_attr(self, names->_running))) {
        log(logger(), Level::Info, TEXT("Discord bridge already running"));
        co_return;
    }
    Local connector = call_method(self, names->_get_discord);
    if (!truthy(connector)) {
        log(logger(), Level::Error,
            TEXT("Cannot start Discord bridge \u2014 Discord connector not available or not "
                 "configured"));
        co_return;
    }
    call_method(connector, names->set_message_handler, get_attr(self, names->_on_discord_message));
    log(logger(), Level::Info, TEXT("Message handler registered"));
    co_await call_method(connector, names->start);
    log(logger(), Level::Info, TEXT("Discord bot started"));
    set_attr(self, names->_running, Py_True);
    Local create_task = get_attr(global(names->asyncio), names->create_task);
    Local worker = call_method(self, names->_process_queue);
    set_attr(self, names->_worker_task, call(create_task, worker));
    log(logger(), Level::Info, TEXT("Discord bridge started \u2014 two-way messaging active"));
}

Coro bridge_stop(object self) {
    set_attr(self, names->_running, Py_False);
    Local task = get_attr(self, names->_worker_task);
    if (truthy(task) && !truthy(call_method(task, names->done))) {
        call_method(task, names->cancel);
        // The worker's CancelledError is the one caused here and is
        // swallowed.  If the task calling stop() is cancelled while it
        // waits, asyncio passes that on to the worker, which may end
        // normally or with a CancelledError that looks like our own: the
        // caller's cancellation count tells them apart.
        Py_ssize_t cancels_before = cancel_requests();
        Caught failed;
        try {
            co_await task;
        } catch (Error &e) {
            failed.emplace(std::move(e));
        }
        if (failed && !failed->matches(get_attr(global(names->asyncio), names->CancelledError)))
            rethrow(failed);
        if (failed && cancel_requests() > cancels_before) rethrow(failed);
        keep_cancellation(cancels_before);
    }
    set_attr(self, names->_worker_task, Py_None);
    Local connector = call_method(self, names->_get_discord);
    if (truthy(connector)) co_await call_method(connector, names->stop);
    log(logger(), Level::Info, TEXT("Discord bridge stopped"));
}

// ---------------------------------------------------------------- queue

Coro bridge_on_discord_message(object self, object text, object metadata) {
    Local author = dict_get(metadata, names->author_name, TEXT("unknown"));
    log(logger(), Level::Info,
        cat({TEXT("Queuing Discord message from "), fmt(author), TEXT(": "),
             fmt(slice_to(text, kLogQuoteChars))}));
    Local item = check(PyTuple_Pack(2, text.ptr(), metadata.ptr()));
    co_await call_method(get_attr(self, names->_queue), names->put, item);
}

Coro bridge_process_queue(object self) {
    log(logger(), Level::Info, TEXT("Queue processor started"));
    while (truthy(get_attr(self, names->_running))) {
        Local item;
        Caught wait_failed;
        try {
            Local wait_for = get_attr(global(names->asyncio), names->wait_for);
            Local get = call_method(get_attr(self, names->_queue), names->get);
            Local pending = call_kw(wait_for, {get}, names->kw_timeout, {names->timeout});
            item = co_await std::move(pending);
        } catch (Error &e) {
            wait_failed.emplace(std::move(e));
        }
        if (wait_failed) {
            if (wait_failed->matches(PyExc_TimeoutError)) continue;
            if (wait_failed->matches(get_attr(global(names->asyncio), names->CancelledError)))
                break;
            rethrow(wait_failed);
        }
        Local text, metadata;
        unpack_pair(item, text, metadata);
        item = object();
        log(logger(), Level::Info,
            concat(TEXT("Processing queued message: "), fmt(slice_to(text, kLogQuoteChars))));

        set_attr(self, names->_processing, Py_True);
        Caught escaped;
        try {
            Caught failed;
            try {
                co_await call_method(self, names->_handle_message, text, metadata);
            }
            ORVEX_EXCEPT_EXCEPTION(e, failed)
            if (failed) {
                Handling handling(failed);
                log_failure(TEXT("Error processing Discord message: "), failed);
                // A failure of the error reply itself costs only that reply:
                // the worker goes on with the next message.
                Caught reply_failed;
                try {
                    Local reply = concat(TEXT("\u26A0\uFE0F Sorry, I encountered an error:\n"),
                                         slice_to(to_str(failed->value()), kErrorReplyChars));
                    co_await call_method(self, names->_send_reply, reply, metadata);
                }
                ORVEX_EXCEPT_EXCEPTION(e, reply_failed)
                if (reply_failed) {
                    Handling inner(reply_failed);
                    log_failure(TEXT("Failed to send error reply to Discord: "), reply_failed);
                }
            }
        } catch (...) {
            escaped.capture();
        }
        {
            Handling cleanup(escaped);
            set_attr(self, names->_processing, Py_False);
        }
        if (escaped) rethrow(escaped);
    }
}

// ---------------------------------------------------------------- one message

// connector.send_typing(channel_id=...): the awaitable.
object send_typing(handle connector, handle channel_id) {
    return call_kw(get_attr(connector, names->send_typing), {}, names->kw_channel_id,
                   {channel_id});
}

// The incoming message as the web clients show it: the broadcast to await.
object echo_to_web(handle text, handle metadata) {
    object manager = import_from(names->m_sockhub, names->manager);
    object display = dict_get(metadata, names->author_display_name, TEXT("User"));
    object content =
        cat({TEXT("\U0001F4AC **Discord** ("), fmt(display), TEXT("): "), fmt(text)});
    object echo = make_dict({{names->type, names->discord_message},
                             {names->content, content},
                             {names->source, names->discord}});
    return call_method(manager, names->broadcast, echo);
}

// An agent event for the web clients: the broadcast to await.  Only that is
// held across the await; nothing else made here is linked to the body.
object forward_to_web(handle event) {
    object manager = import_from(names->m_sockhub, names->manager);
    object message = call_method(event, names->to_dict);
    return call_method(manager, names->broadcast, message);
}

// "🔧 tool" or "🔧 tool.operation", as the reply lists a tool call.
object tool_summary(handle tool_name, handle data) {
    object no_arguments = check(PyDict_New());
    object arguments = mapping_get(data, names->arguments, no_arguments);
    object operation = mapping_get(arguments, names->operation, names->empty);
    if (!truthy(operation)) return cat({TEXT("\U0001F527 "), fmt(tool_name)});
    return cat({TEXT("\U0001F527 "), fmt(tool_name), TEXT("."), fmt(operation)});
}

// What the bridge does for an agent event besides taking it into the reply.
enum class FollowUp { Nothing, RefreshTyping, SendScreenshot };

// One agent event summed up into the reply: text and errors into
// `response_parts`, tool calls (the planner's and the memory's aside) into
// `tool_summaries`, each logged.  A tool call asks for the typing indicator
// again; a screenshot in a tool result (left in `image`) to be sent.
FollowUp summarise_event(handle event, handle response_parts, handle tool_summaries,
                         object &image) {
    object type = get_attr(event, names->type);
    object data = get_attr(event, names->data);
    object content;
    if (equals(type, names->text) && truthy(content = mapping_get(data, names->content))) {
        append(response_parts, content);
        log(logger(), Level::Debug,
            concat(TEXT("Agent text: "), fmt(slice_to(content, kAgentTextLogChars))));
        return FollowUp::Nothing;
    }
    if (equals(type, names->tool_call)) {
        object tool_name = mapping_get(data, names->tool, names->empty);
        if (equals(tool_name, names->plan) || equals(tool_name, names->memory))
            return FollowUp::Nothing;
        object summary = tool_summary(tool_name, data);
        append(tool_summaries, summary);
        log(logger(), Level::Debug, concat(TEXT("Agent tool call: "), summary));
        return FollowUp::RefreshTyping;
    }
    if (equals(type, names->tool_result)) {
        if (!truthy(mapping_get(data, names->screenshot))) return FollowUp::Nothing;
        image = mapping_get(data, names->image_base64);
        return truthy(image) ? FollowUp::SendScreenshot : FollowUp::Nothing;
    }
    if (equals(type, names->error)) {
        object error_msg = mapping_get(data, names->message, TEXT("Unknown error"));
        append(response_parts, concat(TEXT("\u26A0\uFE0F "), fmt(error_msg)));
        log(logger(), Level::Warning, concat(TEXT("Agent error event: "), fmt(error_msg)));
    } else if (equals(type, names->done)) {
        log(logger(), Level::Info, TEXT("Agent processing complete"));
    }
    return FollowUp::Nothing;
}

// The one reply: the agent's text (or a word that it did something, or
// nothing), then the tool calls, the first kActionsListed of them by name.
object compose_reply(handle response_parts, handle tool_summaries, long screenshots_sent) {
    object joined = check(PyUnicode_Join(names->newline.ptr(), response_parts.ptr()));
    object reply = call_method(joined, names->strip);
    Py_ssize_t n_tools = PyList_GET_SIZE(tool_summaries.ptr());
    if (!truthy(reply))
        reply = nb::borrow(n_tools || screenshots_sent
                               ? TEXT("\u2705 Done!")
                               : TEXT("I received your message but had no response to give. "
                                      "Could you try rephrasing?"));
    if (!n_tools) return reply;
    object shown = check(PyList_GetSlice(tool_summaries.ptr(), 0, kActionsListed));
    object actions = check(PyUnicode_Join(names->newline.ptr(), shown.ptr()));
    if (n_tools > kActionsListed)
        actions = concat(actions, check(PyUnicode_FromFormat("\n... and %zd more",
                                                             n_tools - kActionsListed)));
    return cat({reply, TEXT("\n\n\U0001F4CB Actions:\n"), actions});
}

Coro bridge_handle_message(object self, object text, object metadata) {
    Local agent = call_method(self, names->_get_agent);
    Local connector = call_method(self, names->_get_discord);
    if (!truthy(agent)) {
        log(logger(), Level::Error, TEXT("Agent not available for Discord message processing"));
        Local reply = nb::borrow(TEXT("\u26A0\uFE0F Orvex agent is not initialized. Please check "
                                      "the web UI and ensure an API key is configured."));
        co_await call_method(self, names->_send_reply, reply, metadata);
        co_return;
    }
    if (!truthy(connector)) {
        log(logger(), Level::Error, TEXT("Discord connector not available"));
        co_return;
    }
    Local channel_id = dict_get(metadata, names->channel_id);
    co_await send_typing(connector, channel_id);

    Caught echo_failed;
    try {
        co_await echo_to_web(text, metadata);
    }
    ORVEX_EXCEPT_EXCEPTION(e, echo_failed)
    if (echo_failed) {
        Handling handling(echo_failed);
        log(logger(), Level::Debug,
            cat({TEXT("Could not broadcast to WebSocket: "), fmt(echo_failed->value())}));
    }

    Local response_parts = check(PyList_New(0));
    Local tool_summaries = check(PyList_New(0));
    long screenshots_sent = 0;
    Caught failed;
    try {
        log(logger(), Level::Info, TEXT("Sending message to agent for processing..."));
        Local events = call_method(agent, names->process_message, text);
        Local it = aiter(events);
        while (auto event = co_await next_item(it)) {
            // Every event goes to the web clients; a failure costs only its copy.
            Caught forward_failed;
            try {
                co_await forward_to_web(*event);
            }
            ORVEX_EXCEPT_EXCEPTION(e, forward_failed)
            forward_failed.reset();

            Local image;
            FollowUp next = summarise_event(*event, response_parts, tool_summaries, image);
            if (next == FollowUp::RefreshTyping) {
                co_await send_typing(connector, channel_id);
            } else if (next == FollowUp::SendScreenshot) {
                Local sent = co_await call_method(self, names->_send_screenshot, image,
                                                  channel_id, connector);
                if (truthy(sent)) ++screenshots_sent;
            }
        }
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed) {
        Handling handling(failed);
        log_exception(logger(), TEXT("Agent processing failed for Discord message"), *failed);
        append(response_parts, concat(TEXT("\u26A0\uFE0F Processing error: "),
                                      slice_to(to_str(failed->value()), kProcessingErrorChars)));
        failed.reset();
    }

    Local reply = compose_reply(response_parts, tool_summaries, screenshots_sent);
    // Built like the f-string (str of the int), not through a printf-style
    // formatter, which costs several times as much.
    log(logger(), Level::Info,
        cat({TEXT("Sending reply to Discord ("),
             to_str(nb::int_(PyUnicode_GetLength(reply.ptr()))), TEXT(" chars)")}));
    co_await call_method(self, names->_send_reply, reply, metadata);
}

// ---------------------------------------------------------------- replies

Coro bridge_send_reply(object self, object text, object metadata) {
    Local connector = call_method(self, names->_get_discord);
    if (!truthy(connector)) {
        log(logger(), Level::Error,
            TEXT("Cannot send reply \u2014 Discord connector not available"));
        co_return;
    }
    Local channel_id = dict_get(metadata, names->channel_id);
    if (!truthy(channel_id)) channel_id = get_attr(connector, names->_channel_id);
    if (!truthy(channel_id)) {
        log(logger(), Level::Error, TEXT("Cannot send reply \u2014 no channel_id"));
        co_return;
    }
    Local pending = call_kw(get_attr(connector, names->send_message), {text}, names->kw_channel_id,
                             {channel_id});
    Local result = co_await std::move(pending);
    if (truthy(mapping_get(result, names->success)))
        log(logger(), Level::Info,
            cat({TEXT("Reply sent to Discord (msg_ids="),
                 fmt(mapping_get(result, names->message_ids)), TEXT(")")}));
    else
        log(logger(), Level::Error,
            concat(TEXT("Failed to send Discord reply: "),
                   fmt(mapping_get(result, names->message))));
}

CoroV bridge_send_screenshot(object /*self*/, object image_base64, object channel_id,
                             object discord_conn) {
    bool delivered = false;
    Caught failed;
    try {
        Local img_bytes = call_method(global(names->base64), names->b64decode, image_base64);
        Local named = get_attr(global(names->tempfile), names->NamedTemporaryFile);
        Local tmp = call_kw(named, {}, names->kw_suffix_delete, {TEXT(".png"), Py_False});
        // The file exists from here on: whatever happens next, it is removed,
        // so a part-written screenshot never stays behind.
        Local tmp_path = get_attr(tmp, names->name);
        Caught step_failed;
        try {
            write_within(tmp, img_bytes);
            Local upload =
                call_kw(get_attr(discord_conn, names->send_file), {tmp_path},
                        names->kw_caption_channel, {TEXT("\U0001F4F8 Screenshot"), channel_id});
            Local result = co_await std::move(upload);
            if (truthy(mapping_get(result, names->success))) {
                log(logger(), Level::Info, TEXT("Screenshot sent to Discord"));
                delivered = true;
            } else {
                log(logger(), Level::Warning,
                    concat(TEXT("Failed to send screenshot to Discord: "),
                           fmt(mapping_get(result, names->message))));
            }
        } catch (...) {
            step_failed.capture();
        }
        tmp = object();
        remove_file(tmp_path, step_failed);
        if (step_failed) rethrow(step_failed);
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed) {
        Handling handling(failed);
        log(logger(), Level::Error,
            concat(TEXT("Failed to send screenshot to Discord: "), fmt(failed->value())));
        co_return nb::bool_(false);
    }
    co_return nb::bool_(delivered);
}

// ---------------------------------------------------------------- accessor

object get_chatrelay() {
    if (global(names->_bridge).is_none())
        set_attr(this_module->module(), names->_bridge, call(global(names->DiscordBridge)));
    return global(names->_bridge);
}

// ---------------------------------------------------------------- module

const char *const MODULE_DOC =
    "Discord \u2194 Agent bridge \u2014 makes Discord a full two-way interface to Orvex.\n"
    "\n"
    "Flow:\n"
    "  1. User sends message in a Discord channel\n"
    "  2. discord.py client picks it up via on_message\n"
    "  3. This bridge receives it via the on_message callback\n"
    "  4. Sends a typing indicator to the channel\n"
    "  5. Routes it through the Standard Agent (same as WebSocket chat)\n"
    "  6. Collects the agent's text response events\n"
    "  7. Sends the response back to the user via Discord\n"
    "  8. Also broadcasts events to WebSocket so the UI stays in sync\n"
    "  9. Screenshots and files generated during processing are sent as attachments\n"
    "\n"
    "The bridge processes messages sequentially via a queue to prevent\n"
    "concurrent agent calls from interfering with each other.\n";

void init_names() {
    names = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(names);
    names->m_server = intern("orvex.gateway.server");
    names->m_sockhub = intern("orvex.gateway.sockhub");
    names->empty = intern("");
    names->newline = intern("\n");
    names->timeout = check(PyFloat_FromDouble(kQueuePollSeconds));
    names->kw_timeout = kwnames({"timeout"});
    names->kw_channel_id = kwnames({"channel_id"});
    names->kw_caption_channel = kwnames({"caption", "channel_id"});
    names->kw_suffix_delete = kwnames({"suffix", "delete"});
    names->kw_missing_ok = kwnames({"missing_ok"});
}

} // namespace

NB_MODULE(chatrelay, m) {
    init_names();
    // Never destroyed: module objects outlive every static destructor.
    Module &mod = *new Module(m);
    this_module = &mod;
    set_attr(m, nb::str("__doc__"), nb::str(MODULE_DOC));

    mod.set("asyncio", import("asyncio"));
    mod.set("base64", import("base64"));
    mod.set("logging", import("logging"));
    mod.set("tempfile", import("tempfile"));
    mod.set("Path", import_from("pathlib", nb::str("Path")));
    object Any = import_from("typing", nb::str("Any"));
    mod.set("Any", Any);

    handle str_t((PyObject *) &PyUnicode_Type), bool_t((PyObject *) &PyBool_Type);
    handle int_t((PyObject *) &PyLong_Type), none(Py_None);
    object dict_str_any = check(Py_GenericAlias((PyObject *) &PyDict_Type,
                                                nb::make_tuple(str_t, Any).ptr()));
    object int_str = check(PyNumber_Or(int_t.ptr(), str_t.ptr()));
    object channel_t = check(PyNumber_Or(int_str.ptr(), Py_None));

    mod.set("logger", call_method(import("logging"), nb::str("getLogger"),
                                  nb::str("orvex.connectors.chatrelay")));

    object is_running = function(
        mod.name(), FuncInfo{"is_running", "DiscordBridge.is_running", nullptr, bool_t},
        bridge_is_running, {P("self")});
    object is_running_prop = call(handle((PyObject *) &PyProperty_Type), is_running);

    object cls =
        ClassBuilder(mod, "DiscordBridge",
                     "Routes Discord messages through the Orvex agent and sends responses back.")
            .method("__init__", bridge_init, {P("self")}, nullptr, none)
            .method("start", bridge_start, {P("self")},
                    "Start the bridge \u2014 begins processing incoming Discord messages.", none)
            .method("stop", bridge_stop, {P("self")}, "Stop the bridge.", none)
            .attr("is_running", is_running_prop)
            .method("_get_discord", bridge_get_discord, {P("self")},
                    "Get the Discord connector from the server state.")
            .method("_get_agent", bridge_get_agent, {P("self")},
                    "Get the Orvex agent from the server state.")
            .method("_on_discord_message", bridge_on_discord_message,
                    {P("self"), P("text", Check::Str).ann(str_t),
                     P("metadata", Check::Dict).ann(dict_str_any)},
                    "Callback when a Discord message arrives \u2014 queue it for processing.", none)
            .method("_process_queue", bridge_process_queue, {P("self")},
                    "Worker that processes queued Discord messages one at a time.", none)
            .method("_handle_message", bridge_handle_message,
                    {P("self"), P("text", Check::Str).ann(str_t),
                     P("metadata", Check::Dict).ann(dict_str_any)},
                    "Route a Discord message through the agent and send the response back.", none)
            .method("_send_reply", bridge_send_reply,
                    {P("self"), P("text", Check::Str).ann(str_t),
                     P("metadata", Check::Dict).ann(dict_str_any)},
                    "Send a reply back to the Discord channel.", none)
            .method("_send_screenshot", bridge_send_screenshot,
                    {P("self"), P("image_base64", Check::Str).ann(str_t),
                     P("channel_id").ann(channel_t), P("discord_conn").ann(Any)},
                    "Decode a base64 screenshot and send it as a file to Discord.", bool_t)
            .finish();

    mod.set("_bridge", none);
    mod.def({"get_chatrelay", nullptr, "Get or create the singleton Discord bridge.", cls},
            get_chatrelay, {});
}

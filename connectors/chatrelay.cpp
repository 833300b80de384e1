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

const Module *M;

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
    object m_server, m_sockhub, empty, newline, dot, timeout, kw_timeout, kw_channel_id, kw_caption_channel,
        kw_suffix_delete, kw_missing_ok, t_png, t_caption, t_unknown, t_user, t_unknown_error,
        t_warning, t_done_reply, t_no_response, t_actions, t_agent_not_initialized,
        t_error_reply, t_processing_error;
};
Names *S;

object logger() { return M->global(S->logger); }

object asyncio() { return M->global(S->asyncio); }



// `a, b = item`
void unpack2(handle item, object &a, object &b) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        a = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        b = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        return;
    }
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item.ptr())->tp_name);
        }
        throw Error();
    }
    object iter = nb::steal(it);
    object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw Error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw Error();
        }
        got[i] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw Error();
    a = std::move(got[0]);
    b = std::move(got[1]);
}

// `with cm as f: f.write(data)` — leaving the block closes the file.
void write_within(handle cm, handle data) {
    with(cm, [&](handle f) { call_method(f, S->write, data); });
}

// `Path(path).unlink(missing_ok=True)`, run as the `finally` of a step that
// may have failed with `pending`: a failure of the removal replaces an
// ordinary failure (with it as context), but never a cancellation, which
// must reach the task; the removal failure is then only logged.
void remove_file(handle path, Caught &pending) {
    Handling cleanup(pending);
    auto unlink = [&] {
        object p = call(M->global(S->Path), path);
        call_kw(get_attr(p, S->unlink), {}, S->kw_missing_ok, {Py_True});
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
        object get_state = import_from(S->m_server, S->get_state);
        object state = call(get_state);
        object connector_mgr = mapping_get(state, S->connector_manager);
        if (!truthy(connector_mgr)) return nb::none();
        object connector = mapping_get(connector_mgr, S->discord);
        if (truthy(connector) && truthy(get_attr(connector, S->is_configured))) return connector;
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
        object get_state = import_from(S->m_server, S->get_state);
        return mapping_get(call(get_state), S->agent);
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    Handling handling(failed);
    log(logger(), Level::Error, cat({TEXT("Failed to get agent: "), fmt(failed->value())}));
    return nb::none();
}

// ---------------------------------------------------------------- lifecycle

object bridge_init(object self) {
    set_attr(self, S->_running, Py_False);
    set_attr(self, S->_processing, Py_False);
    set_attr(self, S->_queue, call_method(asyncio(), S->Queue));
    set_attr(self, S->_worker_task, Py_None);
    return nb::none();
}

object bridge_is_running(object self) { return get_attr(self, S->_running); }

Coro bridge_start(object self) {
    if (truthy(get_attr(self, S->_running))) {
        log(logger(), Level::Info, TEXT("Discord bridge already running"));
        co_return;
    }
    Local connector = call_method(self, S->_get_discord);
    if (!truthy(connector)) {
        log(logger(), Level::Error,
            TEXT("Cannot start Discord bridge \u2014 Discord connector not available or not "
                 "configured"));
        co_return;
    }
    call_method(connector, S->set_message_handler, get_attr(self, S->_on_discord_message));
    log(logger(), Level::Info, TEXT("Message handler registered"));
    co_await call_method(connector, S->start);
    log(logger(), Level::Info, TEXT("Discord bot started"));
    set_attr(self, S->_running, Py_True);
    Local create_task = get_attr(asyncio(), S->create_task);
    Local worker = call_method(self, S->_process_queue);
    set_attr(self, S->_worker_task, call(create_task, worker));
    log(logger(), Level::Info, TEXT("Discord bridge started \u2014 two-way messaging active"));
}

Coro bridge_stop(object self) {
    set_attr(self, S->_running, Py_False);
    Local task = get_attr(self, S->_worker_task);
    if (truthy(task) && !truthy(call_method(task, S->done))) {
        call_method(task, S->cancel);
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
        if (failed && !failed->matches(get_attr(asyncio(), S->CancelledError))) rethrow(failed);
        if (failed && cancel_requests() > cancels_before) rethrow(failed);
        keep_cancellation(cancels_before);
    }
    set_attr(self, S->_worker_task, Py_None);
    Local connector = call_method(self, S->_get_discord);
    if (truthy(connector)) co_await call_method(connector, S->stop);
    log(logger(), Level::Info, TEXT("Discord bridge stopped"));
}

// ---------------------------------------------------------------- queue

Coro bridge_on_discord_message(object self, object text_, object metadata) {
    Local author = dict_get(metadata, S->author_name, S->t_unknown);
    log(logger(), Level::Info,
        cat({TEXT("Queuing Discord message from "), fmt(author), TEXT(": "),
             fmt(slice_to(text_, kLogQuoteChars))}));
    Local item = check(PyTuple_Pack(2, text_.ptr(), metadata.ptr()));
    co_await call_method(get_attr(self, S->_queue), S->put, item);
}

Coro bridge_process_queue(object self) {
    log(logger(), Level::Info, TEXT("Queue processor started"));
    while (truthy(get_attr(self, S->_running))) {
        Local item;
        Caught wait_failed;
        try {
            Local wait_for = get_attr(asyncio(), S->wait_for);
            Local get = call_method(get_attr(self, S->_queue), S->get);
            Local pending = call_kw(wait_for, {get}, S->kw_timeout, {S->timeout});
            item = co_await std::move(pending);
        } catch (Error &e) {
            wait_failed.emplace(std::move(e));
        }
        if (wait_failed) {
            if (wait_failed->matches(PyExc_TimeoutError)) continue;
            if (wait_failed->matches(get_attr(asyncio(), S->CancelledError))) break;
            rethrow(wait_failed);
        }
        Local text_, metadata;
        unpack2(item, text_, metadata);
        item = object();
        log(logger(), Level::Info,
            concat(TEXT("Processing queued message: "), fmt(slice_to(text_, kLogQuoteChars))));

        set_attr(self, S->_processing, Py_True);
        Caught escaped;
        try {
            Caught failed;
            try {
                co_await call_method(self, S->_handle_message, text_, metadata);
            }
            ORVEX_EXCEPT_EXCEPTION(e, failed)
            if (failed) {
                Handling handling(failed);
                log_exception(logger(),
                              concat(TEXT("Error processing Discord message: "),
                                     fmt(failed->value())),
                              *failed);
                // A failure of the error reply itself costs only that reply:
                // the worker goes on with the next message.
                Caught reply_failed;
                try {
                    Local reply = concat(S->t_error_reply, slice_to(to_str(failed->value()), kErrorReplyChars));
                    co_await call_method(self, S->_send_reply, reply, metadata);
                }
                ORVEX_EXCEPT_EXCEPTION(e, reply_failed)
                if (reply_failed) {
                    Handling inner(reply_failed);
                    log_exception(logger(),
                                  concat(TEXT("Failed to send error reply to Discord: "),
                                         fmt(reply_failed->value())),
                                  *reply_failed);
                }
            }
        } catch (...) {
            escaped.capture();
        }
        {
            Handling cleanup(escaped);
            set_attr(self, S->_processing, Py_False);
        }
        if (escaped) rethrow(escaped);
    }
}

// ---------------------------------------------------------------- one message

Coro bridge_handle_message(object self, object text_, object metadata) {
    Local agent = call_method(self, S->_get_agent);
    Local connector = call_method(self, S->_get_discord);
    if (!truthy(agent)) {
        log(logger(), Level::Error, TEXT("Agent not available for Discord message processing"));
        co_await call_method(self, S->_send_reply, S->t_agent_not_initialized, metadata);
        co_return;
    }
    if (!truthy(connector)) {
        log(logger(), Level::Error, TEXT("Discord connector not available"));
        co_return;
    }
    Local channel_id = dict_get(metadata, S->channel_id);
    Local typing = call_kw(get_attr(connector, S->send_typing), {}, S->kw_channel_id, {channel_id});
    co_await std::move(typing);

    // Echo the incoming message to the web clients.
    Caught echo_failed;
    try {
        Local manager = import_from(S->m_sockhub, S->manager);
        Local display = dict_get(metadata, S->author_display_name, S->t_user);
        Local content = cat({TEXT("\U0001F4AC **Discord** ("), fmt(display), TEXT("): "),
                              fmt(text_)});
        Local echo = make_dict({{S->type, S->discord_message},
                                 {S->content, content},
                                 {S->source, S->discord}});
        Local pending = call_method(manager, S->broadcast, echo);
        co_await std::move(pending);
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
        Local events = call_method(agent, S->process_message, text_);
        Local it = aiter(events);
        while (auto event = co_await next_item(it)) {
            // Every event goes to the web clients; a failure costs only its copy.
            Caught forward_failed;
            try {
                // Only the broadcast is held across the await: the rest is
                // released before it, so no other variable is linked.
                Local pending;
                {
                    object manager = import_from(S->m_sockhub, S->manager);
                    object message = call_method(*event, S->to_dict);
                    pending = call_method(manager, S->broadcast, message);
                }
                co_await std::move(pending);
            }
            ORVEX_EXCEPT_EXCEPTION(e, forward_failed)
            forward_failed.reset();

            Local type = get_attr(*event, S->type);
            Local data = get_attr(*event, S->data);
            Local content;
            if (equals(type, S->text) && truthy(content = mapping_get(data, S->content))) {
                append(response_parts, content);
                log(logger(), Level::Debug, concat(TEXT("Agent text: "), fmt(slice_to(content, kAgentTextLogChars))));
            } else if (equals(type, S->tool_call)) {
                Local tool_name = mapping_get(data, S->tool, S->empty);
                if (!equals(tool_name, S->plan) && !equals(tool_name, S->memory)) {
                    Local no_arguments = check(PyDict_New());
                    Local arguments = mapping_get(data, S->arguments, no_arguments);
                    Local operation = mapping_get(arguments, S->operation, S->empty);
                    Local summary = truthy(operation)
                                         ? cat({TEXT("\U0001F527 "), fmt(tool_name), S->dot,
                                                fmt(operation)})
                                         : cat({TEXT("\U0001F527 "), fmt(tool_name)});
                    append(tool_summaries, summary);
                    log(logger(), Level::Debug, concat(TEXT("Agent tool call: "), summary));
                    Local refresh = call_kw(get_attr(connector, S->send_typing), {},
                                             S->kw_channel_id, {channel_id});
                    co_await std::move(refresh);
                }
            } else if (equals(type, S->tool_result)) {
                if (truthy(mapping_get(data, S->screenshot))) {
                    Local image = mapping_get(data, S->image_base64);
                    if (truthy(image)) {
                        Local pending = call_method(self, S->_send_screenshot, image, channel_id,
                                                     connector);
                        Local sent = co_await std::move(pending);
                        if (truthy(sent)) ++screenshots_sent;
                    }
                }
            } else if (equals(type, S->error)) {
                Local error_msg = mapping_get(data, S->message, S->t_unknown_error);
                append(response_parts, concat(S->t_warning, fmt(error_msg)));
                log(logger(), Level::Warning, concat(TEXT("Agent error event: "), fmt(error_msg)));
            } else if (equals(type, S->done)) {
                log(logger(), Level::Info, TEXT("Agent processing complete"));
            }
        }
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed) {
        Handling handling(failed);
        log_exception(logger(), TEXT("Agent processing failed for Discord message"), *failed);
        append(response_parts, concat(S->t_processing_error, slice_to(to_str(failed->value()), kProcessingErrorChars)));
        failed.reset();
    }

    // Compose the one reply.
    Local joined = check(PyUnicode_Join(S->newline.ptr(), response_parts.ptr()));
    Local final_response = call_method(joined, S->strip);
    Py_ssize_t n_tools = PyList_GET_SIZE(tool_summaries.ptr());
    if (!truthy(final_response))
        final_response = (n_tools || screenshots_sent) ? S->t_done_reply : S->t_no_response;
    if (n_tools) {
        Local shown = check(PyList_GetSlice(tool_summaries.ptr(), 0, 8));
        Local actions = check(PyUnicode_Join(S->newline.ptr(), shown.ptr()));
        if (n_tools > 8)
            actions = concat(actions, check(PyUnicode_FromFormat("\n... and %zd more", n_tools - 8)));
        final_response = cat({final_response, S->t_actions, actions});
    }
    // Built like the f-string (str of the int), not through a printf-style
    // formatter, which costs several times as much.
    log(logger(), Level::Info,
        cat({TEXT("Sending reply to Discord ("),
             to_str(nb::int_(PyUnicode_GetLength(final_response.ptr()))), TEXT(" chars)")}));
    co_await call_method(self, S->_send_reply, final_response, metadata);
}

// ---------------------------------------------------------------- replies

Coro bridge_send_reply(object self, object text_, object metadata) {
    Local connector = call_method(self, S->_get_discord);
    if (!truthy(connector)) {
        log(logger(), Level::Error, TEXT("Cannot send reply \u2014 Discord connector not available"));
        co_return;
    }
    Local channel_id = dict_get(metadata, S->channel_id);
    if (!truthy(channel_id)) channel_id = get_attr(connector, S->_channel_id);
    if (!truthy(channel_id)) {
        log(logger(), Level::Error, TEXT("Cannot send reply \u2014 no channel_id"));
        co_return;
    }
    Local pending = call_kw(get_attr(connector, S->send_message), {text_}, S->kw_channel_id,
                             {channel_id});
    Local result = co_await std::move(pending);
    if (truthy(mapping_get(result, S->success)))
        log(logger(), Level::Info,
            cat({TEXT("Reply sent to Discord (msg_ids="), fmt(mapping_get(result, S->message_ids)),
                 TEXT(")")}));
    else
        log(logger(), Level::Error,
            concat(TEXT("Failed to send Discord reply: "), fmt(mapping_get(result, S->message))));
}

CoroV bridge_send_screenshot(object /*self*/, object image_base64, object channel_id,
                             object discord_conn) {
    bool delivered = false;
    Caught failed;
    try {
        Local img_bytes = call_method(M->global(S->base64), S->b64decode, image_base64);
        Local named = get_attr(M->global(S->tempfile), S->NamedTemporaryFile);
        Local tmp = call_kw(named, {}, S->kw_suffix_delete, {S->t_png, Py_False});
        // The file exists from here on: whatever happens next, it is removed,
        // so a part-written screenshot never stays behind.
        Local tmp_path = get_attr(tmp, S->name);
        Caught step_failed;
        try {
            write_within(tmp, img_bytes);
            Local upload = call_kw(get_attr(discord_conn, S->send_file), {tmp_path},
                                    S->kw_caption_channel, {S->t_caption, channel_id});
            Local result = co_await std::move(upload);
            if (truthy(mapping_get(result, S->success))) {
                log(logger(), Level::Info, TEXT("Screenshot sent to Discord"));
                delivered = true;
            } else {
                log(logger(), Level::Warning,
                    concat(TEXT("Failed to send screenshot to Discord: "),
                           fmt(mapping_get(result, S->message))));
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
    if (M->global(S->_bridge).is_none())
        set_attr(M->module(), S->_bridge, call(M->global(S->DiscordBridge)));
    return M->global(S->_bridge);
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
    S = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(S);
    S->m_server = intern("orvex.gateway.server");
    S->m_sockhub = intern("orvex.gateway.sockhub");
    S->empty = intern("");
    S->newline = intern("\n");
    S->dot = intern(".");
    S->timeout = check(PyFloat_FromDouble(2.0));
    S->kw_timeout = nb::make_tuple("timeout");
    S->kw_channel_id = nb::make_tuple("channel_id");
    S->kw_caption_channel = nb::make_tuple("caption", "channel_id");
    S->kw_suffix_delete = nb::make_tuple("suffix", "delete");
    S->kw_missing_ok = nb::make_tuple("missing_ok");
    S->t_png = intern(".png");
    S->t_caption = intern("\U0001F4F8 Screenshot");
    S->t_unknown = intern("unknown");
    S->t_user = intern("User");
    S->t_unknown_error = intern("Unknown error");
    S->t_warning = intern("\u26A0\uFE0F ");
    S->t_done_reply = intern("\u2705 Done!");
    S->t_no_response =
        intern("I received your message but had no response to give. Could you try rephrasing?");
    S->t_actions = intern("\n\n\U0001F4CB Actions:\n");
    S->t_agent_not_initialized =
        intern("\u26A0\uFE0F Orvex agent is not initialized. Please check the web UI and ensure an "
               "API key is configured.");
    S->t_error_reply = intern("\u26A0\uFE0F Sorry, I encountered an error:\n");
    S->t_processing_error = intern("\u26A0\uFE0F Processing error: ");
}

} // namespace

NB_MODULE(chatrelay, m) {
    init_names();
    // Never destroyed: module objects outlive every static destructor.
    Module &mod = *new Module(m);
    M = &mod;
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

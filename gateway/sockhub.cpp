// orvex.gateway.sockhub — the WebSocket gateway between the browser UI and
// the assistant's agents: admits clients, dispatches their JSON messages,
// answers control messages and streams agent turns back.
#include "foundation/orvex.hpp"
#include "gateway/origin_rule.hpp"

#include <string>

using namespace orvex;

namespace {

// WebSocket close codes (RFC 6455, section 7.4, and IANA's registry).
constexpr long kClosePolicyViolation = 1008;  // an origin that is not allowed, a stuck client
constexpr long kCloseTryAgainLater = 1013;    // the connection limit is reached
// Clients served at once: the default of _MAX_SOCKHUB_CONNECTIONS.
constexpr long kMaxConnections = 50;
// Seconds a send may wait for a client that takes no data: the default of
// _SEND_TIMEOUT.
constexpr double kSendTimeoutSeconds = 5.0;
// Messages of a resumed conversation sent back to the client.
constexpr long kResumedHistoryLimit = 200;
// Heartbeat interval in seconds when neither the message nor the config
// names one.
constexpr long kDefaultHeartbeatSeconds = 300;
// The iteration limit shown when an agent event carries none (the agent's
// own default).
constexpr long kDefaultMaxIterations = 50;
// Characters of the user's text quoted in log lines.
constexpr Py_ssize_t kLogQuoteChars = 80;

const Module *M;

// Interned names and fixed texts, created once at import.
struct Names {
#define ORVEX_NAMES(X)                                                                       \
    X(type) X(message) X(content) X(chat) X(approve) X(new_conversation)                    \
    X(resume_conversation) X(heartbeat_control) X(stop_task) X(ping) X(pong) X(error)       \
    X(approval_id) X(approved) X(success) X(approval_resolved) X(conversation_id)           \
    X(conversation_started) X(conversation_resumed) X(messages) X(task_stopped) X(info)     \
    X(heartbeat_status) X(status) X(interval) X(paused) X(action) X(start) X(stop)          \
    X(pause) X(resume) X(running) X(stopped) X(agent) X(cu_agent) X(heartbeat)              \
    X(guardrails) X(config) X(memory) X(get_state) X(_agent_lock) X(logger) X(manager)      \
    X(_connections) X(accept) X(close) X(send_json) X(receive_text) X(append) X(remove)     \
    X(json) X(loads) X(_handle_message) X(_handle_chat) X(_handle_approval)                 \
    X(_handle_new_conversation) X(_handle_resume_conversation) X(_handle_heartbeat_control) \
    X(_handle_stop_task) X(_handle_standard_chat) X(_handle_computer_use_chat)              \
    X(_should_use_computer_use) X(_MAX_SOCKHUB_CONNECTIONS) X(_FORCE_CU_KEYWORDS)           \
    X(WebSocketDisconnect) X(APIRouter) X(websocket) X(connect) X(disconnect) X(broadcast)  \
    X(resolve_approval) X(conversation) X(start_conversation) X(get_messages) X(limit)      \
    X(is_running) X(is_paused) X(cancel) X(reset_consecutive) X(strip) X(lower)             \
    X(attachments) X(computer_use) X(process_message) X(to_dict) X(tool_approval_needed)    \
    X(run_task) X(data) X(get) X(id) X(tool) X(input) X(arguments) X(computer) X(result)    \
    X(tool_call) X(tool_result) X(text) X(thinking) X(iteration) X(done) X(cancelled)       \
    X(number) X(max) X(iterations) X(screenshot) X(image_base64) X(base64) X(image)         \
    X(ComputerUseEvent) X(headers) X(origin) X(host) X(url) X(scheme) X(mode) X(code)       \
    X(reason) X(standard) X(asyncio) X(timeout) X(_SEND_TIMEOUT) X(ensure_future)          \
    X(add_done_callback) X(discard) X(add) X(_closing) X(args)
    ORVEX_NAMES(ORVEX_NAME_FIELD)
    object empty, kw_code_reason, kw_code, kw_limit, kw_attachments, t_unknown_error,
        t_task_cancelled, t_screenshot_captured, t_computer_dot, i0, default_max_iterations,
        resumed_history_limit, default_heartbeat_seconds;
};
Names *S;

object logger() { return M->global(S->logger); }

object get_state() { return call(import_from("orvex.gateway.server", S->get_state)); }

bool timed_out(const Error &e) { return e.matches(PyExc_TimeoutError); }

// Every send of the gateway has a time limit (`_SEND_TIMEOUT`, read when a
// send has to wait): a peer that stops reading (a frozen or sleeping tab)
// fills the transport's buffer, and `send_json` would then wait for it
// forever while a broadcast holds up every later client, or a turn holds
// the agent lock.  Past the limit the send fails with TimeoutError.
//
// The first step of the send is taken at once; a send that completes there,
// the usual case, costs no timer and no extra coroutine.
Coro finish_send(object iter, object yielded) {
    Local limit = M->global(S->_SEND_TIMEOUT);
    AsyncWith with;
    co_await with.enter(call_method(M->global(S->asyncio), S->timeout, limit));
    try {
        co_await continue_await(std::move(iter), std::move(yielded));
    } catch (...) {
        with.capture();
    }
    Caught failed;
    try {
        co_await with.exit();
    } catch (...) {
        failed.capture();
    }
    if (!failed) co_return;
    // asyncio's TimeoutError says nothing; the logs should say what ran out.
    object args = get_attr(failed->value(), S->args);
    if (timed_out(*failed) && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0)
        set_attr(failed->value(), S->args,
                 nb::make_tuple(cat({TEXT("the client took no data for "), fmt(limit), TEXT(" s")})));
    rethrow(failed);
}

PyObject *with_send_limit(PyObject *iter, PyObject *yielded) noexcept {
    object it = nb::steal(iter), y = nb::steal(yielded);
    return at_c_boundary<PyObject *>(nullptr, [&] {
        return to_python_within_await(finish_send(std::move(it), std::move(y)),
                                      S->send_json.ptr(), S->send_json.ptr())
            .release()
            .ptr();
    });
}

PyAwaiter send_json(handle ws, handle msg) {
    return awaiting(call_method(ws, S->send_json, msg), with_send_limit);
}


// A client whose send ran out of time is dropped: its socket is closed with
// 1008 so that its receive loop ends.  The close runs as a task of its own
// (kept in `_closing` until done): it may itself wait on the stuck peer
// until the framework gives up on it, and nobody should wait for that.  A
// close that fails (the socket went meanwhile) has nothing left to do.
Coro close_quietly(object websocket) {
    Caught ignored;
    try {
        Local closing = call_kw(get_attr(websocket, S->close), {}, S->kw_code,
                                 {nb::int_(kClosePolicyViolation)});
        co_await closing;
    }
    ORVEX_EXCEPT_EXCEPTION(e, ignored)
}

void close_stuck(handle websocket) {
    object closing = to_python(close_quietly(nb::borrow(websocket)), S->close.ptr(), S->close.ptr());
    object task = call_method(M->global(S->asyncio), S->ensure_future, closing);
    object pending = M->global(S->_closing);
    call_method(pending, S->add, task);
    call_method(task, S->add_done_callback, get_attr(pending, S->discard));
}

// A client that a turn found stuck is dropped as a broadcast drops one: it
// leaves the manager's list at once, so that it holds no place under the
// connection limit while its close waits on it, and is closed with 1008.
// Its endpoint, back in its receive loop, disconnects it again when the
// loop ends; the manager takes that for a socket no longer listed.
void drop_stuck(handle websocket) {
    call_method(M->global(S->manager), S->disconnect, websocket);
    close_stuck(websocket);
}

object error_reply(handle text) { return make_dict({{S->type, S->error}, {S->message, text}}); }


// ---------------------------------------------------------------- manager

object manager_init(object self) {
    set_attr(self, S->_connections, check(PyList_New(0)));
    return nb::none();
}

CoroV manager_connect(object self, object websocket) {
    Local connections = get_attr(self, S->_connections);
    Local limit = M->global(S->_MAX_SOCKHUB_CONNECTIONS);
    Local count = check(PyLong_FromSsize_t(PyObject_Size(connections.ptr())));
    if (PyErr_Occurred()) throw Error();
    if (check_status(PyObject_RichCompareBool(count.ptr(), limit.ptr(), Py_GE))) {
        co_await call_method(websocket, S->accept);
        Local closing = call_kw(get_attr(websocket, S->close), {}, S->kw_code_reason,
                         {nb::int_(kCloseTryAgainLater), TEXT("Too many connections")});
        co_await closing;
        log(logger(), Level::Warning,
            cat({TEXT("Rejected WebSocket \u2014 limit of "), to_str(limit), TEXT(" reached")}));
        co_return nb::bool_(false);
    }
    co_await call_method(websocket, S->accept);
    connections = get_attr(self, S->_connections);
    call_method(connections, S->append, websocket);
    Py_ssize_t n = PyObject_Size(connections.ptr());
    if (n < 0) throw Error();
    log(logger(), Level::Info, check(PyUnicode_FromFormat("Client connected (%zd total)", n)));
    co_return nb::bool_(true);
}

object manager_disconnect(object self, object websocket) {
    object connections = get_attr(self, S->_connections);
    if (check_status(PySequence_Contains(connections.ptr(), websocket.ptr())))
        call_method(connections, S->remove, websocket);
    Py_ssize_t n = PyObject_Size(connections.ptr());
    if (n < 0) throw Error();
    log(logger(), Level::Info, check(PyUnicode_FromFormat("Client disconnected (%zd total)", n)));
    return nb::none();
}

Coro manager_broadcast(object self, object message) {
    // The sends are awaited one by one and the list may change meanwhile:
    // walk a snapshot and skip sockets that were removed before their turn.
    Local connections = get_attr(self, S->_connections);
    Local snapshot = check(PySequence_List(connections.ptr()));
    Local dead, stuck;
    Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        handle ws = PyList_GET_ITEM(snapshot.ptr(), i);
        bool in_place = PyList_CheckExact(connections.ptr()) &&
                        PyList_GET_SIZE(connections.ptr()) > i &&
                        PyList_GET_ITEM(connections.ptr(), i) == ws.ptr();
        if (!in_place && !check_status(PySequence_Contains(connections.ptr(), ws.ptr())))
            continue;
        Caught failed;
        try {
            co_await send_json(ws, message);
        }
        ORVEX_EXCEPT_EXCEPTION(e, failed)
        if (!failed) continue;
        Handling handling(failed);
        if (!dead.is_valid()) dead = check(PyList_New(0));
        append(dead, ws);
        if (timed_out(*failed)) {
            log(logger(), Level::Warning, concat(TEXT("Client dropped: "), to_str(failed->value())));
            if (!stuck.is_valid()) stuck = check(PyList_New(0));
            append(stuck, ws);
        }
    }
    if (!dead.is_valid()) co_return;
    for (Py_ssize_t i = 0, nd = PyList_GET_SIZE(dead.ptr()); i < nd; ++i) {
        handle ws = PyList_GET_ITEM(dead.ptr(), i);
        if (check_status(PySequence_Contains(connections.ptr(), ws.ptr())))
            call_method(connections, S->remove, ws);
    }
    if (!stuck.is_valid()) co_return;
    for (Py_ssize_t i = 0, ns = PyList_GET_SIZE(stuck.ptr()); i < ns; ++i)
        close_stuck(PyList_GET_ITEM(stuck.ptr(), i));
}

// ---------------------------------------------------------------- endpoint

std::string utf8(handle s) {
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw Error();
    return std::string(p, (size_t) n);
}

// The closure of an endpoint: (normalised origins or None, host names or None).
bool origin_allowed(handle websocket, handle allowed) {
    object headers = get_attr(websocket, S->headers);
    object origin = mapping_get(headers, S->origin);
    if (origin.is_none()) return true;
    object host = mapping_get(headers, S->host);
    std::optional<std::string> host_text;
    if (!host.is_none()) host_text = utf8(to_str(host));
    std::string scheme = utf8(to_str(get_attr(get_attr(websocket, S->url), S->scheme)));
    handle origins = PyTuple_GET_ITEM(allowed.ptr(), 0), hosts = PyTuple_GET_ITEM(allowed.ptr(), 1);
    auto listed = [](handle set, const std::string &name) {
        return !set.is_none() && check_status(PySet_Contains(set.ptr(), str(name).ptr()));
    };
    return gateway::origin_admitted(
        utf8(to_str(origin)), host_text ? &*host_text : nullptr, scheme == "wss" || scheme == "https",
        [&](const std::string &o) { return listed(origins, o); },
        [&](const std::string &h) { return listed(hosts, h); });
}

// A set of the texts of `items` as `normalise` makes them, or None for None.
// One text where a collection belongs would be taken letter by letter, and
// a listing meant to admit one name would admit single letters instead.
template <class F> object text_set(const char *what, handle items, F normalise) {
    if (items.is_none()) return nb::none();
    if (PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr()))
        raise(PyExc_TypeError, (std::string(what) + " must be a collection of texts, not " +
                                Py_TYPE(items.ptr())->tp_name)
                                   .c_str());
    object set = check(PySet_New(nullptr));
    object it = check(PyObject_GetIter(items.ptr()));
    while (PyObject *o = PyIter_Next(it.ptr())) {
        object item = nb::steal(o);
        check_status(PySet_Add(set.ptr(), str(normalise(utf8(to_str(item)))).ptr()));
    }
    if (PyErr_Occurred()) throw Error();
    return set;
}

Coro websocket_endpoint(Closure allowed, object websocket) {
    if (!origin_allowed(websocket, allowed.value)) {
        Local origin = mapping_get(get_attr(websocket, S->headers), S->origin);
        Local closing = call_kw(get_attr(websocket, S->close), {}, S->kw_code, {nb::int_(kClosePolicyViolation)});
        co_await closing;
        log(logger(), Level::Warning,
            cat({TEXT("Rejected WebSocket \u2014 origin "), to_str(origin), TEXT(" not allowed")}));
        co_return;
    }
    Local admitted = co_await call_method(M->global(S->manager), S->connect, websocket);
    if (!truthy(admitted)) co_return;
    Caught failed;
    try {
        for (;;) {
            Local raw = co_await call_method(websocket, S->receive_text);
            Local parsed = call_method(M->global(S->json), S->loads, raw);
            co_await call(M->global(S->_handle_message), websocket, parsed);
        }
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    Handling handling(failed);
    if (!failed->matches(M->global(S->WebSocketDisconnect)))
        log_exception(logger(), TEXT("WebSocket error"), *failed);
    call_method(M->global(S->manager), S->disconnect, websocket);
}

object create_sockhub_router(object allowed_origins, object allowed_hosts) {
    object allowed = nb::make_tuple(
        text_set("allowed_origins", allowed_origins,
                 [](const std::string &o) { return gateway::normalise_origin(o); }),
        text_set("allowed_hosts", allowed_hosts,
                 [](const std::string &h) { return gateway::lower_ascii(h); }));
    object ws_type = M->global(nb::str("WebSocket"));
    object endpoint = function(
        M->name(),
        FuncInfo{"websocket_endpoint", "create_sockhub_router.<locals>.websocket_endpoint",
                 nullptr, handle(Py_None)},
        websocket_endpoint, {P("websocket").ann(ws_type)}, allowed);
    object router = call(M->global(S->APIRouter));
    object decorate = call_method(router, S->websocket, TEXT("/sockhub"));
    call(decorate, endpoint);
    return router;
}

// ---------------------------------------------------------------- dispatch

Coro handle_message(object websocket, object message) {
    Local type = dict_get(message, S->type);
    static const std::pair<object Names::*, object Names::*> routes[] = {
        {&Names::chat, &Names::_handle_chat},
        {&Names::approve, &Names::_handle_approval},
        {&Names::new_conversation, &Names::_handle_new_conversation},
        {&Names::resume_conversation, &Names::_handle_resume_conversation},
        {&Names::heartbeat_control, &Names::_handle_heartbeat_control},
        {&Names::stop_task, &Names::_handle_stop_task},
    };
    for (auto &[value, handler] : routes) {
        if (!equals(type, S->*value)) continue;
        Local h = M->global(S->*handler);
        if (handler == &Names::_handle_new_conversation || handler == &Names::_handle_stop_task)
            co_await call(h, websocket);
        else
            co_await call(h, websocket, message);
        co_return;
    }
    if (equals(type, S->ping)) {
        Local reply = make_dict({{S->type, S->pong}});
        co_await send_json(websocket, reply);
        co_return;
    }
    co_await send_json(websocket,
                       error_reply(check(PyUnicode_FromFormat("Unknown message type: %S",
                                                              type.ptr()))));
}

Coro handle_approval(object websocket, object message) {
    Local state = get_state();
    Local guardrails = mapping_get(state, S->guardrails);
    Local approval_id = dict_get(message, S->approval_id);
    Local approved = dict_get(message, S->approved, Py_False);
    if (!truthy(guardrails)) {
        co_await send_json(websocket, error_reply(TEXT("Guardrails not initialized")));
        co_return;
    }
    if (!truthy(approval_id)) {
        co_await send_json(websocket, error_reply(TEXT("Missing approval_id")));
        co_return;
    }
    Local success = call_method(guardrails, S->resolve_approval, approval_id, approved);
    Local reply = make_dict({{S->type, S->approval_resolved},
                               {S->approval_id, approval_id},
                               {S->approved, approved},
                               {S->success, success}});
    co_await send_json(websocket, reply);
}

Coro handle_new_conversation(object websocket) {
    Local agent = mapping_get(get_state(), S->agent);
    if (!truthy(agent)) co_return;
    Local id = co_await call_method(get_attr(agent, S->conversation), S->start_conversation);
    Local reply = make_dict({{S->type, S->conversation_started}, {S->conversation_id, id}});
    co_await send_json(websocket, reply);
}

Coro handle_resume_conversation(object websocket, object message) {
    Local state = get_state();
    Local agent = mapping_get(state, S->agent);
    Local id = dict_get(message, S->conversation_id);
    if (!truthy(agent) || !truthy(id)) co_return;
    co_await call_method(get_attr(agent, S->conversation), S->resume_conversation, id);
    Local memory = check(PyObject_GetItem(state.ptr(), S->memory.ptr()));
    Local fetching = call_kw(get_attr(memory, S->get_messages), {id}, S->kw_limit,
                                       {S->resumed_history_limit});
    Local messages = co_await fetching;
    Local reply = make_dict({{S->type, S->conversation_resumed},
                              {S->conversation_id, id},
                              {S->messages, messages}});
    co_await send_json(websocket, reply);
}

Coro handle_stop_task(object websocket) {
    Local state = get_state();
    Local agent = mapping_get(state, S->agent);
    Local cu_agent = mapping_get(state, S->cu_agent);
    bool stopped = false;
    if (truthy(cu_agent) && truthy(get_attr(cu_agent, S->is_running))) {
        call_method(cu_agent, S->stop);
        stopped = true;
    }
    if (truthy(agent)) {
        call_method(agent, S->cancel);
        stopped = true;
    }
    Local reply = stopped ? make_dict({{S->type, S->task_stopped},
                                        {S->message, TEXT("Task stopped")}})
                           : make_dict({{S->type, S->info},
                                        {S->message, TEXT("No task is currently running")}});
    co_await send_json(websocket, reply);
}

Coro handle_heartbeat_control(object websocket, object message) {
    Local state = get_state();
    Local heartbeat = mapping_get(state, S->heartbeat);
    Local config = mapping_get(state, S->config);
    if (!truthy(heartbeat)) {
        co_await send_json(websocket, error_reply(TEXT("Heartbeat not initialized")));
        co_return;
    }
    Local action = dict_get(message, S->action, S->empty);
    Local interval = dict_get(message, S->interval);
    Local reply;
    if (equals(action, S->start)) {
        Local chosen = interval;
        if (!truthy(chosen))
            chosen = truthy(config) ? get_attr(get_attr(config, S->heartbeat), S->interval) : S->default_heartbeat_seconds;
        call_method(heartbeat, S->start, chosen);
        reply = make_dict({{S->type, S->heartbeat_status}, {S->status, S->running}, {S->interval, chosen}});
    } else if (equals(action, S->stop)) {
        call_method(heartbeat, S->stop);
        reply = make_dict({{S->type, S->heartbeat_status}, {S->status, S->stopped}});
    } else if (equals(action, S->pause)) {
        call_method(heartbeat, S->pause);
        reply = make_dict({{S->type, S->heartbeat_status}, {S->status, S->paused}});
    } else if (equals(action, S->resume)) {
        call_method(heartbeat, S->resume);
        reply = make_dict({{S->type, S->heartbeat_status}, {S->status, S->running}});
    } else if (equals(action, S->status)) {
        Local running = truthy(get_attr(heartbeat, S->is_running)) ? S->running : S->stopped;
        reply = make_dict({{S->type, S->heartbeat_status},
                           {S->status, running},
                           {S->paused, get_attr(heartbeat, S->is_paused)},
                           {S->interval, get_attr(heartbeat, S->interval)}});
    } else {
        reply = error_reply(check(PyUnicode_FromFormat("Unknown heartbeat action: %S", action.ptr())));
    }
    co_await send_json(websocket, reply);
}

// ---------------------------------------------------------------- chat routing

object should_use_computer_use(object message) {
    object lowered = call_method(message, S->lower);
    object keywords = M->global(S->_FORCE_CU_KEYWORDS);
    object it = check(PyObject_GetIter(keywords.ptr()));
    while (PyObject *k = PyIter_Next(it.ptr())) {
        object phrase = nb::steal(k);
        if (check_status(PySequence_Contains(lowered.ptr(), phrase.ptr())))
            return nb::bool_(true);
    }
    if (PyErr_Occurred()) throw Error();
    return nb::bool_(false);
}

Coro handle_chat(object websocket, object message) {
    Local state = get_state();
    Local agent = mapping_get(state, S->agent);
    Local cu_agent = mapping_get(state, S->cu_agent);
    Local heartbeat = mapping_get(state, S->heartbeat);
    if (!truthy(agent) && !truthy(cu_agent)) {
        co_await send_json(websocket, error_reply(TEXT("Agent not initialized")));
        co_return;
    }
    Local content = call_method(dict_get(message, S->content, S->empty), S->strip);
    if (!truthy(content)) co_return;
    Local attachments = dict_get(message, S->attachments);
    if (truthy(heartbeat)) call_method(heartbeat, S->reset_consecutive);
    Local use_cu = dict_get(message, S->computer_use);
    if (use_cu.is_none())
        use_cu = nb::bool_(!cu_agent.is_none() &&
                           truthy(call(M->global(S->_should_use_computer_use), content)));
    if (truthy(use_cu) && truthy(cu_agent)) {
        co_await call(M->global(S->_handle_computer_use_chat), websocket, cu_agent, content);
    } else if (truthy(agent)) {
        Local turn = call_kw(M->global(S->_handle_standard_chat), {websocket, agent, content},
                         S->kw_attachments, {attachments});
        co_await turn;
    } else {
        co_await send_json(websocket, error_reply(TEXT("No suitable agent available")));
    }
}

Coro handle_standard_chat(object websocket, object agent, object user_text, object attachments) {
    Local lock = import_from("orvex.gateway.server", S->_agent_lock);
    log(logger(), Level::Info,
        concat(TEXT("Standard agent handling: "), slice_to(user_text, kLogQuoteChars)));
    Local reply = make_dict({{S->type, S->mode},
                              {S->mode, S->standard},
                              {S->message, TEXT("\U0001F5A5\uFE0F Computer Use mode \u2014 "
                                                "I can see and control your screen")}});
    co_await send_json(websocket, reply);
    bool client_gone = false;
    Caught failed;
    try {
        AsyncWith with;
        co_await with.enter(lock);
        try {
            Local events = call_kw(get_attr(agent, S->process_message), {user_text},
                                    S->kw_attachments, {attachments});
            Local it = aiter(events);
            while (auto event = co_await next_item(it)) {
                if (client_gone) continue;
                Caught send_failed;
                try {
                    co_await send_json(websocket, call_method(*event, S->to_dict));
                }
                ORVEX_EXCEPT_EXCEPTION(e, send_failed)
                if (send_failed) {
                    Handling handling(send_failed);
                    log(logger(), Level::Warning,
                        concat(TEXT("Client disconnected during processing: "),
                               to_str(send_failed->value())));
                    client_gone = true;
                    // A client too slow to take the event is gone as well.
                    if (timed_out(*send_failed)) drop_stuck(websocket);
                    continue;
                }
                if (equals(get_attr(*event, S->type), S->tool_approval_needed)) {
                    Caught ignored;
                    try {
                        co_await call_method(M->global(S->manager), S->broadcast,
                                             call_method(*event, S->to_dict));
                    }
                    ORVEX_EXCEPT_EXCEPTION(e, ignored)
                }
            }
        } catch (...) {
            with.capture();
        }
        co_await with.exit();
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (!failed) co_return;
    Handling handling(failed);
    log_exception(logger(), TEXT("Standard agent error"), *failed);
    if (client_gone) co_return;
    Caught ignored;
    try {
        co_await send_json(websocket, error_reply(concat(TEXT("Agent error: "),
                                                         to_str(failed->value()))));
    }
    ORVEX_EXCEPT_EXCEPTION(e, ignored)
}

// ---------------------------------------------------------------- computer-use streaming

object computer_use_message(handle event) {
    object type = get_attr(event, S->type);
    object data = get_attr(event, S->data);
    auto get = [&](handle key, handle dflt) { return mapping_get(data, key, dflt); };
    if (equals(type, S->tool_call)) {
        object name = get(S->tool, S->empty);
        object input = get(S->input, check(PyDict_New()));
        object shown = name;
        if (equals(name, S->computer)) {
            object action = PyDict_Check(input.ptr()) ? mapping_get(input, S->action, S->empty)
                                                     : object(S->empty);
            shown = concat(S->t_computer_dot, check(PyObject_Format(action.ptr(), S->empty.ptr())));
        }
        return make_dict({{S->type, S->tool_call},
                          {S->id, get(S->id, S->empty)},
                          {S->tool, shown},
                          {S->arguments, input}});
    }
    if (equals(type, S->tool_result)) {
        object msg = make_dict({{S->type, S->tool_result},
                                {S->id, get(S->id, S->empty)},
                                {S->tool, get(S->tool, S->empty)}});
        object result = get(S->result, check(PyDict_New()));
        if (PyDict_Check(result.ptr())) {
            object rtype = mapping_get(result, S->type);
            if (equals(rtype, S->image)) {
                dict_set(msg, S->screenshot, Py_True);
                dict_set(msg, S->image_base64, mapping_get(result, S->base64, S->empty));
                dict_set(msg, S->result, S->t_screenshot_captured);
            } else if (equals(rtype, S->error)) {
                dict_set(msg, S->result, mapping_get(result, S->error, S->t_unknown_error));
                dict_set(msg, S->error, Py_True);
            } else if (check_status(PySequence_Contains(result.ptr(), S->text.ptr()))) {
                dict_set(msg, S->result, check(PyObject_GetItem(result.ptr(), S->text.ptr())));
            } else {
                dict_set(msg, S->result, to_str(result));
            }
        } else {
            dict_set(msg, S->result, to_str(result));
        }
        return msg;
    }
    if (equals(type, S->text))
        return make_dict({{S->type, S->text}, {S->content, get(S->content, S->empty)}});
    if (equals(type, S->thinking))
        return make_dict({{S->type, S->thinking}, {S->message, get(S->message, S->empty)}});
    if (equals(type, S->iteration))
        return make_dict({{S->type, S->iteration},
                          {S->number, get(S->number, S->i0)},
                          {S->max, get(S->max, S->default_max_iterations)}});
    if (equals(type, S->done))
        return make_dict({{S->type, S->done}, {S->iterations, get(S->iterations, S->i0)}});
    if (equals(type, S->error))
        return make_dict({{S->type, S->error}, {S->message, get(S->message, S->t_unknown_error)}});
    if (equals(type, S->cancelled))
        return make_dict({{S->type, S->cancelled}, {S->message, get(S->message, S->t_task_cancelled)}});
    return object();
}

Coro handle_computer_use_chat(object websocket, object cu_agent, object user_text) {
    import_from("orvex.core.deskhand", S->ComputerUseEvent);
    log(logger(), Level::Info,
        concat(TEXT("Computer Use agent handling: "), slice_to(user_text, kLogQuoteChars)));
    Local reply = make_dict({{S->type, S->mode},
                                  {S->mode, S->computer_use},
                                  {S->message, TEXT("Using Computer Use mode \u2014 I can see and "
                                                    "control your screen")}});
    co_await send_json(websocket, reply);
    Caught failed;
    bool sending = false;
    try {
        Local it = aiter(call_method(cu_agent, S->run_task, user_text));
        while (auto event = co_await next_item(it)) {
            Local msg = computer_use_message(*event);
            if (!msg.is_valid()) continue;
            sending = true;
            co_await send_json(websocket, msg);
            sending = false;
        }
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (!failed) co_return;
    Handling handling(failed);
    log_exception(logger(), TEXT("Computer Use agent error"), *failed);
    // A client too slow to take an event is gone, as in a standard turn: it
    // is dropped from the list and closed with 1008 (queued behind what it
    // was sent, so a tab that wakes up learns why) and gets no error reply,
    // which would only wait on it again.  A time-out of the agent's own is
    // a failure of the task.
    if (sending && timed_out(*failed)) {
        drop_stuck(websocket);
        co_return;
    }
    co_await send_json(websocket, error_reply(concat(TEXT("Computer Use error: "),
                                                     to_str(failed->value()))));
}

// ---------------------------------------------------------------- module

void init_names() {
    S = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(S);
    S->empty = intern("");
    S->kw_code_reason = nb::make_tuple("code", "reason");
    S->kw_code = nb::make_tuple("code");
    S->kw_limit = nb::make_tuple("limit");
    S->kw_attachments = nb::make_tuple("attachments");
    S->t_unknown_error = intern("Unknown error");
    S->t_task_cancelled = intern("Task cancelled");
    S->t_screenshot_captured = intern("Screenshot captured");
    S->t_computer_dot = intern("computer.");
    S->i0 = nb::int_(0);
    S->default_max_iterations = nb::int_(kDefaultMaxIterations);
    S->resumed_history_limit = nb::int_(kResumedHistoryLimit);
    S->default_heartbeat_seconds = nb::int_(kDefaultHeartbeatSeconds);
}

} // namespace

NB_MODULE(sockhub, m) {
    init_names();
    // Never destroyed: module objects outlive every static destructor.
    Module &mod = *new Module(m);
    M = &mod;

    object fastapi = import("fastapi");
    object WebSocket = get_attr(fastapi, nb::str("WebSocket"));
    mod.set("asyncio", import("asyncio"));
    mod.set("json", import("json"));
    mod.set("logging", import("logging"));
    mod.set("APIRouter", get_attr(fastapi, nb::str("APIRouter")));
    mod.set("WebSocket", WebSocket);
    mod.set("WebSocketDisconnect", get_attr(fastapi, nb::str("WebSocketDisconnect")));
    object Any = get_attr(import("typing"), nb::str("Any"));
    mod.set("Any", Any);

    handle str_t((PyObject *) &PyUnicode_Type), bool_t((PyObject *) &PyBool_Type);
    object dict_str_any = check(Py_GenericAlias((PyObject *) &PyDict_Type,
                                                nb::make_tuple(str_t, Any).ptr()));
    object dict_str_str = check(Py_GenericAlias((PyObject *) &PyDict_Type,
                                                nb::make_tuple(str_t, str_t).ptr()));
    object list_of = check(Py_GenericAlias((PyObject *) &PyList_Type, dict_str_str.ptr()));
    object attachments_t = check(PyNumber_Or(list_of.ptr(), Py_None));
    handle dict_t((PyObject *) &PyDict_Type), none(Py_None);

    mod.set("logger", call_method(import("logging"), nb::str("getLogger"), nb::str("orvex.sockhub")));
    const char *phrases[] = {"use computer use", "computer use mode", "use screenshots",
                             "screenshot mode",  "vision mode",       "use vision",
                             "switch to computer use", "enable computer use"};
    object keywords = check(PySet_New(nullptr));
    for (const char *p : phrases) check_status(PySet_Add(keywords.ptr(), str(p).ptr()));
    mod.set("_FORCE_CU_KEYWORDS", keywords);
    mod.set("_MAX_SOCKHUB_CONNECTIONS", nb::int_(kMaxConnections));
    mod.set("_SEND_TIMEOUT", nb::float_(kSendTimeoutSeconds));
    mod.set("_closing", check(PySet_New(nullptr)));

    object cls = ClassBuilder(mod, "ConnectionManager", "Manages active WebSocket connections.")
        .method("__init__", manager_init, {P("self")}, nullptr, none)
        .method("connect", manager_connect, {P("self"), P("websocket").ann(WebSocket)}, nullptr, bool_t)
        .method("disconnect", manager_disconnect, {P("self"), P("websocket").ann(WebSocket)}, nullptr, none)
        .method("broadcast", manager_broadcast,
                {P("self"), P("message", Check::Dict).ann(dict_str_any)}, nullptr, none)
        .finish();
    mod.set("manager", call(cls));

    mod.def({"create_sockhub_router", nullptr, nullptr, get_attr(fastapi, nb::str("APIRouter"))},
            create_sockhub_router,
            {P("allowed_origins").def(Py_None), P("allowed_hosts").def(Py_None)});
    mod.def({"_handle_message", nullptr, nullptr, none}, handle_message,
            {P("websocket").ann(WebSocket), P("message", Check::Dict).ann(dict_str_any)});
    mod.def({"_handle_approval", nullptr, nullptr, none}, handle_approval,
            {P("websocket").ann(WebSocket), P("message", Check::Dict).ann(dict_t)});
    mod.def({"_handle_new_conversation", nullptr, nullptr, none}, handle_new_conversation,
            {P("websocket").ann(WebSocket)});
    mod.def({"_handle_resume_conversation", nullptr, nullptr, none}, handle_resume_conversation,
            {P("websocket").ann(WebSocket), P("message", Check::Dict).ann(dict_t)});
    mod.def({"_handle_stop_task", nullptr, nullptr, none}, handle_stop_task,
            {P("websocket").ann(WebSocket)});
    mod.def({"_handle_heartbeat_control", nullptr, nullptr, none}, handle_heartbeat_control,
            {P("websocket").ann(WebSocket), P("message", Check::Dict).ann(dict_t)});
    mod.def({"_handle_chat", nullptr, nullptr, none}, handle_chat,
            {P("websocket").ann(WebSocket), P("message", Check::Dict).ann(dict_t)});
    mod.def({"_should_use_computer_use", nullptr, nullptr, bool_t}, should_use_computer_use,
            {P("message", Check::Str).ann(str_t)});
    mod.def({"_handle_standard_chat", nullptr, nullptr, none}, handle_standard_chat,
            {P("websocket").ann(WebSocket), P("agent"), P("user_text", Check::Str).ann(str_t),
             P("attachments", Check::ListOrNone).ann(attachments_t).def(Py_None)});
    mod.def({"_handle_computer_use_chat", nullptr, nullptr, none}, handle_computer_use_chat,
            {P("websocket").ann(WebSocket), P("cu_agent").ann(Any),
             P("user_text", Check::Str).ann(str_t)});
}

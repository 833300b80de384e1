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
// Sent by manager_connect only after the socket was accepted, so that the client receives the code
// and the reason text.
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

// The module once imported.  `global(names->x)` is Python's `x` in one of its
// functions: looked up when the call is made, so that a patch takes effect.
const Module *this_module;
// Dereferences this_module, which the module's init function sets before it builds the manager or
// registers a handler. Code that runs earlier than that must not call it.
inline object global(handle name) { return this_module->global(name); }

// Interned names and fixed texts, created once at import.
struct Names {
// One entry stands for one field of Names, so `names->x` compiles only for an x listed here. The
// same spelling serves as message key, attribute name and module global, so renaming an entry
// changes what is looked up or sent.
#define ORVEX_NAMES(X)                                                                    \
    X(type) X(message) X(content) X(chat) X(approve) X(new_conversation)                  \
    X(resume_conversation) X(heartbeat_control) X(stop_task) X(ping) X(pong) X(error)     \
    X(approval_id) X(approved) X(success) X(approval_resolved) X(conversation_id)         \
    X(conversation_started) X(conversation_resumed) X(messages) X(task_stopped) X(info)   \
    X(heartbeat_status) X(status) X(interval) X(paused) X(action) X(start) X(stop)        \
    X(pause) X(resume) X(running) X(stopped) X(agent) X(cu_agent) X(heartbeat)            \
    X(guardrails) X(config) X(memory) X(get_state) X(_agent_lock) X(logger) X(manager)    \
    X(_connections) X(accept) X(close) X(send_json) X(receive_text) X(append) X(remove)   \
    X(json) X(loads) X(_handle_message) X(_handle_chat) X(_handle_approval)               \
    X(_handle_new_conversation) X(_handle_resume_conversation)                            \
    X(_handle_heartbeat_control) X(_handle_stop_task) X(_handle_standard_chat)            \
    X(_handle_computer_use_chat) X(_should_use_computer_use) X(_MAX_SOCKHUB_CONNECTIONS)  \
    X(_FORCE_CU_KEYWORDS) X(WebSocketDisconnect) X(APIRouter) X(websocket) X(connect)     \
    X(disconnect) X(broadcast) X(resolve_approval) X(conversation) X(start_conversation)  \
    X(get_messages) X(is_running) X(is_paused) X(cancel) X(reset_consecutive) X(strip)    \
    X(lower) X(attachments) X(computer_use) X(process_message) X(to_dict)                 \
    X(tool_approval_needed) X(run_task) X(data) X(id) X(tool) X(input) X(arguments)       \
    X(computer) X(result) X(tool_call) X(tool_result) X(text) X(thinking) X(iteration)    \
    X(done) X(cancelled) X(number) X(max) X(iterations) X(screenshot) X(image_base64)     \
    X(base64) X(image) X(ComputerUseEvent) X(headers) X(origin) X(host) X(url) X(scheme)  \
    X(mode) X(standard) X(asyncio) X(timeout) X(_SEND_TIMEOUT) X(ensure_future)           \
    X(add_done_callback) X(discard) X(add) X(_closing) X(args)
    // The fields after the list are not covered by it: init_names() fills each of them by hand. A
    // field added here without a line there stays a null object.
    ORVEX_NAMES(ORVEX_NAME_FIELD)
    object empty, kw_code_reason, kw_code, kw_limit, kw_attachments, t_unknown_error,
        zero, default_max_iterations,
        resumed_history_limit, default_heartbeat_seconds;
};
// Null until init_names() has run, which is the first thing the module's init function does.
Names *names;

object logger() { return global(names->logger); }

// The server module is imported when a handler asks for the state and not when this module loads,
// so importing the gateway does not need the server to be importable yet. The handlers read the
// result as a mapping with the keys agent, cu_agent, guardrails, heartbeat, config and memory.
object get_state() { return call(import_from("orvex.gateway.server", names->get_state)); }

// Matches the built-in TimeoutError and its subclasses, wherever it was raised. A socket error
// that Python maps to TimeoutError therefore counts as a stuck client too, not just the limit set
// in finish_send.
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
    // Read once and kept, so that the error text further down quotes the same limit the timer was
    // started with, even if the global is changed during the wait.
    Local limit = global(names->_SEND_TIMEOUT);
    AsyncWith with;
    co_await with.enter(call_method(global(names->asyncio), names->timeout, limit));
    try {
        // Carries on a send whose first step has already run: `yielded` is what that step handed
        // out and is still to be waited for. Calling send_json afresh here would send the message
        // twice.
        co_await continue_await(std::move(iter), std::move(yielded));
    } catch (...) {
        // C++ allows no co_await inside a catch handler, so the failure is stored here and the
        // exit is awaited after the handler. asyncio.timeout has to see the exception: on expiry
        // it cancels the body and turns that cancellation into TimeoutError in its exit.
        with.capture();
    }
    // What leaves the exit is the final outcome: TimeoutError when the limit ran out, or the
    // send's own error. It is caught once more only so that the message can be filled in before it
    // goes on.
    Caught failed;
    try {
        co_await with.exit();
    } catch (...) {
        failed.capture();
    }
    if (!failed) co_return;
    // asyncio's TimeoutError says nothing; the logs should say what ran out.
    object args = get_attr(failed->value(), names->args);
    // Only a TimeoutError without arguments gets the text; one that already says something keeps
    // its own words. Since the exception is changed in place, its type and traceback stay the same
    // and timed_out() still recognises it in the callers.
    if (timed_out(*failed) && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0)
        set_attr(
            failed->value(), names->args,
            nb::make_tuple(cat({TEXT("the client took no data for "), fmt(limit), TEXT(" s")})));
    rethrow(failed);
}

// Runs when a send could not finish in its first step. It owns both references it is given and
// returns a new one, or null on failure. Being noexcept, it would end the process if a C++
// exception got out, hence the at_c_boundary wrapper around the work.
PyObject *with_send_limit(PyObject *iter, PyObject *yielded) noexcept {
    // Both references are taken over before anything that can throw, so they are released on every
    // way out.
    object it = nb::steal(iter), y = nb::steal(yielded);
    return at_c_boundary<PyObject *>(nullptr, [&] {
        return to_python_within_await(finish_send(std::move(it), std::move(y)),
                                      names->send_json.ptr(), names->send_json.ptr())
            .release()
            .ptr();
    });
}

// The Python call is made while this function runs, before the co_await. A failure can thus come
// from the call or from the wait, and callers that handle send errors keep the whole `co_await
// send_json(...)` expression inside their try.
PyAwaiter send_json(handle ws, handle msg) {
    return awaiting(call_method(ws, names->send_json, msg), with_send_limit);
}


// A client whose send ran out of time is dropped: its socket is closed with
// 1008 so that its receive loop ends.  The close runs as a task of its own
// (kept in `_closing` until done): it may itself wait on the stuck peer
// until the framework gives up on it, and nobody should wait for that.  A
// close that fails (the socket went meanwhile) has nothing left to do.
Coro close_quietly(object websocket) {
    Caught ignored;
    try {
        Local closing = call_kw(get_attr(websocket, names->close), {}, names->kw_code,
                                 {nb::int_(kClosePolicyViolation)});
        co_await closing;
    }
    ORVEX_EXCEPT_EXCEPTION(e, ignored)
}

void close_stuck(handle websocket) {
    // The coroutine gets a reference of its own to the socket, because it outlives this call and
    // by then the caller may have dropped the last one it held.
    object closing =
        to_python(close_quietly(nb::borrow(websocket)), names->close.ptr(), names->close.ptr());
    // This only schedules the close. Its first step runs when the event loop next gets control, so
    // close_stuck returns without having waited on the peer.
    object task = call_method(global(names->asyncio), names->ensure_future, closing);
    // The event loop keeps only weak references to tasks, so without this set a waiting close
    // could be collected halfway. The set is fetched once, so the task is discarded from the very
    // set it was added to, even if the global is replaced meanwhile.
    object pending = global(names->_closing);
    call_method(pending, names->add, task);
    // A done callback is called with the task as its argument, which makes the set's bound
    // discard() usable as it is.
    call_method(task, names->add_done_callback, get_attr(pending, names->discard));
}

// A client that a turn found stuck is dropped as a broadcast drops one: it
// leaves the manager's list at once, so that it holds no place under the
// connection limit while its close waits on it, and is closed with 1008.
// Its endpoint, back in its receive loop, disconnects it again when the
// loop ends; the manager takes that for a socket no longer listed.
void drop_stuck(handle websocket) {
    call_method(global(names->manager), names->disconnect, websocket);
    close_stuck(websocket);
}

// The one shape of a failure message to the client, for example {"type": "error", "message":
// "Missing approval_id"}.
object error_reply(handle text) {
    return make_dict({{names->type, names->error}, {names->message, text}});
}

// ---------------------------------------------------------------- manager

object manager_init(object self) {
    set_attr(self, names->_connections, check(PyList_New(0)));
    return nb::none();
}

// Returns True only when the socket has been accepted and listed. On False it is already closed
// and was never in the list, so the caller has nothing to undo.
CoroV manager_connect(object self, object websocket) {
    Local connections = get_attr(self, names->_connections);
    Local limit = global(names->_MAX_SOCKHUB_CONNECTIONS);
    // A failed PyObject_Size gives -1, which is still a valid number to convert; it is the error
    // check on the next line that notices the failure.
    Local count = check(PyLong_FromSsize_t(PyObject_Size(connections.ptr())));
    if (PyErr_Occurred()) throw Error();
    // The comparison is "at least": with the default limit of 50, a client arriving when 49 are
    // listed becomes the 50th, and one arriving when 50 are listed is turned away. Comparing as
    // Python objects lets a patched limit be any number.
    if (check_status(PyObject_RichCompareBool(count.ptr(), limit.ptr(), Py_GE))) {
        // Accepted first although it is about to be refused: closing a socket before it is
        // accepted rejects the handshake, and the client would see neither the code nor the
        // reason.
        co_await call_method(websocket, names->accept);
        Local closing = call_kw(get_attr(websocket, names->close), {}, names->kw_code_reason,
                         {nb::int_(kCloseTryAgainLater), TEXT("Too many connections")});
        co_await closing;
        log(logger(), Level::Warning,
            cat({TEXT("Rejected WebSocket \u2014 limit of "), to_str(limit), TEXT(" reached")}));
        co_return nb::bool_(false);
    }
    co_await call_method(websocket, names->accept);
    // Read again because accepting gave other tasks a chance to run, and the attribute may name
    // another list by now.
    connections = get_attr(self, names->_connections);
    call_method(connections, names->append, websocket);
    Py_ssize_t n = PyObject_Size(connections.ptr());
    if (n < 0) throw Error();
    log(logger(), Level::Info, check(PyUnicode_FromFormat("Client connected (%zd total)", n)));
    co_return nb::bool_(true);
}

object manager_disconnect(object self, object websocket) {
    object connections = get_attr(self, names->_connections);
    // list.remove() raises ValueError for a missing item, so the test is what makes a second
    // disconnect of the same socket harmless. drop_stuck and the endpoint's own ending rely on
    // that.
    if (check_status(PySequence_Contains(connections.ptr(), websocket.ptr())))
        call_method(connections, names->remove, websocket);
    Py_ssize_t n = PyObject_Size(connections.ptr());
    if (n < 0) throw Error();
    // Written even when nothing was removed, so a client that was dropped during a turn produces
    // this line twice, the second time when its endpoint ends.
    log(logger(), Level::Info, check(PyUnicode_FromFormat("Client disconnected (%zd total)", n)));
    return nb::none();
}

// Sends to each listed client in turn. A failing client never stops the round: failures are
// collected in `dead`, those that ran out of time in `stuck` as well, and the list is changed only
// after the last send.
Coro manager_broadcast(object self, object message) {
    // The sends are awaited one by one and the list may change meanwhile:
    // walk a snapshot and skip sockets that were removed before their turn.
    Local connections = get_attr(self, names->_connections);
    // The copy also holds a reference to every socket, so `ws` stays valid during its send even if
    // the live list drops it.
    Local snapshot = check(PySequence_List(connections.ptr()));
    // Both lists are made at the first failure; a round in which every send succeeds allocates
    // neither.
    Local dead, stuck;
    Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        handle ws = PyList_GET_ITEM(snapshot.ptr(), i);
        // A cheap test that spares the search while the list is unchanged. If A leaves [A, B, C]
        // during its own send, the list becomes [B, C]; at i = 1 it holds C and not B, so the full
        // search runs, finds B, and B is still served.
        bool in_place = PyList_CheckExact(connections.ptr()) &&
                        PyList_GET_SIZE(connections.ptr()) > i &&
                        PyList_GET_ITEM(connections.ptr(), i) == ws.ptr();
        if (!in_place && !check_status(PySequence_Contains(connections.ptr(), ws.ptr())))
            continue;
        // Declared inside the loop, so each socket starts with no failure recorded.
        Caught failed;
        try {
            co_await send_json(ws, message);
        }
        ORVEX_EXCEPT_EXCEPTION(e, failed)
        if (!failed) continue;
        Handling handling(failed);
        if (!dead.is_valid()) dead = check(PyList_New(0));
        append(dead, ws);
        // A time-out means the socket is still open but nobody reads from it, so it has to be
        // closed as well. After any other failure the client is only taken off the list.
        if (timed_out(*failed)) {
            log(logger(), Level::Warning,
                concat(TEXT("Client dropped: "), to_str(failed->value())));
            if (!stuck.is_valid()) stuck = check(PyList_New(0));
            append(stuck, ws);
        }
    }
    if (!dead.is_valid()) co_return;
    for (Py_ssize_t i = 0, nd = PyList_GET_SIZE(dead.ptr()); i < nd; ++i) {
        handle ws = PyList_GET_ITEM(dead.ptr(), i);
        // Checked again because the socket's own endpoint may have disconnected it while later
        // clients were being served; removing it twice would raise.
        if (check_status(PySequence_Contains(connections.ptr(), ws.ptr())))
            call_method(connections, names->remove, ws);
    }
    // The closes come last, when every failed socket is already off the list, and none of them is
    // waited for here.
    if (!stuck.is_valid()) co_return;
    for (Py_ssize_t i = 0, ns = PyList_GET_SIZE(stuck.ptr()); i < ns; ++i)
        close_stuck(PyList_GET_ITEM(stuck.ptr(), i));
}

// ---------------------------------------------------------------- endpoint

std::string utf8(handle s) {
    // Copies the bytes, since the buffer belongs to the str object and callers pass temporaries.
    // The explicit length keeps embedded NUL characters. A text that has no UTF-8 form, such as a
    // lone surrogate, throws.
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw Error();
    return std::string(p, (size_t) n);
}

// The closure of an endpoint: (normalised origins or None, host names or None).
bool origin_allowed(handle websocket, handle allowed) {
    object headers = get_attr(websocket, names->headers);
    object origin = mapping_get(headers, names->origin);
    if (origin.is_none()) return true;
    object host = mapping_get(headers, names->host);
    // Kept optional so that an absent Host reaches the rule as null. Without a Host only a listed
    // origin can be admitted.
    std::optional<std::string> host_text;
    if (!host.is_none()) host_text = utf8(to_str(host));
    std::string scheme = utf8(to_str(get_attr(get_attr(websocket, names->url), names->scheme)));
    // Borrowed from the closure's tuple, in the order create_sockhub_router puts them: origins
    // first, hosts second.
    handle origins = PyTuple_GET_ITEM(allowed.ptr(), 0), hosts = PyTuple_GET_ITEM(allowed.ptr(), 1);
    // None means nothing was listed and matches no name, just as an empty set would.
    auto listed = [](handle set, const std::string &name) {
        return !set.is_none() && check_status(PySet_Contains(set.ptr(), str(name).ptr()));
    };
    return gateway::origin_admitted(
        utf8(to_str(origin)), host_text ? &*host_text : nullptr,
        scheme == "wss" || scheme == "https",
        [&](const std::string &o) { return listed(origins, o); },
        [&](const std::string &h) { return listed(hosts, h); });
}

// A set of the texts of `items` as `normalise` makes them, or None for None.
// One text where a collection belongs would be taken letter by letter, and
// a listing meant to admit one name would admit single letters instead.
template <class F> object text_set(const char *what, handle items, F normalise) {
    // `what` is used only in the error text. Each item is turned into text, passed through
    // `normalise` and added to a set, so entries that normalise to the same text collapse into
    // one.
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
    // PyIter_Next returns null both at the end and on an error; only the error flag tells the two
    // apart. Without this check a failing iterator would leave a shortened set that looks
    // complete.
    if (PyErr_Occurred()) throw Error();
    return set;
}

// One run of this coroutine is the life of one connection: origin check, admission by the manager,
// the message loop, and the disconnect. The origin is judged first, so a refused page never takes
// a place in the manager's list.
Coro websocket_endpoint(Closure allowed, object websocket) {
    if (!origin_allowed(websocket, allowed.value)) {
        Local origin = mapping_get(get_attr(websocket, names->headers), names->origin);
        // Closed without having been accepted, so the handshake itself is refused and the page
        // never gets an open socket.
        Local closing = call_kw(get_attr(websocket, names->close), {}, names->kw_code,
                                {nb::int_(kClosePolicyViolation)});
        co_await closing;
        log(logger(), Level::Warning,
            cat({TEXT("Rejected WebSocket \u2014 origin "), to_str(origin), TEXT(" not allowed")}));
        co_return;
    }
    Local admitted = co_await call_method(global(names->manager), names->connect, websocket);
    // The manager has already closed the socket and never listed it, so this way out skips the
    // disconnect at the end.
    if (!truthy(admitted)) co_return;
    Caught failed;
    try {
        // The loop has no exit of its own: it ends by an exception, be it the client's disconnect,
        // text that is not JSON, or an error a handler let out. Messages of one client are handled
        // strictly in order, since the next is read only after the handler has returned.
        for (;;) {
            Local raw = co_await call_method(websocket, names->receive_text);
            Local parsed = call_method(global(names->json), names->loads, raw);
            co_await call(global(names->_handle_message), websocket, parsed);
        }
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    Handling handling(failed);
    // A disconnect is the normal end of a connection and is not logged as an error.
    if (!failed->matches(global(names->WebSocketDisconnect)))
        log_exception(logger(), TEXT("WebSocket error"), *failed);
    // Reached after a disconnect and after a logged error alike. The socket may already be off the
    // list, which the manager accepts.
    call_method(global(names->manager), names->disconnect, websocket);
}

object create_sockhub_router(object allowed_origins, object allowed_hosts) {
    // Both listings are normalised once, when the router is made, and shared by all its
    // connections. Hosts are only lowered, while the request's Host is compared without its port,
    // so they have to be listed as bare names such as "example.com".
    object allowed = nb::make_tuple(
        text_set("allowed_origins", allowed_origins,
                 [](const std::string &o) { return gateway::normalise_origin(o); }),
        text_set("allowed_hosts", allowed_hosts,
                 [](const std::string &h) { return gateway::lower_ascii(h); }));
    // FastAPI decides by a parameter's annotation to pass the socket in; without this one,
    // `websocket` would be taken for a request parameter.
    object ws_type = global(nb::str("WebSocket"));
    object endpoint = function(
        this_module->name(),
        FuncInfo{"websocket_endpoint", "create_sockhub_router.<locals>.websocket_endpoint",
                 nullptr, handle(Py_None)},
        websocket_endpoint, {P("websocket").ann(ws_type)}, allowed);
    object router = call(global(names->APIRouter));
    // `router.websocket(path)` returns a decorator, and calling that with the endpoint is what
    // registers the route. Its return value is not needed.
    object decorate = call_method(router, names->websocket, TEXT("/sockhub"));
    call(decorate, endpoint);
    return router;
}

// ---------------------------------------------------------------- dispatch

// The handler of a client message type, in the order the types are tried;
// null for the types answered in place (ping) and unknown ones.  A plain
// function, so that the comparisons inline: the coroutine's own body is
// too large for the compiler to inline them there.
struct Route {
    // Members of Names are named here instead of the objects themselves, so the table can be
    // constant data and is resolved through `names` at the time of each lookup.
    object Names::*type;
    object Names::*handler;
    bool takes_message;  // called with (websocket, message), else (websocket)
};

// The result points into a static table, so it stays valid across the awaits of the caller. For
// "approve" the second row matches, which leads to _handle_approval called with the message.
const Route *route_of(handle type) {
    static const Route routes[] = {
        {&Names::chat, &Names::_handle_chat, true},
        {&Names::approve, &Names::_handle_approval, true},
        {&Names::new_conversation, &Names::_handle_new_conversation, false},
        {&Names::resume_conversation, &Names::_handle_resume_conversation, true},
        {&Names::heartbeat_control, &Names::_handle_heartbeat_control, true},
        {&Names::stop_task, &Names::_handle_stop_task, false},
    };
    for (const Route &route : routes)
        if (equals(type, names->*route.type)) return &route;
    return nullptr;
}

Coro handle_message(object websocket, object message) {
    Local type = dict_get(message, names->type);
    if (const Route *route = route_of(type)) {
        // Looked up as a module global for every message, so a handler replaced on the module is
        // used from the next message on.
        Local handler = global(names->*route->handler);
        if (route->takes_message)
            co_await call(handler, websocket, message);
        else
            co_await call(handler, websocket);
        co_return;
    }
    if (equals(type, names->ping)) {
        Local reply = make_dict({{names->type, names->pong}});
        co_await send_json(websocket, reply);
        co_return;
    }
    // A message without a type arrives here as well: its type reads as None, matches no route, and
    // is reported as "Unknown message type: None".
    co_await send_json(websocket,
                       error_reply(check(PyUnicode_FromFormat("Unknown message type: %S",
                                                              type.ptr()))));
}

Coro handle_approval(object websocket, object message) {
    Local state = get_state();
    Local guardrails = mapping_get(state, names->guardrails);
    Local approval_id = dict_get(message, names->approval_id);
    // An approval message that does not say `approved` counts as a refusal.
    Local approved = dict_get(message, names->approved, Py_False);
    // Checked before the id, so without guardrails the client is told about those even if the id
    // is missing too.
    if (!truthy(guardrails)) {
        co_await send_json(websocket, error_reply(TEXT("Guardrails not initialized")));
        co_return;
    }
    if (!truthy(approval_id)) {
        co_await send_json(websocket, error_reply(TEXT("Missing approval_id")));
        co_return;
    }
    // Whatever resolve_approval answers is passed on unchanged as `success`; a false value is
    // reported in a normal reply, not as an error.
    Local success = call_method(guardrails, names->resolve_approval, approval_id, approved);
    Local reply = make_dict({{names->type, names->approval_resolved},
                               {names->approval_id, approval_id},
                               {names->approved, approved},
                               {names->success, success}});
    co_await send_json(websocket, reply);
}

Coro handle_new_conversation(object websocket) {
    Local agent = mapping_get(get_state(), names->agent);
    // Without an agent the request is dropped without a reply.
    if (!truthy(agent)) co_return;
    Local id =
        co_await call_method(get_attr(agent, names->conversation), names->start_conversation);
    Local reply =
        make_dict({{names->type, names->conversation_started}, {names->conversation_id, id}});
    co_await send_json(websocket, reply);
}

Coro handle_resume_conversation(object websocket, object message) {
    Local state = get_state();
    Local agent = mapping_get(state, names->agent);
    Local id = dict_get(message, names->conversation_id);
    // A missing or empty id is treated like a missing agent: the request ends with no reply and no
    // conversation is touched.
    if (!truthy(agent) || !truthy(id)) co_return;
    co_await call_method(get_attr(agent, names->conversation), names->resume_conversation, id);
    // Unlike the optional entries read with mapping_get, `memory` is required: a missing key
    // raises here. By then the agent has already switched to the conversation.
    Local memory = check(PyObject_GetItem(state.ptr(), names->memory.ptr()));
    // Asks for at most 200 messages, the value of kResumedHistoryLimit.
    Local fetching = call_kw(get_attr(memory, names->get_messages), {id}, names->kw_limit,
                                       {names->resumed_history_limit});
    Local messages = co_await fetching;
    Local reply = make_dict({{names->type, names->conversation_resumed},
                              {names->conversation_id, id},
                              {names->messages, messages}});
    co_await send_json(websocket, reply);
}

Coro handle_stop_task(object websocket) {
    Local state = get_state();
    Local agent = mapping_get(state, names->agent);
    Local cu_agent = mapping_get(state, names->cu_agent);
    // Becomes true as soon as either agent was told to stop. Both are tried, since either may be
    // working.
    bool stopped = false;
    if (truthy(cu_agent) && truthy(get_attr(cu_agent, names->is_running))) {
        call_method(cu_agent, names->stop);
        stopped = true;
    }
    // The computer-use agent is stopped only while it reports that it is running; this one is
    // cancelled without being asked. "No task is currently running" is therefore the answer only
    // when there is no standard agent and the other one is absent or idle.
    if (truthy(agent)) {
        call_method(agent, names->cancel);
        stopped = true;
    }
    Local reply = stopped ? make_dict({{names->type, names->task_stopped},
                                        {names->message, TEXT("Task stopped")}})
                           : make_dict({{names->type, names->info},
                                        {names->message, TEXT("No task is currently running")}});
    co_await send_json(websocket, reply);
}

Coro handle_heartbeat_control(object websocket, object message) {
    Local state = get_state();
    Local heartbeat = mapping_get(state, names->heartbeat);
    Local config = mapping_get(state, names->config);
    if (!truthy(heartbeat)) {
        co_await send_json(websocket, error_reply(TEXT("Heartbeat not initialized")));
        co_return;
    }
    Local action = dict_get(message, names->action, names->empty);
    Local interval = dict_get(message, names->interval);
    // Each branch below sets the reply, so exactly one message goes out at the end for every
    // action, known or not.
    Local reply;
    if (equals(action, names->start)) {
        // The interval comes from the message, else from config.heartbeat.interval, else it is 300
        // seconds. An interval of 0 is not truthy and counts as not given. The value chosen is
        // also the one reported back, so the client learns which source won.
        Local chosen = interval;
        if (!truthy(chosen))
            chosen = truthy(config) ? get_attr(get_attr(config, names->heartbeat), names->interval)
                                    : names->default_heartbeat_seconds;
        call_method(heartbeat, names->start, chosen);
        reply = make_dict({{names->type, names->heartbeat_status},
                           {names->status, names->running},
                           {names->interval, chosen}});
    } else if (equals(action, names->stop)) {
        call_method(heartbeat, names->stop);
        reply =
            make_dict({{names->type, names->heartbeat_status}, {names->status, names->stopped}});
    } else if (equals(action, names->pause)) {
        call_method(heartbeat, names->pause);
        reply = make_dict({{names->type, names->heartbeat_status}, {names->status, names->paused}});
    } else if (equals(action, names->resume)) {
        call_method(heartbeat, names->resume);
        reply =
            make_dict({{names->type, names->heartbeat_status}, {names->status, names->running}});
    } else if (equals(action, names->status)) {
        // `status` only tells running from stopped; whether the heartbeat is paused is reported
        // under its own key beside it. This branch reads the heartbeat and changes nothing.
        Local running =
            truthy(get_attr(heartbeat, names->is_running)) ? names->running : names->stopped;
        reply = make_dict({{names->type, names->heartbeat_status},
                           {names->status, running},
                           {names->paused, get_attr(heartbeat, names->is_paused)},
                           {names->interval, get_attr(heartbeat, names->interval)}});
    } else {
        reply =
            error_reply(check(PyUnicode_FromFormat("Unknown heartbeat action: %S", action.ptr())));
    }
    co_await send_json(websocket, reply);
}

// ---------------------------------------------------------------- chat routing

object should_use_computer_use(object message) {
    // The phrases are searched in the lowered text, so they have to be lower case themselves.
    // "Please USE VISION here" becomes "please use vision here", contains "use vision" and gives
    // True. Word boundaries are not looked at.
    object lowered = call_method(message, names->lower);
    object keywords = global(names->_FORCE_CU_KEYWORDS);
    object it = check(PyObject_GetIter(keywords.ptr()));
    while (PyObject *k = PyIter_Next(it.ptr())) {
        object phrase = nb::steal(k);
        if (check_status(PySequence_Contains(lowered.ptr(), phrase.ptr())))
            return nb::bool_(true);
    }
    // The loop ends the same way on an error as at the end of the phrases; without this check a
    // failed iteration would be answered with False.
    if (PyErr_Occurred()) throw Error();
    return nb::bool_(false);
}

// Chooses the agent for a user's text. With both agents present the flag or the phrases decide;
// with one of them missing the rest of the function falls back or says that none fits.
Coro handle_chat(object websocket, object message) {
    Local state = get_state();
    Local agent = mapping_get(state, names->agent);
    Local cu_agent = mapping_get(state, names->cu_agent);
    Local heartbeat = mapping_get(state, names->heartbeat);
    if (!truthy(agent) && !truthy(cu_agent)) {
        co_await send_json(websocket, error_reply(TEXT("Agent not initialized")));
        co_return;
    }
    Local content = call_method(dict_get(message, names->content, names->empty), names->strip);
    // Text that is blank after stripping is ignored without a reply, and before the heartbeat's
    // counter is reset.
    if (!truthy(content)) co_return;
    Local attachments = dict_get(message, names->attachments);
    if (truthy(heartbeat)) call_method(heartbeat, names->reset_consecutive);
    Local use_cu = dict_get(message, names->computer_use);
    // A flag sent by the client, true or false, is final. Only when it is absent or null are the
    // phrases consulted, and then only if a computer-use agent exists.
    if (use_cu.is_none())
        use_cu = nb::bool_(!cu_agent.is_none() &&
                           truthy(call(global(names->_should_use_computer_use), content)));
    // Asking for computer use without such an agent falls through to the standard one. The last
    // branch is reached when only the computer-use agent exists and the message did not ask for
    // it.
    if (truthy(use_cu) && truthy(cu_agent)) {
        co_await call(global(names->_handle_computer_use_chat), websocket, cu_agent, content);
    } else if (truthy(agent)) {
        // Attachments are handed to the standard agent only; the computer-use call above gets the
        // text alone.
        Local turn = call_kw(global(names->_handle_standard_chat), {websocket, agent, content},
                         names->kw_attachments, {attachments});
        co_await turn;
    } else {
        co_await send_json(websocket, error_reply(TEXT("No suitable agent available")));
    }
}

// The first reply of a turn: the mode that answers it.
object mode_reply(handle mode, handle message) {
    // Gives {"type": "mode", "mode": "standard", "message": ...} for a standard turn; `mode`
    // serves both as the type's value and as a key.
    return make_dict({{names->type, names->mode}, {names->mode, mode}, {names->message, message}});
}

// A send of the turn failed: the client is taken for gone, and one too slow
// to take the event is dropped as well.
void client_lost(handle websocket, const Caught &send_failed) {
    Handling handling(send_failed);
    log(logger(), Level::Warning,
        concat(TEXT("Client disconnected during processing: "), to_str(send_failed->value())));
    // Only a time-out leaves an open socket to close. After other failures the socket is left to
    // its endpoint, whose receive loop ends and disconnects it.
    if (timed_out(*send_failed)) drop_stuck(websocket);
}

Coro handle_standard_chat(object websocket, object agent, object user_text, object attachments) {
    // The lock belongs to the server module, so turns started here also exclude any other code
    // that takes the same lock. The mode reply below is sent before the lock is taken, so the
    // client hears at once even if it has to wait for another turn.
    Local lock = import_from("orvex.gateway.server", names->_agent_lock);
    log(logger(), Level::Info,
        concat(TEXT("Standard agent handling: "), slice_to(user_text, kLogQuoteChars)));
    // The standard route's text says "Computer Use mode" too: it is the
    // protocol's text, which the clients show as it is.
    co_await send_json(websocket, mode_reply(names->standard,
                                             TEXT("\U0001F5A5\uFE0F Computer Use mode \u2014 "
                                                  "I can see and control your screen")));
    // Declared outside the try because the error handling after the turn reads it as well.
    bool client_gone = false;
    Caught failed;
    try {
        AsyncWith with;
        co_await with.enter(lock);
        // Catches everything, not just ordinary errors, because the lock must be given back
        // however the turn ends. The exit has to be awaited, which a catch handler does not allow,
        // so the failure is stored and the exit follows the handler.
        try {
            Local events = call_kw(get_attr(agent, names->process_message), {user_text},
                                    names->kw_attachments, {attachments});
            Local it = aiter(events);
            while (auto event = co_await next_item(it)) {
                // The events are still drawn after the client is lost, so the agent's turn runs to
                // its end instead of being abandoned halfway. Nothing more is sent for them,
                // approval requests included.
                if (client_gone) continue;
                Caught send_failed;
                try {
                    co_await send_json(websocket, call_method(*event, names->to_dict));
                }
                ORVEX_EXCEPT_EXCEPTION(e, send_failed)
                if (send_failed) {
                    client_lost(websocket, send_failed);
                    client_gone = true;
                    continue;
                }
                // An approval request goes to every client, whoever asked.
                if (!equals(get_attr(*event, names->type), names->tool_approval_needed)) continue;
                // A failing broadcast is dropped, so trouble with other clients does not end this
                // client's turn.
                Caught ignored;
                try {
                    co_await call_method(global(names->manager), names->broadcast,
                                         call_method(*event, names->to_dict));
                }
                ORVEX_EXCEPT_EXCEPTION(e, ignored)
            }
        } catch (...) {
            with.capture();
        }
        // Awaited after success and failure alike; this is where the lock is released. A failure
        // of the turn reaches the outer handler from here.
        co_await with.exit();
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (!failed) co_return;
    Handling handling(failed);
    log_exception(logger(), TEXT("Standard agent error"), *failed);
    // With the client gone the log entry is all that remains to be done.
    if (client_gone) co_return;
    Caught ignored;
    try {
        // The failure of the turn has already been logged, so an error in sending this reply is
        // ignored and the connection's message loop can go on.
        co_await send_json(websocket, error_reply(concat(TEXT("Agent error: "),
                                                         to_str(failed->value()))));
    }
    ORVEX_EXCEPT_EXCEPTION(e, ignored)
}

// ---------------------------------------------------------------- computer-use streaming

object computer_use_message(handle event) {
    // Turns an agent event into the message the clients expect, with a default for each field the
    // data lacks. An event of an unknown type gives a null object, not None, and the caller skips
    // it.
    object type = get_attr(event, names->type);
    object data = get_attr(event, names->data);
    auto get = [&](handle key, handle dflt) { return mapping_get(data, key, dflt); };
    if (equals(type, names->tool_call)) {
        object name = get(names->tool, names->empty);
        object input = get(names->input, check(PyDict_New()));
        object shown = name;
        // The computer tool covers many actions, so the action is shown with the name: {"action":
        // "click"} as input gives "computer.click". Other tools keep their name, and `arguments`
        // carries the full input either way.
        if (equals(name, names->computer)) {
            object action = PyDict_Check(input.ptr())
                                ? mapping_get(input, names->action, names->empty)
                                : object(names->empty);
            // Formatting works like an f-string, so an action that is not a str still becomes text
            // to be joined.
            shown =
                concat(TEXT("computer."), check(PyObject_Format(action.ptr(), names->empty.ptr())));
        }
        return make_dict({{names->type, names->tool_call},
                          {names->id, get(names->id, names->empty)},
                          {names->tool, shown},
                          {names->arguments, input}});
    }
    if (equals(type, names->tool_result)) {
        object msg = make_dict({{names->type, names->tool_result},
                                {names->id, get(names->id, names->empty)},
                                {names->tool, get(names->tool, names->empty)}});
        // A missing result is taken as an empty dict. That has neither a type nor a text, so it
        // ends in the last of the dict branches and is shown as its own string form.
        object result = get(names->result, check(PyDict_New()));
        if (PyDict_Check(result.ptr())) {
            object rtype = mapping_get(result, names->type);
            // The order of the tests matters: an image or error result that also has a text is
            // shown as image or error. For an image the data goes into `image_base64`, and
            // `result` holds only a short note.
            if (equals(rtype, names->image)) {
                dict_set(msg, names->screenshot, Py_True);
                dict_set(msg, names->image_base64,
                         mapping_get(result, names->base64, names->empty));
                dict_set(msg, names->result, TEXT("Screenshot captured"));
            } else if (equals(rtype, names->error)) {
                dict_set(msg, names->result,
                         mapping_get(result, names->error, names->t_unknown_error));
                // The flag is what lets a client tell a failed tool from one whose output merely
                // reads like an error.
                dict_set(msg, names->error, Py_True);
            } else if (check_status(PySequence_Contains(result.ptr(), names->text.ptr()))) {
                dict_set(msg, names->result,
                         check(PyObject_GetItem(result.ptr(), names->text.ptr())));
            } else {
                dict_set(msg, names->result, to_str(result));
            }
        } else {
            dict_set(msg, names->result, to_str(result));
        }
        return msg;
    }
    if (equals(type, names->text))
        return make_dict(
            {{names->type, names->text}, {names->content, get(names->content, names->empty)}});
    if (equals(type, names->thinking))
        return make_dict(
            {{names->type, names->thinking}, {names->message, get(names->message, names->empty)}});
    // An event without numbers is shown as iteration 0 of 50.
    if (equals(type, names->iteration))
        return make_dict({{names->type, names->iteration},
                          {names->number, get(names->number, names->zero)},
                          {names->max, get(names->max, names->default_max_iterations)}});
    if (equals(type, names->done))
        return make_dict(
            {{names->type, names->done}, {names->iterations, get(names->iterations, names->zero)}});
    if (equals(type, names->error))
        return make_dict({{names->type, names->error},
                          {names->message, get(names->message, names->t_unknown_error)}});
    if (equals(type, names->cancelled))
        return make_dict({{names->type, names->cancelled},
                          {names->message, get(names->message, TEXT("Task cancelled"))}});
    return object();
}

Coro handle_computer_use_chat(object websocket, object cu_agent, object user_text) {
    // The imported class is not used. The line makes a missing module or name fail here, before
    // the client has been told that computer use has begun.
    import_from("orvex.core.deskhand", names->ComputerUseEvent);
    log(logger(), Level::Info,
        concat(TEXT("Computer Use agent handling: "), slice_to(user_text, kLogQuoteChars)));
    co_await send_json(websocket, mode_reply(names->computer_use,
                                             TEXT("Using Computer Use mode \u2014 I can see and "
                                                  "control your screen")));
    Caught failed;
    // True only while a send is under way: set just before it and cleared just after it succeeds.
    // If it is still true when a TimeoutError is caught, the client was too slow; if false, the
    // time-out came from the agent's own work.
    bool sending = false;
    try {
        // No agent lock is taken on this route, unlike in a standard turn.
        Local it = aiter(call_method(cu_agent, names->run_task, user_text));
        while (auto event = co_await next_item(it)) {
            Local msg = computer_use_message(*event);
            // Events the clients have no message for are passed over, and the stream goes on.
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
    // Not guarded by a try: if this send fails too, the error travels up through the chat handler
    // to the endpoint, which ends the connection.
    co_await send_json(websocket, error_reply(concat(TEXT("Computer Use error: "),
                                                     to_str(failed->value()))));
}

// ---------------------------------------------------------------- module

void init_names() {
    // Has to run before any other code of this module, as nearly all of it reads `names`.
    names = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(names);
    names->empty = intern("");
    // The values at the call site must follow the order given here: manager_connect passes the
    // close code first and the reason text second.
    names->kw_code_reason = kwnames({"code", "reason"});
    names->kw_code = kwnames({"code"});
    names->kw_limit = kwnames({"limit"});
    names->kw_attachments = kwnames({"attachments"});
    names->t_unknown_error = intern("Unknown error");
    // These numbers are made once and shared by every message that falls back on them.
    names->zero = nb::int_(0);
    names->default_max_iterations = nb::int_(kDefaultMaxIterations);
    names->resumed_history_limit = nb::int_(kResumedHistoryLimit);
    names->default_heartbeat_seconds = nb::int_(kDefaultHeartbeatSeconds);
}

} // namespace

// The order here matters: names first, then this_module, then the module's globals, and the
// manager only after its class. Whatever global() is asked for at run time has to be set or
// defined below under exactly the spelling used in Names.
NB_MODULE(sockhub, m) {
    init_names();
    // Never destroyed: module objects outlive every static destructor.
    Module &mod = *new Module(m);
    this_module = &mod;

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
    // The aliases built here are annotations: dict[str, Any] for messages and list[dict[str, str]]
    // | None for attachments.
    object dict_str_any = check(Py_GenericAlias((PyObject *) &PyDict_Type,
                                                nb::make_tuple(str_t, Any).ptr()));
    object dict_str_str = check(Py_GenericAlias((PyObject *) &PyDict_Type,
                                                nb::make_tuple(str_t, str_t).ptr()));
    object list_of = check(Py_GenericAlias((PyObject *) &PyList_Type, dict_str_str.ptr()));
    object attachments_t = check(PyNumber_Or(list_of.ptr(), Py_None));
    handle dict_t((PyObject *) &PyDict_Type), none(Py_None);

    mod.set("logger",
            call_method(import("logging"), nb::str("getLogger"), nb::str("orvex.sockhub")));
    // Kept in lower case, because should_use_computer_use compares them with lowered text.
    const char *phrases[] = {"use computer use", "computer use mode", "use screenshots",
                             "screenshot mode",  "vision mode",       "use vision",
                             "switch to computer use", "enable computer use"};
    object keywords = check(PySet_New(nullptr));
    for (const char *p : phrases) check_status(PySet_Add(keywords.ptr(), str(p).ptr()));
    mod.set("_FORCE_CU_KEYWORDS", keywords);
    // The limits are stored as module globals and read again at each use, so assigning to them on
    // the module changes the behaviour of a running gateway. The C++ constants are only their
    // starting values.
    mod.set("_MAX_SOCKHUB_CONNECTIONS", nb::int_(kMaxConnections));
    mod.set("_SEND_TIMEOUT", nb::float_(kSendTimeoutSeconds));
    mod.set("_closing", check(PySet_New(nullptr)));

    object cls =
        ClassBuilder(mod, "ConnectionManager", "Manages active WebSocket connections.")
            .method("__init__", manager_init, {P("self")}, nullptr, none)
            .method("connect", manager_connect, {P("self"), P("websocket").ann(WebSocket)}, nullptr,
                    bool_t)
            .method("disconnect", manager_disconnect, {P("self"), P("websocket").ann(WebSocket)},
                    nullptr, none)
            .method("broadcast", manager_broadcast,
                    {P("self"), P("message", Check::Dict).ann(dict_str_any)}, nullptr, none)
            .finish();
    // One manager serves the whole process: the endpoints, approval broadcasts and drop_stuck all
    // find it under this name. Creating it runs manager_init, which needs `names` to be filled
    // already.
    mod.set("manager", call(cls));

    mod.def({"create_sockhub_router", nullptr, nullptr, get_attr(fastapi, nb::str("APIRouter"))},
            create_sockhub_router,
            {P("allowed_origins").def(Py_None), P("allowed_hosts").def(Py_None)});
    // The handlers are registered as module functions because route_of's table and handle_chat
    // reach them by name through global(). A name changed here but not in Names would be found
    // missing only when a message needs it.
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

// OrvexContext's browser methods: one headless Chromium per context, opened
// by the first browser call, started from the login session that every
// skill shares (~/.orvex/browser_session/state.json), closed by cleanup.
#include "skills/context_web.hpp"
#include "skills/scriptling.hpp"

#include "foundation/orvex.hpp"

#include <unordered_map>

using namespace orvex;

namespace {

// Page time limits in milliseconds: navigation, then the defaults of
// click/type and of wait.
constexpr int kNavigateTimeoutMs = 30000;
constexpr double kActionTimeoutMs = 5000.0;
constexpr double kWaitTimeoutMs = 10000.0;

struct Names {
#define ORVEX_NAMES(X)                                                                        \
    X(_playwright) X(_browser_instance) X(_browser_context) X(_page) X(_output_dir) X(log)   \
    X(browser_open) X(async_playwright) X(start) X(chromium) X(launch) X(new_context)        \
    X(new_page) X(storage_state) X(close) X(stop) X(click) X(fill) X(evaluate)               \
    X(wait_for_selector) X(screenshot) X(set_input_files) X(Path) X(home) X(mkdir) X(exists) \
    X(asyncio) X(sleep) X(wait) X(set) X(browser_close) X(Event)
    ORVEX_NAMES(ORVEX_NAME_FIELD)
    object go_to, session_parts[2], state_json, launch_args[2], one,
        goto_limit, kw_launch, kw_storage_state, kw_goto, kw_timeout, kw_path,
        kw_mkdir;
};
Names *names;

// Python's `x` in a function of the module (skills/scriptling.hpp).
inline object global(handle name) { return scriptling_module().global(name); }

// `self.log(message)`, through the instance so that a replacement is used.
void log_entry(handle self, handle message) { call_method(self, names->log, message); }

// Path.home() / ".orvex" / "browser_session", taken at each use.
object session_folder() {
    object folder = call_method(global(names->Path), names->home);
    for (const object &part : names->session_parts)
        folder = check(PyNumber_TrueDivide(folder.ptr(), part.ptr()));
    return folder;
}

void make_folder(handle folder) {
    call_kw(get_attr(folder, names->mkdir), {}, names->kw_mkdir, {Py_True, Py_True});
}

object state_file(handle folder) {
    return to_str(check(PyNumber_TrueDivide(folder.ptr(), names->state_json.ptr())));
}

// ---------------------------------------------------------------- releasing

// `self._playwright` when the attribute exists, else None.
object driver_of(handle self) {
    PyObject *v = PyObject_GetAttr(self.ptr(), names->_playwright.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error();
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(v);
}

// Closes the context, the browser and the driver the context holds, each
// tried on its own (a failing context close must not keep the browser or
// the driver running), and clears the page, browser and context fields.
// The driver field keeps the stopped driver unless `drop_driver`.
Coro release_browser(object self, bool drop_driver) {
    const object *closable[] = {&names->_browser_context, &names->_browser_instance};
    for (const object *field : closable) {
        Local target = get_attr(self, *field);
        if (!truthy(target)) continue;
        Caught ignored;
        try {
            Local closing = call_method(target, names->close);
            co_await std::move(closing);
        }
        ORVEX_EXCEPT_EXCEPTION(e, ignored)
    }
    Local driver = driver_of(self);
    if (truthy(driver)) {
        Caught ignored;
        try {
            Local stopping = call_method(driver, names->stop);
            co_await std::move(stopping);
        }
        ORVEX_EXCEPT_EXCEPTION(e, ignored)
    }
    set_attr(self, names->_page, Py_None);
    set_attr(self, names->_browser_instance, Py_None);
    set_attr(self, names->_browser_context, Py_None);
    if (drop_driver) set_attr(self, names->_playwright, Py_None);
}

object releasing(handle self, handle as_name, bool drop_driver) {
    return to_python(release_browser(nb::borrow(self), drop_driver), as_name.ptr(),
                     as_name.ptr());
}

// ---------------------------------------------------------------- opening

// Contexts whose browser is being opened, each with the event that the
// opening sets when it ends.  A second first call waits for it instead of
// launching a second browser (which would be left running, unreferenced).
std::unordered_map<PyObject *, PyObject *> *openings;

class Opening {
public:
    explicit Opening(handle ctx)
        : ctx_(nb::borrow(ctx)), done_(call(get_attr(global(names->asyncio), names->Event))) {
        openings->emplace(ctx_.ptr(), done_.ptr());
    }
    Opening(const Opening &) = delete;
    // However the opening ends (done, failed, cancelled, dropped), the
    // waiters are woken and look again.
    ~Opening() {
        openings->erase(ctx_.ptr());
        SavedError keep;  // any exception being raised while we unwind
        PyObject *r = PyObject_CallMethodNoArgs(done_.ptr(), names->set.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(done_.ptr());
    }

private:
    Local ctx_, done_;  // seen by the collector, like the body's own variables
};

CoroV browser_open(object self) {
    for (;;) {
        Local page = get_attr(self, names->_page);
        if (!page.is_none()) co_return page;
        auto found = openings->find(self.ptr());
        if (found == openings->end()) break;
        Local waiting = call_method(handle(found->second), names->wait);
        co_await std::move(waiting);
    }
    Opening opening(self);
    // No page: whatever the fields still hold was left by an opening that
    // failed or was cancelled part-way, or was already released by
    // browser_close.  It is released before new objects replace it, as a
    // started driver and a launched Chromium run until they are stopped and
    // nothing else holds them (a stopped driver takes a second stop as done).
    Local leftovers = releasing(self, names->browser_open, true);
    co_await std::move(leftovers);
    Local page;
    Caught failed;
    try {
        Local factory = import_from("playwright.async_api", names->async_playwright);
        Local starting = call_method(call(factory), names->start);
        Local driver = co_await std::move(starting);
        set_attr(self, names->_playwright, driver);
        Local folder = session_folder();
        make_folder(folder);
        Local args = check(PyList_New(2));
        for (Py_ssize_t i = 0; i < 2; ++i)
            PyList_SET_ITEM(args.ptr(), i, Py_NewRef(names->launch_args[i].ptr()));
        Local launch = get_attr(get_attr(driver, names->chromium), names->launch);
        Local launching = call_kw(launch, {}, names->kw_launch, {Py_True, args});
        Local browser = co_await std::move(launching);
        set_attr(self, names->_browser_instance, browser);
        // The saved session when there is one.  One that cannot be loaded (a
        // damaged file, say) is reported and a fresh context opened instead,
        // so the browser stays usable and browser_save_session can replace it.
        Local context;
        Local saved = check(PyNumber_TrueDivide(folder.ptr(), names->state_json.ptr()));
        if (truthy(call_method(saved, names->exists))) {
            Caught unusable;
            try {
                Local loading = call_kw(get_attr(browser, names->new_context), {},
                                        names->kw_storage_state, {to_str(saved)});
                context = co_await std::move(loading);
            }
            ORVEX_EXCEPT_EXCEPTION(e, unusable)
            if (unusable) {
                Handling handling(unusable);
                log_entry(self, concat(TEXT("Saved browser session could not be loaded: "),
                                       to_str(unusable->value())));
            }
        }
        if (!context.is_valid()) {
            Local creating = call_method(browser, names->new_context);
            context = co_await std::move(creating);
        }
        set_attr(self, names->_browser_context, context);
        Local opening_page = call_method(context, names->new_page);
        page = co_await std::move(opening_page);
        set_attr(self, names->_page, page);
        log_entry(self, TEXT("Browser opened"));
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed) {
        Handling handling(failed);
        log_entry(self, concat(TEXT("Failed to open browser: "), to_str(failed->value())));
        rethrow(failed);
    }
    co_return page;
}

// ---------------------------------------------------------------- page methods

object opened_page(handle self) { return call_method(self, names->browser_open); }

Coro browser_navigate(object self, object url, object wait_until) {
    Local page = co_await opened_page(self);
    Local loading = call_kw(get_attr(page, names->go_to), {url}, names->kw_goto,
                            {wait_until, names->goto_limit});
    co_await std::move(loading);
    Local settling = call_method(global(names->asyncio), names->sleep, names->one);
    co_await std::move(settling);
    log_entry(self, concat(TEXT("Navigated to "), url));
}

Coro browser_click(object self, object selector, object timeout) {
    Local page = co_await opened_page(self);
    Local clicking =
        call_kw(get_attr(page, names->click), {selector}, names->kw_timeout, {timeout});
    co_await std::move(clicking);
    log_entry(self, concat(TEXT("Clicked: "), selector));
}

Coro browser_type(object self, object selector, object text, object timeout) {
    Local page = co_await opened_page(self);
    Local filling =
        call_kw(get_attr(page, names->fill), {selector, text}, names->kw_timeout, {timeout});
    co_await std::move(filling);
    log_entry(self, concat(TEXT("Typed into: "), selector));
}

CoroV browser_evaluate(object self, object js) {
    Local page = co_await opened_page(self);
    Local evaluating = call_method(page, names->evaluate, js);
    Local value = co_await std::move(evaluating);
    co_return value;
}

CoroV browser_get_text(object self) {
    Local page = co_await opened_page(self);
    Local evaluating = call_method(page, names->evaluate, TEXT("() => document.body.innerText"));
    Local text = co_await std::move(evaluating);
    if (!text.is_none() && !PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "OrvexContext.browser_get_text() result must be str or None, not %.200s",
                     Py_TYPE(text.ptr())->tp_name);
        throw Error();
    }
    co_return text;
}

Coro browser_wait(object self, object selector, object timeout) {
    Local page = co_await opened_page(self);
    Local waiting =
        call_kw(get_attr(page, names->wait_for_selector), {selector}, names->kw_timeout, {timeout});
    co_await std::move(waiting);
}

CoroV browser_screenshot(object self, object name) {
    Local page = co_await opened_page(self);
    Local file = concat(name, TEXT(".png"));
    Local path =
        to_str(check(PyNumber_TrueDivide(get_attr(self, names->_output_dir).ptr(), file.ptr())));
    Local shooting = call_kw(get_attr(page, names->screenshot), {}, names->kw_path, {path});
    co_await std::move(shooting);
    log_entry(self, concat(TEXT("Screenshot saved: "), path));
    co_return path;
}

Coro browser_upload(object self, object selector, object file_path) {
    Local page = co_await opened_page(self);
    Local uploading = call_method(page, names->set_input_files, selector, file_path);
    co_await std::move(uploading);
    log_entry(self, concat(concat(concat(TEXT("Uploaded "), file_path), TEXT(" to ")), selector));
}

// ---------------------------------------------------------------- session and closing

Coro browser_save_session(object self) {
    Local context = get_attr(self, names->_browser_context);
    if (!truthy(context)) co_return;
    Local folder = session_folder();
    make_folder(folder);
    Local saving =
        call_kw(get_attr(context, names->storage_state), {}, names->kw_path, {state_file(folder)});
    co_await std::move(saving);
    log_entry(self, TEXT("Browser session saved"));
}

Coro browser_close(object self) {
    Local closing = releasing(self, names->browser_close, false);
    co_await std::move(closing);
    log_entry(self, TEXT("Browser closed"));
}

// ---------------------------------------------------------------- registration

const char *const kOpenDoc =
    "Open a browser and return the Playwright page object.\n"
    "        \n"
    "        Returns the raw Playwright Page for full flexibility.\n"
    "        The browser is headless by default.\n"
    "        ";

void init_names() {
    names = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(names);
    names->go_to = intern("goto");  // a C++ keyword, so not in the name list
    names->session_parts[0] = intern(".orvex");
    names->session_parts[1] = intern("browser_session");
    names->state_json = intern("state.json");
    names->launch_args[0] = intern("--no-sandbox");
    names->launch_args[1] = intern("--disable-dev-shm-usage");
    names->one = nb::int_(1);
    names->goto_limit = nb::int_(kNavigateTimeoutMs);
    names->kw_launch = kwnames({"headless", "args"});
    names->kw_storage_state = kwnames({"storage_state"});
    names->kw_goto = kwnames({"wait_until", "timeout"});
    names->kw_timeout = kwnames({"timeout"});
    names->kw_path = kwnames({"path"});
    names->kw_mkdir = kwnames({"parents", "exist_ok"});
    openings = new std::unordered_map<PyObject *, PyObject *>();
}

} // namespace

void add_context_browser_methods(ClassBuilder &cls) {
    init_names();
    handle str_t((PyObject *) &PyUnicode_Type), float_t((PyObject *) &PyFloat_Type);
    handle none(Py_None);
    object Any = import_from("typing", nb::str("Any"));
    object wait_default = str("domcontentloaded");
    object short_wait = nb::float_(kActionTimeoutMs), long_wait = nb::float_(kWaitTimeoutMs);
    cls.method("browser_open", browser_open, {P("self")}, kOpenDoc)
        .method("browser_navigate", browser_navigate,
                {P("self"), P("url", Check::Str).ann(str_t),
                 P("wait_until", Check::Str).ann(str_t).def(wait_default)},
                "Navigate to a URL.", none)
        .method("browser_click", browser_click,
                {P("self"), P("selector", Check::Str).ann(str_t),
                 P("timeout", Check::Real).ann(float_t).def(short_wait)},
                "Click an element by CSS selector.", none)
        .method("browser_type", browser_type,
                {P("self"), P("selector", Check::Str).ann(str_t), P("text", Check::Str).ann(str_t),
                 P("timeout", Check::Real).ann(float_t).def(short_wait)},
                "Type text into an element.", none)
        .method("browser_evaluate", browser_evaluate, {P("self"), P("js", Check::Str).ann(str_t)},
                "Execute JavaScript in the browser and return the result.", Any)
        .method("browser_get_text", browser_get_text, {P("self")},
                "Get all visible text from the current page.", str_t)
        .method("browser_wait", browser_wait,
                {P("self"), P("selector", Check::Str).ann(str_t),
                 P("timeout", Check::Real).ann(float_t).def(long_wait)},
                "Wait for an element to appear.", none)
        .method("browser_screenshot", browser_screenshot,
                {P("self"), P("name", Check::Str).ann(str_t).def(str("screenshot"))},
                "Take a screenshot and save it. Returns the file path.", str_t)
        .method("browser_upload", browser_upload,
                {P("self"), P("selector", Check::Str).ann(str_t),
                 P("file_path", Check::Str).ann(str_t)},
                "Upload a file to a file input element.", none)
        .method("browser_save_session", browser_save_session, {P("self")},
                "Save the current browser session (cookies, storage) for reuse.", none)
        .method("browser_close", browser_close, {P("self")}, "Close the browser.", none);
}

// OrvexContext's language-model methods: a question answered as text, an
// answer parsed as JSON (the JSON taken out of a code fence when the model
// wrapped it in one), and the chat-completions client made on first use.
#include "skills/context_web.hpp"
#include "skills/json_block.hpp"
#include "skills/scriptling.hpp"

#include "foundation/orvex.hpp"

using namespace orvex;

namespace {

// The answer length asked of the model.
constexpr int kMaxTokens = 4096;
// How much of an answer that is not JSON the log entry quotes.
constexpr Py_ssize_t kUnparsedLogChars = 200;

struct Names {
#define ORVEX_NAMES(X)                                                                        \
    X(_llm) X(_llm_model) X(_create_llm_client) X(chat) X(completions) X(create) X(choices)  \
    X(message) X(content) X(role) X(system) X(user) X(log) X(llm_ask) X(strip) X(json)       \
    X(loads) X(JSONDecodeError) X(raw_response) X(parse_error) X(AsyncOpenAI) X(split)
    ORVEX_NAMES(ORVEX_NAME_FIELD)
    object empty, json_fence, fence, max_tokens, kw_create;
};
Names *names;

// Python's `x` in a function of the module (skills/scriptling.hpp).
inline object global(handle name) { return scriptling_module().global(name); }

object create_llm_client(object) {
    object cls = import_from("openai", names->AsyncOpenAI);
    return call(cls);
}

// [system message,] user message: only these two keys each, in this order.
object question(handle prompt, handle system) {
    object messages = check(PyList_New(0));
    if (PyUnicode_GET_LENGTH(system.ptr()) > 0) {
        object first = make_dict({{names->role, names->system}, {names->content, system}});
        append(messages, first);
    }
    object asked = make_dict({{names->role, names->user}, {names->content, prompt}});
    append(messages, asked);
    return messages;
}

// `response.choices[0].message.content or ""`
object answer_text(handle response) {
    object choices = get_attr(response, names->choices);
    object first = check(PySequence_GetItem(choices.ptr(), 0));
    object content = get_attr(get_attr(first, names->message), names->content);
    return truthy(content) ? content : names->empty;
}

// "LLM response: N chars", N counted in characters.
object response_entry(handle text) {
    Py_ssize_t n = PyObject_Length(text.ptr());
    if (n < 0) throw Error();
    return check(PyUnicode_FromFormat("LLM response: %zd chars", n));
}

CoroV llm_ask(object self, object prompt, object system) {
    if (get_attr(self, names->_llm).is_none())
        set_attr(self, names->_llm, call_method(self, names->_create_llm_client));
    Local text;
    Caught failed;
    try {
        Local messages = question(prompt, system);
        Local completions =
            get_attr(get_attr(get_attr(self, names->_llm), names->chat), names->completions);
        Local create = get_attr(completions, names->create);
        Local model = get_attr(self, names->_llm_model);
        Local pending = call_kw(create, {}, names->kw_create, {model, messages, names->max_tokens});
        Local response = co_await std::move(pending);
        text = answer_text(response);
        call_method(self, names->log, response_entry(text));
    }
    ORVEX_EXCEPT_EXCEPTION(e, failed)
    if (failed) {
        Handling handling(failed);
        call_method(self, names->log, concat(TEXT("LLM call failed: "), to_str(failed->value())));
        rethrow(failed);
    }
    co_return text;
}

// ---------------------------------------------------------------- JSON answers

// `s.split(sep, maxsplit)[index]`.
object split_part(handle s, handle sep, Py_ssize_t index, Py_ssize_t maxsplit = -1) {
    object parts = call_method(s, names->split, sep, nb::int_(maxsplit));
    return check(PySequence_GetItem(parts.ptr(), index));
}

// The text to parse (skills/json_block.hpp).  An answer that is not a str
// (from a replaced llm_ask: a UserString, say) is asked the same of itself,
// through its own strip, `in` and split.
object json_text(handle raw) {
    if (PyUnicode_Check(raw.ptr())) return json_block::extract(raw.ptr());
    object text = call_method(raw, names->strip);
    if (check_status(PySequence_Contains(text.ptr(), names->json_fence.ptr())))
        return call_method(split_part(split_part(text, names->json_fence, 1, 1), names->fence, 0),
                           names->strip);
    if (check_status(PySequence_Contains(text.ptr(), names->fence.ptr())))
        return call_method(split_part(split_part(text, names->fence, 1), names->fence, 0),
                           names->strip);
    return text;
}

[[noreturn]] void not_an_object(handle value) {
    PyErr_Format(PyExc_TypeError, "OrvexContext.llm_json() result must be dict, not %.200s",
                 Py_TYPE(value.ptr())->tp_name);
    throw Error();
}

CoroV llm_json(object self, object prompt, object system) {
    Local asking = call_method(self, names->llm_ask, prompt, system);
    Local raw = co_await std::move(asking);
    Local text = json_text(raw);
    Local json = global(names->json);
    Local value;
    try {
        value = call_method(json, names->loads, text);
    } catch (Error &e) {
        if (!e.matches(get_attr(json, names->JSONDecodeError))) throw;
    }
    if (!value.is_valid()) {
        call_method(self, names->log,
                    concat(TEXT("Failed to parse LLM response as JSON: "),
                           slice_to(text, kUnparsedLogChars)));
        co_return make_dict({{names->raw_response, raw}, {names->parse_error, Py_True}});
    }
    // A JSON null passes as None; an array, a string or a number is refused.
    if (!value.is_none() && !PyDict_Check(value.ptr())) not_an_object(value);
    co_return value;
}

// ---------------------------------------------------------------- registration

const char *const kAskDoc =
    "Ask the LLM a question and get a text response.\n"
    "        \n"
    "        Args:\n"
    "            prompt: The user message / question\n"
    "            system: Optional system prompt for context\n"
    "            \n"
    "        Returns:\n"
    "            The LLM's text response\n"
    "        ";

const char *const kJsonDoc =
    "Ask the LLM and parse the response as JSON.\n"
    "        \n"
    "        The prompt should instruct the LLM to respond in JSON format.\n"
    "        ";

void init_names() {
    names = new Names();  // kept for the life of the process
    ORVEX_NAMES_INTERN(names);
    names->empty = intern("");
    names->json_fence = intern("```json");
    names->fence = intern("```");
    names->max_tokens = nb::int_(kMaxTokens);
    names->kw_create = kwnames({"model", "messages", "max_tokens"});
}

} // namespace

void add_context_llm_methods(ClassBuilder &cls) {
    init_names();
    handle str_t((PyObject *) &PyUnicode_Type), dict_t((PyObject *) &PyDict_Type);
    cls.method("llm_ask", llm_ask,
               {P("self"), P("prompt", Check::Str).ann(str_t),
                P("system", Check::Str).ann(str_t).def(names->empty)},
               kAskDoc, str_t)
        .method("llm_json", llm_json,
                {P("self"), P("prompt", Check::Str).ann(str_t),
                 P("system", Check::Str).ann(str_t).def(names->empty)},
                kJsonDoc, dict_t)
        .method("_create_llm_client", create_llm_client, {P("self")},
                "Create an OpenAI-compatible LLM client.");
}

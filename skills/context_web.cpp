// The browser and language-model methods of OrvexContext, each group in a
// file of its own (context_browser.cpp, context_llm.cpp).
#include "skills/context_web.hpp"

void add_context_web_methods(orvex::ClassBuilder &cls) {
    add_context_llm_methods(cls);
    add_context_browser_methods(cls);
}

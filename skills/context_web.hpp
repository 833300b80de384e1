// The skill context's browser and language-model methods, added to
// OrvexContext while the class is built (see skills/scriptling.cpp).
#pragma once

#include "foundation/orvex.hpp"

void add_context_web_methods(orvex::ClassBuilder &cls);

// The two groups it adds (skills/context_llm.cpp, skills/context_browser.cpp).
void add_context_llm_methods(orvex::ClassBuilder &cls);
void add_context_browser_methods(orvex::ClassBuilder &cls);

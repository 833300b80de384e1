#include "skills/context_web.hpp"

void add_context_web_methods(orvex::ClassBuilder &) {}

// Tables of interned attribute and key names, one per module, written once
// as an X-macro list:
//
//     #define ORVEX_NAMES(X) X(type) X(message) X(send_json)
//     struct Names { ORVEX_NAMES(ORVEX_NAME_FIELD) object extra; };
//     ...
//     names = new Names();      // kept for the life of the process
//     ORVEX_NAMES_INTERN(names) // names->type = "type", ...
//
// Interned keys let CPython's dict and attribute lookups match by identity.
#pragma once

#include "py.hpp"

#define ORVEX_NAME_FIELD(n) ::orvex::object n;
#define ORVEX_NAME_INTERN_ONE(n) orvex_names_->n = ::orvex::intern(#n);
#define ORVEX_NAMES_INTERN(table)                                                            \
    do {                                                                                     \
        auto *orvex_names_ = (table);                                                        \
        ORVEX_NAMES(ORVEX_NAME_INTERN_ONE)                                                   \
    } while (0)

// Planted: a GNU-only construct (a statement expression), which MSVC
// rejects.  scripts/windows.py compiles this file with a module's own
// flags and requires the build to fail.
// expect: use of GNU statement expression extension
#include "foundation/py.hpp"

int orvex_planted_gnu(int x) {
    return ({
        int y = x * 2;
        y + 1;
    });
}

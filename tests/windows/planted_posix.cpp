// Planted: a POSIX call with no _WIN32 guard, which Windows does not have.
// scripts/windows.py compiles this file with a module's own flags and
// requires the build to fail.
// expect: use of undeclared identifier 'fork'
#include "foundation/py.hpp"

#include <unistd.h>

int orvex_planted_posix() { return static_cast<int>(fork()); }

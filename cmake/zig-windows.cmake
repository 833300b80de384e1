# Cross-compiling for 64-bit Windows (x86_64-windows-gnu: clang with the
# mingw-w64 headers and libc++, as the PyPI `ziglang` package ships them).
# scripts/windows.py writes the small wrapper scripts that run `zig cc`,
# `zig c++`, `zig ar`, `zig ranlib` and `zig rc` into one folder and names
# it with -DORVEX_ZIG_WRAPPERS=<folder>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

if(NOT ORVEX_ZIG_WRAPPERS)
  set(ORVEX_ZIG_WRAPPERS "$ENV{ORVEX_ZIG_WRAPPERS}")
endif()
if(NOT ORVEX_ZIG_WRAPPERS)
  message(FATAL_ERROR "name the zig wrapper folder with -DORVEX_ZIG_WRAPPERS (scripts/windows.py does)")
endif()
# The toolchain file is read again for each compiler check.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEX_ZIG_WRAPPERS)

set(CMAKE_C_COMPILER "${ORVEX_ZIG_WRAPPERS}/cc")
set(CMAKE_CXX_COMPILER "${ORVEX_ZIG_WRAPPERS}/c++")
set(CMAKE_AR "${ORVEX_ZIG_WRAPPERS}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${ORVEX_ZIG_WRAPPERS}/ranlib" CACHE FILEPATH "")
set(CMAKE_RC_COMPILER "${ORVEX_ZIG_WRAPPERS}/rc")

# CMake 4 scans C++20 sources for modules with clang-scan-deps, which zig
# does not ship; the project uses no C++ modules.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)

# Nothing of the build machine's own libraries or headers is found.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

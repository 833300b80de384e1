/* Load one extension module and find its init function, without calling it:
 *     load_pyd.exe sockhub.cp311-win_amd64.pyd PyInit_sockhub
 * scripts/windows.py runs it under Wine beside a stand-in python3XX.dll.
 * Exits 0 when both are found; otherwise prints the Windows error. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: load_pyd FILE.pyd PyInit_NAME\n");
        return 2;
    }
    HMODULE module = LoadLibraryExA(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        fprintf(stderr, "LoadLibrary(%s) failed: error %lu\n", argv[1], (unsigned long) GetLastError());
        return 1;
    }
    FARPROC init = GetProcAddress(module, argv[2]);
    if (!init) {
        fprintf(stderr, "%s has no %s: error %lu\n", argv[1], argv[2], (unsigned long) GetLastError());
        return 1;
    }
    printf("%s: loaded, %s found\n", argv[1], argv[2]);
    return 0;
}

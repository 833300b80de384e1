// Unit tests for the platform rules: the skill-name rule on each platform
// (skills/skill_name.hpp) and, on Windows, the end of a command's whole
// process tree through its job object (foundation/job_object.hpp).
// scripts/windows.py runs the Windows build under Wine.
// Build: g++ -std=c++20 -O2 -I<repo> tests/cpp/test_platform.cpp foundation/job_object.cpp -o t && ./t
#include "foundation/job_object.hpp"
#include "skills/skill_name.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

#define CHECK_CASE(cond, what)                                                                \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s [%s]\n", __FILE__, __LINE__, #cond, \
                         std::string(what).c_str());                                          \
            std::exit(1);                                                                     \
        }                                                                                     \
    } while (0)

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

bool name_ok(const std::u32string &name) {
    return orvex::plain_file_name(name.size(), [&](std::size_t i) { return name[i]; });
}

std::string show(const std::u32string &name) {
    std::string out;
    for (char32_t c : name) out += c < 0x20 || c > 0x7e ? '?' : static_cast<char>(c);
    return out;
}

void test_skill_names() {
    struct Case {
        std::u32string name;
        bool posix, windows;
    };
    const Case cases[] = {
        {U"notes", true, true},
        {U"daily.report", true, true},
        {U".hidden", true, true},
        {U"...", true, true},
        {U"caf\u00e9 \U0001F600", true, true},
        {U"", false, false},
        {U".", false, false},
        {U"..", false, false},
        {U"a/b", false, false},
        {U"/abs", false, false},
        {std::u32string(U"a\0b", 3), false, false},
        // A separator, a drive or a stream on Windows; plain characters on POSIX.
        {U"a\\b", true, false},
        {U"..\\up", true, false},
        {U"C:", true, false},
        {U"C:x", true, false},
        {U"c:\\Windows\\win.ini", true, false},
        {U"\\\\server\\share", true, false},
        {U"notes:stream", true, false},
    };
    for (const Case &c : cases)
        CHECK_CASE(name_ok(c.name) == (kWindows ? c.windows : c.posix), show(c.name));
}

#ifdef _WIN32

// The test program starts itself as the command ("child") and the command
// starts it again ("grandchild"); the child reports its grandchild's id on
// its standard output.
std::wstring self_path() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

HANDLE spawn(const std::wstring &args, DWORD flags, HANDLE out, DWORD *pid) {
    std::wstring line = L"\"" + self_path() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (out) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = out;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, out != nullptr, flags, nullptr, nullptr, &si,
                        &pi))
        return nullptr;
    // As subprocess does: only the process handle is kept.
    CloseHandle(pi.hThread);
    *pid = pi.dwProcessId;
    return pi.hProcess;
}

int run_child(bool leave) {
    DWORD pid = 0;
    HANDLE grandchild = spawn(L"grandchild", 0, nullptr, &pid);
    if (!grandchild) return 2;
    std::printf("%lu\n", static_cast<unsigned long>(pid));
    std::fflush(stdout);
    if (!leave) Sleep(60000);
    return 0;
}

bool running(HANDLE process, DWORD ms = 0) { return WaitForSingleObject(process, ms) == WAIT_TIMEOUT; }
bool gone(HANDLE process) { return WaitForSingleObject(process, 10000) == WAIT_OBJECT_0; }

// Start the child as the modules start a command (suspended, in a process
// group of its own, then adopted into a job) and read its grandchild's id.
struct Tree {
    HANDLE job, child, grandchild;
};

Tree start_tree(const wchar_t *mode) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    CHECK_CASE(CreatePipe(&read_end, &write_end, &inherit, 0), "pipe");
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    DWORD pid = 0;
    HANDLE child = spawn(std::wstring(L"child ") + mode, CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                         write_end, &pid);
    CHECK_CASE(child, "start the child");
    CloseHandle(write_end);
    HANDLE job = orvex::win32::adopt_suspended(pid);
    CHECK_CASE(job, "the child joins a job");
    std::string text;
    char c;
    DWORD got = 0;
    while (ReadFile(read_end, &c, 1, &got, nullptr) && got == 1 && c != '\n') text += c;
    CloseHandle(read_end);
    CHECK_CASE(!text.empty(), "the child reports its grandchild");
    DWORD grandchild_id = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
    HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, grandchild_id);
    CHECK_CASE(grandchild, "open the grandchild");
    return {job, child, grandchild};
}

void test_tree_ends_on_time_out() {
    // The command still runs at its time-out: ending its job ends it and
    // what it started.
    Tree t = start_tree(L"stay");
    CHECK_CASE(running(t.child, 300), "the child runs until its time-out");
    CHECK_CASE(running(t.grandchild), "the grandchild runs");
    CHECK_CASE(orvex::win32::end_job(t.job), "end the job");
    CHECK_CASE(gone(t.child), "the child is gone");
    CHECK_CASE(gone(t.grandchild), "the grandchild is gone");
    for (HANDLE h : {t.job, t.child, t.grandchild}) CloseHandle(h);
}

void test_orphan_ends_with_job() {
    // The command has exited and left its grandchild running (cmd's
    // `start`): the job still holds it, where `taskkill /T` finds no tree.
    Tree t = start_tree(L"leave");
    CHECK_CASE(gone(t.child), "the child exits by itself");
    CHECK_CASE(running(t.grandchild, 300), "the orphaned grandchild runs");
    CHECK_CASE(orvex::win32::end_job(t.job), "end the job");
    CHECK_CASE(gone(t.grandchild), "the orphaned grandchild is gone");
    for (HANDLE h : {t.job, t.child, t.grandchild}) CloseHandle(h);
}

#endif // _WIN32

} // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    if (argc >= 2 && std::strcmp(argv[1], "child") == 0)
        return run_child(argc >= 3 && std::strcmp(argv[2], "leave") == 0);
    if (argc >= 2 && std::strcmp(argv[1], "grandchild") == 0) {
        Sleep(60000);
        return 0;
    }
#else
    (void) argc;
    (void) argv;
#endif
    test_skill_names();
#ifdef _WIN32
    test_tree_ends_on_time_out();
    test_orphan_ends_with_job();
    std::puts("platform: all tests passed (skill names, process tree on Windows)");
#else
    std::puts("platform: all tests passed (skill names)");
#endif
    return 0;
}

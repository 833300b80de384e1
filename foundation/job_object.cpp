// Windows job objects for a command's process tree (job_object.hpp).
#include "job_object.hpp"

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

namespace orvex::win32 {

namespace {

// Resume every thread of a process started suspended.  The creator's thread
// handle is gone (subprocess closes it), so the threads are found by a
// snapshot of the system's threads.
void resume_process(DWORD pid) noexcept {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        ResumeThread(thread);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
}

} // namespace

unsigned long suspended_group_flags() noexcept { return CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED; }

void *adopt_suspended(unsigned long pid) noexcept {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid);
    if (job && !(process && AssignProcessToJobObject(job, process))) {
        CloseHandle(job);
        job = nullptr;
    }
    if (process) CloseHandle(process);
    // Let it run even without a job: a command never stays suspended.
    resume_process(pid);
    return job;
}

bool end_job(void *job) noexcept { return job && TerminateJobObject(job, 1); }

void close_job(void *job) noexcept {
    if (job) CloseHandle(job);
}

} // namespace orvex::win32

#endif // _WIN32

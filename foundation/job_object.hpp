// Windows: a command's process tree held in a job object, so that ending
// the command on a time-out ends everything it started, as a POSIX process
// group does.  A job is sound where `taskkill /T` is not: a process whose
// parent has already exited (a `start` from cmd.exe) is still in the job.
//
// The command is started suspended (`suspended_group_flags`), put into a
// job of its own, then let run, so that nothing it starts escapes the job.
// Plain Win32 behind opaque handles, so that <windows.h> (whose macros,
// TEXT among them, collide with the modules' own) stays in job_object.cpp;
// process_group.hpp wraps it for the modules, and tests/cpp/test_platform.cpp
// runs it under Wine.
#pragma once

#ifdef _WIN32

namespace orvex::win32 {

// CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, the creation flags of a
// command that `adopt_suspended` then puts into its job.
unsigned long suspended_group_flags() noexcept;

// Put the suspended process `pid` into a new job and let it run.  Returns
// the job, or null when no job could be made or joined: the process runs
// then all the same, and only it can be ended.
void *adopt_suspended(unsigned long pid) noexcept;

// End every process in the job.  False when the job could not be ended.
bool end_job(void *job) noexcept;

void close_job(void *job) noexcept;

} // namespace orvex::win32

#endif // _WIN32

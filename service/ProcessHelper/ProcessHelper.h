// Starting the helper programs in the console user's session, and the small
// process queries of the service.
//
// A helper program "x.exe" is the built program x in the service's own
// folder. It runs as the console user with that user's environment (merged
// over the service's, the state and runtime roots included), started from
// an argument vector: no text of the caller is ever read by a shell. A root
// service gives it the group of platform::access as a supplementary group,
// so it may open the service's named objects.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform::ipc {
class Event;
}

using ProcessHandle = std::shared_ptr<platform::proc::Child>;

// Longest command line in characters: the service folder, a backslash, the
// program name, then a space and each argument separated by spaces.
constexpr size_t kMaxCommandLine = 1023;

// Waits (in 1000 ms steps) until a console user is logged on, then starts
// the program as that user. Null on failure, each logged.
ProcessHandle CreateProcessFromService(const std::string& program,
                                       const std::vector<std::string>& args);
// The capturing form: returns only after the child has ended, with its
// standard output and error appended to *output, one character per byte.
ProcessHandle CreateProcessFromService(const std::string& program,
                                       const std::vector<std::string>& args, std::string* output);

// Once this event (manual reset) is set, a launch gives up (null) instead
// of starting a program: the service's stop must not wait for a logon, nor
// start helpers it will not wait for.
void SetLaunchStopEvent(platform::ipc::Event* event);

// Folder of the running program, with a final '/'; empty when unreadable.
std::string ServiceFolder();
// The built program of a system program name: "x.exe" -> <folder>/x.
std::string HelperProgramPath(const std::string& program);

// The console session while a user is logged on at it, else 0.
uint32_t GetCurrentSessionId();
// Base name of the process's executable (at most 255 characters); empty
// when the process is gone or cannot be read.
std::string GetProcessNameById(pid_t pid);
// The pid of a running service from its record; 0 for an unknown or
// stopped service or a record whose process has ended.
pid_t GetServiceProcessId(const std::string& service_name);

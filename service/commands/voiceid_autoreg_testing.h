// Seams of the automatic registration for its tests.
#pragma once
#include <string>
#include <vector>

struct AutoRegRequest;

namespace autoreg_testing {

// Replaces the start of the notifier (given its arguments after the
// program name); null restores the real start.
using NotifierStart = void (*)(const std::vector<std::string>& args);
void set_notifier_start(NotifierStart start);

// Replaces the start of the registration thread; a start that throws
// std::system_error stands for a thread that cannot be created. Null
// restores the real start.
using ThreadStart = void (*)(AutoRegRequest* request);
void set_thread_start(ThreadStart start);

}  // namespace autoreg_testing

// Test access to the log's stream.
#pragma once
#include <cstdio>

namespace micfx::log_testing {

// Makes fp the log's stream (null: none, so that the next SetLogLevel opens
// the file anew) after everything queued is written; returns the old one for
// the caller to close with platform::logw::close. Only while no other
// thread logs.
FILE* exchange_log_stream(FILE* fp);

// The state a freshly loaded library has before InitLog: threshold 6, no
// level set yet. Only while no other thread logs.
void reset_to_load_state();

}  // namespace micfx::log_testing

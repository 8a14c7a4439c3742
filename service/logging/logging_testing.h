// Hooks for tests of the service logger.
#pragma once
#include <string>

namespace base::log_testing {

// Back to the state at program start: initial settings, no open file, an
// empty ring at position 0, the system clock.
void reset_logger();

// Stem of the running program used in log and dump file names.
std::string program_stem();

}  // namespace base::log_testing

// Test access to a CAPOAssistant: an engine of the test's own in place of
// the one LoadEngine makes, and the shell's configuration copy.
#pragma once
#include <memory>

#include "APOAssistant.h"

namespace micfx {

struct CAPOAssistantTesting {
  static void SetEngine(CAPOAssistant& a, std::shared_ptr<AudioProcessEngine> engine) { a.engine_ = std::move(engine); }
  static ShellConfig& Config(CAPOAssistant& a) { return a.shell_config_; }
};

}  // namespace micfx

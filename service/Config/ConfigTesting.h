// Test access to the process-wide configuration.
#pragma once
#include "Config.h"

struct ConfigTestAccess {
  // The object back to its built-in defaults and not loaded; CONFIG_DIR and
  // the application-rule list as at program start.
  static void reset();
  // The object itself, without building or loading it.
  static Config& object() { return Config::global(); }
};

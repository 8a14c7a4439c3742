// What the stand-in four-microphone engine records, read by the tests
// through its exported standin_calls().
#pragma once

#include "Wake4Engine.h"

struct StandinCalls {
  int init = 0, config = 0, test = 0, free = 0;
  int last_len = 0, last_layout = -1, last_count = -1;
  qk::wake4::Wake4Aiot configured{};
  float last_in[960] = {};
};

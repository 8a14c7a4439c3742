// The module object on a frame buffer of its own: an input node's
// microphone and reference items, the module, its stored output.
#pragma once

#include <string>

#include "Wake2.h"

#include "../../common/tests/module_harness.h"

namespace qk::wake2test {

struct Scenario {
  int mics = 2;
  int refs = 2;
  int rate = 16000;
  int frame = 160;
  std::string param = "{}";
};

class Harness : public qk::modtest::ModuleHarness<qk::wake2::Wake2> {
 public:
  explicit Harness(const Scenario& s)
      : ModuleHarness({.name = "qorvak_wake2", .mics = s.mics, .refs = s.refs, .rate = s.rate, .frame = s.frame,
                       .frame_ms = 10, .param = s.param}) {}
};

}  // namespace qk::wake2test

// The module object on a frame buffer of its own: an input node's
// microphone and reference items, the module, its stored output.
#pragma once

#include <string>

#include "Vox2.h"

#include "../../common/tests/module_harness.h"

namespace qk::vox2test {

struct Scenario {
  int mics = 2;
  int refs = 2;
  int rate = 48000;
  int frame = 480;
  std::string param = "{}";
};

class Harness : public qk::modtest::ModuleHarness<qk::vox2::Vox2> {
 public:
  explicit Harness(const Scenario& s)
      : ModuleHarness({.name = "qorvak_vox2", .mics = s.mics, .refs = s.refs, .rate = s.rate, .frame = s.frame,
                       .param = s.param}) {}
};

}  // namespace qk::vox2test

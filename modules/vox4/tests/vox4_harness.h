// The module object on a frame buffer of its own (an input node's
// microphone and reference items, the module, its stored output), and a
// direction record registered for the life of a test.
#pragma once

#include <cstdint>
#include <string>

#include "ProcessAddress.h"
#include "Vox4.h"

#include "../../common/tests/module_harness.h"

namespace qk::vox4test {

using qk::vox4::DoaStru;
using qk::vox4::Vox4;

struct Scenario {
  int mics = 4;
  int refs = 2;
  int rate = 48000;
  std::string param = "{}";
};

class Harness : public qk::modtest::ModuleHarness<Vox4> {
 public:
  explicit Harness(const Scenario& s)
      : ModuleHarness({.name = "qorvak_vox4", .mics = s.mics, .refs = s.refs, .rate = s.rate, .frame = s.rate / 100,
                       .frame_ms = 10, .param = s.param}) {}
};

// A direction record registered for the life of one test.
struct Record {
  explicit Record(uint64_t bytes = sizeof(DoaStru), int32_t kind = QK_ADDR_DOA_RECORD) {
    rec.enable = 1;
    rec.phi_screen = 90;
    rec.theta_screen = 0;
    rec.doa_angle = -5;
    qk_addr_register(address(), bytes, kind);
  }
  ~Record() { qk_addr_unregister(address()); }
  uint64_t address() const { return uint64_t(reinterpret_cast<uintptr_t>(&rec)); }
  std::string param(const std::string& extra = "") const {
    return R"({"qorvak_vox4": {"DOA_STRU": )" + std::to_string(address()) + extra + "}}";
  }
  alignas(16) DoaStru rec{};
};

}  // namespace qk::vox4test

// The system's own echo canceller behind the canceller interface: the SMC
// core (SmcAecCore.h) with its arena, volume and pass-through.
#pragma once

#include <memory>

#include "AecCore.h"
#include "SmcAecCore.h"

class CSmcAec : public CAecCore {
 public:
  CSmcAec() = default;
  ~CSmcAec() override;

  void Init(ModuleConfig config) override;
  void run(float* mic, float* ref) override;
  void update_param(const char* text) override;

  int volume() const { return m_volume; }
  // The core, for inspection; null while in pass-through.
  const qk::smc::SmcAecCore* core() const { return m_core; }

 private:
  int m_volume = 0;
  int m_refs = 0;  // reference channels the core uses
  std::unique_ptr<uint8_t[]> m_arena_block;
  qk::smc::SmcArena m_arena;
  qk::smc::SmcAecCore* m_core = nullptr;
  bool m_fault_logged = false;  // the reset after a non-finite state is logged once
};

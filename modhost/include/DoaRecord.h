// The direction record a capture engine shares with the four-microphone
// speech module by address (kind QK_ADDR_DOA_RECORD): the engine writes the
// posture and the enable flag, the module writes its angle estimate. The two
// sides may run on different threads, so every access goes through the
// relaxed atomic helpers below; each field is read and written whole.
#pragma once
#include <atomic>
#include <cstdint>

struct DoaStru {
  uint8_t enable;      // 1 once the engine writes near input
  float phi_screen;    // screen posture, degrees; -1 when unknown
  float theta_screen;  // degrees; -1 when unknown
  float doa_angle;     // written by the module, degrees; -1 when none
};

template <typename T>
inline T DoaLoad(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

template <typename T>
inline void DoaStore(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

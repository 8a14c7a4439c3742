// A float buffer registered in the process-address table for the life of
// one test, so its address may be written into a parameter document.
#pragma once
#include <stdint.h>

#include <vector>

#include "ProcessAddress.h"

class RegisteredBuffer {
 public:
  explicit RegisteredBuffer(size_t floats, int32_t kind = QK_ADDR_FLOATS,
                            size_t registered_floats = SIZE_MAX)
      : data_(floats, 0.0f) {
    const size_t n = registered_floats == SIZE_MAX ? floats : registered_floats;
    qk_addr_register(address(), n * sizeof(float), kind);
  }
  ~RegisteredBuffer() { qk_addr_unregister(address()); }
  RegisteredBuffer(const RegisteredBuffer&) = delete;
  RegisteredBuffer& operator=(const RegisteredBuffer&) = delete;

  uint64_t address() const { return uint64_t(reinterpret_cast<uintptr_t>(data_.data())); }
  float* data() { return data_.data(); }

 private:
  std::vector<float> data_;
};

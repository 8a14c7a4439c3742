// Model images: a whole model file read into one 32-byte-aligned block. The
// networks made from an image use it in place, so it lives as long as they do.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace qk::common {

inline constexpr size_t kModelImageAlign = 32;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

struct ModelImage {
  std::unique_ptr<uint8_t[], AlignedFree> data;
  size_t size = 0;  // bytes of the file
  explicit operator bool() const { return data != nullptr; }
};

// Reads the file at path (a "C:\..." path is mapped into the state root).
// Logs "cannot open model file : <path>!" when the file cannot be opened or
// read whole, "model realloc memory failed!" when no block can be had, and
// then returns an empty image.
ModelImage read_model_file(const std::string& path);

}  // namespace qk::common

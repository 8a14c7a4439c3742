// File input shared by the kit's probes: whole files of raw bytes or of
// native-endian 32-bit floats, as the kit's Python side writes them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qkprobe {

inline bool read_bytes(const char* path, std::vector<unsigned char>* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  bool ok = size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out->resize(size_t(size));
    ok = std::fread(out->data(), 1, out->size(), f) == out->size();
  }
  std::fclose(f);
  return ok;
}

// Fails unless the file holds a whole number of records of `record` floats.
inline bool read_floats(const char* path, std::vector<float>* out, size_t record = 1) {
  std::vector<unsigned char> bytes;
  if (!read_bytes(path, &bytes) || bytes.size() % (record * sizeof(float)) != 0) return false;
  out->resize(bytes.size() / sizeof(float));
  if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
  return true;
}

}  // namespace qkprobe

#include "VoiceprintFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "logging/logging.h"

namespace {

constexpr uint32_t kMagic = 0x56504654;  // "TFPV"
constexpr size_t kHeaderSize = 60;

template <typename T>
T read_le(const unsigned char* p) {
  T v{};
  for (size_t i = 0; i < sizeof(T); ++i) v = T(v | (T(p[i]) << (8 * i)));
  return v;
}

}  // namespace

bool VoiceprintFile::ReadFromFile(const std::string& path, std::vector<float>& out) {
  static constexpr const char* kTag = "VoiceprintFile::ReadFromFile";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SVC_LOGA(LS_ERROR, kTag, "Failed to open file for reading: %s%d", path.c_str(), errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  const uint64_t file_size = uint64_t(in.tellg());
  in.seekg(0);
  unsigned char h[kHeaderSize] = {};
  if (!in.read(reinterpret_cast<char*>(h), kHeaderSize)) {
    SVC_LOGA(LS_ERROR, kTag, "Failed to read header");
    return false;
  }
  if (read_le<uint32_t>(h) != kMagic) {
    SVC_LOGA(LS_ERROR, kTag, "Invalid file format (magic number mismatch)");
    return false;
  }
  version_major = read_le<uint16_t>(h + 4);
  version_minor = read_le<uint16_t>(h + 6);
  data_type = read_le<int32_t>(h + 8);
  const uint64_t count = read_le<uint64_t>(h + 12);
  const uint64_t data_size = read_le<uint64_t>(h + 20);
  const uint32_t name_len = read_le<uint32_t>(h + 28);
  const uint32_t version_len = read_le<uint32_t>(h + 32);
  timestamp = read_le<int64_t>(h + 36);

  // Lengths come from a file the user can write: check them against what
  // the file holds before sizing anything by them.
  uint64_t left = file_size - kHeaderSize;
  auto read_text = [&](uint32_t len, std::string& to, const char* what) {
    if (len == 0) return true;
    if (len > left) {
      SVC_LOGA(LS_ERROR, kTag, "Failed to read %s", what);
      return false;
    }
    to.resize(len);
    in.read(to.data(), len);
    left -= len;
    return true;
  };
  if (!read_text(name_len, algorithm_name, "algorithm name")) return false;
  if (!read_text(version_len, model_version, "model version")) return false;
  // The values are as many as the header counts; a data size that claims
  // fewer bytes than that, or a count the file cannot hold, is refused.
  if (count > left / sizeof(float) || data_size < count * sizeof(float)) {
    SVC_LOGA(LS_ERROR, kTag, "Failed to read voiceprint data");
    return false;
  }
  out.assign(size_t(count), 0.0f);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(count * sizeof(float)));
  if (!in) {
    SVC_LOGA(LS_ERROR, kTag, "Failed to read voiceprint data");
    return false;
  }
  return true;
}

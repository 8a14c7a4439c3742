// Reader of a device's voiceprint file (qor_ex_em.bin) as the user settings
// loader needs it: whether the file holds a voiceprint with values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class VoiceprintFile {
 public:
  // Reads the file at a native path: the header (magic "TFPV"), then the
  // values the header announces. False, with one ERROR line, for a missing
  // file, a short or foreign header, or fewer bytes than announced.
  bool ReadFromFile(const std::string& path, std::vector<float>& out);

  uint16_t version_major = 1;
  uint16_t version_minor = 0;
  int32_t data_type = 1;
  int64_t timestamp = 0;
  std::string algorithm_name;
  std::string model_version;
};

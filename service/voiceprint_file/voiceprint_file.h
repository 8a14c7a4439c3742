// Voiceprint files. One folder per capture device below the console user's
// local application data, "<LocalAppData>/Qorvak/Service/SpkEM/
// dev_<device key>_capture", holds at most "qor_ex_em.bin" (a packed 60-byte
// little-endian header, the algorithm name, the model version and the
// float32 values) and the legacy "spe_em.bin" (float32 values alone, read
// and deleted, never written).
//
// The folders are the user's to write and the service reads and writes
// them with its own rights: a link or anything but a regular file in place
// of a voiceprint file, and a link or non-folder on the way down to it, is
// refused. Paths are native paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kVoiceprintMagic = 0x56504654;  // "TFPV"
constexpr size_t kVoiceprintHeaderSize = 60;
inline constexpr const char* kVoiceprintFileName = "qor_ex_em.bin";
inline constexpr const char* kLegacyVoiceprintFileName = "spe_em.bin";
// Bytes of a legacy file that counts as a voiceprint (512 values).
constexpr uint64_t kLegacyVoiceprintBytes = 2048;
// The voiceprint folders below the user's local application data.
inline constexpr const char* kVoiceprintRoot = "Qorvak/Service/SpkEM";

// One voiceprint's header fields and a voiceprint held in memory before it
// is committed. No lock of its own: the owner serialises its use.
class VoiceprintFile {
 public:
  // Writes the header fields and count values over the file at path,
  // through a temporary file and a rename, so a failed write leaves the
  // old file whole. The first write through a record stamps it with the
  // current time; later writes repeat that stamp. False for no data or
  // count 0 (nothing touched) and for any failure, each with one ERROR line.
  bool WriteToFile(const std::string& path, const float* data, size_t count);
  // Reads a qor_ex_em.bin file into the record and out. Version, data type
  // and timestamp are taken from the header as soon as it has been read,
  // so a later failure leaves them changed. Refused (false, one ERROR
  // line): no regular file, a short header, another magic, a data size
  // other than four bytes per value, or names and data beyond the file.
  bool ReadFromFile(const std::string& path, std::vector<float>& out);

  // Copies values into the temporary data; it counts as held when the copy
  // is not empty.
  void SetTempData(const std::vector<float>& values);
  // Writes the temporary data to path and clears it on success; false
  // without temporary data or when the write fails (the data stays).
  bool CommitTempDataToFile(const std::string& path);
  void ClearTempData();
  std::vector<float>& temp_data() { return temp_data_; }
  bool has_temp_data() const { return has_temp_data_; }

  void set_algorithm_name(const std::string& name) { algorithm_name_ = name; }
  void set_model_version(const std::string& version) { model_version_ = version; }
  void set_data_type(int32_t type) { data_type_ = type; }
  // Each keeps the low 16 bits.
  void set_version_major(int32_t v) { version_major_ = uint16_t(v); }
  void set_version_minor(int32_t v) { version_minor_ = uint16_t(v); }
  // Lets the next write stamp the record afresh: each new voiceprint carries
  // its own creation time.
  void reset_timestamp() { timestamp_ = 0; }

  const std::string& algorithm_name() const { return algorithm_name_; }
  const std::string& model_version() const { return model_version_; }
  int32_t data_type() const { return data_type_; }
  int64_t timestamp() const { return timestamp_; }
  uint16_t version_major() const { return version_major_; }
  uint16_t version_minor() const { return version_minor_; }

 private:
  std::string algorithm_name_;
  std::string model_version_;
  int32_t data_type_ = 1;
  int64_t timestamp_ = 0;
  uint16_t version_major_ = 1;
  uint16_t version_minor_ = 0;
  std::vector<float> temp_data_;
  bool has_temp_data_ = false;
};

// Outcome of reading a legacy spe_em.bin.
enum class LegacyVoiceprintRead { kMissing, kUnreadable, kTooLarge, kRead };
// Reads a legacy file's values (its size / 4, rounded down) into out when
// the file is smaller than limit_bytes; a file of limit_bytes or more is
// left unread (kTooLarge). kMissing: nothing at path; kUnreadable: a link,
// not a regular file, or a failed read. out is left alone unless kRead.
LegacyVoiceprintRead ReadLegacyVoiceprint(const std::string& path, uint64_t limit_bytes,
                                          std::vector<float>& out);

// True when folder lies below base and nothing between them is a link or
// anything but a folder (components that do not exist yet pass).
bool IsPlainFolderBelow(const std::string& base, const std::string& folder);

// Whether a voiceprint folder holds a voiceprint: a regular spe_em.bin of
// exactly 2048 bytes, or a qor_ex_em.bin that reads with at least one value.
bool FolderHoldsVoiceprint(const std::string& folder);

// The folder "<appdata>/Qorvak/Service/SpkEM/dev_<name>", or empty when the
// name is empty, could leave the voiceprint root ('/', '\', ".."), or a
// link or non-folder stands on the way below appdata.
std::string DeviceVoiceprintFolder(const std::string& appdata, const std::string& name);

/*
 * Serialises voiceprint records, reads them back with every length checked, and decides which
 * folders may be used. Writing builds the whole file in memory before replacing the one on disk,
 * while both readers open through open_regular and take the size from the descriptor they read.
 * New values can wait in memory: SetTempData holds them, and CommitTempDataToFile writes and then
 * clears them. The folder functions refuse a path with a link or non-folder in it before it is
 * handed out.
 */
#include "voiceprint_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "logging/logging.h"
#include "platform/files.h"

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 54 46 50 56 (hex) give 0x56504654, the magic.
template <typename T>
T read_le(const unsigned char* p) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  // Each byte is widened to U before the shift; shifting a plain int by up to 56 bits for a 64-bit
  // field would be undefined.
  for (size_t i = 0; i < sizeof(T); ++i) v = U(v | (U(p[i]) << (8 * i)));
  return T(v);
}

template <typename T>
void put_le(std::string& out, T value) {
  using U = std::make_unsigned_t<T>;
  const U v = U(value);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Reads exactly n bytes; false on a short read or an error.
bool read_all(int fd, void* to, size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    // A signal may interrupt the read before any byte arrives; that is retried, while end of file
    // (0) counts as failure.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// Closes the descriptor on every way out of the function holding it. Keep it an uncopied local: a
// copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading without following a link at its name
// and without blocking on a pipe planted there; -1 with errno otherwise.
int open_regular(const std::string& path, struct stat* st) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, so that the type check
  // below can refuse it. O_NOFOLLOW covers the last path component only; the folders above it are
  // the task of IsPlainFolderBelow.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  // Asks the open descriptor and not the path, so type and size belong to the very file that will
  // be read, even if the name is replaced meanwhile.
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    // Set after the close, which may change errno itself; the callers read errno to tell a missing
    // file from a refused one.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool VoiceprintFile::WriteToFile(const std::string& path, const float* data, size_t count) {
  static constexpr const char* kTag = "VoiceprintFile::WriteToFile";
  if (!data || count == 0) {
    SVC_LOGA(LS_ERROR, kTag, "Invalid data or count is zero");
    return false;
  }
  // Stamped when the file is first written; a write that cannot even
  // open the file leaves the record unstamped.
  const bool stamping = timestamp_ == 0;
  if (stamping) timestamp_ = now_seconds();

  const uint64_t data_bytes = uint64_t(count) * sizeof(float);
  std::string content;
  content.reserve(kVoiceprintHeaderSize + algorithm_name_.size() + model_version_.size() +
                  data_bytes);
  // The order of these calls is the file format: magic at 0, versions at 4 and 6, data type at 8,
  // count at 12, data size at 20, text lengths at 28 and 32, timestamp at 36. ReadFromFile uses
  // the same offsets, so change both together.
  put_le<uint32_t>(content, kVoiceprintMagic);
  put_le<uint16_t>(content, version_major_);
  put_le<uint16_t>(content, version_minor_);
  put_le<int32_t>(content, data_type_);
  put_le<uint64_t>(content, count);
  put_le<uint64_t>(content, data_bytes);
  put_le<uint32_t>(content, uint32_t(algorithm_name_.size()));
  put_le<uint32_t>(content, uint32_t(model_version_.size()));
  put_le<int64_t>(content, timestamp_);
  // Fills the header from byte 44 up to its fixed 60 bytes; the reader expects the algorithm name
  // right after it.
  content.append(16, '\0');
  content += algorithm_name_;
  content += model_version_;
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    // Copies the bit pattern, so every float, NaN included, comes back exactly as it was.
    std::memcpy(&bits, &data[i], sizeof bits);
    put_le<uint32_t>(content, bits);
  }

  int error = 0;
  if (!platform::replace_file(path, content, &error)) {
    switch (error) {
      // These errors are taken to mean that the file could not be opened at all. Any other, such
      // as a full disk, keeps the new stamp, so a retry writes the same time.
      case ENOENT: case ENOTDIR: case EACCES: case EPERM: case EROFS: case EEXIST: case EINVAL:
      case ELOOP:
        SVC_LOGA(LS_ERROR, kTag, "Failed to open file for writing: %s (%d)", path.c_str(), error);
        // Undoes only a stamp made by this call; one from an earlier write or read stays.
        if (stamping) timestamp_ = 0;
        break;
      default:
        SVC_LOGA(LS_ERROR, kTag, "Failed to write voiceprint data (%d)", error);
    }
    return false;
  }
  return true;
}

bool VoiceprintFile::ReadFromFile(const std::string& path, std::vector<float>& out) {
  static constexpr const char* kTag = "VoiceprintFile::ReadFromFile";
  struct stat st {};
  Fd in{open_regular(path, &st)};
  if (in.fd < 0) {
    // Saved before logging, which could overwrite errno.
    const int error = errno;
    SVC_LOGA(LS_ERROR, kTag, "Failed to open file for reading: %s%d", path.c_str(), error);
    return false;
  }
  const uint64_t file_size = uint64_t(st.st_size);
  unsigned char h[kVoiceprintHeaderSize] = {};
  if (file_size < kVoiceprintHeaderSize || !read_all(in.fd, h, sizeof h)) {
    SVC_LOGA(LS_ERROR, kTag, "Failed to read header");
    return false;
  }
  if (read_le<uint32_t>(h) != kVoiceprintMagic) {
    SVC_LOGA(LS_ERROR, kTag, "Invalid file format (magic number mismatch)");
    return false;
  }
  version_major_ = read_le<uint16_t>(h + 4);
  version_minor_ = read_le<uint16_t>(h + 6);
  data_type_ = read_le<int32_t>(h + 8);
  timestamp_ = read_le<int64_t>(h + 36);
  const uint64_t count = read_le<uint64_t>(h + 12);
  const uint64_t data_size = read_le<uint64_t>(h + 20);
  const uint32_t name_len = read_le<uint32_t>(h + 28);
  const uint32_t version_len = read_le<uint32_t>(h + 32);

  // Every length comes from a file the user can write: each is checked
  // against what the file holds before anything is sized by it.
  uint64_t left = file_size - kVoiceprintHeaderSize;
  // Reads the next len bytes from the current file position and takes them off left, so the calls
  // must follow the order of the file: name, then version.
  auto read_text = [&](uint32_t len, std::string& to, const char* failure) {
    if (len == 0) return true;
    // A length beyond the file allocates nothing; the test on the next line then refuses it before
    // any read.
    std::string text(len <= left ? len : 0, '\0');
    if (len > left || !read_all(in.fd, text.data(), len)) {
      SVC_LOGA(LS_ERROR, kTag, "%s", failure);
      return false;
    }
    left -= len;
    // Assigned after the full read, so a failed one leaves the record's earlier text.
    to = std::move(text);
    return true;
  };
  if (!read_text(name_len, algorithm_name_, "Failed to read algorithm name")) return false;
  if (!read_text(version_len, model_version_, "Failed to read model version")) return false;
  // Dividing left avoids an overflow: a count of 2^62 times 4 wraps to 0 and would match a data
  // size of 0. Once the first test has passed, the product cannot wrap. With 10 bytes left, at
  // most 2 values are accepted.
  if (count > left / sizeof(float) || data_size != count * sizeof(float)) {
    SVC_LOGA(LS_ERROR, kTag,
             "Failed to read voiceprint data: %llu values, data size %llu, %llu bytes left",
             (unsigned long long)count, (unsigned long long)data_size, (unsigned long long)left);
    return false;
  }
  std::vector<unsigned char> bytes(size_t(count * sizeof(float)));
  if (!read_all(in.fd, bytes.data(), bytes.size())) {
    SVC_LOGA(LS_ERROR, kTag, "Failed to read voiceprint data");
    return false;
  }
  // out is first touched here, after all bytes have arrived, so a failed read leaves the caller's
  // values alone.
  out.resize(size_t(count));
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t bits = read_le<uint32_t>(bytes.data() + 4 * i);
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return true;
}

void VoiceprintFile::SetTempData(const std::vector<float>& values) {
  temp_data_ = values;
  has_temp_data_ = !temp_data_.empty();
  SVC_LOGA(LS_INFO, "VoiceprintFile::SetTempData",
           "Temporary voiceprint data saved to memory, count: %zu", temp_data_.size());
}

bool VoiceprintFile::CommitTempDataToFile(const std::string& path) {
  static constexpr const char* kTag = "VoiceprintFile::CommitTempDataToFile";
  // Both are tested because temp_data() hands out a mutable reference: a caller can empty the
  // vector while the flag is still set.
  if (!has_temp_data_ || temp_data_.empty()) {
    SVC_LOGA(LS_WARNING, kTag, "No temporary data to commit");
    return false;
  }
  SVC_LOGA(LS_INFO, kTag, "Committing temporary voiceprint data to file: %s", path.c_str());
  if (!WriteToFile(path, temp_data_.data(), temp_data_.size())) {
    SVC_LOGA(LS_ERROR, kTag, "Failed to commit temporary data to file");
    return false;
  }
  SVC_LOGA(LS_INFO, kTag, "Temporary data successfully committed, clearing memory cache");
  ClearTempData();
  return true;
}

void VoiceprintFile::ClearTempData() {
  temp_data_.clear();
  // clear() alone keeps the capacity; this asks for the memory to be given back.
  temp_data_.shrink_to_fit();
  has_temp_data_ = false;
  SVC_LOGA(LS_INFO, "VoiceprintFile::ClearTempData",
           "Temporary voiceprint data cleared from memory");
}

LegacyVoiceprintRead ReadLegacyVoiceprint(const std::string& path, uint64_t limit_bytes,
                                          std::vector<float>& out) {
  struct stat st {};
  Fd in{open_regular(path, &st)};
  // A link or a non-regular file sets an errno other than ENOENT and so ends up as kUnreadable,
  // not as kMissing.
  if (in.fd < 0)
    return errno == ENOENT ? LegacyVoiceprintRead::kMissing : LegacyVoiceprintRead::kUnreadable;
  const uint64_t size = uint64_t(st.st_size);
  // Tested before the buffer is sized, so the limit also bounds the memory used.
  if (size >= limit_bytes) return LegacyVoiceprintRead::kTooLarge;
  // Drops a trailing partial value: a 10-byte file gives 2 values from its first 8 bytes. An empty
  // file gives kRead with no values.
  std::vector<unsigned char> bytes(size_t(size / sizeof(float)) * sizeof(float));
  if (!read_all(in.fd, bytes.data(), bytes.size())) return LegacyVoiceprintRead::kUnreadable;
  out.resize(bytes.size() / sizeof(float));
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t bits = read_le<uint32_t>(bytes.data() + 4 * i);
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return LegacyVoiceprintRead::kRead;
}

// Checks one component at a time with lstat: for base "/u/" and folder "/u/a/b" it looks at
// "/u/a", then "/u/a/b". The base itself is not examined. The prefix comparison is plain text, so
// base should end in '/'; with "/u/a", the sibling "/u/ab" would pass as well.
bool IsPlainFolderBelow(const std::string& base, const std::string& folder) {
  if (base.empty() || folder.size() < base.size() || folder.compare(0, base.size(), base) != 0)
    return false;
  size_t at = base.size();
  while (at < folder.size()) {
    while (at < folder.size() && folder[at] == '/') ++at;
    if (at >= folder.size()) break;
    const size_t end = folder.find('/', at);
    const std::string part = folder.substr(0, end);
    struct stat st {};
    // Nothing can exist below a missing component, so the walk ends with true; any other error,
    // such as a denied search, refuses the folder.
    if (::lstat(part.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    if (end == std::string::npos) break;
    at = end;
  }
  return true;
}

bool FolderHoldsVoiceprint(const std::string& folder) {
  struct stat st {};
  const std::string legacy = folder + "/" + kLegacyVoiceprintFileName;
  // lstat reports a link as a link, so a linked legacy file fails the regular-file test even if
  // its target has the right size.
  if (::lstat(legacy.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      uint64_t(st.st_size) == kLegacyVoiceprintBytes)
    return true;
  VoiceprintFile file;
  std::vector<float> values;
  return file.ReadFromFile(folder + "/" + kVoiceprintFileName, values) && !values.empty();
}

std::string DeviceVoiceprintFolder(const std::string& appdata, const std::string& name) {
  // The name must stay a single component. ".." is refused anywhere in it, so "a..b" is turned
  // down too.
  if (appdata.empty() || name.empty() || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find("..") != std::string::npos)
    return {};
  std::string base = appdata;
  // The slash makes the prefix test in IsPlainFolderBelow end on a component boundary.
  if (base.back() != '/') base += '/';
  const std::string folder = base + kVoiceprintRoot + "/dev_" + name;
  return IsPlainFolderBelow(base, folder) ? folder : std::string();
}

#include "Dump.h"

#include <algorithm>
#include <cmath>

#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"

namespace micfx {
namespace {

constexpr std::string_view kFolder = "C:\\QorvakTest\\";

// Floats per record of a 32-bit write: the log writer takes records up to
// its limit.
constexpr int32_t kFloatsPerRecord = int32_t(platform::logw::kMaxRecordBytes / sizeof(float));

// The full-scale factor is 65535, not 32767: the files keep that scale, so
// anything past half scale saturates instead of wrapping.
int16_t ToPcm16(float x) {
  const double v = double(x) * 65535.0;
  if (std::isnan(v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return int16_t(v);
}

}  // namespace

CDump::CDump(bool open, const std::string& name, const DumpPrefixes& prefixes) {
  if (!open) return;
  // The name comes from the endpoint: it must not lead out of the folder.
  if (name.find_first_of("/\\") != std::string::npos) return;
  for (int i = 0; i < kStreams; ++i) {
    if (prefixes[i].empty()) continue;
    std::string path(kFolder);
    path.append(prefixes[i]).append(name).append(".pcm");
    files_[i] = platform::open_nofollow(platform::native_path(path), "ab", platform::kLogFileMode);
  }
}

CDump::~CDump() {
  for (FILE*& fp : files_)
    if (fp) platform::logw::close(fp);
}

void CDump::Write(int32_t index, const float* samples, int32_t count, int32_t step, int32_t form) {
  if (index < 0 || index >= kStreams) return;
  FILE* fp = files_[index];
  if (!fp || !samples || count <= 0) return;
  if (form == 0) {
    for (int32_t done = 0; done < count;) {
      const int32_t n = std::min(count - done, kFloatsPerRecord);
      platform::logw::post(fp, samples + done, size_t(n) * sizeof(float));
      done += n;
    }
  } else if (form == 1 && step >= 1) {
    const int32_t total = count / step;
    int16_t* area = staging_[index];
    for (int32_t done = 0; done < total;) {
      const int32_t n = std::min(total - done, kStagingSamples);
      for (int32_t i = 0; i < n; ++i) area[i] = ToPcm16(samples[int64_t(done + i) * step]);
      platform::logw::post(fp, area, size_t(n) * sizeof(int16_t));
      done += n;
    }
  }
}

}  // namespace micfx

/*
 * Appends float audio blocks to raw files when a debug ini file exists and its first line names a
 * folder. The constructor reads that folder and creates the resamplers; dump then selects by kind,
 * rate, channel count and block size, opens the file on first use and writes 16 kHz samples.
 * Blocks in other formats are skipped without a message. An opened file stays open until the
 * destructor.
 */
#include "QKDumpManager.h"

#include <speex/speex_resampler.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "QKDebug.h"
#include "log.h"
#include "platform/paths.h"

QKDumpManager::QKDumpManager() {
  std::ifstream ini(platform::native_path(qk::kDebugIniPath));
  if (ini.is_open()) {
    // The presence of the file is enough to enable dumping; with an empty first line, dump still
    // stops at its check of mDir.
    mEnabled = true;
    std::getline(ini, mDir);
    // The folder is a Windows path, which lands under the state root; a
    // native path would let the file write anywhere the process may.
    const bool drive = mDir.size() >= 2 && mDir[1] == ':' &&
                       ((mDir[0] >= 'A' && mDir[0] <= 'Z') || (mDir[0] >= 'a' && mDir[0] <= 'z'));
    if (!mDir.empty() && !drive) {
      log_error("debug.ini names [%s], not a Windows path with a drive letter; dumps stay off",
                mDir.c_str());
      mEnabled = false;
      mDir.clear();
    }
  }
  log_debug("test newbie [%d],[%s]", mEnabled ? 1 : 0, mDir.c_str());
  int err = 0;
  // Each stream has its own resampler, even where channel counts match, because Speex keeps filter
  // history between calls and sharing would mix the streams.
  mIn2 = speex_resampler_init(2, 48000, 16000, kQuality, &err);
  mIn4 = speex_resampler_init(4, 48000, 16000, kQuality, &err);
  mFar2 = speex_resampler_init(2, 48000, 16000, kQuality, &err);
  mOut1 = speex_resampler_init(1, 48000, 16000, kQuality, &err);
}

QKDumpManager::~QKDumpManager() {
  log_debug("~QKDumpManager");
  for (FILE*& f : mFiles) {
    if (f) std::fclose(f);
    f = nullptr;
  }
  for (SpeexResamplerState_* rs : {mIn2, mIn4, mFar2, mOut1})
    if (rs) speex_resampler_destroy(rs);
}

bool QKDumpManager::open(Kind kind, int channels) {
  // The channel count in the file name is therefore that of the first block opened for this kind.
  // A failed open is tried again at the next block.
  if (mFiles[kind]) return true;
  // The folder may be written the Windows way; it resolves under the
  // machine's state root like every fixed path.
  const std::string folder = platform::native_path(mDir);
  char path[512];
  switch (kind) {
    case kOriginInput:
      std::snprintf(path, sizeof path, "%s/qorvak_origin_input_%dch.pcm", folder.c_str(), channels);
      break;
    case kOriginFarInput:
      std::snprintf(path, sizeof path, "%s/qorvak_origin_far_input_%dch.pcm", folder.c_str(),
                    channels);
      break;
    case kAudioOutput:
      std::snprintf(path, sizeof path, "%s/qorvak_audio_output_16k_1ch.pcm", folder.c_str());
      break;
  }
  // Append mode keeps what earlier runs wrote.
  mFiles[kind] = platform::open_nofollow(path, "ab+");
  if (mFiles[kind]) {
    log_info("dump %s open success", path);
    return true;
  }
  if (kind == kAudioOutput)
    log_error("dump %s open failed [%s]", path, std::strerror(errno));
  else
    log_error("dump %s open failed", path);
  return false;
}

void QKDumpManager::resampleAndWrite(Kind kind, SpeexResamplerState_* rs, const float* data,
                                     int channels, const char* errorText) {
  if (!rs) return;
  // Speex counts both lengths per channel and overwrites them; outLen returns the frames produced,
  // hence the multiplication by channels below.
  spx_uint32_t inLen = kInFrames;
  spx_uint32_t outLen = kOutFrames;
  float* resampled = mResampled[kind];
  int r = speex_resampler_process_interleaved_float(rs, data, &inLen, resampled, &outLen);
  if (r != RESAMPLER_ERR_SUCCESS) {
    log_error("%s", errorText);
    return;
  }
  std::fwrite(resampled, sizeof(float), static_cast<size_t>(channels) * outLen, mFiles[kind]);
}

void QKDumpManager::dump(Kind kind, const float* data, size_t count, int rate, int channels) {
  if (!mEnabled || mDir.empty() || !data) return;
  if (!open(kind, kind == kAudioOutput ? 1 : channels)) return;
  switch (kind) {
    case kOriginInput:
      if (rate != 48000) return;
      // count covers all channels: 960 samples over 2 channels are 480 frames, or 10 ms at 48000
      // Hz.
      if (channels == 2 && count == 960)
        resampleAndWrite(kind, mIn2, data, 2, "resampler origin near process error...");
      else if (channels == 4 && count == 1920)
        resampleAndWrite(kind, mIn4, data, 4, "resampler origin near process error...");
      return;
    case kOriginFarInput:
      if (rate == 48000 && channels == 2 && count == 960)
        resampleAndWrite(kind, mFar2, data, 2, "resampler origin near process error...");
      return;
    case kAudioOutput:
      // A 10 ms block already at 16000 Hz, 160 samples, is written as it is.
      if (channels != 1) return;
      if (rate == 48000 && count == 480)
        resampleAndWrite(kind, mOut1, data, 1, "resampler out process error...");
      else if (rate == 16000 && count == 160)
        std::fwrite(data, sizeof(float), 160, mFiles[kind]);
      return;
  }
}

// Raw float32 dumps of what a task receives and returns, at 16000 Hz.
// Switched on by debug.ini or by the task interface's dump calls.
#pragma once
#include <cstdio>
#include <string>

struct SpeexResamplerState_;

class QKDumpManager {
 public:
  enum Kind { kOriginInput = 0, kOriginFarInput = 1, kAudioOutput = 2 };

  QKDumpManager();
  ~QKDumpManager();
  QKDumpManager(const QKDumpManager&) = delete;
  QKDumpManager& operator=(const QKDumpManager&) = delete;

  void setDir(const char* dir) { mDir = dir ? dir : ""; }
  void setEnabled(bool enabled) { mEnabled = enabled; }
  bool enabled() const { return mEnabled; }
  const std::string& dir() const { return mDir; }

  void dump(Kind kind, const float* data, size_t count, int rate, int channels);

 private:
  // Dumps always hold 16 kHz audio: 10 ms at 48 kHz becomes 160 frames.
  static constexpr unsigned kInFrames = 480;
  static constexpr unsigned kOutFrames = 160;
  static constexpr int kQuality = 7;

  bool open(Kind kind, int channels);
  void resampleAndWrite(Kind kind, SpeexResamplerState_* rs, const float* data, int channels,
                        const char* errorText);

  bool mEnabled = false;
  std::string mDir;
  FILE* mFiles[3] = {nullptr, nullptr, nullptr};
  SpeexResamplerState_* mIn2 = nullptr;
  SpeexResamplerState_* mIn4 = nullptr;
  SpeexResamplerState_* mFar2 = nullptr;
  SpeexResamplerState_* mOut1 = nullptr;
  // One conversion buffer per dump kind: near and far blocks are dumped on
  // the caller's thread while output frames are dumped on the worker.
  float mResampled[3][kOutFrames * 4] = {};
};

// Writes a RIFF/WAVE file in the layout common readers take without
// complaint: PCM with a 16-byte fmt chunk; IEEE float with an 18-byte fmt
// chunk (cbSize 0) and a fact chunk. Sizes are patched in at close.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace audiohost {

enum class SampleFormat { Pcm16, Pcm24, Pcm32, Float32 };

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Takes ownership of fd (an empty file open for writing).
  bool open(int fd, int rate, int channels, SampleFormat format, std::string* error);
  // frames x channels interleaved samples in [-1, 1]; PCM output is
  // rounded and clipped.
  bool write(const float* data, size_t frames, std::string* error);
  // Completes the header and flushes it to the disk; the file stays open
  // (fd()) until close() or destruction.
  bool finish(std::string* error);
  int fd() const;
  void close();

 private:
  bool writeHeader();

  std::FILE* f_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  SampleFormat format_ = SampleFormat::Float32;
  uint64_t frames_ = 0;
  unsigned char buf_[8192];
};

}  // namespace audiohost

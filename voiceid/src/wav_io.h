// Enrolment audio path: the WAV reader and the two conversions that turn a
// recording into raw float32 sample files.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace qkvid {

struct FmtHdr {
  char RIFF[4];
  uint32_t ChunkSize;
  char WAVE[4];
  char fmt[4];
  uint32_t SubchunkSize;
  uint16_t AudioFormat;
  uint16_t NumOfChan;
  uint32_t SamplesRate;
  uint32_t bytesPerSec;
  uint16_t boockAlign;
  uint16_t bitsPerSample;
};

struct WavFile {
  FILE* file = nullptr;
  bool open = false;
  FmtHdr fmt_hdr{};
  bool has_subformat = false;
  uint8_t subformat[16]{};
  uint32_t data_size = 0;  // bounded by the bytes the file really holds
  uint64_t bytes_read = 0;
  ~WavFile();
};

constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// Paths are UTF-8; Windows-style paths are mapped under the state root.
bool wav_read_open(WavFile& wav, const std::string& path);
int GetSampleRate(const std::string& path);
// Writes channel 0 (48 kHz for a 44.1 kHz recording) to
// <out_folder>/single_channel.pcm; empty on failure.
std::string get_single_channel(const std::string& wav_path, const std::string& out_folder);
// Up to 15 s at 16 kHz, peak-normalised, into output.pcm beside the input.
std::string resample_single_channel(const std::string& single_path, int rate);
void normalize_peak(float* samples, unsigned count);

// speexdsp, one channel, quality 10, one call; returns the samples produced.
size_t resample_once(const float* in, size_t count, int in_rate, int out_rate, float* out, size_t capacity);

// The private folder under the state root where enrolment files are
// written (mode 0700; refused when it is a link or not ours). Empty when it
// cannot be made safe.
std::string private_work_dir();

// Folder of a path: up to its last '\', else its last '/'; "" when none.
std::string folder_of_path(const std::string& path);

}  // namespace qkvid

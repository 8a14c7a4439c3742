/*
 * Turns interleaved float samples into a WAV file on a descriptor the caller hands over. open()
 * writes a header with zero sizes, each write() converts samples and appends them, and finish()
 * rewrites the header in place from the running frame count. close() only closes the stream, so
 * finish() has to come first for the header to carry the real sizes. One writeHeader() serves both
 * ends because the header's length depends on the format alone.
 */
#include "wav_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audiohost {
namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
// RIFF sizes are 32-bit: the data chunk must stay below 4 GiB with the
// header in front of it.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 64;

int bytesPerSample(SampleFormat f) {
  switch (f) {
    case SampleFormat::Pcm16: return 2;
    case SampleFormat::Pcm24: return 3;
    case SampleFormat::Pcm32:
    case SampleFormat::Float32: return 4;
  }
  return 4;
}

void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// Full scale of a signed PCM sample of this many bytes, as a float scale
// that maps 1.0 to the largest positive value.
int64_t pcmMax(int bytes) { return (int64_t{1} << (8 * bytes - 1)) - 1; }

}  // namespace

WavWriter::~WavWriter() { close(); }

// The descriptor is consumed even on failure: if fdopen fails it is closed here, and if the header
// cannot be written the stream stays with the object until close() or destruction.
bool WavWriter::open(int fd, int rate, int channels, SampleFormat format, std::string* error) {
  f_ = ::fdopen(fd, "wb");
  if (!f_) {
    ::close(fd);
    *error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  rate_ = rate;
  channels_ = channels;
  format_ = format;
  // The count must be zero before writeHeader(), which derives the data and fact sizes from it.
  frames_ = 0;
  if (!writeHeader()) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool WavWriter::writeHeader() {
  const bool isFloat = format_ == SampleFormat::Float32;
  const uint32_t bps = static_cast<uint32_t>(bytesPerSample(format_));
  const uint32_t blockAlign = bps * static_cast<uint32_t>(channels_);
  const uint32_t dataBytes = static_cast<uint32_t>(frames_ * blockAlign);
  const uint32_t fmtBytes = isFloat ? 18 : 16;
  const uint32_t factBytes = isFloat ? 12 : 0;
  unsigned char h[64] = {};
  size_t n = 0;
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes. For PCM that is 4 + 24 + 0 + 8 = 36 plus the
  // data, in a 44-byte header; for float 4 + 26 + 12 + 8 = 50 plus the data, in a 58-byte header.
  put32(h + 4, 4 + (8 + fmtBytes) + factBytes + 8 + dataBytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, fmtBytes);
  put16(h + 20, isFloat ? kTagFloat : kTagPcm);
  put16(h + 22, static_cast<uint32_t>(channels_));
  put32(h + 24, static_cast<uint32_t>(rate_));
  put32(h + 28, static_cast<uint32_t>(rate_) * blockAlign);
  put16(h + 32, blockAlign);
  put16(h + 34, bps * 8);
  n = 36;
  if (isFloat) {
    put16(h + n, 0);  // cbSize: no extension
    n += 2;
    std::memcpy(h + n, "fact", 4);
    put32(h + n + 4, 4);
    put32(h + n + 8, static_cast<uint32_t>(frames_));
    n += 12;
  }
  std::memcpy(h + n, "data", 4);
  put32(h + n + 4, dataBytes);
  n += 8;
  // Ends at the end of the file, so that a write() after this appends instead of overwriting
  // samples.
  return std::fseek(f_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, n, f_) == n &&
         std::fseek(f_, 0, SEEK_END) == 0;
}

bool WavWriter::write(const float* data, size_t frames, std::string* error) {
  const int bps = bytesPerSample(format_);
  const size_t frameBytes = static_cast<size_t>(bps) * static_cast<size_t>(channels_);
  // Counts the frames of earlier calls too, and refuses the whole block before any of it is
  // written. This is what lets writeHeader() narrow the byte count to 32 bits.
  if ((frames_ + frames) * frameBytes > kMaxDataBytes) {
    *error = "output would exceed the 4 GiB a WAV file can hold";
    return false;
  }
  size_t samples = frames * static_cast<size_t>(channels_);
  // Sized for the widest sample, 4 bytes: 8192 / 4 = 2048 samples per chunk, whatever the format.
  const size_t perChunk = sizeof buf_ / 4;
  while (samples > 0) {
    const size_t n = std::min(samples, perChunk);
    unsigned char* p = buf_;
    for (size_t i = 0; i < n; ++i) {
      const float v = data[i];
      if (format_ == SampleFormat::Float32) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put32(p, bits);
      } else {
        // Scaling uses top + 1, so for Pcm16 0.5 becomes 16384, -1.0 becomes -32768, and 1.0
        // becomes 32768, which the clamp lowers to 32767. The work is in double because a float
        // cannot hold the 32-bit maximum exactly.
        const double top = static_cast<double>(pcmMax(bps));
        // NaN counts as silence; everything else is clipped to full scale.
        const double x = std::isnan(v) ? 0.0 : std::clamp(static_cast<double>(v) * (top + 1), -top - 1, top);
        const auto s = static_cast<uint32_t>(static_cast<int32_t>(std::lrint(x)));
        for (int b = 0; b < bps; ++b) p[b] = static_cast<unsigned char>(s >> (8 * b));
      }
      p += bps;
    }
    if (std::fwrite(buf_, 1, static_cast<size_t>(p - buf_), f_) != static_cast<size_t>(p - buf_)) {
      *error = std::string("cannot write: ") + std::strerror(errno);
      return false;
    }
    data += n;
    samples -= n;
  }
  // Advanced only once every chunk is out, so the header counts the frames of successful calls
  // alone.
  frames_ += frames;
  return true;
}

bool WavWriter::finish(std::string* error) {
  if (!f_) return false;
  // The order matters: fsync covers only what has reached the kernel, so stdio's buffer, with the
  // new header in it, is flushed first.
  if (writeHeader() && std::fflush(f_) == 0 && ::fsync(::fileno(f_)) == 0) return true;
  *error = std::string("cannot write: ") + std::strerror(errno);
  return false;
}

int WavWriter::fd() const { return f_ ? ::fileno(f_) : -1; }

void WavWriter::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

}  // namespace audiohost

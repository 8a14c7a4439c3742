// Writes WAV files of every header layout the readers under test meet:
// plain, extensible (float or integer sub-format, with or without a fact
// chunk), extra fmt bytes, LIST chunks before the data, a lying data size
// and no data chunk at all.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_root.h"

namespace qktest {

struct WavLayout {
  uint16_t format = 3;  // 1 PCM, 3 IEEE float, 0xFFFE extensible
  bool int_subformat = false;  // extensible only: integer PCM sub-format
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 32;
  uint16_t extra_fmt = 0;       // bytes after the 16-byte fmt body (plain formats)
  bool fact = true;             // extensible only
  std::string list_text{};      // a LIST chunk before the data when not empty
  int64_t data_size = -1;       // claimed data size; -1 = the real one
  bool data_chunk = true;
};

inline void put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
inline void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// Samples are written as raw 32-bit words (floats, or the integers' bits).
inline std::string wav_bytes(const WavLayout& w, const void* samples, size_t bytes) {
  std::string body = "WAVE";
  body += "fmt ";
  const bool ext = w.format == 0xFFFE;
  const uint32_t fmt_size = ext ? 40 : 16u + w.extra_fmt;
  put32(body, fmt_size);
  put16(body, w.format);
  put16(body, w.channels);
  put32(body, w.rate);
  put32(body, w.rate * w.channels * (w.bits / 8));
  put16(body, static_cast<uint16_t>(w.channels * (w.bits / 8)));
  put16(body, w.bits);
  if (ext) {
    put16(body, 22);
    put16(body, w.bits);
    put32(body, 0);
    static const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put16(body, w.int_subformat ? 1 : 3);
    body.append(reinterpret_cast<const char*>(tail), sizeof tail);
    if (w.fact) {
      body += "fact";
      put32(body, 4);
      put32(body, static_cast<uint32_t>(bytes / 4 / (w.channels ? w.channels : 1)));
    }
  } else {
    body.append(w.extra_fmt, '\0');
  }
  if (!w.list_text.empty()) {
    body += "LIST";
    put32(body, static_cast<uint32_t>(w.list_text.size()));
    body += w.list_text;
    if (w.list_text.size() % 2) body += '\0';
  }
  if (w.data_chunk) {
    body += "data";
    put32(body, w.data_size < 0 ? static_cast<uint32_t>(bytes) : static_cast<uint32_t>(w.data_size));
    body.append(static_cast<const char*>(samples), bytes);
  }
  std::string out = "RIFF";
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

inline void write_wav(const std::string& path, const WavLayout& w, const std::vector<float>& interleaved) {
  write_file(path, wav_bytes(w, interleaved.data(), interleaved.size() * 4));
}

}  // namespace qktest

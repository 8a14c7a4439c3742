// CDump: raw PCM files of the audio passing through an engine, for offline
// inspection. Four streams, each a file in C:\QorvakTest named by its
// prefix and the dump's name; a file holds 32-bit floats or 16-bit samples
// by the form it is written with, no header.
//
// Writes come from audio threads: a write formats its bytes in the dump's
// own staging area and hands them to the process's log writer, which does
// the file work on its thread. Nothing is allocated per write.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace micfx {

// File-name prefixes of streams 0..3; an empty prefix gives that stream no
// file.
using DumpPrefixes = std::array<std::string_view, 4>;
// The capture engines' streams: input, reference, output, converted input.
inline constexpr DumpPrefixes kCaptureDumpPrefixes = {"input_", "input_refer_", "output_",
                                                      "input_convert_"};

class CDump {
 public:
  // Samples converted per piece of a 16-bit write; longer blocks go out in
  // several records.
  static constexpr int32_t kStagingSamples = 513;

  // A dump with every stream closed: writes do nothing.
  CDump() = default;
  // When open is set, opens (appending, never creating the folder)
  // C:\QorvakTest\<prefix><name>.pcm for every stream with a prefix. A
  // file that cannot be opened leaves its stream closed; so does a name
  // holding a path separator.
  CDump(bool open, const std::string& name, const DumpPrefixes& prefixes = kCaptureDumpPrefixes);
  ~CDump();
  CDump(const CDump&) = delete;
  CDump& operator=(const CDump&) = delete;

  // Appends to stream index (0..3; any other selects none). Form 0: the
  // count floats as they are. Form 1: every step-th sample from the first,
  // count / step in all, times 65535 cut toward zero and saturated to 16
  // bits. Any other form, a step below 1 in form 1, or a closed stream
  // writes nothing.
  void Write(int32_t index, const float* samples, int32_t count, int32_t step, int32_t form);

 private:
  static constexpr int kStreams = 4;

  FILE* files_[kStreams] = {};
  // One area per stream: the reference is written from the capture thread
  // while the others are written from the audio thread.
  int16_t staging_[kStreams][kStagingSamples] = {};
};

}  // namespace micfx

// Stream and pipeline formats of one task, shared by the task, its core
// process and its stream stages (they read it on every call, so a change
// made through the task interface reaches them at once).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qk {
// Largest 10 ms block the stages handle: 48000 Hz x 8 channels. It sizes
// the queues, the scratch buffers and the core process's frame buffers.
constexpr int32_t kMaxBlockSamples = 3840;
// Each queue holds 170 such blocks (1.7 s at the largest format).
constexpr size_t kQueueBlocks = 170;
// Bytes per sample at the task interface (float32).
constexpr size_t kFloatUnit = 4;
// Magic value of a live task.
constexpr uint32_t kTaskMagic = 0x12345678;
constexpr const char* kVersion = "0.8.5_300c29b_dev";
}  // namespace qk

struct QKCommAttribute {
  int32_t mBytesPerSample = 4;
  int32_t mNearChannels = 8;
  int32_t mFarChannels = 0;
  int32_t mFarSampleRate = 16000;
  int32_t mNearSampleRate = 16000;
  int32_t mInNearFrameSize = 160;
  int32_t mInFarFrameSize = 160;
  int32_t mInBufferSizeOneFrame = qk::kMaxBlockSamples;
  int32_t mTargetSampleRate = 16000;
  int32_t mTargetFrameSize = 160;
  int32_t mNearFrameSamples = 320;
  int32_t mFarFrameSamples = 0;
  int32_t mTargetBytesPerSample = 4;
};

// Sizes and constants shared by the echo canceller's core, its MDF linear
// stage and its residual-echo suppression.
#pragma once

namespace webrtc {

inline constexpr int kBlockLen = 64;            // samples per block (one band)
inline constexpr int kBlockLen2 = 2 * kBlockLen;  // FFT length
inline constexpr int kBins = kBlockLen + 1;       // bins of a real 128-point FFT
// Per-bin arrays are padded to a multiple of four (padding kept neutral) so
// that the per-bin loops vectorise.
inline constexpr int kBinsPad = (kBins + 3) & ~3;
inline constexpr int kFrameLen = 80;            // samples per frame (one band, 16 kHz)
inline constexpr int kMaxBands = 3;             // 48 kHz = three 16 kHz bands
inline constexpr int kMaxSamplesPerCall = 160;  // 10 ms of one 16 kHz band

// Far-end block buffer: one second of 64-sample blocks at 16 kHz.
inline constexpr int kFarBlockBufferBlocks = 250;
// Far-end pre-buffer: one FFT block plus the largest resampler output.
inline constexpr int kResamplerBufferSize = 4 * kFrameLen;
inline constexpr int kFarPreBufferSize = kBlockLen2 + kResamplerBufferSize;
// Resampler output is at most twice the input plus one (skew >= -0.5).
inline constexpr int kMaxResampledLen = 5 * kFrameLen;

// Near-end carry-over between frames: a frame of 80 leaves 16 more samples
// each time until a second block fits.
inline constexpr int kNearBufferMax = kBlockLen - (kFrameLen - kBlockLen);  // 48
static_assert(kFrameLen - kBlockLen == 16, "frame and block lengths are related");
// Output buffers start with 48 samples so a whole frame can be delivered
// from the first call; they never hold more than two blocks.
inline constexpr int kOutputBufferLen = kBlockLen2;
inline constexpr int kOutputStartFill = kNearBufferMax;

// MDF linear stage of the core: 20 blocks of 64 (the library used 12).
inline constexpr int kFilterBlocks = 20;
inline constexpr int kFilterLength = kFilterBlocks * kBlockLen;
inline constexpr int kMdfSampleRate = 16000;

// Delay estimation and metrics.
inline constexpr int kDelayHistoryBlocks = 250;
inline constexpr int kDelayAllowedOffset = kFilterBlocks / 2;
inline constexpr int kDelayMetricsWindow = 1250;  // estimates between metric updates
inline constexpr int kDelayCorrectionStartCalls = 1500;
inline constexpr int kInitialCorrectionMargin = 5;
inline constexpr float kDelayQualityFloorMin = 0.01f;
inline constexpr float kDelayQualityFloorMax = 0.07f;
inline constexpr int kMaxTrustedDelayMs = 500;

// Suppression.
inline constexpr int kFarHistoryBlocks = 32;  // longer than the filter
inline constexpr int kPrefBandSize = 11;
inline constexpr int kGateHistory = 20;
static_assert(kFilterBlocks <= kFarHistoryBlocks, "far history must cover the filter");

inline constexpr int kInitCheck = 42;

}  // namespace webrtc

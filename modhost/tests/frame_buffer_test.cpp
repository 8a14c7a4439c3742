/*
 * Drives a frame buffer through the calls a chain of modules would make, without loading a module,
 * and checks the data, the return values and the text of log lines. A writer stores under a module
 * and item name; a reader keeps its own frame index, asks whether that frame is ready, loads it
 * and then advances the index. The buffer is built from a list of module entries, whose frame
 * lengths, rates and channel counts decide its capacity. FbPtr releases it when a test ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "FrameBuffer.h"
#include "ModuleConfig.h"
#include "log_capture.h"

namespace {

// Whole kilohertz come first in the integer product: 48000 and 10 ms give 480 samples, while a
// rate of 800 gives 0, which a later test relies on.
ModuleConfig cfg(const char* name, int ms, int rate = 48000, int mics = 2, int refs = 0) {
  ModuleConfig c;
  c.module_name = name;
  c.samplerate = rate;
  c.mic_num = mics;
  c.ref_num = refs;
  c.module_frame_ms = ms;
  c.module_frame_size = rate / 1000 * ms;
  return c;
}

// Holds null when fb_create refuses the entries.
struct FbPtr {
  explicit FbPtr(const std::vector<ModuleConfig>& c) : fb(fb_create(c)) {}
  ~FbPtr() { fb_release(fb); }
  FrameBuffer* fb;
};

// The data is one channel after another: dim runs of n elements, so channel 1 starts at element n.
bool store(FrameBuffer* fb, const char* m, const char* d, void* data, int type, int dim, int n) {
  FbDataDesc desc{m, d, data, type, dim, n};
  return fb_store_data(fb, &desc);
}
// n is the item's length per channel, i the reader's frame index and f the samples per reader
// frame. They differ for complex items, where n is 481 and f is 480.
bool load(FrameBuffer* fb, const char* m, const char* d, void* data, int type, int dim, int n,
          uint64_t i, int f) {
  FbDataDesc desc{m, d, data, type, dim, n};
  return fb_load_data(fb, &desc, i, f);
}
// Here the type comes last, after index and frame size, unlike in store and load.
bool ready(FrameBuffer* fb, const char* m, const char* d, int n, uint64_t i, int f, int type) {
  FbReadyDesc desc{m, d, n};
  return fb_frame_is_ready(fb, &desc, i, f, type);
}

// input 10 ms -> module 20 ms -> output 10 ms at 48 kHz: the 20 ms reader is
// ready after every second input store, and the 10 ms reader of the 20 ms
// item twice after each of its stores, with the right halves.
TEST(FrameBuffer, MultiRateReadiness) {
  // Captures from INFO up, for the line on the buffer's size: the common multiple of 10, 20 and 10
  // ms is 20 ms, which is 960 samples at 48 kHz.
  LogCapture cap(LOG_INFO);
  FbPtr f({cfg("input", 10), cfg("mod", 20), cfg("output", 10)});
  ASSERT_NE(f.fb, nullptr);
  EXPECT_TRUE(cap.has("least common multiple(ms): 20, samplerate: 48000, capacity_dim: 960, dim: 2"));

  std::vector<float> in(2 * 480), big(2 * 960), out(2 * 480);
  uint64_t mod_idx = 0, out_idx = 0;
  for (int frame = 0; frame < 6; ++frame) {
    // Each value encodes its origin: frame 3, channel 1, sample 7 is 3507. A sample from the wrong
    // frame or channel therefore shows up in the comparisons.
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 480; ++k) in[size_t(c * 480 + k)] = float(frame * 1000 + c * 500 + k);
    ASSERT_TRUE(store(f.fb, "input", "mic", in.data(), FB_FLOAT, 2, 480));
    const bool mod_ready = ready(f.fb, "input", "mic", 960, mod_idx, 960, FB_FLOAT);
    EXPECT_EQ(mod_ready, frame % 2 == 1) << frame;
    if (!mod_ready) continue;
    ASSERT_TRUE(load(f.fb, "input", "mic", big.data(), FB_FLOAT, 2, 960, mod_idx, 960));
    // The 20 ms frame is the previous 10 ms frame followed by this one.
    EXPECT_EQ(big[0], float((frame - 1) * 1000));
    EXPECT_EQ(big[480], float(frame * 1000));
    // Channel 1 starts at 960 in the 20 ms block, and its sample 479 ends the first half, so it
    // still belongs to the previous input frame.
    EXPECT_EQ(big[960 + 479], float((frame - 1) * 1000 + 500 + 479));
    ASSERT_TRUE(store(f.fb, "mod", "out", big.data(), FB_FLOAT, 2, 960));
    ++mod_idx;
    int delivered = 0;
    // Ends only when ready turns false, so a reader that has caught up with the writer must be
    // told so.
    while (ready(f.fb, "mod", "out", 480, out_idx, 480, FB_FLOAT)) {
      ASSERT_TRUE(load(f.fb, "mod", "out", out.data(), FB_FLOAT, 2, 480, out_idx, 480));
      // Even indices take the first half, odd ones the second. At frame 3, indices 2 and 3 must
      // start with 2000 and 3000.
      EXPECT_EQ(out[0], float((frame - 1 + int(out_idx % 2)) * 1000));
      ++out_idx;
      ++delivered;
    }
    EXPECT_EQ(delivered, 2);
  }
}

TEST(FrameBuffer, SlotsLengthsAndMissingItems) {
  LogCapture cap;
  FbPtr f({cfg("input", 10), cfg("m", 10)});
  // Room for two channels of 481 complex values, more than any store in this test reads.
  std::vector<float> buf(2 * 481 * 2, 1.0f);

  EXPECT_FALSE(ready(f.fb, "m", "x", 480, 0, 480, FB_FLOAT));
  EXPECT_TRUE(cap.has("data_desc [x] in module [m] not exist"));
  EXPECT_FALSE(store(f.fb, "nobody", "x", buf.data(), FB_FLOAT, 1, 480));
  EXPECT_TRUE(cap.has("module [nobody] not find!!!"));

  const char* names[] = {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"};
  // A first store under a new name claims one of the module's eight slots, so the ninth name is
  // refused and the eight existing items stay readable.
  for (const char* n : names) EXPECT_TRUE(store(f.fb, "m", n, buf.data(), FB_FLOAT, 2, 480)) << n;
  EXPECT_FALSE(store(f.fb, "m", "d8", buf.data(), FB_FLOAT, 2, 480));
  EXPECT_TRUE(cap.has("module [m] params is full, max_param_num: 8, now: 8"));
  for (const char* n : names) EXPECT_TRUE(load(f.fb, "m", n, buf.data(), FB_FLOAT, 2, 480, 0, 480));

  // The first store fixes the item's length at 480; a later one of 240 is refused although it
  // would fit.
  EXPECT_TRUE(store(f.fb, "input", "v", buf.data(), FB_FLOAT, 1, 480));
  EXPECT_FALSE(store(f.fb, "input", "v", buf.data(), FB_FLOAT, 1, 240));
  EXPECT_TRUE(cap.has("input len_per_dim (240) is not equal to the first input length (480)."));
  EXPECT_FALSE(store(f.fb, "input", "v", buf.data(), FB_FLOAT, 3, 480));
  EXPECT_TRUE(cap.has("input dimension (3) exceeds the maximum dimension (2)"));
  // One sample above the 480-sample frame, then a negative length; neither may create the item.
  EXPECT_FALSE(store(f.fb, "input", "w", buf.data(), FB_FLOAT, 1, 481));
  EXPECT_FALSE(store(f.fb, "input", "w", buf.data(), FB_FLOAT, 1, -4));

  for (int bad : {0, 5}) {
    // Emptied each round, so that the lines found below were logged for this type.
    cap.clear();
    EXPECT_FALSE(store(f.fb, "input", "v", buf.data(), bad, 1, 480));
    EXPECT_TRUE(cap.has("fb_store_data: input data type (" + std::to_string(bad) + ") is not supported"));
    EXPECT_FALSE(load(f.fb, "input", "v", buf.data(), bad, 1, 480, 0, 480));
    EXPECT_TRUE(cap.has("fb_store_data: [input]input data type (" + std::to_string(bad) + ") is not supported"));
  }
  EXPECT_FALSE(store(f.fb, "input", "v", nullptr, FB_FLOAT, 1, 480));
  EXPECT_TRUE(cap.has("module: [input], data_desc: [v] or data is NULL"));
}

TEST(FrameBuffer, ComplexBoolAndShortItems) {
  LogCapture cap;
  FbPtr f({cfg("input", 10), cfg("m", 10)});
  // A 480-sample frame corresponds to 481 complex bins of two floats each, for two channels: 1924
  // floats.
  std::vector<float> cpx(2 * 481 * 2);
  for (size_t k = 0; k < cpx.size(); ++k) cpx[k] = float(k);
  EXPECT_FALSE(store(f.fb, "m", "spec", cpx.data(), FB_COMPLEX, 2, 480));
  EXPECT_TRUE(cap.has("input len_per_dim (480) exceeds the module frame Size (481)"));
  EXPECT_FALSE(ready(f.fb, "m", "spec", 481, 0, 480, FB_COMPLEX));  // not stored yet
  ASSERT_TRUE(store(f.fb, "m", "spec", cpx.data(), FB_COMPLEX, 2, 481));
  EXPECT_TRUE(ready(f.fb, "m", "spec", 481, 0, 480, FB_COMPLEX));
  // One store makes only index 0 available; index 1 equals the count of stored frames and is not
  // ready.
  EXPECT_FALSE(ready(f.fb, "m", "spec", 481, 1, 480, FB_COMPLEX));
  EXPECT_TRUE(cap.has("getDataIsReadyCpx index (1) exceeds the m_idx (1)"));
  std::vector<float> back(cpx.size());
  ASSERT_TRUE(load(f.fb, "m", "spec", back.data(), FB_COMPLEX, 2, 481, 0, 480));
  EXPECT_EQ(back, cpx);

  // Any nonzero flag is read back as 1, so 255 does not survive as it was.
  uint8_t flags[480] = {0, 1, 255};
  ASSERT_TRUE(store(f.fb, "m", "vad", flags, FB_BOOL, 1, 480));
  uint8_t got[480];
  ASSERT_TRUE(load(f.fb, "m", "vad", got, FB_BOOL, 1, 480, 0, 480));
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 1);
  EXPECT_EQ(got[2], 1);
  EXPECT_EQ(got[3], 0);

  // Both ends of the 16-bit range must come back unchanged, without scaling or clipping.
  std::vector<int16_t> sh(480, -32768);
  sh[1] = 32767;
  ASSERT_TRUE(store(f.fb, "m", "pcm", sh.data(), FB_SHORT, 1, 480));
  std::vector<int16_t> sh2(480);
  ASSERT_TRUE(load(f.fb, "m", "pcm", sh2.data(), FB_SHORT, 1, 480, 0, 480));
  EXPECT_EQ(sh2, sh);
}

// Four microphones and two references give 4, the largest single count, not their sum of 6.
TEST(FrameBuffer, DimIsLargestChannelCount) {
  LogCapture cap(LOG_INFO);
  FbPtr f({cfg("input", 10, 48000, 4, 2), cfg("m", 10, 48000, 2, 1)});
  ASSERT_NE(f.fb, nullptr);
  EXPECT_TRUE(cap.has("dim: 4"));
  std::vector<float> buf(4 * 480);
  EXPECT_TRUE(store(f.fb, "input", "mic", buf.data(), FB_FLOAT, 4, 480));
}

// Sizes from a malformed document must never wrap 32-bit arithmetic or
// reach outside an item's storage.
TEST(FrameBuffer, AbsurdOrUnfittingSizesAreRefused) {
  LogCapture cap;
  // The four odd lengths are distinct primes, so their common multiple is their product: 997 x 991
  // x 983 is about 971 million and still fits 32 bits, but times 977 it is about 949 billion.
  struct Case {
    const char* what;
    std::vector<ModuleConfig> configs;
  } refused[] = {
      {"lcm of odd lengths overflows", {cfg("input", 997), cfg("a", 991), cfg("b", 983), cfg("c", 977)}},
      {"huge scale factor", [] {
         // Built in a lambda because cfg has no parameter for the scale factor.
         auto c = cfg("input", 10);
         c.fb_scale_factor = 1 << 30;
         return std::vector<ModuleConfig>{c};
       }()},
      {"zero frame length", {cfg("input", 10), cfg("m", 0)}},
      {"rate below 1 kHz", {cfg("input", 10, 800)}},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.what);
    FrameBuffer* fb = fb_create(c.configs);
    EXPECT_EQ(fb, nullptr);
    // Also shows that releasing null is accepted.
    fb_release(fb);
  }

  // An entry whose own rate makes its frame longer than the ring: no slot.
  FbPtr f({cfg("input", 10, 16000), cfg("wide", 10, 48000)});
  ASSERT_NE(f.fb, nullptr);
  // Ten milliseconds are 160 samples at 16 kHz and 480 at 48 kHz, so the frame stored here is
  // three times as long as the input's.
  std::vector<float> buf(2 * 480);
  EXPECT_FALSE(store(f.fb, "wide", "out", buf.data(), FB_FLOAT, 2, 480));
  EXPECT_FALSE(ready(f.fb, "input", "mic", 480, 0, 480, FB_FLOAT));
}

}  // namespace

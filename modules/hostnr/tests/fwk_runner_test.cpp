// The built-in model runner against a plain reference of the three networks,
// with generated model bin files of each type's exact size.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "fwk_runner.h"
#include "fwk_test_model.h"

namespace {

using fwktest::kBins;
using fwktest::random_model;
using fwktest::random_spectrum;
using fwktest::Reference;
using fwktest::TestModel;

// Runner's Block is always this large, so a test may ask for a smaller arena but not a larger one.
constexpr size_t kArenaBytes = 51200;  // the noise-reduction strategy's arena
constexpr float kTolerance = 2e-4f;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Flushes before reading so that buffered printf text belongs to this capture. Captures cannot
// nest, so fn must not start one itself.
std::string captured(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// One runner in its own arena, as the strategy keeps it.
class Runner {
 public:
  explicit Runner(size_t arena_bytes = kArenaBytes) : block_(new Block) {
    captured([&] { nn_memory_init(&mem_, &arena_, block_->bytes, int32_t(arena_bytes)); });
  }

  // Can be called again on the same runner, as arena and state are cleared first. len is passed
  // apart from the blob so that a test can claim a truncated file without shrinking the vector.
  uint16_t init(int type, const std::vector<uint8_t>* blob, size_t len) {
    uint16_t st = 0;
    log = captured([&] {
      nn_memory_reset(&mem_);
      state = {};
      st = dnn_fwk_init(&state, &mem_, type, blob ? blob->data() : nullptr, len);
    });
    return st;
  }
  uint16_t init(int type, const std::vector<uint8_t>& blob) { return init(type, &blob, blob.size()); }

  // The gains start at -1, which no check accepts, so a bin the runner skips is noticed.
  // Processing must return 0 even after a failed start; the failure shows in state.status and in
  // unity gains.
  std::vector<float> run(const float* x0, const float* x1 = nullptr) {
    std::vector<float> gains(kBins, -1.0f);
    const float* in[2] = {x0, x1};
    run_log = captured([&] { EXPECT_EQ(dnn_fwk_process(&state, in, gains.data()), 0); });
    return gains;
  }

  dnn_fwk_state state;
  std::string log, run_log;

 private:
  // The struct carries the 32-byte alignment into the heap allocation. new Block leaves the bytes
  // uninitialised, so the arena may not be assumed to start as zeros.
  struct Block {
    alignas(32) uint8_t bytes[kArenaBytes];
  };
  std::unique_ptr<Block> block_;
  nn_arena arena_{};
  nn_mem_handle mem_{};
};

void expect_gains(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t b = 0; b < got.size(); ++b) EXPECT_NEAR(got[b], want[b], kTolerance) << "bin " << b;
}

// Compares exactly: without a network result the gains must be precisely 1, not merely near it.
void expect_ones(const std::vector<float>& got) {
  EXPECT_EQ(got, std::vector<float>(kBins, 1.0f));
}

struct TypeCase {
  int type;
  const char* tag;
  const char* counts;  // input and output channels in the init line
};

TEST(FwkRunnerTest, GainsFollowTheNetworkOfEachType) {
  const TypeCase cases[] = {
      {101, "model-18000-0.053812158703804014_export_matlab_mdl", "input_channel = 1, output_channel = 1"},
      {102, "model-426000-0.052085492461919784_export_matlab_mdl", "input_channel = 1, output_channel = 1"},
      {103, "model-247000-0.03581916177645326_export_matlab_mdl", "input_channel = 2, output_channel = 1"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.type);
    const TestModel model = random_model(c.type, 1000u + unsigned(c.type));
    const auto blob = model.blob();
    // spec.size is the body alone; the file adds a 16-byte header.
    ASSERT_EQ(blob.size(), 16 + model.spec.size);
    Runner r;
    ASSERT_EQ(r.init(c.type, blob), 0) << r.log;
    EXPECT_EQ(r.state.status, 0);
    EXPECT_EQ(r.state.delay, model.spec.delay);
    EXPECT_TRUE(contains(r.log, "HIGH :\tQorvak: reload mdl bin ok, version = 0x10203, type = " +
                                    std::to_string(c.type) + ", size = " +
                                    std::to_string(model.spec.size) + " \t:qorvak_dnn_fwk\t:"))
        << r.log;
    EXPECT_TRUE(contains(r.log, std::string("Qorvak: dnn initial ok! mdl grapha info: tag = ") + c.tag +
                                    ", version = 0x00010000, mdl_size = " +
                                    std::to_string(model.spec.size) + ", sample_rate = 16000, " +
                                    c.counts))
        << r.log;
    EXPECT_TRUE(contains(r.log, "Qorvak: dnn memory info: heap_used = 6.0kB")) << r.log;

    Reference ref(model);
    std::mt19937 rng(7);
    int spread = 0;
    for (int frame = 0; frame < 5; ++frame) {
      SCOPED_TRACE(frame);
      const auto x0 = random_spectrum(rng), x1 = random_spectrum(rng);
      const auto got = r.run(x0.data(), x1.data());
      // The reference steps on the skipped frames too, because its memory has to advance together
      // with the runner's.
      const auto want = ref.step(x0.data(), x1.data());
      if (frame < model.spec.delay) {
        expect_ones(got);  // the output node has not been written yet
        continue;
      }
      expect_gains(got, want);
      // Counts compared gains strictly between 0.05 and 0.95; the bool adds 0 or 1.
      for (float g : got) spread += g > 0.05f && g < 0.95f;
    }
    // The comparison means something only if the gains are not saturated.
    EXPECT_GT(spread, 100);
  }
}

TEST(FwkRunnerTest, FeatureHistoryIsBinByBinOldestFirst) {
  // Type 102 keeps three frames of one feature per bin; bin 7 is zero (the
  // floor of -6), bin 8 tiny (ln(1e-5 + 1e-4) < -6, floored), bin 9 set per
  // frame. The history starts from zero, not from earlier arena bytes.
  const auto blob = random_model(102, 5).blob();
  Runner r;
  ASSERT_EQ(r.init(102, blob), 0) << r.log;
  std::mt19937 rng(3);
  const float mags[3] = {2.0f, 0.5f, 7.0f};
  for (int frame = 0; frame < 3; ++frame) {
    auto x = random_spectrum(rng);
    // Bin b occupies floats 2b and 2b + 1, so 14 and 15 are bin 7.
    x[14] = x[15] = 0.0f;
    x[16] = 1e-5f, x[17] = 0.0f;
    // A purely negative imaginary part: only the magnitude may enter the feature, so frame 0 gives
    // ln(2.0001), about 0.693.
    x[18] = 0.0f, x[19] = -mags[frame];
    r.run(x.data());
    const float* feat = static_cast<const float*>(r.state.nodes[1].data);
    ASSERT_EQ(r.state.nodes[1].count, 3u * kBins);
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE("frame " + std::to_string(frame) + " slot " + std::to_string(k));
      const int age = 2 - k;  // frames back from the newest
      // On frame 1, slot 2 (age 0) holds ln(0.5001) for bin 9, slot 1 (age 1) holds frame 0's
      // ln(2.0001), and slot 0 (age 2) would be frame -1, so it must still be 0.
      const bool filled = frame - age >= 0;
      EXPECT_FLOAT_EQ(feat[7 * 3 + k], filled ? -6.0f : 0.0f);
      EXPECT_FLOAT_EQ(feat[8 * 3 + k], filled ? -6.0f : 0.0f);
      EXPECT_FLOAT_EQ(feat[9 * 3 + k], filled ? std::log(mags[frame - age] + 0.0001f) : 0.0f);
    }
  }
}

struct BadBin {
  const char* what;
  int type;  // the type asked of the runner
  // Gets the bytes and the length separately, so a case can corrupt the header or cut the file.
  std::function<void(std::vector<uint8_t>&, size_t&)> damage;
  const char* message;
};

TEST(FwkRunnerTest, RefusedModelBinsGiveUnityGains) {
  const auto good = random_model(101, 9).blob();
  auto set_u32 = [](std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
  // The good file is a 16-byte header plus 2552896 (0x26f440) bytes. Offset 12 holds the size, so
  // one more reads 0x26f441; cutting one byte off the file leaves 2552911. Byte 3 is the tag's top
  // byte in little-endian order, where 'X' is 0x58. The bin's own type is 101, or 0x65, which the
  // message prints when 102 is asked for.
  const BadBin cases[] = {
      {"size one byte more", 101, [&](auto& b, size_t&) { set_u32(b, 12, 2552897); },
       "ERROR:\tQorvak: model bin size:0x26f441 is not match! \t:qorvak_dnn_fwk"},
      {"size one byte less", 101, [&](auto& b, size_t&) { set_u32(b, 12, 2552895); },
       "Qorvak: model bin size:0x26f43f is not match!"},
      {"wrong tag", 101, [](auto& b, size_t&) { b[3] = 'X'; }, "Qorvak: model bin tag:0x58424d5a error!"},
      {"bin of another type", 102, [](auto&, size_t&) {}, "Qorvak: model bin type:0x65 is not match!"},
      {"file one byte short", 101, [](auto&, size_t& len) { --len; },
       "Qorvak: model bin length:2552911 is shorter than its size:2552896!"},
      {"header cut", 101, [](auto&, size_t& len) { len = 12; },
       "Qorvak: model bin length:12 is shorter than its header!"},
      {"unknown model type", 104, [](auto&, size_t&) {}, "ERROR:\tQorvak: unkown mdl type:104 "},
  };
  for (const BadBin& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case, so damage does not add up.
    auto blob = good;
    size_t len = blob.size();
    c.damage(blob, len);
    Runner r;
    // All cases share one error code; the log text is what tells them apart.
    EXPECT_EQ(r.init(c.type, &blob, len), kFwkErrConfig);
    EXPECT_EQ(r.state.status, kFwkErrConfig);
    EXPECT_TRUE(contains(r.log, c.message)) << r.log;
    EXPECT_FALSE(contains(r.log, "dnn initial ok")) << r.log;
    std::mt19937 rng(1);
    for (int frame = 0; frame < 3; ++frame) {
      const auto x = random_spectrum(rng);
      expect_ones(r.run(x.data(), x.data()));
    }
  }
}

TEST(FwkRunnerTest, RunnerWithoutModelGivesUnityGains) {
  // A strategy whose model bin is missing either never starts the runner or
  // starts it without a bin; both give ones on every frame.
  std::mt19937 rng(2);
  const auto x = random_spectrum(rng);
  Runner never;
  // No init has run: a default-constructed state must already count as failed, since its nodes
  // were never set up.
  EXPECT_EQ(never.state.status, kFwkErrConfig);
  expect_ones(never.run(x.data()));

  Runner without;
  EXPECT_EQ(without.init(103, nullptr, 0), kFwkErrConfig);
  EXPECT_TRUE(contains(without.log, "ERROR:\tQorvak: null mdl bin, no default mdl_bin for type = 103"))
      << without.log;
  for (int frame = 0; frame < 3; ++frame) expect_ones(without.run(x.data(), x.data()));
}

TEST(FwkRunnerTest, ArenaShortfallFailsTheStart) {
  // 4 kB cannot hold the LSTM states (6 kB of heap); 12 kB holds every node
  // but not the runner's scratch buffers.
  const auto blob = random_model(101, 4).blob();
  for (size_t bytes : {size_t(4096), size_t(12288)}) {
    SCOPED_TRACE(bytes);
    Runner r(bytes);
    // 0x8800 is the same value as the decimal 34816 in the log line below.
    EXPECT_EQ(r.init(101, blob), 0x8800);
    EXPECT_TRUE(contains(r.log, "HIGH :\tQorvk: dnn memery allocation failed! state = 34816")) << r.log;
    EXPECT_FALSE(contains(r.log, "dnn initial ok")) << r.log;
    std::mt19937 rng(1);
    const auto x = random_spectrum(rng);
    expect_ones(r.run(x.data()));
    // The second frame checks that a failed start keeps giving ones, not just on the first call.
    expect_ones(r.run(x.data()));
  }
}

TEST(FwkRunnerTest, EachRunnerKeepsItsOwnWeights) {
  const TestModel a = random_model(101, 21), b = random_model(101, 22);
  Runner ra, rb;
  // The blob is a temporary that dies with this statement, so the runner may not depend on it for
  // later frames.
  ASSERT_EQ(ra.init(101, a.blob()), 0);
  Reference ref_a(a), ref_b(b);
  std::mt19937 rng(5);
  auto x = random_spectrum(rng);
  expect_gains(ra.run(x.data()), ref_a.step(x.data(), nullptr));
  // Loading another bin of the same type leaves the first runner's network.
  ASSERT_EQ(rb.init(101, b.blob()), 0);
  // ra and ref_a are already one frame ahead of the other pair; each reference must take exactly
  // the frames of its own runner.
  for (int frame = 0; frame < 2; ++frame) {
    x = random_spectrum(rng);
    expect_gains(ra.run(x.data()), ref_a.step(x.data(), nullptr));
    expect_gains(rb.run(x.data()), ref_b.step(x.data(), nullptr));
  }
}

TEST(FwkRunnerTest, ProfileReportEveryTwoHundredMeasuredFrames) {
  const auto blob = random_model(101, 6).blob();
  Runner r;
  ASSERT_EQ(r.init(101, blob), 0);
  // Tests equality rather than one bit: the reported bit has to be clear after the start.
  EXPECT_EQ(r.state.prof_flags, kFwkProfileOn);
  EXPECT_FLOAT_EQ(r.state.prof_min_ms, 10.0f);
  std::mt19937 rng(8);
  const auto x = random_spectrum(rng);
  const std::string line = "Qorvak dnn profile info: *************** dnn process time = ";
  // The first call is not measured: the report comes with call 201.
  for (int call = 1; call <= 202; ++call) {
    r.run(x.data());
    // Calls 2 to 201 are the 200 measured ones, so call 201 reports. Call 202 checks that the
    // reported bit is dropped again.
    const bool report = call == 201;
    ASSERT_EQ(contains(r.run_log, line), report) << "call " << call << ": " << r.run_log;
    ASSERT_EQ((r.state.prof_flags & kFwkProfileReported) != 0, report) << "call " << call;
  }
  EXPECT_GT(r.state.prof_min_ms, 0.0f);
  EXPECT_LE(r.state.prof_min_ms, r.state.prof_window_min_ms);
}

}  // namespace

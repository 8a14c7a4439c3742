// The SPEECH stream's engine against recording stand-ins of the task
// functions (the pipeline returns its near block unchanged) and of the
// service: its pipeline document, the layouts it brings the microphones
// into and back, its queues' timing, and the posture and angle exchange
// with the four-microphone module's record.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AddressRegistry.h"
#include "ChannelMap.h"
#include "RegMonitors.h"
#include "SpeechAudioProcessEngine.h"
#include "VoxpipeApi.h"
#include "engine_doubles.h"
#include "platform/registry.h"
#include "test_root.h"

namespace micfx {
namespace {

// The fixture's engine and the second engine in the posture test are both built with this id.
const char kSpeechId[] = "{0.0.1.00000000}.{speech-mic}";

// Frame f, channel c of a stream: distinct and never 0.
float sample(uint32_t f, uint32_t c) { return float(f % 1000 + 1) * 1e-4f + float(c) * 0.1f; }

// Interleaved frames that continue one stream when firstFrame goes on from the last call: input(2,
// 480, 480) begins 0.0481, 0.1481. Each channel has its own value range (channel 0 stays within
// 0.1, channel 1 above it), so a swapped channel shows up in a comparison. The values repeat after
// 1000 frames, so a shift of exactly that length would not.
std::vector<float> input(uint32_t channels, uint32_t firstFrame, uint32_t frames) {
  std::vector<float> v(size_t(channels) * frames);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) v[f * channels + c] = sample(firstFrame + f, c);
  return v;
}

// Runs one engine at a time against the recording task functions, which replace the process-wide
// table for the length of a test. What the pipeline received is read back from the g_ records, so
// a test that starts several engines clears them before each.
class SpeechEngine : public ::testing::Test {
 protected:
  // Runs once per suite, so again for SpeechDoa, which inherits it; the record test there looks
  // addresses up through this registry.
  static void SetUpTestSuite() { ASSERT_TRUE(BindAddressRegistry(qktest::bin_dir())); }

  void SetUp() override {
    saved_ = Voxpipe();
    Voxpipe() = RecordingTaskApi();
    ClearTaskRecord();
    // The counter is shared by all engines of the process, and the posture tests count writes from
    // the first one, so it must not carry over from an earlier test.
    SpeechAudioProcessEngine::PostureCounter() = 0;
  }
  void TearDown() override {
    // The engine goes first: its destruction still calls delete_qktask, which has to reach the
    // recording functions and not the restored ones.
    engine_.reset();
    SetEngineServices(oldServices_);
    Voxpipe() = saved_;
  }

  // The engine as LoadEngine and LockForProcess make it.
  SpeechAudioProcessEngine& start(uint32_t channels, uint32_t rate = 48000, uint32_t maxFrames = 480,
                                  std::function<void(ApoConfig&)> tune = nullptr) {
    oldServices_ = SetEngineServices(doubles_.services());
    engine_ = std::make_unique<SpeechAudioProcessEngine>("speech", kSpeechId);
    engine_->m_config.config_file_loaded = false;
    // Settings are changed between construction and InitEngine, because the pipeline document and
    // the task's channel count follow from them.
    if (tune) tune(engine_->m_config);
    engine_->InitEngine(channels, 2, rate, 80, maxFrames, 0);
    return *engine_;
  }

  // One buffer as the shell hands it over: the reference, the near write,
  // then the output read into the caller's copy of the input.
  std::vector<float> run(std::vector<float> in, uint32_t referSamples = 960) {
    std::vector<float> far(referSamples, 0.25f);
    uint32_t farCount = referSamples;
    // Zero samples skips the reference write altogether, so the near write has to manage without
    // one.
    if (referSamples) engine_->AsyncWriteFarInput(far.data(), &farCount);
    // The near write gets its own copy, so that in still holds the caller's samples when the
    // output read overwrites it, or leaves it alone if the buffer was refused.
    std::vector<float> nearCopy = in;
    uint32_t n = uint32_t(in.size());
    engine_->AsyncWriteNearInput(nearCopy.data(), &n);
    engine_->AsyncReadOutput(in.data(), &n);
    EXPECT_EQ(n, in.size()) << "the output read restores the caller's count";
    return in;
  }

  // The speech module is the second node of the document and keeps its parameters under its own
  // module name, so the lookup works for both the two- and the four-microphone module. Call it
  // only after start().
  nlohmann::json speechParam() {
    const auto doc = nlohmann::json::parse(engine_->PipelineDocument());
    const auto& node = doc["modules_params"][1];
    return node["param"][node["module_name"].get<std::string>()];
  }

  qktest::ScopedRoot root_;
  Doubles doubles_;
  EngineServices oldServices_;
  VoxpipeApi saved_;
  std::unique_ptr<SpeechAudioProcessEngine> engine_;
};

TEST_F(SpeechEngine, PipelineByLayoutAndRate) {
  struct Case {
    uint32_t channels;
    bool fourMic;
    uint32_t rate;
    const char* module;
    int mics;
    int pipelineRate;
    int taskRate;
  };
  // Four microphones need both the flag and exactly four channels; three channels with the flag
  // still run on two. The two rates can differ: at 44100 the document says 48000 while the task is
  // told 44100, whereas 96000 becomes 48000 in both.
  const Case cases[] = {
      {2, false, 48000, "qorvak_vox2", 2, 48000, 48000}, {4, false, 48000, "qorvak_vox2", 2, 48000, 48000},
      {4, true, 48000, "qorvak_vox4", 4, 48000, 48000},  {3, true, 48000, "qorvak_vox2", 2, 48000, 48000},
      {1, false, 16000, "qorvak_vox2", 2, 16000, 16000}, {2, false, 44100, "qorvak_vox2", 2, 48000, 44100},
      {6, false, 96000, "qorvak_vox2", 2, 48000, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, speech_4mic " << c.fourMic << ", " << c.rate);
    ClearTaskRecord();
    LogCapture log;
    start(c.channels, c.rate, 480, [&](ApoConfig& k) { k.speech_4mic = c.fourMic; });
    const auto doc = nlohmann::json::parse(engine_->PipelineDocument());
    EXPECT_EQ(doc["common_param"]["mic_num"], c.mics);
    EXPECT_EQ(doc["common_param"]["samplerate"], c.pipelineRate);
    EXPECT_FALSE(doc.contains("merge_params"));
    const auto& nodes = doc["modules_params"];
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[1]["module_name"], c.module);
    EXPECT_EQ(nodes[1]["depend"], nlohmann::json({"input.mic.float.0", "input.ref.float.0"}));
    EXPECT_EQ(nodes[2]["depend"], nlohmann::json({std::string(c.module) + ".output.float.0"}));
    EXPECT_EQ(speechParam()["DOA_STRU"], 0) << "no record without enable_doa_3d";
    ASSERT_EQ(g_resetDocs.size(), 1u);
    EXPECT_EQ(g_resetDocs[0], engine_->PipelineDocument());
    // Comparing the whole list fixes the order as well: channels, rates and delay are set after
    // the pipeline reset, and no other task function is called during start.
    const Calls expect = {"new_qktask", "reset_pipeline", "set_channels " + std::to_string(c.mics),
                          "set_far_channels 2", "set_samplerate " + std::to_string(c.taskRate),
                          "set_far_samplerate " + std::to_string(c.taskRate), "set_delay_ms 30"};
    EXPECT_EQ(g_taskCalls, expect);
    EXPECT_TRUE(log.has("Generate speech pipline {"));
    // Only the 96000 row logs the fallback; 44100 is passed to the task as it is.
    EXPECT_EQ(log.has("qorvak set default samplerate = { 48000 }"), c.taskRate != int(c.rate));
    // Destroyed here and not by the next start(), whose record has been cleared by then and would
    // pick up this engine's delete_qktask.
    engine_.reset();
    EXPECT_EQ(g_taskCalls.back(), "delete_qktask");
  }
}

// The layouts, 480-frame buffers: the pipeline gets the microphones it
// runs on, and the caller gets its own layout back.
TEST_F(SpeechEngine, LayoutsThereAndBack) {
  struct Case {
    uint32_t channels;
    bool fourMic;
    bool camera;  // wfc_cam with the camera's selection off (strategy 3)
  };
  const Case cases[] = {{2, false, false}, {4, false, false}, {4, true, false}, {3, true, false},
                        {3, false, true},  {1, false, false}, {6, false, false}, {4, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, speech_4mic " << c.fourMic << ", camera "
                                    << c.camera);
    ClearTaskRecord();
    start(c.channels, 48000, 480, [&](ApoConfig& k) {
      k.speech_4mic = c.fourMic;
      k.wfc_cam = c.camera;
    });
    const uint32_t mics = engine_->PipelineMics();
    // Mono is doubled and not converted. Four channels are converted when the pipeline runs on two
    // microphones but go through untouched when it runs on four.
    const bool converted = c.channels != 1 && c.channels != mics;
    // Buffers of exactly one block come back in the same call, so each round must add one near
    // block and return that block's own samples, with no silence ahead.
    for (uint32_t b = 0; b < 3; ++b) {
      const std::vector<float> in = input(c.channels, b * 480, 480);
      const std::vector<float> out = run(in);
      // What the pipeline was given.
      std::vector<float> pipelineIn(size_t(mics) * 480);
      if (c.channels == 1)
        for (uint32_t f = 0; f < 480; ++f) pipelineIn[2 * f] = pipelineIn[2 * f + 1] = in[f];
      else if (converted)
        ConvertChannels(in.data(), c.channels, pipelineIn.data(), 2, 480, engine_->ConvertStrategy());
      else
        pipelineIn = in;
      ASSERT_EQ(g_nears.size(), b + 1);
      EXPECT_EQ(g_nears[b], pipelineIn);
      if (converted) {
        // The expected pair is made with the engine's own strategy, so the comparison above cannot
        // notice a wrong choice. These checks pin it for the camera rows: 3 for four channels, 0
        // for three.
        EXPECT_TRUE(ConvertStrategyServes(c.channels, engine_->ConvertStrategy()));
        if (c.camera) { EXPECT_EQ(engine_->ConvertStrategy(), c.channels == 4 ? 3 : 0); }
      }
      // What the caller got back.
      std::vector<float> expect(in.size());
      // Mono gets its single channel back. A converted stream gets the pipeline's pair repeated
      // over its channels, so six channels a to f return as p0 p1 p0 p1 p0 p1 and the original
      // extra channels are not restored.
      for (uint32_t f = 0; f < 480; ++f)
        for (uint32_t ch = 0; ch < c.channels; ++ch)
          expect[f * c.channels + ch] = c.channels == 1 ? in[f] : pipelineIn[f * mics + (converted ? ch % 2 : ch)];
      EXPECT_EQ(out, expect);
    }
  }
}

// Buffers of other sizes than one block (480 frames, 160 in a 16000 Hz
// pipeline): one block of silent frames ahead of the results, and from
// then on every sample once, in order, whatever the buffer sizes.
TEST_F(SpeechEngine, OtherBufferSizesGiveTheLeadingZerosThenEverySampleOnce) {
  struct Case {
    uint32_t channels;
    uint32_t rate;
    std::vector<uint32_t> sizes;  // frames of successive buffers, repeated
    uint32_t zeroFrames;          // in the caller's frames
  };
  // With 441-frame buffers the first call returns only zeros. The second completes a block, and
  // its 882 frames in total are 480 zeros and the first 402 results. The zeros are counted in
  // frames, so 44100 has 480 as well. The 16000 Hz row with 160 frames fills a block each time and
  // needs none.
  const Case cases[] = {{2, 44100, {441}, 480},           {1, 44100, {441}, 480},
                        {4, 44100, {441}, 480},           {2, 48000, {300, 660, 480, 100}, 480},
                        {8, 48000, {240}, 480},           {1, 48000, {300, 660, 960, 100}, 480},
                        {3, 48000, {441}, 480},           {2, 16000, {160}, 0},
                        {1, 16000, {100, 220}, 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.rate);
    ClearTaskRecord();
    // The largest size is what the engine is told to expect. In the mixed rows it exceeds a block,
    // so the silence is there even when a 480-frame buffer comes along.
    uint32_t largest = 0;
    for (uint32_t s : c.sizes) largest = std::max(largest, s);
    start(c.channels, c.rate, largest);
    std::vector<float> got;
    uint32_t frame = 0;
    for (int i = 0; i < 24; ++i) {
      const uint32_t frames = c.sizes[size_t(i) % c.sizes.size()];
      const std::vector<float> out = run(input(c.channels, frame, frames));
      got.insert(got.end(), out.begin(), out.end());
      frame += frames;
    }
    ASSERT_EQ(got.size(), size_t(frame) * c.channels);
    const std::vector<float> in = input(c.channels, 0, frame);
    const uint32_t mics = engine_->PipelineMics();
    for (uint32_t f = 0; f < frame; ++f) {
      for (uint32_t ch = 0; ch < c.channels; ++ch) {
        float expect = 0.0f;
        // Output frame 480 carries input frame 0 when zeroFrames is 480; from there the distance
        // stays constant, so a lost or doubled frame fails at the first sample it displaces.
        if (f >= c.zeroFrames) {
          const uint32_t src = f - c.zeroFrames;
          // Channels beyond the pipeline's repeat its pair.
          const uint32_t from = c.channels == 1 ? 0 : (c.channels == mics ? ch : ch % 2);
          std::vector<float> pair(2);
          // Converts just this one frame with the engine's strategy; channel 5 of eight then
          // expects pair[1].
          if (c.channels != mics && c.channels != 1)
            ConvertChannels(&in[src * c.channels], c.channels, pair.data(), 2, 1, engine_->ConvertStrategy());
          expect = c.channels == mics || c.channels == 1 ? in[src * c.channels + from] : pair[from];
        }
        ASSERT_EQ(got[f * c.channels + ch], expect) << "frame " << f << ", channel " << ch;
      }
    }
  }
}

TEST_F(SpeechEngine, OversizedBuffersAreRefusedByBothSteps) {
  struct Case {
    uint32_t channels;
    uint32_t samples;
  };
  // The limit is 3840 samples, and mono is judged after doubling: 1921 samples become 3842 and are
  // refused although 1921 alone would fit. Four channels are judged by the caller's count, since
  // 961 frames would be only 1922 samples once reduced to a pair.
  for (const Case& c : {Case{1, 1921}, Case{1, 3840}, Case{2, 3842}, Case{4, 3844}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.samples << " samples");
    ClearTaskRecord();
    LogCapture log;
    start(c.channels, 48000, 3840 / c.channels);
    // The queue need not be empty at this point, so the size afterwards is compared with this one
    // and not with zero.
    const int32_t queued = engine_->ResultQueue()->Size();
    std::vector<float> in(c.samples);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i + 1) * 1e-4f;
    EXPECT_EQ(run(in, 0), in) << "the caller's copy stays";
    EXPECT_TRUE(g_nears.empty());
    EXPECT_EQ(engine_->ResultQueue()->Size(), queued) << "nothing queued, nothing taken";
    EXPECT_TRUE(log.has("The input data size is too large to be processed"));
  }
  // The largest mono buffer that fits is processed.
  ClearTaskRecord();
  start(1, 48000, 480);
  const std::vector<float> in = input(1, 0, 1920);
  // 1920 mono frames are 3840 samples once doubled, exactly the limit, and four whole blocks, so
  // everything returns in the same call.
  EXPECT_EQ(run(in), in);
  EXPECT_EQ(g_nears.size(), 4u);
}

TEST_F(SpeechEngine, AShortReferenceIsCompletedWithZeros) {
  start(2);
  run(input(2, 0, 480), 960);
  run(input(2, 480, 480), 100);
  run(input(2, 960, 480), 0);
  // The third buffer has no reference and must see zeros throughout, not what the second one left
  // behind.
  ASSERT_EQ(g_fars.size(), 3u);
  EXPECT_EQ(g_fars[0], std::vector<float>(960, 0.25f));
  std::vector<float> part(960, 0.0f);
  std::fill_n(part.begin(), 100, 0.25f);
  EXPECT_EQ(g_fars[1], part);
  EXPECT_EQ(g_fars[2], std::vector<float>(960, 0.0f));
}

TEST_F(SpeechEngine, GainOfTheNearBlock) {
  struct Case {
    float speechGain;
    bool fake;
    std::string type;
    float coefficient;
    float level;
    float expectDb;
  };
  // The expected gain is speech_gain plus, with fake_gain on, the capture level. For "unknown" the
  // level is multiplied by the coefficient: 2 + 1.5 * -6 = -7. The "usb" row ignores the level,
  // and the "bt" row adds its 4 dB once despite a coefficient of 2.
  const Case cases[] = {{0, false, "unknown", 1, -6, 0},   {6, false, "unknown", 1, -6, 6},
                        {0, true, "unknown", 1, -6, -6},   {0, true, "usb", 1, -6, 0},
                        {2, true, "unknown", 1.5f, -6, -7}, {0, true, "bt", 2, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speechGain << " " << c.fake << " " << c.type << " " << c.coefficient);
    ClearTaskRecord();
    doubles_.client->edit()->deviceType = c.type;
    start(2, 48000, 480, [&](ApoConfig& k) {
      k.speech_gain = c.speechGain;
      k.fake_gain = c.fake;
      k.coefficient = c.coefficient;
    });
    // Set on the running engine, after InitEngine, and in force for the very next buffer.
    engine_->m_captureMasterLevelDb = c.level;
    const std::vector<float> in = input(2, 0, 480);
    run(in);
    ASSERT_EQ(g_nears.size(), 1u);
    const float g = std::pow(10.0f, c.expectDb / 20.0f);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(g_nears[0][i], in[i] * g);
  }
}

// With wfc_cam the camera driver's "Stream" value picks the pair of a
// four-channel stream: channels 0 and 1 while it is 1, 2 and 3 once it is 0.
TEST_F(SpeechEngine, TheCameraSelectionPicksThePair) {
  namespace reg = platform::reg;
  const std::string key = "S-1-5-19\\Software\\SunplusITCamera\\VID_04F2&PID_B839";
  // Creates the key if it is missing. A failed ASSERT leaves only this lambda, and the test goes
  // on after it.
  const auto setStream = [&](uint32_t v) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kUsers, key, reg::kAllAccess, &k), reg::kSuccess);
    ASSERT_EQ(reg::set_value(k, "Stream", reg::kDword, &v, sizeof v), reg::kSuccess);
    reg::close_key(k);
  };
  setStream(1);
  start(4, 48000, 480, [](ApoConfig& k) { k.wfc_cam = true; });
  const std::vector<float> in = input(4, 0, 480);
  // Buffers until the pipeline gets channels (a, b), for at most 10 s.
  const auto pairBecomes = [&](uint32_t a, uint32_t b) {
    std::vector<float> want(960);
    for (uint32_t f = 0; f < 480; ++f) {
      want[2 * f] = in[4 * f + a];
      want[2 * f + 1] = in[4 * f + b];
    }
    // The buffer that first brings the pair also carries it to the output.
    bool out_matches = false;
    // The engine picks up a changed value some time later, so each try sends another buffer and
    // looks at the newest near block. The output is judged just once, on the first buffer with the
    // wanted pair: a result arriving a buffer late fails.
    const bool became = qktest::eventually([&] {
      const std::vector<float> out = run(in);
      if (g_nears.back() != want) return false;
      out_matches = true;
      for (uint32_t f = 0; f < 480; ++f)
        for (uint32_t c = 0; c < 4; ++c)
          if (out[4 * f + c] != want[2 * f + c % 2]) out_matches = false;
      return true;
    }, 10000, 5);
    return became && out_matches;
  };
  EXPECT_TRUE(pairBecomes(0, 1));
  setStream(0);
  EXPECT_TRUE(pairBecomes(2, 3));
  setStream(1);
  EXPECT_TRUE(pairBecomes(0, 1));
}

// The direction record with the process's monitor of the service's
// switches (its key is missing here, so the test sets the flags).
class SpeechDoa : public SpeechEngine {
 protected:
  void SetUp() override {
    SpeechEngine::SetUp();
    monitor_ = CDoaRegMonitor::GetInstance();
    // Waits up to 5 s for the monitor to end, so that it no longer writes the flags the tests set
    // below. It is one instance for the whole process, which is why TearDown clears both flags
    // again.
    for (int i = 0; i < 500 && !monitor_->Ended(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(monitor_->Ended());
    monitor_->m_rtt_opened = 0;
    monitor_->m_wake_opened = 0;
    doubles_.client->edit()->posturePhi = -30.0f;
    doubles_.client->edit()->postureTheta = 12.0f;
  }
  void TearDown() override {
    monitor_->m_rtt_opened = 0;
    monitor_->m_wake_opened = 0;
    SpeechEngine::TearDown();
  }
  SpeechAudioProcessEngine& startDoa() {
    return start(4, 48000, 480, [](ApoConfig& k) {
      k.speech_4mic = true;
      k.enable_doa_3d = true;
    });
  }
  // One buffer with the module's estimate scripted into the record.
  void buffer(float angle) {
    // The test plays the module's part and writes through the engine's const record, so the engine
    // must have been started with enable_doa_3d; without it the pointer is null. The angle has to
    // be stored before the buffer that is to report it.
    auto* rec = const_cast<DoaStru*>(engine_->DoaRecord());
    DoaStore(rec->doa_angle, angle);
    run(input(4, 0, 480));
    // Requests go through the engine's worker; answers are taken by the
    // next buffer.
    ASSERT_TRUE(engine_->WaitServiceIdle());
  }
  // Keeps only the angle reports, in the order sent; posture requests share the same log.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& call : doubles_.client->log.calls())
      if (call.rfind("SetRMS", 0) == 0) out.push_back(call);
    return out;
  }
  // The angle is sent as the bit pattern of the float, so 30 reads as 1106247680 and the
  // comparison is exact.
  static std::string rms(float angle, const char* name) {
    return "SetRMS " + std::to_string(std::bit_cast<uint32_t>(angle)) + " " + name;
  }
  std::shared_ptr<CDoaRegMonitor> monitor_;
};

TEST_F(SpeechDoa, TheRecordIsRegisteredWhileTheEngineLives) {
  startDoa();
  const uint64_t addr = speechParam()["DOA_STRU"].get<uint64_t>();
  EXPECT_EQ(addr, reinterpret_cast<uint64_t>(engine_->DoaRecord()));
  ASSERT_NE(AddressRegistry().addr_lookup, nullptr);
  EXPECT_NE(AddressRegistry().addr_lookup(addr, sizeof(DoaStru), QK_ADDR_DOA_RECORD), nullptr);
  // The address was kept as a number because the record goes with the engine; from here on only
  // the registry is asked and the memory is not touched.
  engine_.reset();
  EXPECT_EQ(AddressRegistry().addr_lookup(addr, sizeof(DoaStru), QK_ADDR_DOA_RECORD), nullptr);
}

TEST_F(SpeechDoa, RealTimeAnglesAreReportedWhenTheyMoveFiveDegrees) {
  monitor_->m_rtt_opened = 1;
  startDoa();
  // Movement is measured from the last reported angle: 33 is 3 from 30 and stays silent, 36 is 6
  // from it and is sent. 200 is turned to -160 before it is compared and sent, -1 sends nothing,
  // and 197 becomes -163, only 3 away.
  for (float a : {30.0f, 33.0f, 36.0f, 200.0f, -1.0f, 197.0f}) buffer(a);
  EXPECT_EQ(reports(), (std::vector<std::string>{rms(30, "RTTheta"), rms(36, "RTTheta"), rms(-160, "RTTheta")}));
  EXPECT_EQ(engine_->LastReportedAngle(), -160.0f);
  // The posture of the first write: phi below -1 turned by 360.
  EXPECT_EQ(DoaLoad(const_cast<DoaStru*>(engine_->DoaRecord())->phi_screen), 330.0f);
  EXPECT_EQ(DoaLoad(const_cast<DoaStru*>(engine_->DoaRecord())->theta_screen), 12.0f);
  // Unlike the wake flag, this one is not used up by a report.
  EXPECT_EQ(monitor_->m_rtt_opened, 1);
}

TEST_F(SpeechDoa, OneThetaPerWake) {
  startDoa();
  monitor_->m_wake_opened = 1;
  buffer(40);
  EXPECT_EQ(monitor_->m_wake_opened, 0);
  // No wake pending: the posture goes back to -1 and nothing is sent.
  for (int i = 0; i < 5; ++i) buffer(80);
  EXPECT_EQ(reports().size(), 1u);
  // The next wake reports once the tenth write has fetched the posture.
  monitor_->m_wake_opened = 1;
  // Numbered from 0, the buffers so far were 0 to 5 and these are 6 to 15, so the posture request
  // at 10 falls among them. The ten at 120 that follow find the flag cleared and send nothing,
  // although 20 is one of them.
  for (int i = 0; i < 10; ++i) buffer(80);
  for (int i = 0; i < 10; ++i) buffer(120);
  EXPECT_EQ(reports(), (std::vector<std::string>{rms(40, "Theta"), rms(80, "Theta")}));
  EXPECT_EQ(monitor_->m_wake_opened, 0);
}

TEST_F(SpeechDoa, PostureOnTheFirstAndEveryTenthWriteWhileAFlagIsSet) {
  startDoa();
  for (int i = 0; i < 15; ++i) buffer(50);
  auto* rec = const_cast<DoaStru*>(engine_->DoaRecord());
  // The record is enabled even with both flags off; only the posture stays at -1.
  EXPECT_EQ(DoaLoad(rec->enable), 1);
  EXPECT_EQ(DoaLoad(rec->phi_screen), -1.0f);
  EXPECT_EQ(DoaLoad(rec->theta_screen), -1.0f);
  EXPECT_EQ(doubles_.client->log.count("GetPosture"), 0u) << "neither flag: no request";
  EXPECT_TRUE(reports().empty());
  monitor_->m_rtt_opened = 1;
  for (int i = 15; i < 41; ++i) buffer(50);  // writes 20, 30 and 40 ask
  EXPECT_EQ(doubles_.client->log.count("GetPosture"), 3u);
  // A second engine shares the rhythm: its writes are the 42nd onwards.
  auto second = std::make_unique<SpeechAudioProcessEngine>("speech", kSpeechId);
  second->m_config.speech_4mic = second->m_config.enable_doa_3d = true;
  second->InitEngine(4, 2, 48000, 80, 480, 0);
  std::vector<float> in = input(4, 0, 480);
  uint32_t n = uint32_t(in.size());
  // Numbered from 0 like i, the requests come at 20, 30, 40 and now 50, the last turn of this
  // loop. With a counter of its own the second engine would have asked on its first write instead.
  for (int i = 41; i < 51; ++i) {
    second->AsyncWriteNearInput(in.data(), &n);
    second->AsyncReadOutput(in.data(), &n);
    ASSERT_TRUE(second->WaitServiceIdle());
  }
  EXPECT_EQ(doubles_.client->log.count("GetPosture"), 4u) << "the 51st write, counted over both engines";
}

TEST_F(SpeechDoa, WithoutTheOptionNoRecordAndNoRequests) {
  monitor_->m_rtt_opened = 1;
  monitor_->m_wake_opened = 1;
  start(4, 48000, 480, [](ApoConfig& k) { k.speech_4mic = true; });
  // Uses run() and not buffer(), which would write the angle through a null record. Twelve writes
  // cover both the first and the tenth, where a request would be due with the flags set.
  for (int i = 0; i < 12; ++i) run(input(4, 0, 480));
  EXPECT_EQ(engine_->DoaRecord(), nullptr);
  EXPECT_EQ(speechParam()["DOA_STRU"], 0);
  EXPECT_EQ(doubles_.client->log.count("GetPosture"), 0u);
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace micfx

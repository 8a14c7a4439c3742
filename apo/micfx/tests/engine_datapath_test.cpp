// The per-buffer entry points against the recording task functions: sizes,
// the reference path, channel layouts, gains, mix modes and the mends of
// the buffers that used to overrun.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine_run.h"
#include "machine_fixture.h"
#include "platform/log_writer.h"
#include "platform/machine.h"
#include "platform/paths.h"

namespace micfx {
namespace {

// An engine in "shared" mode with the render-level feedback on, reading the
// render volume through `open`.
class DataPath : public EngineRun {
 protected:
  // Feeds sample blocks into an engine and checks both what comes back to the caller and what its
  // processing stage was given. A test sets the doubles' answers and the configuration, starts the
  // engine, sends Notify(3) where the mode has to be fetched from the client, and then passes
  // buffers through near write, optional far write and output read. The doubles record each
  // processed near and far block in g_nears and g_fars, which are shared globals, so tests clear
  // them after the warm-up buffer. This helper builds its engine by hand because the services,
  // flags and pointers have to be in place before InitEngine.
  void start_with_noise_gain(std::function<std::shared_ptr<RenderEndpointVolume>()> open, bool* stop,
                             float* alg_level) {
    // Starts from the usual doubles and replaces the volume opener alone; the set is installed
    // before the engine is constructed.
    EngineServices s = doubles_.services();
    s.openRenderVolume = std::move(open);
    doubles_.client->edit()->answer = {"shared", true, false, "AI"};
    doubles_.client->edit()->deviceType = "unknown";
    SetEngineServices(s);
    engine_ = std::make_shared<TestEngine>(set_);
    engine_->m_config.config_dir = cfg_;
    engine_->m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    engine_->m_config.enable_noise_gain = true;
    // The engine reports through these two addresses in the caller: the flag turns true when the
    // algorithm gives up, and the level receives the endpoint's level by the time this helper
    // returns.
    engine_->m_stopAlgVolume = stop;
    engine_->m_algRenderLevel = alg_level;
    engine_->InitEngine(2, 2, 48000, 80, 480, 1);
    int32_t unused = 0;
    engine_->Notify(3, &unused);
  }
};

std::vector<float> frames(size_t count, size_t channels) {
  // Sample value = channel + 10 * frame, small enough to stay below clipping.
  std::vector<float> v(count * channels);
  // Frame 3, channel 1 gives 0.031. The pattern repeats every 50 frames, and with two channels it
  // peaks at 0.491, so even a 6 dB gain stays below 1.
  for (size_t f = 0; f < count; ++f)
    for (size_t c = 0; c < channels; ++c) v[f * channels + c] = 0.001f * float(c + 10 * (f % 50));
  return v;
}

// Turns decibels into a factor: 6 gives about 1.995, -6 about 0.501.
float db(float g) { return std::pow(10.0f, g / 20.0f); }

TEST_F(DataPath, SizeLimitOfBothEntryPoints) {
  start({});
  run(1, 960);  // the refresh buffer
  // Drops the warm-up buffer from the record, so that g_nears[0] below is the block of 3840.
  ClearTaskRecord();
  uint32_t count = 3840;
  auto out = buffer(std::vector<float>(3840, 0.1f), &count);
  EXPECT_EQ(count, 3840u);
  ASSERT_EQ(g_nears.size(), 1u);
  EXPECT_EQ(g_nears[0].size(), 3840u);

  // One sample over the limit. The copy shows that neither entry point touches the data, and the
  // unchanged g_nears count shows that nothing was processed.
  std::vector<float> big(3841, 0.2f), copy = big;
  count = 3841;
  engine_->AsyncWriteNearInput(big.data(), &count);
  EXPECT_EQ(count, 3841u);
  EXPECT_EQ(big, copy);
  engine_->AsyncReadOutput(big.data(), &count);
  EXPECT_EQ(big, copy) << "refused: the APO's copy of the input stays";
  EXPECT_EQ(g_nears.size(), 1u);
}

TEST_F(DataPath, ReferenceAge) {
  doubles_.client->edit()->answer = {"shared", true, false, "AI"};
  start({});
  int32_t unused = 0;
  engine_->Notify(3, &unused);  // aec on, shared
  struct Case {
    int64_t ageUs;
    bool kept;
  };
  // The age is the time between the near write and the far write, in microseconds. The limit lies
  // just below 101 ms: 100900 is still used, 101000 is dropped.
  for (const Case& c : {Case{100900, true}, Case{101000, false}, Case{0, true}}) {
    SCOPED_TRACE(c.ageUs);
    ClearTaskRecord();
    std::vector<float> in(960, 0.1f);
    uint32_t count = 960;
    engine_->AsyncWriteNearInput(in.data(), &count);
    // The clock moves after the near block is in, so the far block that follows is late by exactly
    // this much.
    g_fakeNow += c.ageUs;
    std::vector<float> far(960, 0.5f);
    uint32_t farCount = 960;
    engine_->AsyncWriteFarInput(far.data(), &farCount);
    engine_->AsyncReadOutput(in.data(), &count);
    // A far block is handed to processing in the dropped case as well, at full size, so near and
    // far stay paired one to one.
    ASSERT_EQ(g_fars.size(), 1u);
    ASSERT_EQ(g_fars[0].size(), 960u);
    EXPECT_EQ(g_fars[0][0], c.kept ? 0.5f : 0.0f) << "a dropped block leaves a zero block";
    EXPECT_EQ(g_fars[0][959], c.kept ? 0.5f : 0.0f);
  }
}

// The engine's own loopback (no 80-byte record): each near block is
// processed one call late with the loopback packet of its own clock time,
// however the capture thread's drains fall between the calls.
TEST_F(DataPath, TheOwnLoopbackReferenceIsTheOneOfTheBlocksTime) {
  constexpr int kBlocks = 8;
  constexpr uint64_t kPeriod = 100000;  // 10 ms in 100-ns units
  // When the capture thread hands packet k on, against the near calls.
  // Late3InStream: the stream holds packet 3 when its block is read, but
  // the thread has not run: the real-time thread takes it itself.
  enum class Drain { AfterItsBlock, BeforeItsBlock, ThreeAhead, Missing3, Late3, Late3InStream };
  struct Case {
    const char* name;
    Drain drain;
  };
  const Case cases[] = {{"after its block woke the thread", Drain::AfterItsBlock},
                        {"before its block (a late near call)", Drain::BeforeItsBlock},
                        {"three at once, ahead", Drain::ThreeAhead},
                        {"packet 3 never comes", Drain::Missing3},
                        {"packet 3 after the call that wanted it", Drain::Late3},
                        {"packet 3 still in the stream when its block is read", Drain::Late3InStream}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doubles_.client->edit()->answer = {"shared", true, false, "AI"};
    // The value 88 selects the initialisation in which the engine takes its reference from its own
    // loopback, which is why a timeline must exist after the notification.
    Setup setup;
    setup.init = 88;
    start(setup);
    int32_t unused = 0;
    engine_->Notify(3, &unused);
    ASSERT_NE(engine_->m_loopbackTimeline, nullptr);
    ClearTaskRecord();
    // Near block k holds 0.01 (k + 1), packet k 0.5 + k; the stream starts
    // at 1 s on the clock.
    std::vector<bool> given(kBlocks + 3, false);
    // Hands packet k on at most once, whichever side asks first. The slack of three entries in
    // given is needed because the three-ahead case reaches packet 8 from block 6, past the last
    // near block.
    auto give = [&](int k) {
      if (k >= int(given.size()) || given[size_t(k)]) return;
      given[size_t(k)] = true;
      if ((c.drain == Drain::Missing3) && k == 3) return;
      std::vector<float> packet(960, 0.5f + float(k));
      uint32_t count = 960;
      // Packet k carries the same time as near block k, 1 s plus k periods; the engine can match
      // the two by that time alone.
      engine_->AsyncWriteFarPacket(packet.data(), &count, 10000000 + uint64_t(k) * kPeriod);
    };
    // The real-time thread's drain: the packets of the stream (those the
    // thread has not taken yet, up to the one of the current block) that
    // begin before the time asked.
    int current = -1;
    std::vector<uint64_t> asked;
    // Records how far the engine asked it to drain, and in the in-stream case delivers. For block
    // 3 the bound is 10400000: packet 3 starts at 10300000 and is given, packet 4 starts at the
    // bound itself and is not.
    doubles_.loopbackDrain = [&](AudioProcessEngine*, uint64_t until) {
      asked.push_back(until);
      if (c.drain != Drain::Late3InStream) return;
      for (int j = 0; j <= current; ++j)
        if (10000000 + uint64_t(j) * kPeriod < until) give(j);
    };
    const bool thread_late = c.drain == Drain::Late3 || c.drain == Drain::Late3InStream;
    std::vector<std::vector<float>> outs;
    for (int k = 0; k < kBlocks; ++k) {
      if (c.drain == Drain::BeforeItsBlock) give(k);
      // Blocks 0, 3 and 6 each bring three packets, so the engine has to hold some that belong to
      // later blocks.
      if (c.drain == Drain::ThreeAhead && k % 3 == 0)
        for (int j = k; j < k + 3; ++j) give(j);
      engine_->m_nearTimeValid = true;
      engine_->m_nearTime = 10000000 + uint64_t(k) * kPeriod;
      current = k;
      outs.push_back(buffer(std::vector<float>(960, 0.01f * float(k + 1))));
      // Block 3 is processed during call 4, so a packet given here has missed it. In the in-stream
      // case the drain has already given it and this call does nothing.
      if (thread_late && k == 4) give(3);
      // Leaves packet 3 out at its own block in the two late cases; a packet already given is
      // skipped inside give.
      if (!(thread_late && k == 3)) give(k);
    }
    // The hook refers to locals of this case, so it is taken out before they go.
    doubles_.loopbackDrain = nullptr;
    // Eight calls process seven blocks; the last near block is still waiting when the loop ends.
    ASSERT_EQ(g_nears.size(), size_t(kBlocks - 1)) << "the first block waits for its reference";
    ASSERT_EQ(g_fars.size(), size_t(kBlocks - 1));
    EXPECT_EQ(outs[0], std::vector<float>(960, 0.0f)) << "one block of silence ahead of the first";
    const bool gap = c.drain == Drain::Missing3 || c.drain == Drain::Late3;
    for (int k = 0; k + 1 < kBlocks; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(g_nears[size_t(k)], std::vector<float>(960, 0.01f * float(k + 1)));
      // Packet values differ by a whole unit, so a neighbour used by mistake would show: block 3
      // must get 3.5, or zeros when its packet did not arrive in time.
      const float want = gap && k == 3 ? 0.0f : 0.5f + float(k);
      EXPECT_EQ(g_fars[size_t(k)], std::vector<float>(960, want));
      EXPECT_EQ(outs[size_t(k) + 1], std::vector<float>(960, 0.01f * float(k + 1)));
    }
    EXPECT_EQ(engine_->m_referMissing, gap ? 1u : 0u);
    // Asked only for the missing block's packets: up to its end.
    const std::vector<uint64_t> want_asked =
        c.drain == Drain::AfterItsBlock || c.drain == Drain::BeforeItsBlock || c.drain == Drain::ThreeAhead
            ? std::vector<uint64_t>{}
            : std::vector<uint64_t>{10000000 + 4 * kPeriod};
    // The engine asks once, during call 4, and only when packet 3 is absent; the value is the end
    // of block 3, 10400000.
    EXPECT_EQ(asked, want_asked);
    // Drops this case's engine before the next pass starts another one.
    engine_.reset();
  }
}

TEST_F(DataPath, ChannelLayouts) {
  struct Case {
    const char* name;
    std::string type;
    uint32_t channels;
    int modeMics;
    int32_t strategy;
    uint32_t pipelineChannels;  // what the pipeline sees
  };
  const Case cases[] = {
      {"mono bt", "bt", 1, 2, 1, 2},
      {"four channels, strategy 3", "unknown", 4, 2, 3, 2},
      {"four channels, strategy 1", "unknown", 4, 2, 1, 2},
      {"three channels, strategy 0", "unknown", 3, 2, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ = std::make_shared<RecordingModelSet>();
    set_->Add("common", "qorvak_hostnr", c.modeMics).Add("shared", "qorvak_hostnr", c.modeMics);
    set_->m_convertStrategy = c.strategy;
    ClearTaskRecord();
    start({.type = c.type, .channels = c.channels});
    // Halving the signal in processing tells a processed sample from one that was merely passed
    // through.
    g_processGain = 0.5f;
    const auto in = frames(480, c.channels);
    uint32_t count = 0;
    run(1, 480 * c.channels);  // the refresh buffer
    g_nears.clear();
    const auto out = buffer(in, &count);
    EXPECT_EQ(count, 480 * c.channels) << "the device's count comes back";
    ASSERT_EQ(g_nears.size(), 1u);
    const auto& seen = g_nears[0];
    ASSERT_EQ(seen.size(), 480 * c.pipelineChannels);
    for (size_t f = 0; f < 480; ++f) {
      const float* src = &in[f * c.channels];
      const float* p = &seen[f * 2];
      const float* o = &out[f * c.channels];
      if (c.channels == 1) {
        // The single channel is copied to both pipeline channels, and the way back takes one of
        // them.
        ASSERT_EQ(p[0], src[0]);
        ASSERT_EQ(p[1], src[0]);
        ASSERT_EQ(o[0], 0.5f * src[0]);
      } else if (c.channels == 4 && c.strategy == 3) {
        // Strategy 3 feeds channels 2 and 3 to the pipeline, and the processed pair is then
        // written twice to fill the four device channels.
        ASSERT_EQ(p[0], src[2]);
        ASSERT_EQ(p[1], src[3]);
        const float want[4] = {0.5f * src[2], 0.5f * src[3], 0.5f * src[2], 0.5f * src[3]};
        for (int k = 0; k < 4; ++k) ASSERT_EQ(o[k], want[k]) << f << " " << k;
      } else if (c.channels == 4) {
        // With strategy 1 the pipeline sees channels 1 and 2; only the way in is checked here.
        ASSERT_EQ(p[0], src[1]);
        ASSERT_EQ(p[1], src[2]);
      } else {
        // The first two channels go in. The device's third channel has no result of its own and
        // gets the first one's.
        ASSERT_EQ(p[0], src[0]);
        ASSERT_EQ(p[1], src[1]);
        ASSERT_EQ(o[2], 0.5f * src[0]) << "channel 0 again as channel 2";
      }
    }
  }
}

TEST_F(DataPath, GainsByConnection) {
  struct Case {
    const char* name;
    std::string type;
    std::function<void(ApoConfig&)> tune;
    float levelDb;
    float gainDb;
  };
  // The internal type ignores the level of -10 dB and applies 6 dB; with fake_gain the level is
  // added, 6 - 4 = 2. The same holds for 3.5mm: 3 dB alone, 3 - 4 = -1 with rtk_gain.
  const Case cases[] = {
      {"internal", "unknown", [](ApoConfig& c) { c.default_gain = 6; }, -10, 6},
      {"internal with fake gain", "unknown",
       [](ApoConfig& c) {
         c.default_gain = 6;
         c.fake_gain = true;
       },
       -4, 2},
      {"internal with gain map", "unknown",
       [](ApoConfig& c) {
         c.default_gain = 0;
         c.coefficient = 1.5f;
       },
       -4, -2},
      {"3.5mm", "3.5mm", [](ApoConfig& c) { c.headset_gain = 3; }, -4, 3},
      {"3.5mm with rtk gain", "3.5mm",
       [](ApoConfig& c) {
         c.headset_gain = 3;
         c.rtk_gain = true;
       },
       -4, -1},
      {"usb", "usb", [](ApoConfig& c) { c.usb_gain = -6; }, 0, -6},
      {"bluetooth: none", "bt", [](ApoConfig& c) { c.default_gain = 6; }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTaskRecord();
    start({.type = c.type, .tune = c.tune});
    int32_t level = 0;
    // Notify takes an int32_t pointer, so the float travels as its bit pattern; converting the
    // number instead would deliver a meaningless level.
    std::memcpy(&level, &c.levelDb, sizeof level);
    engine_->Notify(1, &level);
    run(1, 960);
    g_nears.clear();
    buffer(std::vector<float>(960, 0.1f));
    ASSERT_EQ(g_nears.size(), 1u);
    EXPECT_NEAR(g_nears[0][0], 0.1f * db(c.gainDb), 1e-6f);
  }
}

TEST_F(DataPath, BypassGivesTheMappedGainedInput) {
  // A display that is off puts the engine into bypass: no block reaches the processing functions,
  // yet the channel map and the gain still apply.
  DisplayState() = 0;
  start({.tune = [](ApoConfig& c) {
    c.default_gain = 6;
    // Channel numbers in the map count from 1, so {2, 1} swaps left and right.
    c.channel = {2, 1};
  }});
  auto in = frames(480, 2);
  uint32_t count = 0;
  const auto out = buffer(in, &count);
  EXPECT_EQ(count, 960u);
  EXPECT_TRUE(g_nears.empty());
  for (size_t f = 0; f < 480; ++f) {
    ASSERT_NEAR(out[2 * f], in[2 * f + 1] * db(6), 1e-6f);
    ASSERT_NEAR(out[2 * f + 1], in[2 * f] * db(6), 1e-6f);
  }
}

TEST_F(DataPath, ChannelMapWithAMissingChannelIsIgnored) {
  LogCapture log;
  // The device has two channels, so 5 does not exist. The map is dropped as a whole: the valid 2
  // has no effect either, and the pipeline gets the input unchanged.
  start({.tune = [](ApoConfig& c) { c.channel = {2, 5}; }});
  auto in = frames(480, 2);
  run(1, 960);
  g_nears.clear();
  buffer(in);
  ASSERT_EQ(g_nears.size(), 1u);
  EXPECT_EQ(g_nears[0], in);
  EXPECT_TRUE(log.has("channel map ignored"));
}

TEST_F(DataPath, ClipProtection) {
  start({.tune = [](ApoConfig& c) {
    c.smc_aec = true;
    c.gain_tuning = 6;
    c.max_value = 0.9f;
  }});
  std::vector<float> loud(960, 0.1f);
  // One channel above max_value of 0.9 is enough for a buffer to count as clipping.
  for (size_t f = 0; f < 480; ++f) loud[2 * f + 1] = 0.95f;  // channel 1 clips
  // Nine clipping buffers in a row must not change the gain yet; the tenth does.
  for (int i = 0; i < 9; ++i) buffer(loud);
  EXPECT_EQ(engine_->m_tuningGainDb, 0);
  buffer(loud);
  EXPECT_EQ(engine_->m_tuningGainDb, 6) << "the tenth clipping buffer";
  g_nears.clear();
  buffer(std::vector<float>(960, 0.1f));
  EXPECT_EQ(engine_->m_clipCount, 0u);
  EXPECT_EQ(engine_->m_tuningGainDb, 6) << "a clean buffer resets only the counter";
  EXPECT_NEAR(g_nears[0][0], 0.1f * db(6), 1e-6f);
  // Ten loud buffers and one quiet one make 11 calls; 2988 more reach call 2999, where the gain
  // still holds. The next call is the one that resets it.
  run(3000 - 11 - 1, 960);
  EXPECT_EQ(engine_->m_tuningGainDb, 6);
  run(1, 960);
  EXPECT_EQ(engine_->m_tuningGainDb, 0) << "call 3000";
}

TEST_F(DataPath, AdapterAt44k1) {
  start({.rate = 44100});
  ASSERT_TRUE(engine_->m_dataIn_adapter);
  g_processGain = 0.5f;
  std::vector<float> prev;
  // At 44.1 kHz a 10 ms block is 441 frames, 882 samples in stereo.
  for (int b = 0; b < 4; ++b) {
    auto in = frames(441, 2);
    // Shifts each buffer by its own offset; otherwise all four would be identical and the delay of
    // one buffer could not be seen.
    for (auto& v : in) v += 0.01f * float(b);
    uint32_t count = 0;
    const auto out = buffer(in, &count);
    EXPECT_EQ(count, 882u);
    if (b == 0) {
      EXPECT_EQ(out, std::vector<float>(882, 0.0f)) << "one APO buffer of latency";
    } else {
      for (size_t i = 0; i < 882; ++i) ASSERT_FLOAT_EQ(out[i], 0.5f * prev[i]);
    }
    prev = in;
  }
  // The delay is in the output only: each of the four calls still processes a block.
  ASSERT_EQ(g_nears.size(), 4u);
  EXPECT_EQ(g_nears[0].size(), 882u);
}

TEST_F(DataPath, MixModeTakesTheSecondEndpointAsChannelOne) {
  set_->Add("wearer", "qorvak_accelnr", 2, true, 37);
  doubles_.device = {0, "{0.0.1.00000000}.{second}", 1, 16000};
  // The second endpoint runs at 16 kHz and the engine at 48 kHz, so this test needs the actual
  // rate conversion instead of the double.
  doubles_.realConverter = true;
  doubles_.client->edit()->answer = {"wearer", true, false, "AI"};
  start({.type = "usb"});
  int32_t unused = 0;
  engine_->Notify(3, &unused);
  EXPECT_EQ(engine_->m_sevCurrState.mode, "wearer");
  EXPECT_EQ(doubles_.log.count("Device.DisableUplinkEnhancement"), 1u);
  EXPECT_EQ(doubles_.log.count("Device.Start"), 1u);

  // 160 samples are 10 ms at 16 kHz, which fills the 480 frames of one near block. The values rise
  // so that each position can be recognised.
  std::vector<float> second(160);
  for (size_t i = 0; i < second.size(); ++i) second[i] = 0.5f + 0.001f * float(i);
  uint32_t n = 160;
  // Queued ahead of the near buffer, since that buffer takes whatever the mix input holds at that
  // moment.
  engine_->SyncWriteInput(second.data(), &n);
  g_nears.clear();
  const auto in = frames(480, 2);
  buffer(in);
  ASSERT_EQ(g_nears.size(), 1u);
  for (size_t f = 0; f < 480; ++f) {
    ASSERT_EQ(g_nears[0][2 * f], in[2 * f]);
    // Each 16 kHz sample is repeated three times: frames 0 to 2 carry second[0], frame 479 carries
    // second[159].
    ASSERT_EQ(g_nears[0][2 * f + 1], second[f / 3]) << "16 kHz taken to 48 kHz";
  }
  // Nothing queued: channel 1 is zeros.
  g_nears.clear();
  buffer(in);
  EXPECT_EQ(g_nears[0][1], 0.0f);

  // The mode leaves: the capture stops and the enhancement comes back, once.
  engine_->Notify(3, &unused);
  // A notification that finds the same mode must not switch the enhancement off a second time.
  EXPECT_EQ(doubles_.log.count("Device.DisableUplinkEnhancement"), 1u);
  doubles_.client->edit()->answer = {"shared", true, false, "AI"};
  engine_->Notify(3, &unused);
  EXPECT_EQ(doubles_.log.count("Device.Stop"), 1u);
  EXPECT_EQ(doubles_.log.count("Device.ClearEnhancementFlag"), 1u);
}

// A master engine with the dump switch on writes the four streams of each
// buffer to the files of its device id and tag: floats with dumps 0;
// with dumps 1, 16-bit samples of every sample, where the converted mix
// keeps its first channel.
TEST_F(DataPath, DumpsOfTheFourStreams) {
  namespace fs = std::filesystem;
  const std::string folder = platform::native_path("C:\\QorvakTest");
  fs::create_directories(folder);
  const std::string name = "{0.0.1.00000000}.{mic}_default";
  struct Case {
    int32_t dumps;
    size_t nearBytes, convertBytes;
  };
  // A stereo block has 960 samples: 3840 bytes as floats, 1920 as 16-bit. The converted mix in
  // 16-bit form keeps 480 samples, 960 bytes.
  for (const Case& c : {Case{0, 3840, 3840}, Case{1, 1920, 960}}) {
    SCOPED_TRACE(c.dumps);
    // Dump files are appended to, so leftovers of the previous case would add to the sizes checked
    // below.
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    set_ = std::make_shared<RecordingModelSet>();
    set_->Add("common", "qorvak_hostnr", 2).Add("wearer", "qorvak_accelnr", 2, true, 37);
    doubles_.device = {0, "{0.0.1.00000000}.{second}", 1, 16000};
    doubles_.realConverter = true;
    doubles_.realDump = true;
    doubles_.client->edit()->answer = {"wearer", true, false, "AI"};
    dumpSwitch_ = 1;
    start({.type = "usb", .tune = [&](ApoConfig& cfg) { cfg.dumps = c.dumps; }});
    int32_t unused = 0;
    engine_->Notify(3, &unused);
    ASSERT_EQ(engine_->m_sevCurrState.mode, "wearer");

    const auto in = frames(480, 2);
    std::vector<float> ref(960, 0.25f);
    for (int i = 0; i < 2; ++i) {
      std::vector<float> second(160, 0.5f);
      uint32_t n = 160;
      engine_->SyncWriteInput(second.data(), &n);
      buffer(in);
      n = 960;
      engine_->AsyncWriteFarInput(ref.data(), &n);
    }
    // The engine and its dump go first and the writer is flushed after, so the files are complete
    // when their sizes are read.
    engine_.reset();
    platform::logw::flush();
    EXPECT_EQ(fs::file_size(folder + "/input_" + name + ".pcm"), 2 * c.nearBytes);
    EXPECT_EQ(fs::file_size(folder + "/input_refer_" + name + ".pcm"), 2 * c.nearBytes);
    EXPECT_EQ(fs::file_size(folder + "/output_" + name + ".pcm"), 2 * c.nearBytes);
    const std::string convert = qktest::read_file(folder + "/input_convert_" + name + ".pcm");
    ASSERT_EQ(convert.size(), 2 * c.convertBytes);
    if (c.dumps == 1) {
      std::vector<int16_t> got(480);
      std::memcpy(got.data(), convert.data(), 960);
      // The converted mix's first channel is the near input's channel 0. Frame 1 holds 0.01, which
      // gives 655; the peak of 0.49 stays inside 16 bits.
      for (size_t f = 0; f < 480; ++f) ASSERT_EQ(got[f], int16_t(in[2 * f] * 65535.0f)) << f;
    }
    engine_.reset();
  }
}

TEST_F(DataPath, MixBlocksThatDoNotFitAreZeros) {
  // Four device channels: the mix block would be 1920 samples.
  set_ = std::make_shared<RecordingModelSet>();
  set_->Add("common", "qorvak_hostnr", 4).Add("wearer", "qorvak_accelnr", 4, true, 37);
  doubles_.device = {0, "{0.0.1.00000000}.{second}", 8, 48000};  // 3840 per 10 ms
  doubles_.client->edit()->answer = {"wearer", true, false, "AI"};
  start({.type = "usb", .channels = 4});
  int32_t unused = 0;
  engine_->Notify(3, &unused);
  std::vector<float> second(3840, 0.5f);
  uint32_t n = 3840;
  engine_->SyncWriteInput(second.data(), &n);
  g_nears.clear();
  buffer(std::vector<float>(1920, 0.1f));
  ASSERT_EQ(g_nears.size(), 1u);
  // The whole near block is silenced, including the channels that came from the device with 0.1,
  // and not just the mixed-in one.
  EXPECT_EQ(g_nears[0], std::vector<float>(1920, 0.0f));
}

TEST_F(DataPath, MappingsThatWouldOverrunPassThrough) {
  struct Case {
    const char* name;
    std::string type;
    uint32_t channels;
    int modeMics;
  };
  const Case cases[] = {
      {"mono doubling of 3840", "bt", 1, 2},
      {"three to four channels of 3840", "unknown", 3, 4},
  };
  // Both inputs are within the limit of 3840 samples but grow past it when mapped: mono doubles to
  // 7680, and 1280 frames of three channels become 5120 in four.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ = std::make_shared<RecordingModelSet>();
    set_->Add("common", "qorvak_hostnr", c.modeMics).Add("shared", "qorvak_hostnr", c.modeMics);
    ClearTaskRecord();
    start({.type = c.type, .channels = c.channels, .tune = [](ApoConfig& cfg) {
             cfg.enable_doa_3d = true;
           }});
    run(1, 960);
    g_nears.clear();
    std::vector<float> in(3840);
    // Values that change from sample to sample would reveal any shift or remapping in the
    // comparison of output and input.
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.0001f * float(i % 1000);
    uint32_t count = 0;
    const auto out = buffer(in, &count);
    EXPECT_EQ(count, 3840u);
    EXPECT_TRUE(g_nears.empty()) << "not processed";
    EXPECT_EQ(out, in);
    // An ordinary buffer is processed again.
    buffer(std::vector<float>(480 * c.channels, 0.1f), &count);
    // The refusal concerns that one buffer and leaves no state behind that would stop later ones.
    EXPECT_EQ(g_nears.size(), 1u);
    EXPECT_EQ(count, 480 * c.channels);
  }
}

TEST_F(DataPath, ModeChangedBetweenNearWriteAndReadKeepsTheCallersCount) {
  // Three device channels mapped to a four-microphone pipeline; a Notify
  // switches to a two-microphone mode before the output is read. The way
  // back follows the layout the near buffer was written in.
  set_ = std::make_shared<RecordingModelSet>();
  set_->Add("common", "qorvak_hostnr", 4).Add("shared", "qorvak_hostnr", 4)
      .Add("private", "qorvak_hostnr", 2);
  doubles_.client->edit()->answer = {"shared", true, false, "AI"};
  start({.channels = 3, .tune = [](ApoConfig& c) { c.enable_doa_3d = true; }});
  int32_t unused = 0;
  engine_->Notify(3, &unused);
  ASSERT_EQ(engine_->m_sevCurrState.mode, "shared");
  constexpr uint32_t kDevice = 2700;  // 900 frames of 3 channels
  // The tail of -7 marks the memory after the caller's samples. If the 3600 pipeline samples were
  // read as two-channel frames, 1800 frames would need 5400 device samples, which still falls
  // inside the 5700 allocated here, so the marks would show it.
  std::vector<float> buf(kDevice + 3000, -7.0f);
  for (uint32_t i = 0; i < kDevice; ++i) buf[i] = 0.1f;
  uint32_t count = kDevice;
  engine_->AsyncWriteNearInput(buf.data(), &count);
  // 900 frames are now counted in four channels.
  EXPECT_EQ(count, 3600u);
  doubles_.client->edit()->answer = {"private", true, false, "AI"};
  engine_->Notify(3, &unused);
  engine_->AsyncReadOutput(buf.data(), &count);
  EXPECT_EQ(count, kDevice);
  EXPECT_EQ(buf[kDevice], -7.0f) << "nothing written past the caller's samples";
  EXPECT_EQ(buf[kDevice + 2999], -7.0f);
}

TEST_F(DataPath, ReferenceRateFromNotify) {
  start({});
  struct Case {
    int32_t value;
    uint32_t block;
  };
  // The order matters: 44100 sets 882, and the three values after it are refused, so 882 has to
  // stand. Accepted rates give 10 ms in stereo, 16000 / 100 * 2 = 320, and 384000 is the highest
  // one tried that is taken.
  for (const Case& c : {Case{44100, 882}, Case{0, 882}, Case{-48000, 882}, Case{384100, 882},
                        Case{384000, 7680}, Case{16000, 320}}) {
    SCOPED_TRACE(c.value);
    int32_t v = c.value;
    engine_->Notify(6, &v);
    EXPECT_EQ(engine_->m_referBlockSize, c.block);
  }
}

TEST_F(DataPath, VolumeGoesToTheCancellerBeforeTheNextRun) {
  doubles_.client->edit()->answer = {"shared", true, false, "AI"};
  start({});
  int32_t unused = 0;
  engine_->Notify(3, &unused);
  struct Step {
    float scalar;
    bool sent;
  };
  std::vector<float> far(960, 0.0f);
  // 57.9 is sent cut to 57, its repeat is not sent, 101 and -1 are out of range, and 0 is a valid
  // new value.
  for (const Step& s : {Step{57.9f, true}, Step{57.9f, false}, Step{101.0f, false},
                        Step{-1.0f, false}, Step{0.0f, true}}) {
    SCOPED_TRACE(s.scalar);
    g_taskCalls.clear();
    g_params.clear();
    std::vector<float> in(960, 0.1f);
    uint32_t count = 960;
    engine_->AsyncWriteNearInput(in.data(), &count);
    int32_t bits = 0;
    std::memcpy(&bits, &s.scalar, sizeof bits);
    engine_->Notify(2, &bits);
    uint32_t farCount = 960;
    engine_->AsyncWriteFarInput(far.data(), &farCount);
    // The far write may run on another thread than the processing, so the pending volume must wait
    // for the output read.
    EXPECT_TRUE(g_params.empty()) << "not from the reference thread";
    engine_->AsyncReadOutput(in.data(), &count);
    const std::string doc = "{\"qorvak_echoguard\":{\"volume_value\":" +
                            std::to_string(int(s.scalar)) + "}}";
    EXPECT_EQ(std::count(g_params.begin(), g_params.end(), doc), s.sent ? 1 : 0);
  }
}

TEST_F(DataPath, RenderLevelFollowsTheModules) {
  struct Volume : RenderEndpointVolume {
    float level = -20.0f;
    int sets = 0;
    bool GetVolumeRange(float& lo, float& hi) override {
      lo = -60.0f;
      hi = 0.0f;
      return true;
    }
    bool GetMasterLevelDb(float& l) override {
      l = level;
      return true;
    }
    // Counts the engine's own writes. The test stands in for the user by assigning level directly,
    // which leaves sets alone.
    bool SetMasterLevelDb(float l) override {
      level = l;
      ++sets;
      return true;
    }
  };
  auto volume = std::make_shared<Volume>();
  bool stop = false;
  float algLevel = 0.0f;
  start_with_noise_gain([&] { return volume; }, &stop, &algLevel);
  ASSERT_EQ(engine_->m_sevCurrState.mode, "shared");
  // The module writes through the address it was handed.
  float* v = static_cast<float*>(
      AddressRegistry().addr_lookup(set_->moduleTable.at("render_vol_addr"), 4, QK_ADDR_FLOATS));
  // A module finds the value through the address registry; this makes sure the registered address
  // is the engine's field and not a copy.
  ASSERT_EQ(v, &engine_->m_renderVolumeValue);
  struct Step {
    float value;
    float level;
    int sets;
  };
  // A change of 0.5 dB is too small to be written. 3 moves the level from -20 to -17, and -50
  // would fall below the range and stops at its lower end of -60.
  for (const Step& st : {Step{0.5f, -20.0f, 0}, Step{3.0f, -17.0f, 1}, Step{-50.0f, -60.0f, 2}}) {
    SCOPED_TRACE(st.value);
    *v = st.value;
    run(1, 960);
    EXPECT_EQ(volume->level, st.level);
    EXPECT_EQ(volume->sets, st.sets);
  }
  // The user moves the volume: the algorithm stops for good.
  volume->level = -30.0f;
  *v = 10.0f;
  run(1, 960);
  EXPECT_TRUE(stop);
  EXPECT_EQ(volume->level, -30.0f);
  *v = 20.0f;
  run(1, 960);
  // Once the algorithm has stopped, even a new module value causes no further write.
  EXPECT_EQ(volume->sets, 2);
}

TEST_F(DataPath, RenderLevelOnTheSimulatedMachine) {
  // The machine must exist before the engine is built, because the opener looks for its default
  // render endpoint.
  qktest::machine::write_fixture(root_);
  bool stop = false;
  float algLevel = 0.0f;
  start_with_noise_gain(OpenMachineRenderVolume, &stop, &algLevel);
  ASSERT_EQ(engine_->m_sevCurrState.mode, "shared");
  // The fixture's default render endpoint: level -12.5 dB in -65.25..0 dB.
  EXPECT_EQ(algLevel, -12.5f);
  float* v = static_cast<float*>(
      AddressRegistry().addr_lookup(set_->moduleTable.at("render_vol_addr"), 4, QK_ADDR_FLOATS));
  ASSERT_NE(v, nullptr);
  *v = 4.0f;
  run(1, 960);
  *v = -80.0f;
  // The first value took the level to -12.5 + 4 = -8.5; this one is far below the range and ends
  // at -65.25.
  run(1, 960);
  float level = 0.0f;
  ASSERT_TRUE(platform::machine::get_master_level_db(qktest::machine::kHdmiOut, &level));
  EXPECT_EQ(level, -65.25f);
  // The engine's own writes are not mistaken for the user moving the volume.
  EXPECT_FALSE(stop);
  const std::string id = qktest::machine::kHdmiOut;
  EXPECT_EQ(qktest::read_file(platform::machine::journal_path()),
            "{\"endpoint\":\"" + id + "\",\"level_db\":-8.5000,\"op\":\"set_master_level_db\"}\n"
            "{\"endpoint\":\"" + id + "\",\"level_db\":-65.2500,\"op\":\"set_master_level_db\"}\n");
}

TEST_F(DataPath, NoRenderVolumeWithoutADefaultRenderEndpoint) {
  qktest::write_file(root_.path() + "/machine.json", R"({"endpoints": []})");
  // With no endpoint to open, the opener answers a null pointer, which its callers have to expect.
  EXPECT_EQ(OpenMachineRenderVolume(), nullptr);
}

}  // namespace
}  // namespace micfx

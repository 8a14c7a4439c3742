// The default engine driven in the capture APO's order against a recording
// stand-in of the task functions and recording doubles of the shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "EngineHooks.h"
#include "TinyDefaultAudioProcessEngine.h"
#include "VoxpipeApi.h"
#include "engine_doubles.h"
#include "platform/com.h"
#include "test_root.h"

namespace micfx {
namespace {

// Engines run against a recording task table and recorded services. Both are process-wide, so the
// fixture saves them and puts them back; the call records are global too and are cleared before
// each test.
class EngineLifecycle : public ::testing::Test {
 protected:
  // Runs once for the suite: the address tests look their addresses up through this registry,
  // which has to be bound before any engine registers some.
  static void SetUpTestSuite() { ASSERT_TRUE(BindAddressRegistry(qktest::bin_dir())); }

  void SetUp() override {
    // A copy of the whole function table, taken before it is overwritten through the same
    // accessor, so TearDown can restore it.
    saved_ = Voxpipe();
    Voxpipe() = RecordingTaskApi();
    ClearTaskRecord();
    cfg_ = root_.path() + "/cfg/";
    std::filesystem::create_directories(cfg_);
    set_ = std::make_shared<RecordingModelSet>();
    // The smallest set most tests need: "common" fills slot 4, the pipeline normally started with,
    // and "shared" fills slot 1, which the multi-instance test expects.
    set_->Add("common", "qorvak_hostnr", 2).Add("shared", "qorvak_hostnr", 2);
    ResetHookState();
  }
  // The tests keep their engines in local variables, so those are destroyed before this runs and
  // their release calls still reach the recording table and the doubles.
  void TearDown() override {
    SetEngineServices(oldServices_);
    Voxpipe() = saved_;
  }

  // An engine made with the doubles; `tune` changes its configuration.
  std::shared_ptr<TestEngine> make(const std::string& type,
                                   std::function<void(ApoConfig&)> tune = nullptr) {
    // The engine learns its connection type from the service, so the answer has to be in place
    // before InitEngine asks.
    doubles_.client->edit()->deviceType = type;
    SetEngineServices(doubles_.services());
    auto e = std::make_shared<TestEngine>(set_);
    e->m_config.config_dir = cfg_;
    e->m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
    // Keeps InitEngine from refreshing at once, which would start the current mode's pipeline
    // instead of the common one.
    e->m_config.multi_instance = false;
    // Runs after the defaults above, so a test can override any of them, and before InitEngine
    // reads them.
    if (tune) tune(e->m_config);
    // The capture APO's order: callbacks 1 and 2, SetApoInfo, InitEngine.
    e->SetCallback(1, [](void* p) {
      *static_cast<int32_t*>(p) = 0;
      return 0;
    });
    e->SetCallback(2, [](void*) { return 0; });
    // An id of 0 leaves the engine to find its own during InitEngine; a nonzero id, such as 77 in
    // the session notice test, is kept.
    e->SetApoInfo(0, 2);
    return e;
  }

  qktest::ScopedRoot root_;
  std::string cfg_;
  VoxpipeApi saved_;
  // Captured when the fixture is constructed, before a test installs anything, so TearDown is
  // right even for a test that never calls make.
  EngineServices oldServices_ = GetEngineServices();
  Doubles doubles_;
  std::shared_ptr<RecordingModelSet> set_;
};

// The task accepts 48000, 44100, 16000 and 8000 as they are; another rate, here 22050, is replaced
// by 48000 and logged as the default.
TEST_F(EngineLifecycle, InitEngineSetsUpTheTaskInOrder) {
  struct Case {
    const char* name;
    uint32_t rate;
    int taskRate;
    const char* rateLine;
  };
  const Case cases[] = {
      {"48k", 48000, 48000, "qorvak set samplerate = 48000"},
      {"16k", 16000, 16000, "qorvak set samplerate = 16000"},
      {"44k1", 44100, 44100, "qorvak set samplerate = 44100"},
      {"8k", 8000, 8000, "qorvak set samplerate = 8000"},
      {"22k05", 22050, 48000, "qorvak set default samplerate = 48000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so the global records have to be emptied for each row.
    g_taskCalls.clear();
    g_resetDocs.clear();
    LogCapture log;
    auto e = make("unknown");
    e->InitEngine(2, 2, c.rate, 0, 480, 1);
    // Comparing the complete list checks the order and also that no other task function was
    // called.
    const Calls want = {"new_qktask",
                        "set_channels 2",
                        "set_far_channels 2",
                        "set_samplerate " + std::to_string(c.taskRate),
                        "set_far_samplerate 48000",
                        // The own loopback's timeline aligns the
                        // reference: no microphone delay.
                        "set_delay_ms 0",
                        "clean_buffer 10",
                        "reset_pipeline"};
    EXPECT_EQ(g_taskCalls, want);
    EXPECT_TRUE(log.has(c.rateLine));
    ASSERT_EQ(g_resetDocs.size(), 1u);
    EXPECT_EQ(g_resetDocs[0], e->m_pipelineSlots[4].pipelineJson) << "the common pipeline";
    EXPECT_TRUE(e->m_initialised);
    // The processing rate is not the task's rate: at 44100 or 8000 the task is told the real rate
    // while m_processRate is 48000. Only 16000 stays as it is.
    EXPECT_EQ(e->m_processRate, c.rate == 16000 ? 16000u : 48000u);

    g_taskCalls.clear();
    e->ReleaseEngine();
    // The task is stopped and its buffers are emptied before it is deleted; after delete_qktask no
    // call may follow.
    EXPECT_EQ(g_taskCalls, (Calls{"stop_task 1", "clean_buffer 10", "delete_qktask"}));
    EXPECT_FALSE(e->m_initialised);
    g_taskCalls.clear();
    e.reset();
    EXPECT_TRUE(g_taskCalls.empty()) << "the destructor does not release the task twice";
  }
}

// A mono microphone on bt or usb is processed as two channels, while 3.5mm and unknown keep one.
// The type is compared without regard to case, as the "BT" row shows.
TEST_F(EngineLifecycle, ChannelsAndAdapterByConnection) {
  struct Case {
    const char* type;
    uint32_t channels;
    uint32_t rate;
    uint32_t processed;
    bool adapter;
  };
  const Case cases[] = {
      {"bt", 1, 48000, 2, false},      {"usb", 1, 48000, 2, false},
      {"3.5mm", 1, 48000, 1, false},   {"unknown", 1, 48000, 1, false},
      {"unknown", 2, 44100, 2, true},  {"unknown", 1, 44100, 1, false},
      {"BT", 1, 48000, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.channels) + "ch " +
                 std::to_string(c.rate));
    g_taskCalls.clear();
    auto e = make(c.type);
    e->InitEngine(c.channels, 2, c.rate, 80, 480, 1);
    EXPECT_EQ(e->m_inputChannels, c.processed);
    // The caller's channel count is kept beside the processed one, so mono usb input holds 1 here
    // and 2 in m_inputChannels.
    EXPECT_EQ(e->m_iInitInputChannels, c.channels);
    // The adapter exists only for the stereo 44100 row; mono at the same rate goes without.
    EXPECT_EQ(e->m_dataIn_adapter != nullptr, c.adapter);
    EXPECT_EQ(std::count(g_taskCalls.begin(), g_taskCalls.end(),
                         "set_channels " + std::to_string(c.processed)),
              1);
    ASSERT_TRUE(e->m_delayBuffer);
    // The same capacity in every row, whatever the channel count or rate.
    EXPECT_EQ(e->m_delayBuffer->Capacity(), 9600u);
  }
}

TEST_F(EngineLifecycle, ConnectionTypeFallsBackToUnknown) {
  // With the request failing, the "usb" the double holds must not be used.
  doubles_.client->edit()->deviceTypeResult = -1;
  auto e = make("usb");
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  EXPECT_EQ(e->m_deviceType, "unknown");
  EXPECT_EQ(e->m_pTaskManager, &InterTaskManager());
}

// A record size of 80 means the reference arrives with the APO's own data. The sizes 0 and 48 make
// the engine start its own loopback capture.
TEST_F(EngineLifecycle, LoopbackCaptureOnlyWithoutTheSysFx3Record) {
  struct Case {
    uint32_t recordSize;
    int32_t init;
    Calls want;
    bool failLine;
  };
  const Case cases[] = {
      {80, 0, {}, false},
      {0, 0, {"Loopback.Init", "Loopback.StartThread"}, false},
      {48, -5, {"Loopback.Init", "Loopback.StartThread"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recordSize);
    doubles_.log.clear();
    doubles_.loopbackInit = c.init;
    LogCapture log;
    auto e = make("bt");
    e->InitEngine(2, 2, 48000, c.recordSize, 480, 1);
    Calls loop;
    // Other doubles write to the same log, so only the loopback calls are picked out. This happens
    // before the engine is destroyed, which is why Stop is not in the list and is counted
    // separately below.
    for (const auto& call : doubles_.log.calls())
      if (call.rfind("Loopback.", 0) == 0) loop.push_back(call);
    EXPECT_EQ(loop, c.want);
    EXPECT_EQ(log.has("Failed to initialize speech capture client from sound card."), c.failLine);
    e.reset();
    // A loopback whose Init failed is still started and therefore still has to be stopped once.
    EXPECT_EQ(doubles_.log.count("Loopback.Stop"), c.want.empty() ? 0u : 1u);
  }
}

// A second capture is opened only for an external connection whose mode has a mix model type.
// Types 37, 117, 32 and 118 qualify here, 30 does not, and the internal microphone gets none even
// with 37.
TEST_F(EngineLifecycle, SecondEndpointCaptureForMixModes) {
  struct Case {
    const char* name;
    const char* type;
    const char* mode;  // the mode the set knows, with its model type
    int modelType;
    DeviceCaptureSetup device;
    bool capture;       // a capture is kept
    const char* converter;  // expected converter call, or null
  };
  const Case cases[] = {
      {"usb wearer 37 same rate", "usb", "wearer", 37, {}, true, nullptr},
      {"usb wearer 37 at 44.1k", "usb", "wearer", 37, {0, "{0.0.1.00000000}.{second}", 1, 44100},
       true, "Converter 1 441 44100 48000"},
      {"usb falls back to shared_usb", "usb", "shared_usb", 117, {}, true, nullptr},
      {"3.5mm falls back to shared_headphone", "3.5mm", "shared_headphone", 32, {}, true, nullptr},
      {"bt voiceid_bt", "bt", "voiceid_bt", 118, {}, true, nullptr},
      {"usb wearer not a mix model", "usb", "wearer", 30, {}, false, nullptr},
      {"internal never", "unknown", "wearer", 37, {}, false, nullptr},
      {"failing capture is dropped", "usb", "wearer", 37, {-1, "", 2, 48000}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own set, since the modes it knows and their model types decide the
    // outcome. make hands the current set_ to the engine.
    set_ = std::make_shared<RecordingModelSet>();
    set_->Add("common", "qorvak_hostnr", 2).Add(c.mode, "qorvak_accelnr", 2, true, c.modelType);
    doubles_.device = c.device;
    doubles_.log.clear();
    LogCapture log;
    auto e = make(c.type);
    e->InitEngine(2, 2, 48000, 80, 480, 1);
    EXPECT_EQ(e->m_deviceCapture != nullptr, c.capture);
    if (c.capture) {
      EXPECT_EQ(e->m_secondEndpointId, c.device.endpoint);
      EXPECT_EQ(e->m_secondFormat.channels, c.device.channels);
      // Samples of 10 ms over all channels: one channel at 44100 gives 1 * 44100 / 100 = 441, the
      // number also seen in the converter call.
      EXPECT_EQ(e->m_secondFormat.samples10ms, c.device.channels * c.device.rate / 100);
      EXPECT_TRUE(log.has("3.5mm/USB StartCapture"));
    }
    // A converter is made only if the second device's rate differs from the 48000 being processed.
    EXPECT_EQ(doubles_.log.count("Converter"), c.converter ? 1u : 0u);
    if (c.converter) {
      EXPECT_EQ(doubles_.log.count(c.converter), 1u);
    }
    EXPECT_EQ(log.has("Failed to initialize Device capture client from sound card."),
              c.device.init < 0);
    // The engine releases a capture it kept. One that failed to initialise was dropped earlier and
    // sees no Release call.
    e.reset();
    EXPECT_EQ(doubles_.log.count("Device.Release"), c.capture ? 1u : 0u);
  }
}

TEST_F(EngineLifecycle, ApoIdIsNeverZero) {
  // Internal microphones with a private-register pipeline take the
  // self-learning monitor's class id; without one, or with a monitor that
  // knows none, the time.
  struct Case {
    const char* name;
    bool privateReg;
    uint32_t monitorState;
    bool fromMonitor;
  };
  const Case cases[] = {
      {"no monitor", false, 0, false},
      {"monitor state", true, 4242, true},
      {"monitor without state", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ = std::make_shared<RecordingModelSet>();
    set_->Add("common", "qorvak_hostnr", 2);
    if (c.privateReg) set_->Add("private_reg", "qorvak_accelnr", 2);
    doubles_.monitor->state = c.monitorState;
    doubles_.log.clear();
    auto e = make("unknown");
    // Taken before InitEngine, so an id derived from the time cannot be smaller.
    const uint32_t before = uint32_t(std::time(nullptr));
    e->InitEngine(2, 2, 48000, 80, 480, 1);
    EXPECT_NE(e->m_apoid, 0u);
    if (c.fromMonitor) {
      EXPECT_EQ(e->m_apoid, c.monitorState);
    } else {
      EXPECT_GE(e->m_apoid, before);
    }
    // The monitor is initialised only with a private-register pipeline, while the speaker
    // detection below is made once in every row.
    EXPECT_EQ(doubles_.log.count("Monitor.Init {0.0.1.00000000}.{mic}"), c.privateReg ? 1u : 0u);
    EXPECT_EQ(doubles_.log.count("SpeakerDetection 48000 2 50 5000"), 1u);
    e.reset();
    // Init and UnInit stay paired, even for the monitor that had no state to give.
    EXPECT_EQ(doubles_.log.count("Monitor.UnInit"), c.privateReg ? 1u : 0u);
  }
}

TEST_F(EngineLifecycle, TheMonitorCountsAnEngineOutOnce) {
  // The capture APO releases the engine at its unlock; the destructor
  // releases again.
  set_ = std::make_shared<RecordingModelSet>();
  set_->Add("common", "qorvak_hostnr", 2).Add("private_reg", "qorvak_accelnr", 2);
  auto e = make("unknown");
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  ASSERT_EQ(doubles_.log.count("Monitor.Init"), 1u);
  e->ReleaseEngine();
  EXPECT_EQ(doubles_.log.count("Monitor.UnInit"), 1u);
  // Both this call and the destructor come after the monitor was already counted out, so the
  // number must stay at 1.
  e->ReleaseEngine();
  e.reset();
  EXPECT_EQ(doubles_.log.count("Monitor.UnInit"), 1u);
}

// Modules get buffers as plain integers and resolve them through the registry, which must know an
// address from before InitModelMap until the engine is gone. All four combinations of the two
// optional entries are tried.
TEST_F(EngineLifecycle, AddressesResolveWhileTheEngineLives) {
  struct Case {
    bool hinge;
    bool noiseGain;
  };
  // Declared outside the loop so that it outlives each engine that registers it; 49152 bytes is
  // the length the lookups below are bounded by.
  std::vector<unsigned char> mouth(49152);
  const uint64_t mouthAddr = uint64_t(reinterpret_cast<uintptr_t>(mouth.data()));
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.hinge) + std::to_string(c.noiseGain));
    set_ = std::make_shared<RecordingModelSet>();
    set_->Add("common", "qorvak_hostnr", 2);
    auto e = make("unknown", [&](ApoConfig& cfg) {
      cfg.enable_hinge = c.hinge;
      cfg.enable_noise_gain = c.noiseGain;
    });
    // Set before InitEngine, because the camera entry of the feature table is filled from it
    // there.
    e->SetMouthPhotoPath(mouthAddr);
    e->InitEngine(2, 2, 48000, 80, 480, 1);

    Calls keys;
    for (const auto& [k, v] : set_->moduleTable) keys.push_back(k);
    Calls want = {"apo_callback"};
    if (c.hinge) want.push_back("hinge_addr");
    if (c.noiseGain) want.push_back("render_vol_addr");
    // The table is walked in key order, so the expected names are sorted the same way.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    ASSERT_EQ(set_->featureTable.size(), 2u);
    EXPECT_EQ(set_->featureTable.at("voiceid").name, "spk_em");
    EXPECT_EQ(set_->featureTable.at("voiceid").value,
              uint64_t(reinterpret_cast<uintptr_t>(SpkEmbeddingBuffer())));
    EXPECT_EQ(set_->featureTable.at("camera").name, "cam_img_addr");
    EXPECT_EQ(set_->featureTable.at("camera").value, mouthAddr);
    EXPECT_EQ(set_->endpoint, "{0.0.1.00000000}.{mic}");
    // The set recorded during InitModelMap whether each address could be looked up; registering
    // them later would be too late for the modules.
    for (const auto& [key, ok] : set_->resolvedAtInit) EXPECT_TRUE(ok) << key << " at InitModelMap";

    auto lookup = AddressRegistry().addr_lookup;
    if (c.hinge) {
      // The length is in bytes: 4 covers the single float of the hinge angle.
      EXPECT_EQ(lookup(set_->moduleTable["hinge_addr"], 4, QK_ADDR_FLOATS), &e->m_hingeAngle);
    }
    EXPECT_EQ(lookup(mouthAddr, 49152, QK_ADDR_IMAGE), mouth.data());
    EXPECT_EQ(lookup(mouthAddr, 49153, QK_ADDR_IMAGE), nullptr) << "no more than the buffer";

    // Copied so that the lookups after the reset use the very addresses the engine had registered.
    AddressParams modules = set_->moduleTable;
    e.reset();
    // A single byte is asked for, so a null answer means the entry is gone and not merely too
    // short. The kind has to match the one the address was registered under.
    for (const auto& [key, addr] : modules)
      EXPECT_EQ(lookup(addr, 1, key == "apo_callback" ? QK_ADDR_CALLBACK : QK_ADDR_FLOATS),
                nullptr)
          << key << " after the engine";
    EXPECT_EQ(lookup(mouthAddr, 1, QK_ADDR_IMAGE), nullptr);
    EXPECT_EQ(lookup(uint64_t(reinterpret_cast<uintptr_t>(SpkEmbeddingBuffer())), 1, QK_ADDR_FLOATS),
              nullptr);
  }
}

TEST_F(EngineLifecycle, SharedAddressesStayWhileAnotherEngineHoldsThem) {
  auto a = make("unknown");
  a->InitEngine(2, 2, 48000, 80, 480, 1);
  auto b = make("bt");
  b->InitEngine(2, 2, 48000, 80, 480, 1);
  // The embedding buffer is shared by all engines of the process. The lookups ask for 3200 bytes,
  // which is 800 floats of 4 bytes.
  const uint64_t spk = uint64_t(reinterpret_cast<uintptr_t>(SpkEmbeddingBuffer()));
  a.reset();
  EXPECT_NE(AddressRegistry().addr_lookup(spk, 3200, QK_ADDR_FLOATS), nullptr);
  // The first engine's end must not remove the entry the second still uses; only the last holder's
  // end does.
  b.reset();
  EXPECT_EQ(AddressRegistry().addr_lookup(spk, 3200, QK_ADDR_FLOATS), nullptr);
}

TEST_F(EngineLifecycle, RenderEndpointAtStart) {
  // A render endpoint with fixed answers: a range from -60 to 0 dB and a level of -12.5 dB, all
  // exact in float.
  struct Volume : RenderEndpointVolume {
    bool GetVolumeRange(float& lo, float& hi) override {
      lo = -60.0f;
      hi = 0.0f;
      return true;
    }
    bool GetMasterLevelDb(float& l) override {
      l = -12.5f;
      return true;
    }
    bool SetMasterLevelDb(float) override { return true; }
  };
  // The engine is built by hand here because make would install the services without this volume.
  EngineServices s = doubles_.services();
  s.openRenderVolume = [] { return std::make_shared<Volume>(); };
  SetEngineServices(s);
  auto e = std::make_shared<TestEngine>(set_);
  e->m_config.config_dir = cfg_;
  e->m_config.config_file_loaded = true;  // cfg_ stands for a loaded configuration folder
  e->m_config.enable_noise_gain = true;
  float algLevel = 0.0f;
  e->m_algRenderLevel = &algLevel;
  // A leftover value, which shows that InitEngine clears the embedding buffer.
  SpkEmbeddingBuffer()[0] = 3.0f;
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  EXPECT_EQ(e->m_renderMinDb, -60.0f);
  EXPECT_EQ(e->m_renderStartDb, -12.5f);
  // The start level is also handed to the algorithm through its pointer, not only stored in the
  // engine.
  EXPECT_EQ(algLevel, -12.5f);
  EXPECT_EQ(SpkEmbeddingBuffer()[0], 0.0f);
}

TEST_F(EngineLifecycle, SessionNoticeOutlivesTheEngine) {
  auto e = make("unknown");
  // Replaces the 0 set by make, so the notice can be recognised by its id.
  e->SetApoInfo(77, 2);
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  e.reset();  // dropped at once, as an unlock right after the lock does
  ASSERT_TRUE(doubles_.client->log.wait_for("APOSessionNotification"));
  // The brackets are empty for the notice at start; a loud-speaker notice carries "loudness"
  // there.
  EXPECT_EQ(doubles_.client->log.count("APOSessionNotification 77 1 {0.0.1.00000000}.{mic} 2 []"),
            1u);
}

// A thread that cannot be started costs only its notice: InitEngine and the later check go on
// without throwing.
TEST_F(EngineLifecycle, ThreadsThatCannotStartAreLoggedAndSkipped) {
  doubles_.threadsFail = true;
  LogCapture log;
  auto e = make("unknown");
  EXPECT_NO_THROW(e->InitEngine(2, 2, 48000, 80, 480, 1));
  EXPECT_TRUE(e->m_initialised);
  EXPECT_TRUE(log.has("cannot start SessionNotifyThread"));
  // Two loud-speaker reports on the refresh's voice-ID check.
  Apo_Callback_Func(1, 5, 0);
  EXPECT_NO_THROW(e->CheckVoiceIdChange());
  EXPECT_TRUE(log.has("cannot start LoudnessNotifyThread"));
}

TEST_F(EngineLifecycle, DestructorClearsTheVisualAudioState) {
  struct Case {
    bool camera;
  };
  // mouth_state is set to 0 in both rows, but state only with a camera pipeline; without one the
  // destructor's attempt ends in the log line.
  for (const Case& c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.camera);
    set_ = std::make_shared<RecordingModelSet>();
    set_->Add("common", "qorvak_hostnr", 2);
    if (c.camera) set_->Add("camera", "qorvak_accelnr", 2);
    doubles_.client->log.clear();
    LogCapture log;
    auto e = make("unknown");
    e->InitEngine(2, 2, 48000, 80, 480, 1);
    e.reset();
    const std::string path = "SOFTWARE\\WOW6432Node\\QorvakStatus\\VisualAudio";
    EXPECT_EQ(doubles_.client->log.count("SetRegInfo " + path + " mouth_state 0"), 1u);
    EXPECT_EQ(doubles_.client->log.count("SetRegInfo " + path + " state 0"), c.camera ? 1u : 0u);
    EXPECT_EQ(log.has("Cameral visual audio is not support"), !c.camera);
  }
}

TEST_F(EngineLifecycle, MultiInstanceRefreshesAtOnce) {
  // The refresh asks the service at once (unanswered here, so the mode
  // stays "shared") and the switch selects that mode's pipeline instead of
  // the common one.
  auto e = make("unknown", [](ApoConfig& cfg) { cfg.multi_instance = true; });
  e->InitEngine(2, 2, 48000, 80, 480, 1);
  // One refresh has already run inside InitEngine.
  EXPECT_EQ(e->m_refreshCounter, 1u);
  ASSERT_EQ(g_resetDocs.size(), 1u);
  EXPECT_EQ(g_resetDocs[0], e->m_pipelineSlots[1].pipelineJson);
  // Makes sure the two documents differ; if they were equal, the check above could not tell which
  // slot was used.
  EXPECT_NE(g_resetDocs[0], e->m_pipelineSlots[4].pipelineJson);
}

TEST_F(EngineLifecycle, ReducedEngineWithoutTheTaskLibrary) {
  SetEngineServices(doubles_.services());
  // The last argument chooses the engine: true gives the full one, false the reduced one.
  auto full = MakeDefaultEngine("default", "{0.0.1.00000000}.{mic}", true);
  EXPECT_NE(dynamic_cast<DefaultAudioProcessEngine*>(full.get()), nullptr);
  EXPECT_EQ(dynamic_cast<TinyDefaultAudioProcessEngine*>(full.get()), nullptr);

  auto tiny = MakeDefaultEngine("COMM", "{0.0.1.00000000}.{mic}", false);
  // Has to stop the test on failure, since the static_cast at the end relies on this type.
  ASSERT_NE(dynamic_cast<TinyDefaultAudioProcessEngine*>(tiny.get()), nullptr);
  tiny->SetApoInfo(0, 2);
  tiny->InitEngine(2, 2, 48000, 80, 480, 1);
  EXPECT_TRUE(g_taskCalls.empty());
  // 480 frames of two channels make 960 samples. The rising values make any change, shift or
  // clearing visible.
  std::vector<float> buf(960);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = float(i);
  const std::vector<float> before = buf;
  uint32_t n = 960;
  tiny->AsyncWriteNearInput(buf.data(), &n);
  tiny->AsyncReadOutput(buf.data(), &n);
  tiny->AsyncWriteFarInput(buf.data(), &n);
  // The reduced engine passes audio through: near input, output and far input leave both the
  // samples and the count untouched.
  EXPECT_EQ(buf, before);
  EXPECT_EQ(n, 960u);
  tiny->SetMouthPhotoPath(1234);
  EXPECT_EQ(static_cast<TinyDefaultAudioProcessEngine*>(tiny.get())->m_ullMouthPhotoPath, 1234u);
}

TEST(EngineBase, CallbackSlotsAndApoInfo) {
  AudioProcessEngine e("raw", "id");
  EXPECT_EQ(e.m_role, "SLAVERY");
  int hits = 0;
  // Slots 0 to 4 exist; -1 and 5 lie just outside and have to be ignored rather than written.
  for (int i : {-1, 0, 4, 5}) e.SetCallback(i, [&](void*) { return ++hits; });
  for (int i = 0; i < AudioProcessEngine::kCallbackSlots; ++i)
    EXPECT_EQ(bool(e.m_callbacks[size_t(i)]), i == 0 || i == 4) << i;
  e.SetApoInfo(9, 3);
  EXPECT_EQ(e.m_apoid, 9u);
  EXPECT_EQ(e.m_modeIndex, 3);
  EXPECT_TRUE(std::all_of(e.m_referBuffer.begin(), e.m_referBuffer.end(),
                          [](float v) { return v == 0.0f; }));
}

// A notice thread outlives the engine that started it: it holds a server
// lock of the library until it ends, so the library is not unloaded under
// it; one that cannot start holds none.
TEST(DetachedThreads, HoldTheLibraryUntilTheyEnd) {
  EngineServices s;
  s.startDetached = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  const EngineServices old = SetEngineServices(s);
  // Other code in the process may hold locks too, so the test compares with this starting count
  // and not with 0.
  const long before = platform::com::module_locks().load();
  std::promise<void> release;
  // The thread captures its own copy of the shared future, so it waits on state that does not
  // depend on this function's variables.
  std::shared_future<void> go = release.get_future().share();
  ASSERT_TRUE(StartDetachedThread("test", "notice", [go] { go.wait(); }));
  // The lock must already be held when StartDetachedThread returns; taking it inside the new
  // thread would leave a gap in which the library could be unloaded.
  EXPECT_EQ(platform::com::module_locks().load(), before + 1);
  EXPECT_EQ(platform::com::can_unload_now(), S_FALSE);
  release.set_value();
  // The thread is detached and cannot be joined, so its lock is polled until it is gone, for at
  // most 20 seconds.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       platform::com::module_locks().load() != before && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(platform::com::module_locks().load(), before);

  // The starter throws as std::thread does when the system has no thread to give. The failure
  // comes back as false, with the lock count unchanged.
  s.startDetached = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  SetEngineServices(s);
  EXPECT_FALSE(StartDetachedThread("test", "notice", [] {}));
  EXPECT_EQ(platform::com::module_locks().load(), before);
  SetEngineServices(old);
}

}  // namespace
}  // namespace micfx

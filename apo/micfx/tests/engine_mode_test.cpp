// Following the service's mode: when the engine asks, how the answer maps
// to its own modes, and what a switch sends to the task.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

#include "engine_run.h"

namespace micfx {
namespace {

using ModeTracking = EngineRun;

TEST_F(ModeTracking, RefreshSchedule) {
  struct Case {
    bool multiInstance;
    size_t atInit;
    std::vector<size_t> refreshBuffers;
  };
  const Case cases[] = {{false, 0, {1, 201, 401}}, {true, 1, {200, 400}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiInstance);
    doubles_.client->log.clear();
    start({.tune = [&](ApoConfig& cfg) { cfg.multi_instance = c.multiInstance; }});
    EXPECT_EQ(requests(), c.atInit);
    std::vector<size_t> seen;
    for (size_t b = 1; b <= 401; ++b) {
      const size_t before = requests();
      run(1, 960);
      if (requests() > before) seen.push_back(b);
    }
    EXPECT_EQ(seen, c.refreshBuffers);
  }
}

// A client whose mode request waits until the test lets it answer.
class GatedClient : public RecordingClient {
 public:
  int32_t GetAlgParams(const std::string& link, AlgParams& params, const std::string& id,
                       uint32_t apoId) override {
    if (gated) gate.wait();
    return RecordingClient::GetAlgParams(link, params, id, apoId);
  }
  std::atomic<bool> gated{false};
  std::shared_future<void> gate;
};

// The audio thread never waits for the service: while a request is out the
// buffers run in the mode they had and a due refresh is folded into the
// request; the answer is taken on the first buffer after it came.
TEST_F(ModeTracking, SlowServiceHoldsNoBuffer) {
  auto client = std::make_shared<GatedClient>();
  std::promise<void> open;
  client->gate = open.get_future().share();
  doubles_.client = client;
  set_->Add("private", "qorvak_hostnr", 2);
  start({.tune = [](ApoConfig& cfg) { cfg.multi_instance = true; }});  // its own master
  ASSERT_EQ(engine_->m_sevCurrState.mode, "shared");
  client->edit()->answer = {"private", true, false, "AI"};
  client->gated = true;
  auto rawBuffer = [&] {
    std::vector<float> in(960, 0.1f), out = in;
    uint32_t count = 960;
    engine_->AsyncWriteNearInput(in.data(), &count);
    engine_->AsyncReadOutput(out.data(), &count);
  };
  // Buffer 200 of the period asks; 400 is due while it is still out.
  const auto started = std::chrono::steady_clock::now();
  for (int b = 0; b < 450; ++b) rawBuffer();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(engine_->m_sevCurrState.mode, "shared");
  EXPECT_EQ(g_nears.size(), 450u) << "every buffer processed in the mode it had";
  open.set_value();
  ASSERT_TRUE(engine_->WaitServiceIdle());
  EXPECT_EQ(requests(), 2u) << "one at the start, one for the two due refreshes";
  rawBuffer();
  EXPECT_EQ(engine_->m_sevCurrState.mode, "private");
}

// A refresh on another thread (a role change) makes an answer the worker
// got before it old: that answer is dropped, not applied over the newer.
TEST_F(ModeTracking, NotifyOutdatesTheWorkersAnswer) {
  set_->Add("private", "qorvak_hostnr", 2);
  doubles_.client->edit()->answer = {"private", true, false, "AI"};
  start({});
  run(1, 960);  // asked as a slave: "common" waits to be taken
  int32_t unused = 0;
  engine_->Notify(3, &unused);
  ASSERT_EQ(engine_->m_sevCurrState.mode, "private");
  run(1, 960);
  EXPECT_EQ(engine_->m_sevCurrState.mode, "private");
}

TEST_F(ModeTracking, NotifyChangesRoleAndRefreshesAtOnce) {
  dumpSwitch_ = 1;
  start({});
  run(5, 960);
  ASSERT_EQ(requests(), 1u);
  int32_t unused = 0;
  g_taskCalls.clear();
  engine_->Notify(3, &unused);
  EXPECT_EQ(engine_->m_role, "MASTER");
  EXPECT_EQ(requests(), 2u) << "at once, whatever the counter was";
  EXPECT_EQ(std::count(g_taskCalls.begin(), g_taskCalls.end(), "set_dump_audio_dir C:/QorvakTest"), 1);
  EXPECT_EQ(std::count(g_taskCalls.begin(), g_taskCalls.end(), "set_enable_dump_audio 1"), 1);
  engine_->Notify(4, &unused);
  EXPECT_EQ(engine_->m_role, "SLAVERY");
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(std::count(g_taskCalls.begin(), g_taskCalls.end(), "set_enable_dump_audio 0"), 1);

  // With several instances each engine is its own master: both ignored.
  engine_->m_config.multi_instance = true;
  engine_->Notify(3, &unused);
  EXPECT_EQ(engine_->m_role, "SLAVERY");
  EXPECT_EQ(requests(), 3u);
}

TEST_F(ModeTracking, BypassedBuffers) {
  struct Case {
    const char* name;
    uint32_t rate;
    bool displayOn;
    int32_t answer;
    size_t processed;  // of three buffers
  };
  const Case cases[] = {
      {"48k", 48000, true, 0, 3},           {"16k", 16000, true, 0, 3},
      {"8k always", 8000, true, 0, 0},      {"32k always", 32000, true, 0, 0},
      {"display off", 48000, false, 0, 0},  {"failed request, that buffer", 48000, true, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTaskRecord();
    doubles_.client->edit()->algResult = c.answer;
    DisplayState() = c.displayOn ? 1 : 0;
    start({.rate = c.rate, .tune = [](ApoConfig& cfg) { cfg.default_gain = 6.0f; }});
    const size_t samples = c.rate / 100 * 2;
    const auto out = run(3, samples, 0.1f);
    EXPECT_EQ(g_nears.size(), c.processed);
    if (c.processed == 0) {
      // Bypass hands back the gained near samples.
      EXPECT_NEAR(out[0], 0.1f * std::pow(10.0f, 0.3f), 1e-6f);
    }
    doubles_.client->edit()->algResult = 0;
  }
  // Refreshes go on while the display is off.
  DisplayState() = 0;
  doubles_.client->log.clear();
  ClearTaskRecord();
  start({});
  run(201, 960);
  EXPECT_EQ(requests(), 2u);
  EXPECT_TRUE(g_nears.empty());
}

TEST_F(ModeTracking, NoiseLevelGoesToTheService) {
  start({});
  Apo_Callback_Func(1, 1, 42);
  run(1, 960);
  EXPECT_EQ(doubles_.client->log.count("SetRMS 42 EnvNoiseLevel"), 1u);
  Apo_Callback_Func(1, 1, 0);
  engine_->m_refreshCounter = 0;
  run(1, 960);
  EXPECT_EQ(doubles_.client->log.count("SetRMS"), 1u) << "a cleared level is not sent";
}

TEST_F(ModeTracking, ServiceModeToEngineMode) {
  struct Case {
    const char* name;
    bool master;
    std::string type;
    uint32_t channels;
    AlgParams answer;
    std::string want;
    bool aecBefore = false;
    std::function<void(Doubles&, ApoConfig&)> extra = nullptr;
  };
  const auto camera = [](Doubles& d, ApoConfig& cfg) {
    cfg.enable_take_photo = true;
    d.monitor->meeting = true;
  };
  const Case cases[] = {
      {"slave private", false, "unknown", 2, {"private", true, false, "AI"}, "common"},
      {"slave environmental", false, "unknown", 2, {"environmental", false, false, "AI"},
       "environmental"},
      {"slave environmental, aec on before", false, "unknown", 2,
       {"environmental", false, false, "AI"}, "shared_trad", true},
      {"mono bt voiceid", true, "bt", 1, {"voiceid", true, false, "AI"}, "voiceid_bt"},
      {"two-channel bt voiceid", true, "bt", 2, {"voiceid", true, false, "AI"}, "voiceid"},
      {"mono bt shared", true, "bt", 1, {"shared", true, false, "AI"}, "shared_bt"},
      {"usb shared", true, "usb", 2, {"shared", true, false, "AI"}, "shared_usb"},
      {"usb voiceid", true, "usb", 1, {"voiceid", true, false, "AI"}, "voiceid_usb"},
      {"3.5mm shared AI", true, "3.5mm", 2, {"shared", true, false, "AI"}, "shared_headphone"},
      {"3.5mm shared classic", true, "3.5mm", 2, {"shared", true, false, "NS"}, "shared_trad"},
      {"internal private classic", true, "unknown", 2, {"private", true, false, "NS"},
       "private_trad"},
      {"environmental with aec", true, "unknown", 2, {"environmental", true, false, "AI"},
       "HQRecord"},
      {"camera in a meeting", true, "unknown", 2, {"private", true, false, "AI"}, "camera", false,
       [&](Doubles& d, ApoConfig& cfg) {
         camera(d, cfg);
         d.client->edit()->general["uplink__visual_audio_enable"] = 1;
       }},
      {"camera, visual audio off", true, "unknown", 2, {"private", true, false, "AI"}, "private",
       false,
       [&](Doubles& d, ApoConfig& cfg) {
         camera(d, cfg);
         d.client->edit()->general["uplink__visual_audio_enable"] = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doubles_.client->edit()->answer = c.answer;
    doubles_.client->edit()->general.clear();
    doubles_.monitor->meeting = false;
    set_ = std::make_shared<RecordingModelSet>();
    for (const char* m : kAllModes) set_->Add(m, "qorvak_accelnr", 2);
    ClearTaskRecord();
    start({.type = c.type,
           .channels = c.channels,
           .tune = [&](ApoConfig& cfg) {
             if (c.extra) c.extra(doubles_, cfg);
           }});
    engine_->m_iCameraUseStatus = 2;
    engine_->m_sevCurrState.aec_status = c.aecBefore;
    int32_t unused = 0;
    if (c.master)
      engine_->Notify(3, &unused);
    else
      run(2, c.channels * 480);  // the first asks, the second takes the answer
    EXPECT_EQ(engine_->m_sevCurrState.mode, c.want);
    // Without an equaliser node the environmental mode is bypassed.
    if (c.want == "environmental") continue;
    ASSERT_FALSE(g_resetDocs.empty());
    EXPECT_EQ(g_resetDocs.back(), engine_->m_pipelineSlots[size_t(engine_->PipelineNumber(c.want))].pipelineJson);
  }
}

TEST_F(ModeTracking, LearnedVoiceRegistration) {
  set_->Add("private", "qorvak_accelnr", 2).Add("private_reg", "qorvak_accelnr", 2);
  doubles_.client->edit()->answer = {"private", true, false, "AI"};
  doubles_.client->edit()->general["auto_speaker_extraction__enable"] = 1;
  doubles_.monitor->meeting = true;
  start({});
  doubles_.monitor->state = uint32_t(reinterpret_cast<uintptr_t>(engine_.get()));
  int32_t unused = 0;
  engine_->Notify(3, &unused);
  EXPECT_EQ(engine_->m_sevCurrState.mode, "private_reg");
  EXPECT_EQ(doubles_.log.count("Monitor.SetUserAction 1"), 1u);
  // Registered already: the plain private mode, and the action is withdrawn.
  doubles_.monitor->restricted = true;
  engine_->Notify(3, &unused);
  EXPECT_EQ(engine_->m_sevCurrState.mode, "private");
  EXPECT_EQ(doubles_.log.count("Monitor.SetUserAction 0"), 1u);
}

TEST_F(ModeTracking, SwitchSendsTheModeParameters) {
  struct Case {
    const char* name;
    AlgParams answer;
    bool setHasTrad;
    std::string param;  // the module parameter the switch sends
  };
  const Case cases[] = {
      {"model settings", {"shared", true, false, "AI"}, false, "{\"setting\":\"shared\"}"},
      {"trad from the set", {"shared", true, false, "NS"}, true, "{\"setting\":\"shared_trad\"}"},
      {"trad fallback", {"shared", true, false, "NS"}, false,
       "{\"qorvak_classicnr\":{\"need_bf\":false}}"},
      {"private trad fallback", {"private", true, false, "NS"}, false,
       "{\"qorvak_classicnr\":{\"need_bf\":true}}"},
      {"HQRecord", {"HQRecord", true, false, "AI"}, false,
       "{\"qorvak_classicnr\":{\"need_bf\":false}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ = std::make_shared<RecordingModelSet>();
    set_->Add("common", "qorvak_hostnr", 2).Add("shared", "qorvak_hostnr", 2).Add("private", "qorvak_hostnr", 2);
    if (c.setHasTrad) set_->Add("shared_trad", "qorvak_hostnr", 2);
    doubles_.client->edit()->answer = c.answer;
    ClearTaskRecord();
    start({.tune = [](ApoConfig& cfg) { cfg.smc_aec = true; }});
    int32_t unused = 0;
    engine_->Notify(3, &unused);
    EXPECT_EQ(engine_->m_sevPreState, engine_->m_sevCurrState);
    ASSERT_FALSE(g_params.empty());
    EXPECT_EQ(g_params.back(), c.param);
    EXPECT_NE(std::find(g_params.begin(), g_params.end(), "{\"ALL_MODULE\":{\"EnableDeepAec\":true}}"),
              g_params.end());
    // Nothing changed: no second switch.
    const size_t before = resets();
    run(1, 960);
    EXPECT_EQ(resets(), before);
  }
}

TEST_F(ModeTracking, DynamicRangeDocument) {
  struct Case {
    const char* name;
    int32_t status;   // "uplink__drc_status", -1: not answered
    std::string support;
    int opened;
  };
  const Case cases[] = {{"no answer", -1, "", 1},
                        {"switched off", 0, "", 0},
                        {"supported mode", 1, "\"shared\"", 1},
                        {"unsupported mode", 1, "\"private\"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doubles_.client->edit()->general.clear();
    if (c.status >= 0) doubles_.client->edit()->general["uplink__drc_status"] = c.status;
    doubles_.client->edit()->answer = {"shared", true, false, "AI"};
    ClearTaskRecord();
    start({.tune = [&](ApoConfig& cfg) {
      DrcParam p;
      p.drc_gain = 2.0f;
      p.support = c.support;
      cfg.drc_map["unknown"] = p;
    }});
    int32_t unused = 0;
    engine_->Notify(3, &unused);
    ASSERT_FALSE(g_params.empty());
    EXPECT_EQ(g_params.back(), "{\"qorvak_rangeguard\":{\"drc_gain\":2.0,\"drc_threshold\":-96.0,"
                               "\"drc_threshold_comp\":-3.0,\"is_opened\":" +
                                   std::to_string(c.opened) + "}}");
  }
}

// Every near write runs the switch; the document reaches the task once per
// change of the switch and again after a pipeline switch, not per buffer.
TEST_F(ModeTracking, TheRangeDocumentGoesOncePerChange) {
  set_->Add("private", "qorvak_hostnr", 2);
  doubles_.client->edit()->general["uplink__drc_status"] = 1;
  doubles_.client->edit()->answer = {"shared", true, false, "AI"};
  ClearTaskRecord();
  start({.tune = [](ApoConfig& cfg) { cfg.drc_map["unknown"] = DrcParam{}; }});
  auto docs = [] {
    return std::count_if(g_params.begin(), g_params.end(),
                         [](const std::string& p) { return p.find("qorvak_rangeguard") != std::string::npos; });
  };
  int32_t unused = 0;
  engine_->Notify(3, &unused);
  run(450, 960);  // refreshes at buffers 1, 201 and 401 change nothing
  EXPECT_EQ(docs(), 1);
  doubles_.client->edit()->general["uplink__drc_status"] = 0;
  engine_->Notify(3, &unused);
  run(10, 960);
  ASSERT_EQ(docs(), 2);
  EXPECT_NE(g_params.back().find("\"is_opened\":0"), std::string::npos) << g_params.back();
  doubles_.client->edit()->answer = {"private", true, false, "AI"};
  engine_->Notify(3, &unused);
  run(10, 960);
  EXPECT_EQ(docs(), 3) << "the reset pipeline takes it again";
}

// The task's microphone delay is the configuration's only where nothing
// aligns the reference with its block; the auxiliary input and the own
// loopback's timeline do, and need none.
TEST_F(ModeTracking, MicrophoneCountChangeResetsTheDelay) {
  set_->Add("private", "qorvak_hostnr", 4);
  struct Case {
    const char* name;
    Setup setup;
    const char* delay;
  };
  const Case cases[] = {
      {"auxiliary input", {.channels = 4}, "set_delay_ms 0"},
      {"own loopback, re-blocked", {.channels = 2, .rate = 44100, .init = 88}, "set_delay_ms 0"},
      {"no loopback of its own", {.channels = 4, .init = 88, .ownLoopback = false}, "set_delay_ms 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doubles_.client->edit()->answer = {"shared", true, false, "AI"};
    start(c.setup);
    int32_t unused = 0;
    engine_->Notify(3, &unused);
    g_taskCalls.clear();
    doubles_.client->edit()->answer = {"private", true, false, "AI"};
    engine_->Notify(3, &unused);
    const Calls want = {c.delay, "clean_buffer 10"};
    EXPECT_NE(std::search(g_taskCalls.begin(), g_taskCalls.end(), want.begin(), want.end()),
              g_taskCalls.end());
    // Same count back and forth between equal modes: no reset.
    g_taskCalls.clear();
    doubles_.client->edit()->answer = {"private", false, false, "AI"};
    engine_->Notify(3, &unused);
    EXPECT_EQ(std::count_if(g_taskCalls.begin(), g_taskCalls.end(),
                            [](const std::string& call) { return call.starts_with("set_delay_ms"); }),
              0);
    engine_.reset();
  }
}

TEST_F(ModeTracking, UnknownModeAndFailedSwitchRetry) {
  struct Case {
    const char* name;
    std::string mode;
  };
  // "shared" on four microphones has a task but no document.
  set_ = std::make_shared<RecordingModelSet>();
  set_->Add("common", "qorvak_hostnr", 2).Add("shared", "qorvak_accelnr", 4);
  for (const Case& c : {Case{"unknown mode", "whatever"}, Case{"no document", "shared"}}) {
    SCOPED_TRACE(c.name);
    doubles_.client->edit()->answer = {c.mode, true, false, "AI"};
    ClearTaskRecord();
    start({});
    int32_t unused = 0;
    engine_->Notify(3, &unused);
    const std::string& empty = engine_->m_pipelineSlots[0].pipelineJson;
    ASSERT_FALSE(g_resetDocs.empty());
    EXPECT_EQ(g_resetDocs.back(), empty);
    EXPECT_TRUE(g_params.empty()) << "no module parameters";
    const size_t before = resets();
    run(3, 960);
    EXPECT_EQ(resets(), before + 3) << "switched again on every buffer";
  }
}

// A slot without a task runs no pipeline: switching to it, running on it
// and leaving it hand the task functions nothing (the task engine logs an
// error for every call without a task), and the input passes.
TEST_F(ModeTracking, ASlotWithoutATaskGetsNoTaskCalls) {
  struct Case {
    const char* name;
    bool taskMade;      // the pool gave the stream a task
    const char* other;  // a mode answered after "private", or null
  };
  // "private" and "shared" run on a task of their own, which this stream
  // never makes.
  set_->Add("private", "qorvak_hostnr", 2, false).Add("shared", "qorvak_hostnr", 4, false);
  for (const Case& c : {Case{"no task at all", false, nullptr}, Case{"into the slot", true, nullptr},
                        Case{"between two such slots", true, "shared"},
                        Case{"and back", true, "common"}}) {
    SCOPED_TRACE(c.name);
    ClearTaskRecord();
    if (!c.taskMade) Voxpipe().new_qktask = [](const char*, int) -> void* { return nullptr; };
    doubles_.client->edit()->general["uplink__drc_status"] = 1;
    doubles_.client->edit()->answer = {"private", true, false, "AI"};
    start({.tune = [](ApoConfig& cfg) { cfg.drc_map["unknown"] = DrcParam{}; }});
    int32_t unused = 0;
    engine_->Notify(3, &unused);
    const float volume = 40.0f;
    engine_->Notify(2, const_cast<int32_t*>(reinterpret_cast<const int32_t*>(&volume)));
    EXPECT_EQ(run(3, 960, 0.25f), std::vector<float>(960, 0.25f));
    if (c.other) {
      doubles_.client->edit()->answer = {c.other, true, false, "AI"};
      engine_->Notify(3, &unused);
      run(3, 960, 0.25f);
    }
    engine_.reset();
    EXPECT_EQ(g_nullTaskCalls, Calls{});
    Voxpipe() = RecordingTaskApi();
  }
}

TEST_F(ModeTracking, SwitchPipelineOutOfRange) {
  start({});
  LogCapture log;
  g_taskCalls.clear();
  EXPECT_FALSE(engine_->SwitchPipeline(25));
  EXPECT_TRUE(g_taskCalls.empty());
  EXPECT_TRUE(log.has("SwitchPipeline: pipeNo is wrong!"));
}

TEST_F(ModeTracking, HingeUpdates) {
  struct Step {
    int32_t angle, accuracy;
    bool sent;
  };
  const Step steps[] = {{4, 0, false}, {5, 0, true}, {9, 0, false}, {30, 3, false}, {10, 2, true}};
  set_->Add("shared", "qorvak_accelnr", 2, true, 27);
  doubles_.client->edit()->answer = {"shared", true, false, "AI"};
  start({.tune = [](ApoConfig& cfg) { cfg.enable_hinge = true; }});
  int32_t unused = 0;
  engine_->Notify(3, &unused);
  const std::string addr =
      std::to_string(uint64_t(reinterpret_cast<uintptr_t>(&engine_->m_hingeAngle)));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.angle);
    g_params.clear();
    doubles_.client->edit()->hingeAngle = s.angle;
    doubles_.client->edit()->hingeAccuracy = s.accuracy;
    engine_->Notify(3, &unused);
    const std::string doc = "{\"qorvak_accelnr\":{\"current_model_type\":27,\"hinge\":" + addr + "}}";
    EXPECT_EQ(std::count(g_params.begin(), g_params.end(), doc), s.sent ? 1 : 0);
  }
  EXPECT_EQ(engine_->m_hingeAngle, 10.0f);
}

}  // namespace
}  // namespace micfx

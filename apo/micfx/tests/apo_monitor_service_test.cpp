// The speaker counter, the self-learning monitor and the direction-of-arrival
// monitor against the running service: streams of the internal microphones
// through the stand-in audio engine, and the monitors from this program.
#include <climits>

#include "RegMonitors.h"
#include "SelfLearningMonitor.h"
#include "apo_service_fixture.h"

namespace {

using namespace micfx::service_test;

class MonitorsWithService : public ApoWithService {
 protected:
  // A scene of DEFAULT streams of the internal microphones (by start time
  // in ms) with pauses (by time in ms, each waiting for its file).
  pid_t start_scene(const std::vector<int>& starts, const std::vector<std::pair<int, std::string>>& pauses,
                    const std::string& mic = "in.wav", bool fast = true) {
    json streams = json::array();
    for (size_t i = 0; i < starts.size(); ++i)
      streams.push_back({{"endpoint", fx::kMicArray}, {"mode", "DEFAULT"}, {"init", 88}, {"mic", path(mic)},
                         {"out", path("out" + std::to_string(i) + ".wav")}, {"start", starts[i]}});
    json events = json::array();
    for (const auto& [at, file] : pauses) events.push_back({{"at", at}, {"type", "pause"}, {"file", file}});
    qktest::write_file(path("scene.json"), json{{"fast", fast}, {"streams", streams}, {"events", events}}.dump());
    fs::remove(log_file());
    return qktest::spawn_program(qktest::bin_dir() + "/qorvak_audiohost", {"--apo-scene", path("scene.json")},
                                 path("host.out"), path("host.err"));
  }
  // Waits until the host has paused n times.
  bool paused(size_t n) {
    return qktest::eventually(
        [&] { return size_t(qktest::count_of(qktest::read_file(path("host.err")), "paused at")) >= n; }, 60000, 10);
  }
  void resume(const std::string& file) { qktest::write_file(root_.path() + "/" + file, ""); }
  int32_t status() {
    int32_t v = INT_MIN + 1;
    EXPECT_EQ(rpc::GeneralGet("uplink__douletalk_status", "", v), 0);
    return v;
  }
  // The log's lines holding any of the texts.
  static std::string lines_with(const std::string& log, const std::vector<std::string>& texts) {
    std::string out;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      for (const auto& t : texts)
        if (line.find(t) != std::string::npos) {
          out += line + "\n";
          break;
        }
      at = end + 1;
    }
    return out;
  }
  std::string apo_folder() { return fs::canonical(path("apo")).string(); }
};

TEST_F(MonitorsWithService, SpeakerCountsReachTheServiceAsTheyChange) {
  install_engine(QK_MICFX_PASS_DIR);
  enable_effects(fx::kMicArray);
  fs::copy_file(QK_SPKCOUNT_STANDIN, path("apo/qorvak_spkcount.so"));
  env_.set("QK_SPKCOUNT_SCRIPT", "1,1,2,-1,2");
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  ASSERT_EQ(rpc::GeneralSet("uplink__douletalk_switch", 1, ""), 0);
  ASSERT_EQ(rpc::GeneralSet("uplink__douletalk_status", 7, ""), 0);
  // The counter asks and reports from its worker: the switch read at the
  // first buffer is answered while the host waits, and the next buffer
  // takes the answer; what was reported is read from the counter's lines.
  const pid_t host = start_scene({0}, {{10, "first"}});
  ASSERT_GT(host, 0);
  ASSERT_TRUE(paused(1)) << qktest::read_file(path("host.err"));
  ASSERT_TRUE(qktest::eventually(
      [&] {
        const std::string log = qktest::read_file(log_file());
        const size_t asked = log.find("uplink__douletalk_switch");
        return asked != std::string::npos && log.find("[RpcGeneralGetInt] after content", asked) != std::string::npos;
      },
      10000, 10))
      << "the switch was never read";
  resume("first");
  ASSERT_EQ(qktest::wait_program(host), 0) << qktest::read_file(path("host.err"));
  EXPECT_EQ(status(), -1) << "the engine's end";
  const std::string log = qktest::read_file(log_file());
  EXPECT_NE(log.find("CSpeakerDetection: Load Path is " + apo_folder()), std::string::npos);
  EXPECT_EQ(qktest::count_of(log, "speaker detection, num = ["), 2) << "1, then 2";
  EXPECT_LT(log.find("speaker detection, num = [1]"), log.find("speaker detection, num = [2]"));
  EXPECT_EQ(qktest::count_of(log, "Speaker detection : [2]"), 2);
}

TEST_F(MonitorsWithService, WithoutTheLibraryTheCounterStaysSilent) {
  install_engine(QK_MICFX_PASS_DIR);
  enable_effects(fx::kMicArray);
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  ASSERT_EQ(rpc::GeneralSet("uplink__douletalk_switch", 1, ""), 0);
  ASSERT_EQ(rpc::GeneralSet("uplink__douletalk_status", 7, ""), 0);
  const std::string log = run(fx::kMicArray);
  EXPECT_NE(log.find("LoadLibraryA failed, dll path = " + apo_folder() + "/qorvak_spkcount.so"), std::string::npos);
  EXPECT_EQ(qktest::count_of(log, "Init failed"), 10) << "one per buffer";
  EXPECT_EQ(status(), 7) << "nothing reported";
}

// The camera document of the internal microphones makes its engines users
// of the process's self-learning monitor.
TEST_F(MonitorsWithService, TwoStreamsShareOneSelfLearningThread) {
  install_engine(QK_MICFX_PASS_DIR);
  enable_effects(fx::kMicArray);
  const std::string folder = platform::native_path("C:\\Windows\\System32\\QorvakConfig") + "/";
  // Each stream its own leader: no leadership change reaches an engine
  // from the other stream's thread, which this test is not about.
  qktest::write_file(folder + "QOR_CG_test",
                     R"({"ui_version": "v7", "multi_instance": true,)"
                     R"( "supported_functions": {"internal": ["uplink", "speaker_extraction"]}})");
  for (const char* model : {"QOR_NS_S1M_C.raw", "QOR_VVAD_M_01.vpu"}) qktest::write_file(folder + model, "");
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  ASSERT_EQ(rpc::GeneralSet("uplink__user_action", 5, fx::kMicArray), 0);
  // On the wall clock, so that the streams overlap: the second starts
  // 0.2 s into the first one's three seconds (its engine's start alone
  // took 0.6 s on a loaded machine).
  const std::vector<std::vector<float>> tone(2, std::vector<float>(3 * 48000, 0.1f));
  ASSERT_TRUE(qktest::write_wav_channels(path("long.wav"), tone, 48000));
  const pid_t host = start_scene({0, 200}, {}, "long.wav", false);
  ASSERT_GT(host, 0);
  ASSERT_EQ(qktest::wait_program(host), 0) << qktest::read_file(path("host.err"));
  const std::string log = qktest::read_file(log_file());
  ASSERT_NE(log.find("Generate CAMERA pipline "), std::string::npos) << log.substr(0, 20000);
  const size_t first = log.find("CSelfLearnningMonitor::Init, m_ref_cnt = 1");
  const size_t second = log.find("CSelfLearnningMonitor::Init, m_ref_cnt = 2");
  const size_t begin = log.find("monitor_thread_funtion begin");
  const size_t leave = log.find("CSelfLearnningMonitor::UnInit, m_ref_cnt = 1");
  const size_t last = log.find("CSelfLearnningMonitor::UnInit, m_ref_cnt = 0");
  const size_t exit = log.find("thread exit...");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos) << lines_with(log, {"CSelfLearnningMonitor", "InitEngine", "Lock", "ReleaseEngine"});
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, begin);
  EXPECT_LT(leave, last);
  EXPECT_LT(leave, exit) << "the first release leaves the thread running";
  EXPECT_EQ(qktest::count_of(log, "monitor_thread_funtion begin"), 1);
  EXPECT_EQ(qktest::count_of(log, "thread exit..."), 1);
  EXPECT_EQ(qktest::count_of(log, "CSelfLearnningMonitor::UnInit"), 2) << "each engine counted out once";
  int32_t action = 0;
  ASSERT_EQ(rpc::GeneralGet("uplink__user_action", fx::kMicArray, action), 0);
  EXPECT_EQ(action, INT_MIN);
}

// This program's monitor on a stepped clock, through the service's client.
TEST_F(MonitorsWithService, TheSelfLearningStateReachesTheService) {
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  std::atomic<int64_t> now{1000000000000};
  micfx::MonitorClock clock;
  clock.steadyNs = [&] { return now.load(); };
  micfx::SelfLearnningMonitor m(rpc::MakeServiceClient(), clock);
  auto opened = [] {
    reg::Key k = reg::kNullKey;
    int32_t v = -1;
    if (reg::open_key(reg::kLocalMachine, micfx::kSelfLearningKey, reg::kRead, &k) == reg::kSuccess) {
      micfx::ReadRegDword(k, "Opened", &v);
      reg::close_key(k);
    }
    return v;
  };
  auto becomes = [](const std::function<bool()>& pred) { return qktest::eventually(pred, 20000, 10); };
  auto action = [] {
    int32_t v = 0;
    rpc::GeneralGet("uplink__user_action", fx::kMicArray, v);
    return v;
  };
  // The status key's learning sub key exists as the installation leaves it.
  reg::Key sub = reg::kNullKey;
  ASSERT_EQ(reg::create_key(reg::kLocalMachine, micfx::kSelfLearningKey, reg::kAllAccess, &sub), reg::kSuccess);
  reg::close_key(sub);
  ASSERT_EQ(rpc::GeneralSet("uplink__user_action", 5, fx::kMicArray), 0);
  m.Init(11, fx::kMicArray);
  m.UpdataTime(m.GetClassId(), 11);
  m.SetUserAction(1);
  EXPECT_TRUE(becomes([&] { return opened() == 1; })) << "written by the service";
  m.SetRestriedStatus(true);
  now += 6000000000;
  EXPECT_TRUE(becomes([&] { return action() == INT_MIN; }));
  EXPECT_FALSE(m.GetRestriedStatus());
  EXPECT_EQ(opened(), 0) << "the idle withdrawal clears it too";
  // The stop writes 0 again.
  m.UpdataTime(m.GetClassId(), 11);
  m.SetUserAction(1);
  EXPECT_TRUE(becomes([&] { return opened() == 1; }));
  ASSERT_EQ(rpc::GeneralSet("uplink__user_action", 5, fx::kMicArray), 0);
  m.UnInit(11);
  EXPECT_EQ(opened(), 0);
  EXPECT_EQ(action(), INT_MIN);
}

TEST_F(MonitorsWithService, TheDirectionMonitorFollowsTheServiceStatusKey) {
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  // The service makes the key and its values at its start, on its own
  // thread: waited for, however late that thread runs.
  ASSERT_TRUE(qktest::eventually([] {
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kLocalMachine, micfx::kQorvakStatusKey, reg::kRead, &k) != reg::kSuccess) return false;
    reg::close_key(k);
    return true;
  }));
  micfx::CDoaRegMonitor m;
  auto becomes = [](const std::function<bool()>& pred) { return qktest::eventually(pred); };
  ASSERT_EQ(rpc::SetRegInfo(micfx::kQorvakStatusKey, "EnableRTDOA", 1), 0);
  EXPECT_TRUE(becomes([&] { return m.m_rtt_opened == 1; }));
  EXPECT_EQ(m.m_wake_opened, 0);
  ASSERT_EQ(rpc::SetRegInfo(micfx::kQorvakStatusKey, "Iswake", 1), 0);
  EXPECT_TRUE(becomes([&] { return m.m_wake_opened == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto t0 = Clock::now();
  m.Stop();
  // Its wait has no time-out: only the stop can end it.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(10000));
}

// The camera driver's microphone selection, as the service follows it,
// chooses the front or the rear pair of a four-microphone stream: a
// pass-through chain gives (a, b, a, b) per frame while it is active and
// (c, d, c, d) while not.
TEST_F(MonitorsWithService, TheCameraSelectionPicksTheMicrophonePair) {
  install_engine(QK_MICFX_PASS_DIR);
  enable_effects(fx::kMicArray);
  const std::string folder = platform::native_path("C:\\Windows\\System32\\QorvakConfig") + "/";
  qktest::write_file(folder + "QOR_CG_test",
                     R"({"ui_version": "v7", "wfc_cam": true, "supported_functions": {"internal": ["uplink"]}})");
  // The camera driver's value: 18 selects, 19 deselects.
  const char* camera = "S-1-5-19\\Software\\SunplusITCamera\\VID_04F2&PID_B839";
  auto set_stream = [&](uint32_t v) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kUsers, camera, reg::kAllAccess, &k), reg::kSuccess);
    ASSERT_EQ(reg::set_value(k, "Stream", reg::kDword, &v, sizeof v), reg::kSuccess);
    reg::close_key(k);
  };
  set_stream(18);
  const int rate = 48000;
  const float level[4] = {0.1f, -0.1f, 0.3f, -0.3f};
  std::vector<std::vector<float>> four(4, std::vector<float>(size_t(rate) * 3));
  for (size_t c = 0; c < 4; ++c) std::fill(four[c].begin(), four[c].end(), level[c]);
  ASSERT_TRUE(qktest::write_wav_channels(path("four.wav"), four, rate));
  ASSERT_NO_FATAL_FAILURE(start_keeper());
  ASSERT_EQ(rpc::InitRpcBinding(), 0);
  // Whether the service answers that the camera's pair is (or is not)
  // selected; a call that failed on a loaded machine tells nothing yet.
  auto answers = [&](bool selected) {
    micfx::AlgParams p;
    p.wfc_activate = !selected;
    return rpc::GetAlgParams("apo_uplink", fx::kMicArray, 0, p) == 0 && p.wfc_activate == selected;
  };
  ASSERT_NO_FATAL_FAILURE(set_uplink_shared(fx::kMicArray));
  // The service's camera monitor reads the value on its own thread: wait
  // for it, with a bound a loaded machine keeps.
  ASSERT_TRUE(qktest::eventually([&] { return answers(true); }, 20000, 50));
  // On the virtual clock the engine's refresh waits for the service's
  // answer, which the next buffer takes: the selection read at buffer 0
  // holds from buffer 1, and the one switched off while the stream waits
  // at 1 s is asked at the 2 s refresh and holds from buffer 201, however
  // loaded the machine.
  const pid_t host = start_scene({0}, {{1000, "off"}}, "four.wav");
  ASSERT_GT(host, 0);
  ASSERT_TRUE(paused(1)) << qktest::read_file(path("host.err"));
  set_stream(19);
  EXPECT_TRUE(qktest::eventually([&] { return answers(false); }, 20000, 10));
  resume("off");
  ASSERT_EQ(qktest::wait_program(host), 0) << qktest::read_file(path("host.err"));
  const auto out = qktest::read_wav_channels(path("out0.wav"));
  ASSERT_EQ(out.size(), 4u);
  ASSERT_EQ(out[0].size(), four[0].size());
  // Frames well inside each stretch, the chain's latency and the engine's
  // next service refresh (every 2 s of buffers) left behind.
  auto pair_in = [&](double from_s, double to_s, float front, float back) {
    for (size_t f = size_t(from_s * rate); f < size_t(to_s * rate); ++f) {
      SCOPED_TRACE(f);
      ASSERT_EQ(out[2][f], out[0][f]);
      ASSERT_EQ(out[3][f], out[1][f]);
      ASSERT_NEAR(out[0][f], front, 0.02f);
      ASSERT_NEAR(out[1][f], back, 0.02f);
    }
  };
  pair_in(0.5, 0.95, level[0], level[1]);
  pair_in(2.3, 2.95, level[2], level[3]);
}

}  // namespace

// The automatic registration of a learned voice through the running
// program's socket, driven as the capture APO and the notifier drive it:
// SetSpeakerID with "voiceid" and "apoid", that APO's GetAlgParams requests
// as its heartbeats, the user's answers by GeneralSet, and the notifier
// stand-in started in the user's session.
#include "keeper_fixture.h"

namespace {

struct KeeperAutoRegTest : KeeperValueTest {
  const std::string mic = fx::kMicArray;
  static constexpr int32_t kApo = 7;

  std::string voiceprint() const {
    return appdata() + "/Qorvak/Service/SpkEM/dev_{00000000-0000-0000-FFFF-FFFFFFFFFFFF}_capture/qor_ex_em.bin";
  }

  void start_service() {
    // The microphone array with its audio enhancement on.
    json m = machine();
    for (json& e : m["endpoints"])
      if (e["id"] == mic) e["fx_properties"]["{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"] = 0;
    write_machine(m);
    set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
    configure(R"({"ui_version":"v7","auto_reg_toast":true,)"
              R"("supported_functions":["uplink","auto_speaker_extraction"],)"
              R"("uplink_default_mode":{"internal":"private"}})");
    start_logged_on();
  }

  std::string set(const char* base, int32_t value) {
    return rpc(json{{"request", "GeneralSet"}, {"name", std::string("auto_speaker_extraction__") + base},
                    {"type", "int"}, {"value", value}, {"endpoint", mic}}
                   .dump());
  }
  // The value as GeneralGet answers it; none when absent.
  std::optional<int32_t> get(const char* base) {
    const std::string reply = rpc(json{{"request", "GeneralGet"}, {"name", std::string("auto_speaker_extraction__") + base},
                                       {"type", "int"}, {"endpoint", mic}}
                                      .dump());
    const json doc = json::parse(reply, nullptr, false);
    if (doc.is_discarded() || !doc["Content"].is_object()) return std::nullopt;
    return doc["Content"]["value"].get<int32_t>();
  }
  // The mode the capture APO gets; with its apoid the request is a heartbeat.
  std::string apo_mode(int32_t apoid = kApo) {
    const json doc = json::parse(
        rpc(json{{"request", "GetAlgParams"}, {"link", "apo_uplink"}, {"endpoint", mic}, {"apoid", apoid}}.dump()),
        nullptr, false);
    if (doc.is_discarded()) return "";
    return doc["Content"]["mode"].value("mode", "");
  }
  std::string speaker_id(const json& voiceid, int32_t apoid = kApo, const std::string& endpoint = "") {
    return rpc(json{{"request", "SetSpeakerID"}, {"endpoint", endpoint.empty() ? mic : endpoint},
                    {"apoid", apoid}, {"voiceid", voiceid}}
                   .dump());
  }
  // Heartbeats every 500 ms until done or timeout_ms.
  bool beating_until(const std::function<bool()>& done, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      apo_mode();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return done();
  }
  std::vector<std::string> herald_args() {
    std::vector<std::string> out;
    std::istringstream in(qktest::read_file(root.path() + "/standins/qorvak_herald.log"));
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find(" args=");
      if (at != std::string::npos) out.push_back(line.substr(at + 6));
    }
    return out;
  }
  static json voice(size_t n) {
    json v = json::array();
    for (size_t i = 0; i < n; ++i) v.push_back(0.25 + 0.001 * double(i));
    return v;
  }
};

// The notified road: refusals first, then the toast, the voice in use while
// the APO runs, a second APO session, the meeting's end, the save answer.
TEST_F(KeeperAutoRegTest, NotifiedRegistrationSavesTheVoiceAfterTheMeeting) {
  start_service();
  const std::string ok = answer("null");
  // The device monitor has recorded the microphone.
  ASSERT_TRUE(wait_until([&] { return apo_mode() == "private"; }, 8000));

  // Not enabled: nothing starts.
  EXPECT_EQ(speaker_id(voice(600)), ok);
  ASSERT_EQ(set("enable", 1), answer("null"));
  // A voice of texts, and an endpoint id of another form: refused.
  EXPECT_EQ(speaker_id(json::array({"0.5", "0.5"})), bad());
  EXPECT_EQ(speaker_id(voice(8), kApo, mic + "x"), bad());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(get("meeting_end")) << "no registration ran";
  EXPECT_TRUE(herald_args().empty());

  EXPECT_EQ(speaker_id(voice(600)), ok);
  ASSERT_TRUE(wait_until([&] { return !herald_args().empty(); }, 5000));
  EXPECT_EQ(herald_args(), std::vector<std::string>{"voiceid " + NotifierLaunchToken() + " " + mic});
  EXPECT_EQ(get("meeting_end"), 0);

  // Yes: the learned voice is in use while the APO runs.
  ASSERT_EQ(set("applied", 1), ok);
  ASSERT_TRUE(beating_until([&] { return apo_mode() == "voiceid"; }, 4000));

  // An answer given during the meeting is dropped when it ends.
  ASSERT_EQ(set("save_voiceid", 1), ok);
  ASSERT_TRUE(wait_until([&] { return get("meeting_end") == 1; }, 8000)) << "no heartbeat for 4 s";
  EXPECT_TRUE(wait_until([&] { return !get("save_voiceid"); }, 2000)) << "the early answer is dropped";
  EXPECT_FALSE(fs::exists(voiceprint()));

  ASSERT_EQ(set("save_voiceid", 1), ok);
  ASSERT_TRUE(wait_until([&] { return fs::exists(voiceprint()); }, 3000));
  EXPECT_TRUE(wait_until([&] { return apo_mode(0) == "voiceid"; }, 3000));
  EXPECT_NE(keeper_log().find("temp voiceid saved"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// The automatic road: the voice is used at once, a save answered during the
// meeting is acted on, the "only_save" toast follows the meeting's end, and
// the service's stop ends the wait for its answer.
TEST_F(KeeperAutoRegTest, AutomaticRegistrationActsDuringTheMeetingAndEndsAtTheStop) {
  start_service();
  const std::string ok = answer("null");
  ASSERT_EQ(set("enable", 1), ok);
  ASSERT_EQ(set("without_notf", 1), ok);
  // The device monitor has recorded the microphone.
  ASSERT_TRUE(wait_until([&] { return apo_mode() == "private"; }, 8000));
  ASSERT_EQ(speaker_id(voice(192)), ok);
  ASSERT_TRUE(beating_until([&] { return apo_mode() == "voiceid"; }, 3000));
  EXPECT_TRUE(herald_args().empty());

  ASSERT_EQ(set("save_voiceid", 1), ok);
  ASSERT_TRUE(beating_until([&] { return fs::exists(voiceprint()) && !get("save_voiceid"); }, 3000));

  ASSERT_TRUE(wait_until([&] { return get("meeting_end") == 1; }, 8000));
  ASSERT_TRUE(wait_until([&] { return !herald_args().empty(); }, 5000));
  EXPECT_EQ(herald_args(), std::vector<std::string>{"voiceid " + NotifierLaunchToken() + " " + mic + " only_save"});
  EXPECT_EQ(apo_mode(0), "voiceid");

  const long long t0 = monotonic_ms();
  EXPECT_EQ(stop(4000), 0);
  EXPECT_LT(monotonic_ms() - t0, 3000);
  EXPECT_TRUE(fs::exists(voiceprint()));
}

}  // namespace

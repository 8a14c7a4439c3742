// The voice-ID questions as a process beside the running service: started
// by the service's registration of a learned voice, and by hand with the
// test playing the meeting's end, the exit event and the user's clicks.
#include <sys/wait.h>

#include "herald_process_fixture.h"
#include "keeper_autoreg_fixture.h"

namespace {

constexpr int kApply = 1006, kAutoEnable = 1007, kContinue = 1008, kSave = 1009;
constexpr int kYes = 1024, kNo = 1025;

std::string button(int question, int answer) {
  return "action=" + std::to_string(question) + std::to_string(answer);
}

struct VoiceIdTest : HeraldProcessFixture<KeeperAutoRegTest> {
  std::unique_ptr<platform::ipc::Event> meeting_end_event;

  // The toast of the question showing now; null when none.
  static json shown(int question) {
    for (const json& r : records())
      if (r.is_object() && r["actions"].is_array() && !r["actions"].empty() &&
          r["actions"][0]["arguments"] == button(question, kYes))
        return r;
    return nullptr;
  }
  // Waits for the question's toast and clicks on it: a button, or the
  // argument given. The first question waits on the notifier's start.
  static bool click(int question, int answer) { return click(question, button(question, answer)); }
  static bool click(int question, const std::string& argument) {
    if (!wait_until([&] { return !shown(question).is_null(); }, kToastShownMs)) {
      ADD_FAILURE() << "question " << question << " not shown: " << json(records()).dump() << notifier_log();
      return false;
    }
    answer_record(shown(question), argument);
    return true;
  }
  // Another process sets the meeting end, as the service does.
  void end_meeting() {
    if (!meeting_end_event)
      meeting_end_event = platform::ipc::Event::create_named("Global\\meeting_end_event", false, false, true);
    ASSERT_TRUE(meeting_end_event);
    meeting_end_event->set();
  }
  std::shared_ptr<platform::proc::Child> voiceid(bool only_save = false) {
    std::vector<std::string> args{"voiceid", NotifierLaunchToken(), mic};
    if (only_save) args.push_back("only_save");
    return herald(args);
  }
  // The value as the user settings file holds it; none when absent.
  std::optional<json> persisted(const char* base) {
    const json doc = stored();
    const std::string key = std::string("internal::auto_speaker_extraction__") + base;
    if (!doc.is_object() || !doc.contains("store_int_map") || !doc["store_int_map"].contains(key))
      return std::nullopt;
    return doc["store_int_map"][key]["value"];
  }
  void start_with_service() {
    start_service();
    // The device monitor has recorded the microphone: its functions decide
    // what GeneralSet accepts.
    ASSERT_TRUE(wait_until([&] { return apo_mode() == "private"; }, 8000));
  }
};

// The whole road: the service's registration starts the questions, "Yes"
// puts the learned voice in use, the meeting's end (the APO's heartbeats
// stop) brings the saving question, and "Yes" there saves the voiceprint.
TEST_F(VoiceIdTest, ServiceRegistrationAsksAppliesAndSavesAtTheMeetingEnd) {
  ASSERT_NO_FATAL_FAILURE(start_with_service());
  ASSERT_EQ(set("enable", 1), answer("null"));
  ASSERT_EQ(speaker_id(voice(600)), answer("null"));

  ASSERT_TRUE(wait_until([&] { return !shown(kApply).is_null(); }, kToastShownMs)) << notifier_log();
  const json first = shown(kApply);
  EXPECT_EQ(first["aumid"], "Qorvak.AudioDriver.VoiceIDNotification");
  ASSERT_EQ(first["texts"].size(), 1u);
  EXPECT_EQ(first["texts"][0].get<std::string>().rfind("Self-Learning Voice ID has been completed", 0), 0u);
  EXPECT_EQ(first["actions"], json::parse(R"([{"arguments":"action=10061024","label":"Yes"},)"
                                          R"({"arguments":"action=10061025","label":"No"}])"));
  EXPECT_TRUE(mutex_exists("Global\\QorvakVoiceIDMutex"));
  const int pid = first["pid"];

  answer_record(first, button(kApply, kYes));
  ASSERT_TRUE(beating_until([&] { return get("applied") == 1 && !shown(kAutoEnable).is_null(); }, 10000))
      << notifier_log();
  ASSERT_TRUE(beating_until([&] { return apo_mode() == "voiceid"; }, 5000));

  // The APO goes away: the service ends the meeting, which ends both waits.
  ASSERT_TRUE(wait_until([&] { return !shown(kSave).is_null(); }, 20000)) << notifier_log();
  EXPECT_TRUE(shown(kAutoEnable).is_null());
  EXPECT_EQ(get("meeting_end"), 1);
  EXPECT_FALSE(fs::exists(voiceprint()));
  answer_record(shown(kSave), button(kSave, kYes));
  EXPECT_TRUE(wait_until([&] { return fs::exists(voiceprint()); }, 10000)) << keeper_log();
  EXPECT_NE(keeper_log().find("temp voiceid saved"), std::string::npos);

  EXPECT_TRUE(wait_until([&] { return records().empty() && ::kill(pid, 0) != 0; }, 20000));
  EXPECT_FALSE(mutex_exists("Global\\QorvakVoiceIDMutex"));
  const std::string log = notifier_log();
  EXPECT_NE(log.find("click yes of toast1"), std::string::npos);
  EXPECT_NE(log.find("click yes of toast4"), std::string::npos);
  EXPECT_NE(log.find("meeting end"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// "Yes" to the first two questions and to the saving one, then "Yes" and
// "No" to them: each button sends its value, and only the answer to
// question 2 is kept in the user's settings file.
TEST_F(VoiceIdTest, AppliedRunsSendEveryAnswerAndKeepOnlyTheSecondInTheSettings) {
  ASSERT_NO_FATAL_FAILURE(start_with_service());
  const int kAnswers[] = {kYes, kNo};
  for (const int answer : kAnswers) {
    SCOPED_TRACE(answer);
    auto child = voiceid();
    ASSERT_TRUE(click(kApply, kYes));
    ASSERT_TRUE(wait_until([&] { return get("applied") == 1; }, 5000));
    ASSERT_TRUE(click(kAutoEnable, answer));
    ASSERT_TRUE(wait_until([&] { return get("without_notf") == (answer == kYes ? 1 : 0); }, 5000));
    // The service holds the value before it writes the settings file (and
    // answers the notifier after): the file is awaited, not read at once.
    EXPECT_TRUE(wait_until([&] { return persisted("without_notf") == json(answer == kYes ? 1 : 0); }, 5000))
        << stored().dump();
    // Still waiting for the meeting's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(child->ended());
    end_meeting();
    ASSERT_TRUE(click(kSave, answer));
    EXPECT_TRUE(wait_until([&] { return get("save_voiceid") == (answer == kYes ? 1 : 0); }, 5000));
    ASSERT_TRUE(child->wait(20000));
    EXPECT_EQ(exit_code(*child), 0);
    EXPECT_TRUE(records().empty());
  }
  EXPECT_FALSE(persisted("applied"));
  EXPECT_FALSE(persisted("save_voiceid"));
  const std::string log = notifier_log();
  for (const char* line : {"click yes of toast1", "click yes of toast2", "click no of toast2",
                           "click yes of toast4", "click no of toast4"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(stop(), 0);
}

// "No" to question 1 asks question 3, whose answer is kept and told to the
// SDK's clients; "No" there ends the questions at once, "Yes" waits for the
// meeting's end; neither asks question 4.
TEST_F(VoiceIdTest, NotAppliedRunsAskWhetherToContinueAndNeverAskToSave) {
  ASSERT_NO_FATAL_FAILURE(start_with_service());
  {
    SCOPED_TRACE("no, then no");
    auto child = voiceid();
    ASSERT_TRUE(click(kApply, kNo));
    ASSERT_TRUE(wait_until([&] { return get("applied") == 0 && !shown(kContinue).is_null(); }, 5000));
    long long answered = 0;
    EXPECT_GE(sdk_signals(
                  [&] {
                    answered = monotonic_ms();
                    click(kContinue, kNo);
                  },
                  8000),
              1);
    EXPECT_EQ(get("enable"), 0);
    EXPECT_EQ(persisted("enable"), json(0));
    // Two passes of the main loop at most; generous for a loaded machine.
    ASSERT_TRUE(child->wait(10000));
    EXPECT_LT(monotonic_ms() - answered, 5000);
    EXPECT_TRUE(records().empty());
  }
  {
    SCOPED_TRACE("no, then yes");
    auto child = voiceid();
    ASSERT_TRUE(click(kApply, kNo));
    ASSERT_TRUE(wait_until([&] { return !shown(kContinue).is_null(); }, 5000));
    EXPECT_GE(sdk_signals([&] { click(kContinue, kYes); }, 8000), 1);
    EXPECT_TRUE(wait_until([&] { return get("enable") == 1; }, 5000));
    EXPECT_EQ(persisted("enable"), json(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(child->ended()) << "waits for the meeting's end";
    const long long ended = monotonic_ms();
    end_meeting();
    ASSERT_TRUE(child->wait(10000));
    // Question 4 would have held it for ten seconds.
    EXPECT_LT(monotonic_ms() - ended, 6000);
    EXPECT_EQ(notifier_log().find("click yes of toast4"), std::string::npos);
  }
  EXPECT_FALSE(persisted("applied"));
  EXPECT_EQ(stop(), 0);
}

// A click on the body sends nothing; "only_save" asks only question 4; the
// exit event ends a notifier while a follow-up question is pending and is
// left reset.
TEST_F(VoiceIdTest, BodyClickOnlySaveAndTheExitEvent) {
  ASSERT_NO_FATAL_FAILURE(start_with_service());
  {
    SCOPED_TRACE("body click");
    auto child = voiceid();
    ASSERT_TRUE(click(kApply, "action=dismissed"));
    ASSERT_TRUE(
        wait_until([&] { return notifier_log().find("dismissed toast") != std::string::npos; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(get("applied"));
    EXPECT_FALSE(child->ended());
    const long long ended = monotonic_ms();
    end_meeting();
    ASSERT_TRUE(child->wait(10000));
    EXPECT_LT(monotonic_ms() - ended, 6000) << "no question 4";
  }
  {
    SCOPED_TRACE("only_save");
    auto child = voiceid(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_TRUE(records().empty());
    end_meeting();
    ASSERT_TRUE(click(kSave, kNo));
    EXPECT_TRUE(wait_until([&] { return get("save_voiceid") == 0; }, 5000));
    ASSERT_TRUE(child->wait(20000));
    EXPECT_FALSE(get("applied"));
  }
  {
    SCOPED_TRACE("exit event");
    auto exit_event = platform::ipc::Event::open_named("Global\\exit_autoreg_event");
    ASSERT_TRUE(exit_event) << "the service makes it at its start";
    auto child = voiceid();
    ASSERT_TRUE(click(kApply, kYes));
    ASSERT_TRUE(wait_until([&] { return !shown(kAutoEnable).is_null(); }, 5000));
    const long long set_at = monotonic_ms();
    exit_event->set();
    ASSERT_TRUE(child->wait(10000)) << notifier_log();
    // One wait of a second at most; the rest is margin for a loaded machine.
    EXPECT_LT(monotonic_ms() - set_at, 3000);
    EXPECT_EQ(exit_event->wait(0), platform::ipc::kWaitTimeout);
    EXPECT_TRUE(records().empty());
  }
  EXPECT_EQ(stop(), 0);
}

// Without the service: a setting that cannot be sent is reported on
// standard output and the questions go on.
TEST_F(VoiceIdTest, WithoutTheServiceTheQuestionsGoOn) {
  stop_signal();
  platform::proc::SpawnOptions opt;
  opt.capture_output = true;
  int fd = -1, error = 0;
  const std::string program = bin + "/qorvak_herald";
  auto child =
      platform::proc::spawn(program, {program, "voiceid", NotifierLaunchToken(), mic}, opt, &fd, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(click(kApply, kYes));
  EXPECT_TRUE(wait_until([&] { return !shown(kAutoEnable).is_null(); }, 10000));
  stop_signal().set();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  ASSERT_TRUE(child->wait(10000));
  EXPECT_EQ(out, "Runtime reported exception 0x6ba\n");
  EXPECT_NE(notifier_log().find("click yes of toast1"), std::string::npos);
}

// Any argument count but four or five, or a refused token: nothing shown.
TEST_F(VoiceIdTest, OtherArgumentCountsAndRefusedTokensShowNothing) {
  stop_signal();
  const std::string token = NotifierLaunchToken();
  const std::vector<std::string> cases[] = {{"voiceid"},
                                            {"voiceid", token},
                                            {"voiceid", token, mic, "only_save", "x"},
                                            {"voiceid", token.substr(1), mic}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    auto child = herald(args);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait(10000));
    EXPECT_EQ(exit_code(*child), 0);
  }
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(qktest::count_of(notifier_log(), "token \n"), 3);
  EXPECT_NE(notifier_log().find("token <token, 35 characters>"), std::string::npos);
}

}  // namespace

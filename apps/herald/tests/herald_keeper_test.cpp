// The notifier as a process, in a private state root and runtime folder:
// started by hand the way the service starts it, and by the running
// service (the real notifier in its folder in place of the stand-in).
#include <cstring>

#include "herald_process_fixture.h"

namespace {

using nlohmann::json;
using HeraldProcessTest = HeraldProcessFixture<KeeperCommandTest>;

// Refused tokens and the system's start for a click after the end show
// nothing and end with 0; a first argument that is no kind (a kind's name
// in other letters, with a blank, an option) or none at all is a bad
// command line: nothing shown, exit code 2.
TEST_F(HeraldProcessTest, UnknownKindsAndRefusedTokensShowNothing) {
  const std::string token = NotifierLaunchToken();
  // The first call creates the service's named stop event and the fixture keeps the handle, so the
  // event exists under its name before a child starts, as it would beside a running service.
  stop_signal();
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // Only the first argument decides between 2 and 0. "Loudness" differs from a kind in one
  // letter's case and gives 2 even with a good token, while "reboot" with the token cut to 35
  // characters, "voiceid" with too few arguments and "new_voiceid_model" with no token are known
  // kinds that end with 0.
  const Case cases[] = {{{"Loudness", token}, 2},         {{"loudness ", token}, 2}, {{"-ToastActivated"}, 0},
                        {{"reboot", token.substr(1)}, 0}, {{"voiceid", token}, 0},   {{}, 2},
                        {{"new_voiceid_model"}, 0},       {{"--verbose"}, 2}};
  for (const Case& c : cases) {
    auto child = herald(c.args);
    ASSERT_TRUE(child);
    // The message tests for an empty list first, because the case without arguments has no args[0]
    // to print.
    ASSERT_TRUE(child->wait(10000)) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(exit_code(*child), c.code) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_TRUE(records().empty());
  // The restart kind registered before it refused the 35-character token.
  EXPECT_EQ(user_value("SOFTWARE\\Classes\\AppUserModelId\\Qorvak.AudioDriver.RebootNotification",
                       "DisplayName"),
            reg::wide_bytes("Settings"));
  // The token itself never reaches the log.
  EXPECT_NE(notifier_log().find("cmdline <token, 35 characters>"), std::string::npos);
  // The search leaves out the token's first character, so it would find the whole token as well as
  // the shortened one passed with "reboot".
  EXPECT_EQ(notifier_log().find(token.substr(1)), std::string::npos);
  EXPECT_FALSE(mutex_exists("Global\\QorvakNewVoiceidMutex"));
}

TEST_F(HeraldProcessTest, RestartToastWithTheTokenInsideALongerTextStaysAfterTheEnd) {
  stop_signal();
  // A token is accepted when it appears anywhere in the argument, so the dashes on both sides do
  // no harm.
  const std::string token = "--" + NotifierLaunchToken() + "--";
  auto child = herald({"reboot", token});
  ASSERT_TRUE(wait_until([&] { return records().size() == 1; }, kToastShownMs)) << notifier_log();
  // The copy keeps the record's file path, which the answer below needs after the notifier has
  // ended.
  const json rec = records()[0];
  EXPECT_EQ(rec["aumid"], "Qorvak.AudioDriver.RebootNotification");
  EXPECT_EQ(rec["texts"], json::array({"Restart required",
                                       "Your PC needs to be restarted to finish setting up this device:",
                                       "Qorvak Audio Effects Component"}));
  EXPECT_EQ(rec["launch"], "action=dismissed");
  stop_signal().set();
  ASSERT_TRUE(child->wait(5000));
  EXPECT_EQ(exit_code(*child), 0);
  ASSERT_EQ(records().size(), 1u);
  // An answer to the record of a notifier that has ended changes nothing.
  answer_record(rec, "action=dismissed");
  // Nothing can be awaited when nothing should happen, so a fixed pause gives a wrong reaction
  // time to appear before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(notifier_log().find("OnActivated arg"), std::string::npos);
}

TEST_F(HeraldProcessTest, TextsFollowTheUsersLanguage) {
  stop_signal();
  struct Case {
    const char* lang;
    const char* first_text;
  };
  // The language reaches the child through LANG. French as used in Canada falls back to the French
  // table, Spanish has no table and gets English, and Hong Kong gets traditional Chinese.
  for (const Case& c : {Case{"fr_CA.UTF-8", "Redémarrage nécessaire"}, Case{"es_ES.UTF-8", "Restart required"},
                        Case{"zh_HK.UTF-8", "需要重新啟動"}, Case{"ja_JP.UTF-8", "再起動が必要です"}}) {
    auto child = herald({"reboot", NotifierLaunchToken()}, {std::string("LANG=") + c.lang});
    ASSERT_TRUE(wait_until([&] { return records().size() == 1; }, kToastShownMs)) << c.lang;
    EXPECT_EQ(records()[0]["texts"][0], c.first_text) << c.lang;
    stop_signal().set();
    ASSERT_TRUE(child->wait(5000));
    // The stop event stays set until it is reset; left set, it would end the next round's notifier
    // too.
    stop_signal().reset();
    // A restart toast outlives its notifier, so its record is removed by hand. Otherwise the next
    // round's wait for one record would be met at once by the old toast in the previous language.
    for (const json& r : records()) fs::remove(r["file"].get<std::string>());
  }
}

TEST_F(HeraldProcessTest, NewVoiceIdModelToastEndsWithItsExitEvent) {
  stop_signal();
  // The test makes the exit event itself and holds it before the child starts, so that setting it
  // later reaches the waiting notifier. The service's stop event stays unset throughout, which
  // leaves this event as the reason for the end.
  auto exit_event = platform::ipc::Event::create_named("Global\\exit_new_se_model_event", false, false, true);
  ASSERT_TRUE(exit_event);
  auto child = herald({"new_voiceid_model", NotifierLaunchToken()});
  ASSERT_TRUE(wait_until([&] { return records().size() == 1; }, kToastShownMs)) << notifier_log();
  EXPECT_EQ(records()[0]["texts"], json::array({"Re-register your voiceid to have a better calling experience"}));
  EXPECT_TRUE(mutex_exists("Global\\QorvakNewVoiceidMutex"));
  // Taken before the event is set, so the measured time covers the whole reaction.
  const long long at = monotonic_ms();
  exit_event->set();
  ASSERT_TRUE(child->wait(5000));
  EXPECT_LT(monotonic_ms() - at, 1500);
  EXPECT_EQ(exit_code(*child), 0);
}

TEST_F(HeraldProcessTest, HeadsetToastRefusedByTheRateRuleEndsAtOnceWithTheCountUnchanged) {
  stop_signal();
  // The setup time is written as one second ago, well inside the thirty days, and a count of 5 is
  // the first one refused there. With either value missing the toast could be allowed.
  set_setup_time_now();
  set_count(5);
  const long long at = monotonic_ms();
  auto child = herald({"3p5headset", NotifierLaunchToken()});
  ASSERT_TRUE(child->wait(5000));
  // An unanswered headset toast holds its process for more than eight seconds, so an end within
  // four, process start included, shows that the waiting loop was not run.
  EXPECT_LT(monotonic_ms() - at, 4000);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(count(), 5u);
  EXPECT_NE(notifier_log().find("already toast 5 times within 30 days"), std::string::npos);
}

TEST_F(HeraldProcessTest, HeadsetToastUnansweredForTenSecondsOrAnsweredAfterThree) {
  stop_signal();
  set_setup_time_now();
  set_count(1);
  // Unanswered: ten passes, then the count goes up.
  auto first = herald({"3p5headset", NotifierLaunchToken()});
  ASSERT_TRUE(wait_until([&] { return records().size() == 1; }, kToastShownMs)) << notifier_log();
  const long long shown = monotonic_ms();
  ASSERT_TRUE(first->wait(20000));
  // The clock starts when the test sees the record, a little after the toast was shown, so the
  // lower bound is eight seconds and not ten.
  EXPECT_GT(monotonic_ms() - shown, 8000);
  EXPECT_NE(notifier_log().find("3p5 headset loop exited, timer: 10"), std::string::npos);
  EXPECT_EQ(count(), 2u);
  // The first toast must be gone here, or the wait below could take its record for that of the
  // second notifier.
  EXPECT_TRUE(records().empty());

  // Answered after about three seconds: ends within the pass that sees it.
  auto second = herald({"3p5headset", NotifierLaunchToken()});
  ASSERT_TRUE(wait_until([&] { return records().size() == 1; }, kToastShownMs));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long long answered = monotonic_ms();
  answer_record(records()[0], "action=dismissed");
  ASSERT_TRUE(second->wait(5000));
  EXPECT_LT(monotonic_ms() - answered, 2500);
  EXPECT_NE(notifier_log().find("3p5 headset wait_for_action is false, breaking loop"), std::string::npos);
  // An answered toast counts like an unanswered one: the count goes from 1 to 2 in the first run
  // and to 3 in the second.
  EXPECT_EQ(count(), 3u);
}

TEST_F(HeraldProcessTest, LoudnessToastsOfTheRunningServiceEndWithItsStop) {
  configure(R"({"enable_apo_notification":true,"ui_version":"v7"})");
  start_logged_on();
  const char* mic = "{0.0.1.00000000}.{6c0d9a11-0000-4000-8000-00000000c0de}";
  const std::string report = json{{"request", "APOSessionNotification"}, {"state", 1}, {"apoid", 4242},
                                  {"endpoint", mic}, {"process_mode", 0}, {"notify_type", "loudness"}}
                                 .dump();
  EXPECT_EQ(rpc(report), answer("null"));
  ASSERT_TRUE(wait_until([&] { return records().size() == 1; }, kToastShownMs)) << notifier_log();
  EXPECT_EQ(records()[0]["texts"],
            json::array({"Detected the loudness voice that may disturb surrounding individuals."}));
  EXPECT_TRUE(mutex_exists("Global\\QorvakLoudnessMutex"));
  // The same report sent again must bring a second toast beside the first, shown by the notifier
  // already running and not by a new process.
  EXPECT_EQ(rpc(report), answer("null"));
  ASSERT_TRUE(wait_until([&] { return records().size() == 2; }, kToastShownMs)) << notifier_log();
  // Directory order is not fixed, but both records must carry the same process id, so it does not
  // matter which one comes first.
  const int pid = records()[0]["pid"];
  EXPECT_EQ(records()[1]["pid"], pid);
  EXPECT_EQ(stop(), 0);
  // Signal 0 sends nothing and only asks whether the process exists. Unlike the restart toast,
  // loudness toasts must leave no record once the service stops.
  EXPECT_TRUE(wait_until([&] { return records().empty() && ::kill(pid, 0) != 0; }, 5000));
  EXPECT_FALSE(mutex_exists("Global\\QorvakLoudnessMutex"));
}

TEST_F(HeraldProcessTest, HeadsetPluggedInWearerModeGetsTheHeadsetToastFromTheService) {
  namespace fx = qktest::machine;
  json machine = json::parse(fx::fixture_json());
  machine["defaults"]["capture"]["console"] = fx::kJackHeadset;
  // Plugging in and out is played by rewriting machine.json with a new state for this one
  // endpoint: 1 for plugged in, 8 for plugged out. The other endpoints keep theirs.
  const auto set_jack_state = [&](int state) {
    for (json& e : machine["endpoints"])
      if (e["id"] == fx::kJackHeadset) e["state"] = state;
    qktest::write_file(root.path() + "/machine.json", machine.dump());
  };
  set_jack_state(1);
  // With a setup time the rate rule makes the counter's key, which the
  // count's write needs (it never creates one).
  set_setup_time_now();
  set_dword("SOFTWARE\\WOW6432Node\\Qorvak", "EnableLog", 1);
  configure(json{{"ui_version", "v7"},
                 {"enable_apo_notification", true},
                 {"supported_functions", {{"3.5mm", {"wearer"}}, {"internal", {"uplink"}}}}}
                .dump());
  start_logged_on();
  set_jack_state(8);
  // The service must have noticed the plug-out before the jack goes back to 1; two quick writes
  // could look like no change at all.
  ASSERT_TRUE(wait_until([&] { return keeper_log().find("Audio Jack Plug-out") != std::string::npos; }, 20000));
  set_jack_state(1);
  ASSERT_TRUE(wait_until([&] { return records().size() == 1; }, kToastShownMs)) << notifier_log();
  const json rec = records()[0];
  EXPECT_EQ(rec["aumid"], "Qorvak.AudioDriver.HeadsetNotification");
  EXPECT_EQ(rec["texts"], json::array({"Please keep the headset microphone within 5 cm of your mouth while "
                                       "speaking to achieve better call quality."}));
  answer_record(rec, "action=dismissed");
  // No count was written beforehand, so count() gives no value at first, which compares unequal to
  // 1 and keeps the wait going until the notifier has written it.
  EXPECT_TRUE(wait_until([&] { return count() == 1u && records().empty(); }, 15000))
      << notifier_log() << json(records()).dump();
  EXPECT_EQ(stop(), 0);
}

}  // namespace

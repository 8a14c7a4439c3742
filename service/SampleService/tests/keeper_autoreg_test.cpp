// The automatic registration of a learned voice through the running
// program's socket, driven as the capture APO and the notifier drive it:
// SetSpeakerID with "voiceid" and "apoid", that APO's GetAlgParams requests
// as its heartbeats, the user's answers by GeneralSet, and the notifier
// stand-in started in the user's session.
#include "keeper_autoreg_fixture.h"

namespace {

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

// A spoken echo scene through QorvakMicFx as the audio engine runs it: the
// service answering "shared" with a traditional algorithm, the render
// endpoint playing the far end and its loopback as the APO's auxiliary
// input, the real echo canceller beside pass-through stand-ins. The set-up
// is scripts/micfx_echo.py, the one the README's main job runs. The chain's
// own document, taken from the APO's log, run by the task engine on the
// same files is the yardstick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audiohost_run.h"
#include "micfx_echo_run.h"
#include "echo_scene.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "run_program.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_env.h"
#include "test_root.h"

namespace {

using nlohmann::json;
constexpr int kRate = micfx_test::EchoSceneRun::kRate;
constexpr double kSeconds = micfx_test::EchoSceneRun::kSeconds;
// Lags searched for the output's latency (50 ms covers the task's delay
// line and the canceller's blocks).
constexpr size_t kMaxLag = 2400;

struct Figures {
  double erle_db = 1e9;  // far-only stretch after convergence, worst microphone
  double sdr_db = 0;     // double talk: the near talker at microphone 0 against the output
  size_t latency = 0;
};

Figures measure(const qktest::EchoScene& s, const std::vector<std::vector<float>>& out) {
  Figures f;
  const size_t n = s.far.size(), near_at = n / 3;
  // Latency from a second of double talk, then SDR over all of it.
  f.latency = qktest::best_lag(s.talker[0], out[0], near_at + kRate, near_at + 3 * kRate, kMaxLag);
  const std::vector<float> aligned(out[0].begin() + long(f.latency), out[0].end());
  f.sdr_db = qktest::sdr_db(s.talker[0], aligned, near_at + kRate / 2, n - kMaxLag, 8);
  // The canceller's first two seconds are its convergence.
  const size_t a = 2 * kRate, b = near_at;
  for (int m = 0; m < 2; ++m)
    f.erle_db = std::min(f.erle_db, 10.0 * std::log10(qktest::energy(s.mics[m], a, b) /
                                                      std::max(qktest::energy(out[m], a + f.latency, b + f.latency),
                                                               1e-12)));
  return f;
}

class MicFxEchoScene : public micfx_test::EchoSceneRun {
 protected:
  // The traditional shared chain's document, as the APO's log gives it, run
  // by the task engine on the scene's files (the file route): its output,
  // empty on failure (reported).
  std::vector<std::vector<float>> run_document(const std::string& log) {
    const std::string lead = "Generate trad shared pipline ";
    const size_t at = log.find(lead);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return {};
    const std::string doc = log.substr(at + lead.size(), log.find("\r\n", at) - at - lead.size());
    EXPECT_LT(doc.find("qorvak_echoguard"), doc.find("qorvak_hostnr")) << "the canceller comes first: " << doc;
    qktest::write_file(path("trad.json"), doc);
    env_.set("QK_LIBRARY_PATH", QK_MICFX_MODULE_DIR);
    const int code = qktest::spawn_audiohost({"--pipeline", path("trad.json"), "--mic", path("mic.wav"), "--ref",
                                              path("far.wav"), "--out", path("pipeline.wav")},
                                             path("pipeline.out"), path("pipeline.err"));
    EXPECT_EQ(code, 0) << qktest::read_file(path("pipeline.err"));
    if (code != 0) return {};
    return qktest::read_wav_channels(path("pipeline.wav"));
  }
};

TEST_F(MicFxEchoScene, TheTraditionalSharedChainRemovesTheEchoAsItsDocumentDoesInTheTaskEngine) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene s = qktest::echo_scene(kSeconds, 23);
  ASSERT_FALSE(s.far.empty());
  // The APO's log holds the chain's document.
  const std::string log = run_script(s);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(qktest::read_file(path("script.out")).find("frames"), std::string::npos) << "the host's summary";
  EXPECT_NE(log.find("AddAuxiliaryInput m_referChannel = 2"), std::string::npos) << "the loopback as auxiliary input";
  const size_t sw = log.find("[default] Switch pipeline: 12\r\n");
  ASSERT_NE(sw, std::string::npos) << "the traditional shared chain";
  EXPECT_NE(log.find("Need to use sync write data", sw), std::string::npos) << "the reference is queued";
  const auto pipeline = run_document(log);
  const auto apo = qktest::read_wav_channels(path("apo.wav"));
  ASSERT_EQ(apo.size(), 2u);
  ASSERT_EQ(pipeline.size(), 2u);
  ASSERT_EQ(apo[0].size(), s.far.size());
  ASSERT_EQ(pipeline[0].size(), s.far.size());
  const Figures fa = measure(s, apo), fp = measure(s, pipeline);
  RecordProperty("apo_erle_db", std::to_string(fa.erle_db));
  RecordProperty("apo_sdr_db", std::to_string(fa.sdr_db));
  RecordProperty("pipeline_erle_db", std::to_string(fp.erle_db));
  RecordProperty("pipeline_sdr_db", std::to_string(fp.sdr_db));
  RecordProperty("apo_latency", std::to_string(fa.latency));
  RecordProperty("pipeline_latency", std::to_string(fp.latency));
  EXPECT_GT(fa.erle_db, 20.0) << "latency " << fa.latency;
  EXPECT_GE(fa.sdr_db, fp.sdr_db - 3.0) << "latency " << fa.latency << " against " << fp.latency;
  // The auxiliary input hands the canceller the reference of the
  // microphone's own period, as the file route does: the APO route delays
  // neither side more and removes as much echo.
  EXPECT_EQ(fa.latency, fp.latency);
  EXPECT_NEAR(fa.erle_db, fp.erle_db, 1.0) << "latency " << fa.latency << " against " << fp.latency;
}

// The same scene as a RAW stream with the service's RAW effect on for the
// array: the raw engine hands every buffer to its inner default engine from
// the answer to its first query on (taken on a later buffer), which runs the
// same chain and removes the echo.
TEST_F(MicFxEchoScene, ARawStreamWithTheRawEffectOnRemovesTheEcho) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene s = qktest::echo_scene(kSeconds, 23);
  ASSERT_FALSE(s.far.empty());
  const std::string log = run_script(s, {"--mode", "RAW", "--raw-effect"});
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("LoadEngine: AUDIO_SIGNALPROCESSINGMODE_RAW"), std::string::npos);
  const size_t on = log.find("[raw] UpdataMode: Query raw enable: [1]");
  ASSERT_NE(on, std::string::npos);
  EXPECT_EQ(log.find("[raw] UpdataMode: Query raw enable: [0]", on), std::string::npos) << "on from the first answer";
  ASSERT_NE(log.find("[raw] Switch pipeline: 12\r\n"), std::string::npos) << "the traditional shared chain";
  const auto apo = qktest::read_wav_channels(path("apo.wav"));
  ASSERT_EQ(apo.size(), 2u);
  ASSERT_EQ(apo[0].size(), s.far.size());
  const Figures f = measure(s, apo);
  RecordProperty("raw_erle_db", std::to_string(f.erle_db));
  EXPECT_GT(f.erle_db, 20.0) << "latency " << f.latency;
}

// Under the 88-byte block the APO records the render endpoint's loopback
// on its own thread, woken by each near block, and places each packet by
// its clock time beside the microphone block of that time. On the virtual
// clock the host moves on only once that thread has read the period, so
// the canceller gets the same reference, and the run the same output,
// however the threads are scheduled: twice the same file.
TEST_F(MicFxEchoScene, TheApoOwnLoopbackFeedsTheCancellerTheSameEveryRun) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene s = qktest::echo_scene(kSeconds, 23);
  ASSERT_FALSE(s.far.empty());
  const std::string log = run_script(s, {"--init", "88"});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("Failed to initialize speech capture client"), std::string::npos);
  EXPECT_EQ(log.find("AddAuxiliaryInput m_referChannel"), std::string::npos) << "no auxiliary input";
  const size_t sw = log.find("[default] Switch pipeline: 12\r\n");
  ASSERT_NE(sw, std::string::npos) << "the traditional shared chain";
  EXPECT_EQ(log.find("no loopback reference at", sw), std::string::npos) << "every block found its reference";
  const auto first = qktest::read_wav_channels(path("apo.wav"));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[0].size(), s.far.size());
  const Figures f = measure(s, first);
  RecordProperty("own_loopback_erle_db", std::to_string(f.erle_db));
  RecordProperty("own_loopback_latency", std::to_string(f.latency));
  EXPECT_GT(f.erle_db, 15.0) << "latency " << f.latency;
  // Against the file route: the timeline holds each block one buffer, until
  // the reference of its time is there, and that is all the later it is;
  // the canceller gets the same pairs and removes as much echo.
  const auto pipeline = run_document(log);
  ASSERT_EQ(pipeline.size(), 2u);
  ASSERT_EQ(pipeline[0].size(), s.far.size());
  const Figures fp = measure(s, pipeline);
  EXPECT_EQ(f.latency, fp.latency + kRate / 100);
  EXPECT_NEAR(f.erle_db, fp.erle_db, 1.0) << "latency " << f.latency << " against " << fp.latency;

  std::filesystem::rename(path("apo.wav"), path("apo_first.wav"));
  ASSERT_FALSE(run_script(s, {"--init", "88"}).empty());
  const auto second = qktest::read_wav_channels(path("apo.wav"));
  ASSERT_EQ(second.size(), 2u);
  for (size_t m = 0; m < 2; ++m) {
    ASSERT_EQ(second[m].size(), first[m].size());
    size_t differ = 0;
    for (size_t i = 0; i < first[m].size(); ++i) differ += first[m][i] != second[m][i];
    EXPECT_EQ(differ, 0u) << "microphone " << m << ": samples that differ between two runs";
  }
}

// The same under the 88-byte block with the microphones at 44.1 kHz: the
// adapter re-blocks each buffer into 10 ms blocks, and each block takes the
// 48 kHz loopback of its own time from the timeline, one buffer later. Two
// runs give the same file, and the echo is removed.
TEST_F(MicFxEchoScene, TheOwnLoopbackOfAReblockedStreamFeedsTheCancellerTheSameEveryRun) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene s = qktest::echo_scene(8.0, 23);
  ASSERT_FALSE(s.far.empty());
  ASSERT_TRUE(qktest::write_wav_channels(path("mic.wav"), {s.mics[0], s.mics[1]}, kRate));
  ASSERT_EQ(qktest::run_program("/usr/bin/env", {"sox", path("mic.wav"), "-r", "44100", path("mic44.wav")},
                                path("sox.out"), path("sox.err")),
            0)
      << qktest::read_file(path("sox.err"));
  const auto mic = qktest::read_wav_channels(path("mic44.wav"));
  ASSERT_EQ(mic.size(), 2u);
  const std::vector<std::string> args = {"--init", "88", "--mic", path("mic44.wav")};
  const std::string log = run_script(s, args);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("m_dataIn_adapter: len = "), std::string::npos) << "re-blocked";
  const size_t sw = log.find("[default] Switch pipeline: 12\r\n");
  ASSERT_NE(sw, std::string::npos) << "the traditional shared chain";
  EXPECT_EQ(log.find("no loopback reference at", sw), std::string::npos) << "every block found its reference";
  const auto first = qktest::read_wav_channels(path("apo.wav"));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[0].size(), mic[0].size());
  // The far end alone after the canceller's first two seconds; the output
  // lags by two buffers and the canceller's own latency.
  constexpr size_t kRate44 = 44100, kLag = 2 * 441 + 350;
  const size_t a = 2 * kRate44, b = mic[0].size() / 3;
  double erle = 1e9;
  for (int m = 0; m < 2; ++m)
    erle = std::min(erle, 10.0 * std::log10(qktest::energy(mic[m], a, b) /
                                            std::max(qktest::energy(first[m], a + kLag, b + kLag), 1e-12)));
  RecordProperty("reblocked_erle_db", std::to_string(erle));
  EXPECT_GT(erle, 15.0);
  // The near talker stays: the double talk keeps most of the microphone's
  // level (its echo is the smaller part).
  const size_t d = b + kRate44, e = mic[0].size() - kLag;
  const double kept = 10.0 * std::log10(std::max(qktest::energy(first[0], d + kLag, e + kLag), 1e-12) /
                                         qktest::energy(mic[0], d, e));
  RecordProperty("reblocked_kept_db", std::to_string(kept));
  EXPECT_GT(kept, -6.0);

  std::filesystem::rename(path("apo.wav"), path("apo_first.wav"));
  ASSERT_FALSE(run_script(s, args).empty());
  EXPECT_EQ(qktest::read_wav_channels(path("apo.wav")), first) << "the same output on every run";
}

// A SPEECH stream on the two-microphone speech module under the 80-byte
// block: the loopback as auxiliary input is its reference.
TEST_F(MicFxEchoScene, ASpeechStreamRemovesTheEchoWithTheSpeechModule) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene s = qktest::echo_scene(kSeconds, 23);
  ASSERT_FALSE(s.far.empty());
  const std::string log = run_script(s, {"--mode", "SPEECH"});
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("LoadEngine: AUDIO_SIGNALPROCESSINGMODE_SPEECH"), std::string::npos);
  const std::string lead = "[speech] Generate speech pipline ";
  const size_t at = log.find(lead);
  ASSERT_NE(at, std::string::npos);
  const json doc = json::parse(log.substr(at + lead.size(), log.find("\r\n", at) - at - lead.size()));
  const auto& nodes = doc["modules_params"];
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]["module_name"], "input");
  EXPECT_EQ(nodes[1]["module_name"], "qorvak_vox2");
  EXPECT_EQ(nodes[1]["depend"], json({"input.mic.float.0", "input.ref.float.0"}));
  EXPECT_EQ(nodes[1]["param"]["qorvak_vox2"]["DOA_STRU"], 0);
  EXPECT_EQ(nodes[2]["module_name"], "output");
  EXPECT_EQ(doc["common_param"]["mic_num"], 2);
  EXPECT_EQ(log.find("Failed to initialize speech capture client"), std::string::npos);
  const auto apo = qktest::read_wav_channels(path("apo.wav"));
  ASSERT_EQ(apo.size(), 2u);
  ASSERT_EQ(apo[0].size(), s.far.size());
  const Figures f = measure(s, apo);
  RecordProperty("speech_erle_db", std::to_string(f.erle_db));
  EXPECT_GT(f.erle_db, 6.0) << "latency " << f.latency;
}

// The same APO folder, machine and configuration once the service has
// stopped: no stream gets a mode or a task, each passes its input on, and
// the APO never hands the task engine a task it does not have (the task
// engine says "ptr is invalid" for each such call).
TEST_F(MicFxEchoScene, WithoutTheServiceEveryStreamPassesItsInputOnAndCallsNoTaskItLacks) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed for the scene";
  const qktest::EchoScene s = qktest::echo_scene(3.0, 23);
  ASSERT_FALSE(s.far.empty());
  ASSERT_FALSE(run_script(s).empty());
  env_.set("QK_LIBRARY_PATH", QK_MICFX_MODULE_DIR);
  const std::string log = platform::native_path("C:/QorvakTest/QorvakMicFx.log");
  const auto in = qktest::read_wav_channels(path("mic.wav"));
  struct Case {
    const char* mode;
    const char* init;
  };
  // (A SPEECH stream needs no service: it runs its own chain.)
  for (const Case c : {Case{"DEFAULT", "80"}, Case{"DEFAULT", "88"}, Case{"RAW", "80"},
                       Case{"COMMUNICATIONS", "88"}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.init);
    std::filesystem::remove(log);
    std::filesystem::remove(path("alone.wav"));
    const int code = qktest::run_program(
        qktest::bin_dir() + "/qorvak_audiohost",
        {"--apo", "--endpoint", "{0.0.1.00000000}.{5e1a0003-0000-4000-8000-0000000000e1}", "--mode",
         c.mode, "--init", c.init, "--mic", path("mic.wav"), "--out", path("alone.wav"), "--fast"},
        path("alone.out"), path("alone.err"));
    const std::string err = qktest::read_file(path("alone.err"));
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(qktest::count_of(err, "ptr is invalid"), 0) << err;
    EXPECT_EQ(qktest::count_of(qktest::read_file(log), "ptr is invalid"), 0);
    EXPECT_NE(err.find("the service QorvakKeeper is not running"), std::string::npos) << err;
    EXPECT_EQ(qktest::read_wav_channels(path("alone.wav")), in);
  }
}

}  // namespace

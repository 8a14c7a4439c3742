// The shipped suppressor documents keep every talker: held-out female and
// male voices (tests/data/ns_scenes/voices.tsv; variants and a language
// no network trained on) in pink noise at 0 and 5 dB SNR, the same signal
// at every microphone, through qorvak_audiohost. A network that has learnt
// that a high voice in loud noise is noise mutes women with it, which the
// one talker of the other scenes does not show.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ns_document_run.h"
#include "ns_scenes.h"
#include "test_root.h"

namespace {

// What a document is held to on the voices.
enum class OnVoices {
  kHeld,       // every voice within the bars of kBars
  kLevelHeld,  // every voice's level within the bars; its SI-SDR printed (a stage its engine fixes turns phase)
  kPrinted,    // figures printed only
};

// The bars, per SNR: the talker's level in the output, blind to phase
// (coherent_level_db: a fixed high-pass turns phase without making the
// voice quieter), within `level_db` of the input's either way, and its
// SI-SDR raised. The output's projection on the talker is printed beside.
struct Bar {
  double snr_db;
  double level_db;
};
constexpr Bar kBars[] = {{0.0, 6.0}, {5.0, 3.0}};

// Every shipped document has an entry (checked below). The documents whose
// gains no trained network decides are printed for comparison; the others
// are held (the worst figure beside each; steph3 is the highest voice).
const std::pair<const char*, OnVoices> kVoiceRules[] = {
    {"echo_ns_48k.json", OnVoices::kHeld},  // worst: steph3 -2.2 dB at 0 dB SNR
    {"vox4_48k.json", OnVoices::kHeld},     // worst: steph3 SI-SDR 4.2 -> 5.1 dB at 5 dB SNR
    // litenr's own type-2 tables, trained on as many female as male talkers and on noise below 80 Hz.
    {"litenr_16k.json", OnVoices::kHeld},  // worst: steph3 -1.9 dB at 0 dB SNR, -1.5 dB at 5 dB
    // worst: steph3 -3.4 dB at 0 dB SNR (SI-SDR -0.8 -> 5.2 dB), -1.9 dB at 5 dB; the engines' tables
    // it had before: -10.5 dB (SI-SDR -0.8 -> -1.5 dB) and -4.4 dB.
    {"litenr_48k.json", OnVoices::kHeld},
    // worst: steph3 -1.6 dB at 0 dB SNR; the network before: -18.0 dB (SI-SDR -0.8 -> -6.2 dB).
    {"accelnr_48k.json", OnVoices::kHeld},
    // worst: steph3 -4.1 dB at 0 dB SNR (SI-SDR -0.8 -> 4.1 dB), -2.0 dB at 5 dB; the bin before: -14.6 dB
    // (SI-SDR -0.8 -> -3.9 dB) and -5.5 dB, m7 -8.5 dB.
    {"hostnr_lstm_48k.json", OnVoices::kHeld},
    // Level worst: steph3 -3.3 dB at 0 dB SNR, -2.9 dB at 5 dB. Its SI-SDR falls (steph3 4.2 -> -3.8 dB at
    // 5 dB SNR): the engine's fixed 100 Hz high-pass turns the phase of clean speech to 1.1 dB SI-SDR.
    {"vox2_48k.json", OnVoices::kLevelHeld},
    // Level worst: m7 +2.5 dB at 0 dB SNR; SI-SDR worst: steph3 4.23 -> 4.54 dB at 5 dB SNR. With the gain
    // control allowed 5x, its gain moved within the utterance and steph3 fell to 4.17 dB.
    {"kws_16k.json", OnVoices::kHeld},
    // No network: a classic suppressor, and a chain that lowers no noise.
    {"classicnr_48k.json", OnVoices::kPrinted},
    {"certmode_48k.json", OnVoices::kPrinted},
};

const OnVoices* rule_of(const char* file) {
  for (const auto& [name, rule] : kVoiceRules)
    if (std::string(name) == file) return &rule;
  return nullptr;
}

TEST(NsVoiceRules, EveryShippedDocumentHasOne) {
  for (const qktest::NsDocument& d : qktest::kNsDocuments) EXPECT_NE(rule_of(d.file), nullptr) << d.file;
  for (const auto& entry : kVoiceRules)
    EXPECT_TRUE(qktest::is_ns_document(entry.first)) << entry.first << " has a rule but is not in the shared list";
}

// One document on the voices, at each SNR of kBars: the voices run as one
// stream per SNR, each measured over the stretch it speaks.
class NsVoices : public ::testing::Test {
 public:
  NsVoices(qktest::NsDocument doc, OnVoices rule) : doc_(doc), rule_(rule) {}

  void SetUp() override { ASSERT_TRUE(qktest::install_models(root_.path())); }

  void TestBody() override {
    const qktest::NsSceneSet& set = qktest::ns_scene_set_at(doc_.rate);
    ASSERT_GT(set.rate, 0);
    for (const Bar& bar : kBars) {
      const auto scene = qktest::make_ns_voice_scene(set, doc_.mics, bar.snr_db);
      const std::vector<float> out = qktest::run_ns_document(root_.path(), doc_, scene.scene.noisy, set.rate);
      const auto figures = qktest::ns_voice_figures(set, scene, out);
      ASSERT_EQ(figures.size(), set.voices.size()) << doc_.file << ": output of " << out.size() << " samples";
      for (size_t i = 0; i < figures.size(); ++i) {
        const qktest::NsVoice& v = set.voices[i];
        const qktest::NsFigures& f = figures[i];
        std::printf("%-20s %-7s %-6s pink at %.0f dB SNR: talker %+5.1f dB, SI-SDR %5.2f -> %5.2f dB, "
                    "STOI %.3f -> %.3f, level blind to phase %+5.1f dB\n",
                    doc_.file, v.variant.c_str(), v.sex.c_str(), bar.snr_db, f.level_db, f.sdr_in_db, f.sdr_out_db,
                    f.stoi_in, f.stoi_out, f.coherent_db);
        if (rule_ == OnVoices::kPrinted) continue;
        const std::string what = std::string(doc_.file) + " " + v.variant + " (" + v.sex + ") at " +
                                 std::to_string(int(bar.snr_db)) + " dB SNR";
        EXPECT_GE(f.coherent_db, -bar.level_db) << what;
        EXPECT_LE(f.coherent_db, bar.level_db) << what;
        if (rule_ == OnVoices::kHeld) {
          EXPECT_GT(f.sdr_out_db, f.sdr_in_db) << what;
        }
      }
    }
  }

 private:
  qktest::NsDocument doc_;
  OnVoices rule_;
  qktest::ScopedRoot root_;
};

// One suite per document: CTest runs a suite's tests in one process, so
// the documents run side by side.
const bool kRegistered = [] {
  for (const qktest::NsDocument& d : qktest::kNsDocuments) {
    const OnVoices* rule = rule_of(d.file);
    std::string stem = d.file;
    stem = stem.substr(0, stem.find('.'));
    ::testing::RegisterTest(("NsVoices/" + stem).c_str(), "KeepsEveryTalker", nullptr, d.file, __FILE__, __LINE__,
                            [d, rule]() -> NsVoices* { return new NsVoices(d, rule ? *rule : OnVoices::kHeld); });
  }
  return true;
}();

}  // namespace

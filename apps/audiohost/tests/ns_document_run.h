// The held-out scene set and a shipped suppressor document run on it
// through qorvak_audiohost, for the scene tests (each program defines
// QK_PIPELINE_DIR, the shipped documents' folder).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audiohost_run.h"
#include "ns_scenes.h"

namespace qktest {

// The stored set, read once per program.
inline const NsSceneSet& stored_ns_scene_set() {
  static NsSceneSet set;
  static std::string error;
  static const bool ok = load_ns_scene_set(QK_NS_SCENES_DIR, &set, &error);
  EXPECT_TRUE(ok) << error;
  return set;
}

// The stored set, or its 16 kHz copy for the documents that run at 16 kHz.
inline const NsSceneSet& ns_scene_set_at(int rate) {
  const NsSceneSet& stored = stored_ns_scene_set();
  if (rate == 0 || rate == stored.rate || stored.rate == 0) return stored;
  static const NsSceneSet at16 = resample_ns_scene_set(stored, 16000);
  EXPECT_EQ(rate, 16000) << "only the 16 kHz copy is made";
  return at16;
}

// The document's first output channel for the microphone channels `mic`,
// run by qorvak_audiohost in `dir` (where the shipped models are
// installed); a document that takes an echo reference gets silence.
inline std::vector<float> run_ns_document(const std::string& dir, const NsDocument& d,
                                          const std::vector<std::vector<float>>& mic, int rate) {
  const auto path = [&](const char* name) { return dir + "/" + name; };
  EXPECT_TRUE(write_wav_channels(path("mic.wav"), mic, rate));
  std::string doc = QK_PIPELINE_DIR;
  doc.append("/").append(d.file);
  std::vector<std::string> args = {"--pipeline", doc, "--mic", path("mic.wav"), "--out", path("out.wav")};
  if (d.refs > 0) {
    const std::vector<std::vector<float>> silence(size_t(d.refs), std::vector<float>(mic[0].size(), 0.0f));
    EXPECT_TRUE(write_wav_channels(path("ref.wav"), silence, rate));
    args.insert(args.end(), {"--ref", path("ref.wav")});
  }
  std::string err;
  EXPECT_EQ(run_audiohost(args, path("stderr.txt"), &err), 0) << err.substr(0, 2000);
  auto out = read_wav_channels(path("out.wav"));
  return out.empty() ? std::vector<float>() : out[0];
}

}  // namespace qktest

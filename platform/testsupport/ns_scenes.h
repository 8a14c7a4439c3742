// The held-out noise-suppression scenes (tests/data/ns_scenes, written by
// tools/train/scenes.py): one talker after a stretch of noise alone, in
// pink, babble or hum noise, placed in a simulated room at two or four
// microphones and mixed at a chosen SNR. Only the dry sources and the
// rooms' impulse responses are stored; the scenes are built here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qktest {

// One of the held-out voices (voices.tsv): female and male espeak-ng
// variants the networks never heard, all saying the same two sentences.
struct NsVoice {
  std::string file, variant, language, sex;  // sex: "female" or "male"
  size_t lead = 0;                           // samples of silence before it speaks, whole 10 ms blocks
  std::vector<float> speech;                 // dry, that silence first
};

struct NsSceneSet {
  int rate = 0;
  size_t lead = 0;            // samples of noise alone before the talker
  std::vector<float> speech;  // dry, the scene's length
  std::vector<float> pink, babble, hum;  // dry; shorter ones are looped
  // Per array: the talker's impulse response at each microphone, then the
  // noise source's.
  std::vector<std::vector<float>> room2, room4;
  std::vector<NsVoice> voices;  // in voices.tsv's order
};

// Reads the set from `dir`; false with *error set when a file is missing
// or malformed.
bool load_ns_scene_set(const std::string& dir, NsSceneSet* set, std::string* error);

// The set at another rate (16000 for the keyword front end): every part
// resampled by speexdsp, in time with the original (the resampler's delay
// taken out), the looped noises as loops; the noise-alone lead and the
// voices' silences scaled. The rate must divide the set's lead into whole
// 10 ms blocks, as 16000 and 48000 do.
NsSceneSet resample_ns_scene_set(const NsSceneSet& set, int rate);

struct NsScene {
  std::vector<std::vector<float>> noisy;  // [mics][n]: what the microphones record
  std::vector<std::vector<float>> clean;  // [mics][n]: the talker alone at each microphone
};

// The scene at `mics` (2 or 4) microphones with noise "pink", "babble",
// "hum" or "" (speech alone), the noise scaled to `snr_db` against the
// talker on the first microphone over the talker's stretch, the talker at
// `speech_dbfs` (rms over that stretch, full scale 1.0).
NsScene make_ns_scene(const NsSceneSet& set, int mics, const std::string& noise, double snr_db,
                      double speech_dbfs = -30.0);

// `noise` added, as make_ns_scene adds it, to a scene of speech alone made
// before (noise ""): the talker's convolutions are not made again when
// one clean scene serves several noises.
NsScene add_ns_noise(const NsSceneSet& set, const NsScene& clean, const std::string& noise, double snr_db);

// The held-out voices one after another, each at every microphone alike
// (no room: the microphones record the same signal), in the set's pink
// noise: the set's lead of noise alone, then a slot per voice, its clip
// (its silence, then its speech) and at least kNsVoiceGap seconds of
// noise after it. A slot is a whole number of the noise's loops, so every
// voice meets the same noise. Each voice is scaled to `speech_dbfs` of
// active level (active_power, full scale 1.0) and the noise, one level
// throughout, to `snr_db` below that.
struct NsVoiceScene {
  NsScene scene;
  size_t lead = 0;  // samples of noise alone before the first voice
  // Per voice of the set: where it speaks, [first, second).
  std::vector<std::pair<size_t, size_t>> speaks;
};
inline constexpr double kNsVoiceGap = 0.5;  // seconds
NsVoiceScene make_ns_voice_scene(const NsSceneSet& set, int mics, double snr_db, double speech_dbfs = -30.0);

// The shipped noise-suppressing documents (pipelines/) and how the scenes
// feed them: the scene test and the contest run this one list.
struct NsDocument {
  const char* file;
  int mics;
  int refs;  // echo-reference channels it takes: 0, or 2 (fed silence)
  int rate;  // 48000, or 16000: run on the set's 16 kHz copy
};
inline constexpr NsDocument kNsDocuments[] = {
    {"echo_ns_48k.json", 2, 2, 48000},   {"litenr_48k.json", 2, 0, 48000},    {"accelnr_48k.json", 2, 0, 48000},
    {"hostnr_lstm_48k.json", 2, 0, 48000}, {"vox2_48k.json", 2, 2, 48000},    {"vox4_48k.json", 4, 2, 48000},
    {"classicnr_48k.json", 2, 0, 48000}, {"certmode_48k.json", 2, 2, 48000},  {"kws_16k.json", 2, 2, 16000},
    {"litenr_16k.json", 2, 0, 16000}};

// Whether a document's file name is in the shared list: a rule table that
// names another file would hold nothing.
inline bool is_ns_document(std::string_view file) {
  for (const NsDocument& d : kNsDocuments)
    if (file == d.file) return true;
  return false;
}

// What a suppressor made of a scene, from its output's first channel
// (the output moved back by its latency, found on the talker within
// 200 ms).
struct NsFigures {
  double noise_drop_db = 0;  // energy of the noise-alone stretch (after its first 0.25 s): input over output
  double sdr_in_db = 0;      // SI-SDR of the first microphone against the talker there
  double sdr_out_db = 0;     // SI-SDR of the output against the same
  double level_db = 0;       // the output's scale of the talker against the input's
  double coherent_db = 0;    // the talker's level in the output, blind to phase (coherent_level_db)
  double stoi_in = 0;        // STOI of the first microphone against the talker there (see stoi)
  double stoi_out = 0;       // STOI of the output against the same
  size_t latency = 0;        // samples
};
NsFigures ns_figures(const NsSceneSet& set, const NsScene& scene, const std::vector<float>& out);

// The same figures per voice of a voice scene, each over the stretch its
// voice speaks; one latency for the whole output (found on every voice's
// stretch together), and the noise alone measured on the lead before the
// first voice (the same in every voice's figures).
std::vector<NsFigures> ns_voice_figures(const NsSceneSet& set, const NsVoiceScene& scene,
                                        const std::vector<float>& out);

// Short-time objective intelligibility of `processed` against `clean`
// (time-aligned, the same length, at `rate`): both at 10 kHz, the frames
// more than 40 dB below the clean signal's loudest dropped from both, and
// the mean correlation of their 1/3-octave band envelopes (15 bands from
// 150 Hz) over 384 ms segments, the processed envelope scaled to the
// clean one's energy and clipped at 15 dB above it. About 1 for the clean
// signal itself, lowest for a signal unrelated to it. NaN when the kept
// frames make no whole segment.
double stoi(const std::vector<float>& clean, const std::vector<float>& processed, int rate);

// x at `to` Hz (x.size() * to / from samples) through speexdsp's resampler
// at `quality` (0..10), in time with x: the resampler's leading zeros
// skipped and its tail flushed with zeros.
std::vector<float> resample(const std::vector<float>& x, int from, int to, int quality = 10);

// y = h * x, cut to n samples (default: x's length); through FFTs.
std::vector<float> fft_convolve(const std::vector<float>& x, const std::vector<float>& h, size_t n = 0);

}  // namespace qktest

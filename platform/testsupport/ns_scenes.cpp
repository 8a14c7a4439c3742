// Scene building for the noise-suppression tests and benchmarks: the
// rooms' responses are 0.4 s long and the scenes 20 s at 48 kHz, so the
// convolutions go through one large FFT each.
#include "ns_scenes.h"

#include <sndfile.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>

#include "qk_packedfft.h"
#include "signal_metrics.h"

namespace qktest {
namespace {

// Builds the signals that noise suppression is tested on and scores what comes out. A set of
// speech, noise loops, room responses and single voices is loaded at one sample rate, and can be
// converted to another. Scenes are mixed from it at a chosen speech level and signal-to-noise
// ratio, either through a room or with the voices one after another. The scoring functions find
// the output's latency, shift the output back by it and compare it with the clean first
// microphone. They all rely on the set's lead, the stretch before the talker starts, which is kept
// a whole number of 10 ms blocks.
std::vector<std::vector<float>> read_channels(const std::string& path, int* rate) {
  // libsndfile wants the format field zero when a file is opened for reading, hence the braces.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> x(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  // A short read counts as a failure, so a truncated file gives no channels rather than a tail of
  // zeros. *rate is written only on success.
  if (got != info.frames || info.frames <= 0) return {};
  *rate = info.samplerate;
  // The file interleaves its channels: with two of them, frame 3 of channel 1 is x[3 * 2 + 1] =
  // x[7].
  const size_t c = static_cast<size_t>(info.channels), n = static_cast<size_t>(info.frames);
  std::vector<std::vector<float>> ch(c, std::vector<float>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < c; ++k) ch[k][i] = x[i * c + k];
  return ch;
}

// The first sample at or above the 16-bit files' silence, rounded down to
// a whole 10 ms block; x.size() when there is none.
size_t speech_onset(const std::vector<float>& x, int rate) {
  // The limit of 1e-4 lets 16-bit values up to 3 pass as silence (3 / 32768 is 0.000092), while 4
  // / 32768 already counts as speech.
  size_t at = 0;
  while (at < x.size() && std::fabs(x[at]) < 1e-4f) ++at;
  // Returned unrounded, because callers recognise a silent signal by comparing with x.size().
  // Otherwise at 48 kHz a block is 480 samples and an onset at 1000 becomes 960.
  if (at == x.size()) return at;
  return at / size_t(rate / 100) * size_t(rate / 100);
}

// voices.tsv: a "#" line, then per voice its file, variant, language and
// sex, tab-separated.
bool load_voices(const std::string& dir, NsSceneSet* set, std::string* error) {
  // The set's rate must be known by now, since each voice is checked against it. Voices are
  // appended, so loading into a filled set keeps the old ones, and a failure leaves those read so
  // far.
  const std::string list = dir + "/voices.tsv";
  std::ifstream in(list);
  if (!in) {
    *error = list + ": missing";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    size_t from = 0;
    // Empty columns are kept, so two tabs in a row still count as a column and the check for four
    // stays meaningful.
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      cols.push_back(line.substr(from, tab - from));
    // The last column has no tab after it and is added here.
    cols.push_back(line.substr(from));
    if (cols.size() != 4 || (cols[3] != "female" && cols[3] != "male")) {
      *error = list + ": not file, variant, language, female or male: " + line;
      return false;
    }
    NsVoice v{cols[0], cols[1], cols[2], cols[3], 0, {}};
    int rate = 0;
    auto ch = read_channels(dir + "/" + v.file, &rate);
    // A file that could not be read yields no channels, so this test covers that case as well.
    if (ch.size() != 1 || rate != set->rate) {
      *error = dir + "/" + v.file + ": missing, unreadable, or not one channel at the set's rate";
      return false;
    }
    v.speech = std::move(ch[0]);
    v.lead = speech_onset(v.speech, rate);
    // Tested before the voice joins the set: a voice without an onset would have no stretch to
    // measure.
    if (v.lead == v.speech.size()) {
      *error = dir + "/" + v.file + " holds no speech";
      return false;
    }
    set->voices.push_back(std::move(v));
  }
  if (set->voices.empty()) {
    *error = list + " names no voice";
    return false;
  }
  return true;
}

// Mean square over [b, e).
double power(const std::vector<float>& x, size_t b, size_t e) { return e > b ? energy(x, b, e) / double(e - b) : 0.0; }

// Lets unique_ptr free the C library's state on every way out of resample(), the exception
// included.
struct ResamplerDeleter {
  void operator()(SpeexResamplerState* st) const { speex_resampler_destroy(st); }
};

}  // namespace

// Converts one channel and keeps it aligned in time, giving x.size() * to / from samples, rounded
// down. From 48000 to 10000 Hz, 960000 samples become 200000.
std::vector<float> resample(const std::vector<float>& x, int from, int to, int quality) {
  int err = 0;
  std::unique_ptr<SpeexResamplerState, ResamplerDeleter> st(
      speex_resampler_init(1, spx_uint32_t(from), spx_uint32_t(to), quality, &err));
  if (!st || err != RESAMPLER_ERR_SUCCESS) throw std::runtime_error("resample: cannot make a resampler");
  // Drops the filter's delay at the start, so that output sample 0 belongs to input sample 0.
  // Without it onsets and room responses would shift.
  speex_resampler_skip_zeros(st.get());
  std::vector<float> in(x);
  // The zeros push the last real samples through the filter; without them the end of the signal
  // would stay inside it.
  in.resize(x.size() + 2 * size_t(speex_resampler_get_input_latency(st.get())), 0.0f);
  std::vector<float> out(x.size() * size_t(to) / size_t(from), 0.0f);
  // The library counts in 32 bits, so both lengths must fit. It stops when the output is full,
  // which leaves the surplus zeros unused.
  spx_uint32_t in_len = spx_uint32_t(in.size()), out_len = spx_uint32_t(out.size());
  speex_resampler_process_float(st.get(), 0, in.data(), &in_len, out.data(), &out_len);
  return out;
}

namespace {

// A loop at `to` Hz: the middle of three copies, so it joins itself as the
// original does.
std::vector<float> resample_loop(const std::vector<float>& x, int from, int to) {
  // The first copy starts from an empty filter and the last runs out into zeros. Only the middle
  // one has real neighbours on both sides.
  std::vector<float> three;
  for (int k = 0; k < 3; ++k) three.insert(three.end(), x.begin(), x.end());
  const auto y = resample(three, from, to);
  // The loop length is rounded down, so the seam is exact when x.size() * to / from is whole, as
  // with 480000 samples from 48000 to 16000 Hz, giving 160000.
  const size_t n = x.size() * size_t(to) / size_t(from);
  return std::vector<float>(y.begin() + long(n), y.begin() + long(2 * n));
}

}  // namespace

// Converts every signal of a set and returns a new one; an equal rate gives a plain copy. Noises
// go through resample_loop because they are repeated later, speech and responses through resample.
NsSceneSet resample_ns_scene_set(const NsSceneSet& set, int rate) {
  if (rate == set.rate) return set;
  const size_t block_in = size_t(set.rate / 100), block_out = size_t(rate / 100);
  if (rate <= 0 || set.rate <= 0 || set.rate % 100 != 0 || rate % 100 != 0)
    throw std::invalid_argument("resample_ns_scene_set: rates of whole 10 ms blocks");
  NsSceneSet out;
  out.rate = rate;
  // The lead is counted in blocks, so it converts exactly and stays on a block edge: 960 samples
  // at 48 kHz are 2 blocks, which are 320 samples at 16 kHz.
  out.lead = set.lead / block_in * block_out;
  out.speech = resample(set.speech, set.rate, rate);
  out.pink = resample_loop(set.pink, set.rate, rate);
  out.babble = resample_loop(set.babble, set.rate, rate);
  out.hum = resample_loop(set.hum, set.rate, rate);
  // A room's response sampled more sparsely: scaled so that convolving
  // with it keeps a signal's level.
  const float scale = float(set.rate) / float(rate);
  // Both rooms take the same path; comparing the address tells which one of the new set is being
  // filled.
  for (const auto* room : {&set.room2, &set.room4}) {
    auto& dest = room == &set.room2 ? out.room2 : out.room4;
    for (const auto& h : *room) {
      dest.push_back(resample(h, set.rate, rate));
      for (float& v : dest.back()) v *= scale;
    }
  }
  for (const NsVoice& v : set.voices) {
    // Copies the voice for its names first; the lead and speech, which depend on the rate, are
    // then replaced.
    out.voices.push_back(v);
    out.voices.back().lead = v.lead / block_in * block_out;
    out.voices.back().speech = resample(v.speech, set.rate, rate);
  }
  return out;
}

// Reads the six fixed files, then the voices, and stops at the first problem with false and a
// message. The set may then be partly filled. A set whose rate is 0 takes the first file's rate,
// and a nonzero rate is demanded of all files.
bool load_ns_scene_set(const std::string& dir, NsSceneSet* set, std::string* error) {
  struct Part {
    const char* file;
    size_t channels;
  };
  // The three tables run in parallel by index, so a new file needs an entry in each. A room has
  // two channels per microphone, first the talker's responses, then the noise's.
  const Part parts[] = {{"speech.flac", 1}, {"pink.flac", 1}, {"babble.flac", 1},
                        {"hum.flac", 1},    {"room2.flac", 4}, {"room4.flac", 8}};
  std::vector<std::vector<float>>* dest[] = {nullptr, nullptr, nullptr, nullptr, &set->room2, &set->room4};
  std::vector<float>* mono[] = {&set->speech, &set->pink, &set->babble, &set->hum, nullptr, nullptr};
  for (size_t i = 0; i < std::size(parts); ++i) {
    int rate = 0;
    auto ch = read_channels(dir + "/" + parts[i].file, &rate);
    // The channel count is checked before any channel is moved out, so an unreadable file never
    // reaches ch[0].
    if (ch.size() != parts[i].channels || (set->rate && rate != set->rate)) {
      *error = dir + "/" + parts[i].file + ": missing, unreadable, or not " + std::to_string(parts[i].channels) +
               " channels at the set's rate";
      return false;
    }
    set->rate = rate;
    if (mono[i])
      *mono[i] = std::move(ch[0]);
    else
      *dest[i] = std::move(ch);
  }
  // The talker starts after the leading silence of the speech file, on a
  // block edge, so that the stretch of noise alone ends on one.
  set->lead = speech_onset(set->speech, set->rate);
  // Without an onset no stretch of speech is left, and make_ns_scene would divide by a power of
  // zero.
  if (set->lead == set->speech.size()) {
    *error = dir + "/speech.flac holds no speech";
    return false;
  }
  // Comes last because it needs the rate fixed by the files above.
  return load_voices(dir, set, error);
}

// Multiplies the spectra of x and h and returns the first n samples of their convolution; n = 0
// stands for x.size(). An empty input gives n zeros.
std::vector<float> fft_convolve(const std::vector<float>& x, const std::vector<float>& h, size_t n) {
  if (n == 0) n = x.size();
  if (x.empty() || h.empty()) return std::vector<float>(n, 0.0f);
  // The size must hold the full result of x.size() + h.size() - 1 samples, or its tail would wrap
  // round onto the start. For 960000 and 19200 samples that is 979199, so 1048576 is used.
  size_t size = 2;
  while (size < x.size() + h.size() - 1) size *= 2;
  qk::pfft::Plan* plan = fft_plan(size);
  if (!plan) throw std::runtime_error("fft_convolve: signal too long");
  std::vector<float> a(size, 0.0f), b(size, 0.0f);
  std::copy(x.begin(), x.end(), a.begin());
  std::copy(h.begin(), h.end(), b.begin());
  qk::pfft::forward(plan, a.data(), a.data());
  qk::pfft::forward(plan, b.data(), b.data());
  // Packed layout: r0, (r1, i1), ..., r(N/2). forward() divides by N, so
  // the product carries 1/N^2 and the inverse is unnormalised.
  const float scale = static_cast<float>(size);
  // The first and last values are the real bins at 0 and at half the rate. They have no imaginary
  // partner and are multiplied alone, outside the loop.
  a[0] *= b[0] * scale;
  a[size - 1] *= b[size - 1] * scale;
  // Visits the pairs between the two real ends. With size 4 that is just k = 1, covering a[1] and
  // a[2].
  for (size_t k = 1; k + 1 < size; k += 2) {
    // Both parts are computed before either is stored, as a[k] is still needed for the imaginary
    // one.
    const float re = a[k] * b[k] - a[k + 1] * b[k + 1];
    const float im = a[k] * b[k + 1] + a[k + 1] * b[k];
    a[k] = re * scale;
    a[k + 1] = im * scale;
  }
  qk::pfft::inverse(plan, a.data(), a.data());
  // Cuts off the reverberant tail beyond n, or pads with zeros when n exceeds the transform's
  // size.
  a.resize(n, 0.0f);
  return a;
}

// Convolves the speech with the talker's responses, scales it to speech_dbfs at the first
// microphone, then leaves the noise to add_ns_noise. An empty noise name gives a scene whose noisy
// signal equals the clean one.
NsScene make_ns_scene(const NsSceneSet& set, int mics, const std::string& noise, double snr_db,
                      double speech_dbfs) {
  const auto& room = mics == 2 ? set.room2 : set.room4;
  // Any count other than 2 has picked room4 by now, so the count itself must be tested too, not
  // just the number of responses.
  if ((mics != 2 && mics != 4) || room.size() != size_t(2 * mics))
    throw std::invalid_argument("make_ns_scene: 2 or 4 microphones");
  // add_ns_noise would refuse the name as well, but only after the long convolutions.
  if (!noise.empty() && noise != "pink" && noise != "babble" && noise != "hum")
    throw std::invalid_argument("make_ns_scene: unknown noise " + noise);
  const size_t n = set.speech.size();
  NsScene s;
  for (int m = 0; m < mics; ++m) s.clean.push_back(fft_convolve(set.speech, room[size_t(m)], n));
  // Measured from the lead on, so that the silence before the talker does not lower the figure and
  // raise the gain.
  const double speech_power = power(s.clean[0], set.lead, n);
  // One gain from the first microphone serves them all, which keeps the level differences between
  // microphones. For -26 dBFS the target RMS is 10^(-1.3), about 0.05.
  const double gain = std::pow(10.0, speech_dbfs / 20.0) / std::sqrt(speech_power);
  for (auto& c : s.clean)
    for (float& v : c) v = static_cast<float>(v * gain);
  if (noise.empty()) {
    s.noisy = s.clean;
    return s;
  }
  return add_ns_noise(set, s, noise, snr_db);
}

// Uses only the clean signals of the scene passed in and ignores its noisy ones. One clean scene
// can thus serve many noises and ratios without convolving the speech again.
NsScene add_ns_noise(const NsSceneSet& set, const NsScene& clean, const std::string& noise, double snr_db) {
  const size_t mics = clean.clean.size();
  const auto& room = mics == 2 ? set.room2 : set.room4;
  if ((mics != 2 && mics != 4) || room.size() != 2 * mics)
    throw std::invalid_argument("add_ns_noise: a scene at 2 or 4 microphones");
  // The clean channels must be as long as the set's speech, so the scene has to come from this set
  // at this rate.
  const size_t n = set.speech.size();
  const std::vector<float>* dry = nullptr;
  if (noise == "pink") dry = &set.pink;
  else if (noise == "babble") dry = &set.babble;
  else if (noise == "hum") dry = &set.hum;
  else if (!noise.empty()) throw std::invalid_argument("add_ns_noise: unknown noise " + noise);

  NsScene s;
  s.clean = clean.clean;
  s.noisy = clean.clean;
  if (!dry) return s;
  std::vector<float> looped(n);
  // Repeats the noise from its first sample for as long as the speech lasts.
  for (size_t i = 0; i < n; ++i) looped[i] = (*dry)[i % dry->size()];
  std::vector<std::vector<float>> at_mics;
  // The second half of the room's channels holds the noise's responses, hence the offset by mics.
  for (size_t m = 0; m < mics; ++m) at_mics.push_back(fft_convolve(looped, room[mics + m], n));
  // Speech and noise are compared at the first microphone over the same stretch. With powers
  // 0.0025 and 0.01 and 10 dB wanted, the gain is sqrt(0.25 * 0.1), about 0.158.
  const double noise_gain =
      std::sqrt(power(s.clean[0], set.lead, n) / power(at_mics[0], set.lead, n) * std::pow(10.0, -snr_db / 10.0));
  for (size_t m = 0; m < mics; ++m)
    for (size_t i = 0; i < n; ++i) s.noisy[m][i] += static_cast<float>(at_mics[m][i] * noise_gain);
  return s;
}

namespace {

// SI-SDR, level and STOI of the first microphone and of the output (moved
// back by its latency) against the talker there, over [b, e).
void talker_figures(const std::vector<float>& ref, const std::vector<float>& noisy, const std::vector<float>& moved,
                    size_t b, size_t e, int rate, NsFigures* f) {
  f->sdr_in_db = sdr_db(ref, noisy, b, e, 0);
  f->sdr_out_db = sdr_db(ref, moved, b, e, 0);
  f->level_db = projection_level_db(ref, moved, b, e);
  f->coherent_db = coherent_level_db(ref, moved, b, e);
  // stoi() takes whole signals of one length, so the stretch is copied out of each. All three must
  // reach e, which the callers ensure for the shortened output.
  const std::vector<float> talker(ref.begin() + long(b), ref.begin() + long(e));
  f->stoi_in = stoi(talker, std::vector<float>(noisy.begin() + long(b), noisy.begin() + long(e)), rate);
  f->stoi_out = stoi(talker, std::vector<float>(moved.begin() + long(b), moved.begin() + long(e)), rate);
}

// Input over output energy of the noise alone, [rate / 4, lead).
double noise_drop_db(const std::vector<float>& noisy, const std::vector<float>& moved, size_t rate, size_t lead) {
  // The first quarter of a second is left out, so the callers insist on a lead of at least half a
  // second. The floor of 1e-30 keeps the ratio finite when the output is fully silent.
  const double in = energy(noisy, rate / 4, lead), kept = energy(moved, rate / 4, lead);
  return 10.0 * std::log10(std::max(in, 1e-30) / std::max(kept, 1e-30));
}

}  // namespace

// Scores an output against the scene's first microphone. An output shorter than the scene, or a
// lead under half a second, returns the figures as constructed, with nothing measured.
NsFigures ns_figures(const NsSceneSet& set, const NsScene& scene, const std::vector<float>& out) {
  NsFigures f;
  const std::vector<float>& ref = scene.clean[0];
  const size_t rate = size_t(set.rate), lead = set.lead, n = ref.size();
  if (out.size() < n || lead < rate / 2) return f;
  // The search uses at most two seconds from the talker's start and allows 0.2 s of latency, 9600
  // samples at 48 kHz. The scoring below stops that much before the end.
  f.latency = best_lag(ref, out, lead, std::min(n, lead + 2 * rate), rate / 5);
  const std::vector<float> moved(out.begin() + long(f.latency), out.end());
  // The talker's stretch, short of the end the latency cut off.
  talker_figures(ref, scene.noisy[0], moved, lead, n - rate / 5, set.rate, &f);
  f.noise_drop_db = noise_drop_db(scene.noisy[0], moved, rate, lead);
  return f;
}

// Places the voices one after another, each at the same active level, over one run of pink noise.
// No room is involved: every microphone gets the same signal.
NsVoiceScene make_ns_voice_scene(const NsSceneSet& set, int mics, double snr_db, double speech_dbfs) {
  if (mics < 1 || set.voices.empty() || set.pink.empty())
    throw std::invalid_argument("make_ns_voice_scene: microphones, voices and pink noise");
  // Every voice's slot a whole number of the noise's loops, so that each
  // meets the same noise.
  size_t slot = 0;
  for (const NsVoice& voice : set.voices) slot = std::max(slot, voice.speech.size() + size_t(kNsVoiceGap * set.rate));
  // Rounds up to whole loops: with a loop of 480000 samples, a slot of 500000 becomes 960000.
  slot = (slot + set.pink.size() - 1) / set.pink.size() * set.pink.size();
  const size_t n = set.lead + slot * set.voices.size();
  NsVoiceScene v;
  v.lead = set.lead;
  std::vector<float> talker(n, 0.0f);
  // A power, hence the division by 10 and the square root taken for each gain further down.
  const double level = std::pow(10.0, speech_dbfs / 10.0);
  size_t at = set.lead;
  for (const NsVoice& voice : set.voices) {
    // Each voice is measured from its own onset, so that leading silence does not make it louder
    // than the others.
    const double active = active_power(voice.speech, voice.lead, voice.speech.size(), set.rate);
    if (active <= 0.0) throw std::invalid_argument("make_ns_voice_scene: a silent voice " + voice.file);
    const double gain = std::sqrt(level / active);
    for (size_t i = 0; i < voice.speech.size(); ++i) talker[at + i] = static_cast<float>(voice.speech[i] * gain);
    // Positions in the whole scene, from the voice's onset to its last sample; ns_voice_figures
    // scores just these stretches.
    v.speaks.emplace_back(at + voice.lead, at + voice.speech.size());
    at += slot;
  }
  // Set against the voices' common level and not the talker track's mean power, which the gaps
  // between the voices would pull down.
  const double noise_gain =
      std::sqrt(level * std::pow(10.0, -snr_db / 10.0) / power(set.pink, 0, set.pink.size()));
  std::vector<float> noisy(talker);
  for (size_t i = 0; i < n; ++i) noisy[i] += static_cast<float>(set.pink[i % set.pink.size()] * noise_gain);
  v.scene.clean.assign(size_t(mics), talker);
  v.scene.noisy.assign(size_t(mics), noisy);
  return v;
}

// Returns one entry per voice, in the order they speak, or none when the output is too short, the
// lead is under half a second or nobody speaks.
std::vector<NsFigures> ns_voice_figures(const NsSceneSet& set, const NsVoiceScene& scene,
                                        const std::vector<float>& out) {
  const std::vector<float>& ref = scene.scene.clean[0];
  const size_t rate = size_t(set.rate), n = ref.size();
  if (out.size() < n || scene.lead < rate / 2 || scene.speaks.empty()) return {};
  // One latency is found over all the voices together, so that a single voice cannot settle on a
  // lag of its own.
  const size_t latency = best_lag(ref, out, scene.speaks.front().first, scene.speaks.back().second, rate / 5);
  const std::vector<float> moved(out.begin() + long(latency), out.end());
  // The noise is measured once, before the first voice, and the same figure is given to each.
  const double noise_drop = noise_drop_db(scene.scene.noisy[0], moved, rate, scene.lead);
  std::vector<NsFigures> all;
  for (const auto& [b, e] : scene.speaks) {
    NsFigures f;
    f.latency = latency;
    f.noise_drop_db = noise_drop;
    // Every voice is followed by kNsVoiceGap of noise, more than any
    // latency the search allows, so the moved output covers its stretch.
    talker_figures(ref, scene.scene.noisy[0], moved, b, e, set.rate, &f);
    all.push_back(f);
  }
  return all;
}

namespace {

// At 10 kHz a frame lasts 25.6 ms and a hop 12.8 ms, so a segment of 30 hops covers 384 ms.
constexpr size_t kStoiFrame = 256, kStoiHop = 128, kStoiFft = 512, kStoiBands = 15, kStoiSegment = 30;

// The symmetric window without its zero ends: 0.5 - 0.5 cos(2 pi (i + 1) / (n + 1)).
std::vector<double> stoi_window() {
  std::vector<double> w(kStoiFrame);
  for (size_t i = 0; i < kStoiFrame; ++i)
    w[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i + 1) / double(kStoiFrame + 1));
  return w;
}

// Frame starts: every hop while a whole frame and one sample more fit.
size_t stoi_frames(size_t n) { return n > kStoiFrame ? (n - kStoiFrame - 1) / kStoiHop + 1 : 0; }

// 1/3-octave band envelopes [band][frame] of x at 10 kHz.
std::vector<std::vector<double>> stoi_bands(const std::vector<float>& x, const std::vector<double>& w) {
  // Band k spans the bins nearest to 150 Hz * 2^((2k - 1) / 6) up to
  // (without) the one nearest to 150 Hz * 2^((2k + 1) / 6).
  size_t edge[kStoiBands + 1];
  // For k = 0 the edge is 133.6 Hz, bin 6.84, so 7; for k = 1 it is 168.4 Hz, so 9, and band 0
  // sums bins 7 and 8. The last edge is bin 219, below the cap.
  for (size_t k = 0; k <= kStoiBands; ++k) {
    const double hz = 150.0 * std::pow(2.0, (2.0 * double(k) - 1.0) / 6.0);
    edge[k] = std::min<size_t>(size_t(std::lround(hz * double(kStoiFft) / 10000.0)), kStoiFft / 2);
  }
  qk::pfft::Plan* plan = fft_plan(kStoiFft);
  if (!plan) throw std::runtime_error("stoi: no FFT plan");
  const size_t frames = stoi_frames(x.size());
  std::vector<std::vector<double>> bands(kStoiBands, std::vector<double>(frames));
  std::vector<float> buf(kStoiFft);
  std::vector<double> power(kStoiFft / 2 + 1);
  for (size_t m = 0; m < frames; ++m) {
    // Needed for each frame, because the transform works in place and overwrites the upper half,
    // which has to be zero padding again.
    std::fill(buf.begin(), buf.end(), 0.0f);
    for (size_t i = 0; i < kStoiFrame; ++i) buf[i] = float(x[m * kStoiHop + i] * w[i]);
    qk::pfft::forward(plan, buf.data(), buf.data());
    // Packed: r0, (r1, i1), ..., r(N/2).
    power[0] = double(buf[0]) * buf[0];
    power[kStoiFft / 2] = double(buf[kStoiFft - 1]) * buf[kStoiFft - 1];
    // Bin j lies at 2j - 1 and 2j: bin 1 in buf[1] and buf[2], bin 255 in buf[509] and buf[510].
    for (size_t j = 1; j < kStoiFft / 2; ++j)
      power[j] = double(buf[2 * j - 1]) * buf[2 * j - 1] + double(buf[2 * j]) * buf[2 * j];
    for (size_t k = 0; k < kStoiBands; ++k) {
      double sum = 0.0;
      for (size_t j = edge[k]; j < edge[k + 1]; ++j) sum += power[j];
      bands[k][m] = std::sqrt(sum);
    }
  }
  return bands;
}

}  // namespace

// Scores how well the processed signal's band envelopes follow the clean one's, as the mean
// correlation over all segments and bands. Lengths must match and the two must already be aligned
// in time; too little speech gives NaN.
double stoi(const std::vector<float>& clean, const std::vector<float>& processed, int rate) {
  if (clean.size() != processed.size() || rate <= 0) throw std::invalid_argument("stoi: signals of one length");
  const std::vector<float> x = rate == 10000 ? clean : resample(clean, rate, 10000);
  const std::vector<float> y = rate == 10000 ? processed : resample(processed, rate, 10000);
  const std::vector<double> w = stoi_window();

  // Frames of the clean signal more than 40 dB below its loudest leave
  // both signals; the rest are overlap-added again, one after another.
  const size_t frames = stoi_frames(x.size());
  std::vector<double> level(frames);
  for (size_t m = 0; m < frames; ++m) {
    double e = 0.0;
    for (size_t i = 0; i < kStoiFrame; ++i) {
      const double v = x[m * kStoiHop + i] * w[i];
      e += v * v;
    }
    // The tiny addend keeps the logarithm finite for a frame of pure zeros, which comes out at
    // -3000 dB.
    level[m] = 10.0 * std::log10(e / double(kStoiFrame) + 1e-300);
  }
  // With no frames there is no largest element to read, so the case is caught here.
  const double loudest = frames ? *std::max_element(level.begin(), level.end()) : 0.0;
  std::vector<float> xs, ys;
  size_t kept = 0;
  for (size_t m = 0; m < frames; ++m) {
    // Decided on the clean signal alone and applied to both, which keeps them in step.
    if (level[m] - loudest + 40.0 <= 0.0) continue;
    // Counts kept frames only, which closes the gaps: frames 0, 1 and 5 land at samples 0, 128 and
    // 256.
    const size_t at = kept++ * kStoiHop;
    // Growing adds zeros only beyond the old end, so the half shared with the frame before keeps
    // its sum.
    xs.resize(at + kStoiFrame, 0.0f);
    ys.resize(at + kStoiFrame, 0.0f);
    for (size_t i = 0; i < kStoiFrame; ++i) {
      xs[at + i] += float(x[m * kStoiHop + i] * w[i]);
      ys[at + i] += float(y[m * kStoiHop + i] * w[i]);
    }
  }
  const auto xb = stoi_bands(xs, w), yb = stoi_bands(ys, w);
  const size_t n = xb[0].size();
  // Framing the joined signal again yields one frame fewer than were kept. It takes 31 kept
  // frames, 4096 samples, to reach the 30 of one segment.
  if (n < kStoiSegment) return std::numeric_limits<double>::quiet_NaN();

  // Per segment of 30 frames and band: the processed envelope scaled to
  // the clean one's energy, clipped at 15 dB above it, and correlated.
  const double clip = 1.0 + std::pow(10.0, 15.0 / 20.0), eps = 1e-20;
  double total = 0.0;
  size_t count = 0;
  double a[kStoiSegment], b[kStoiSegment];
  // Segments move on by a single frame, so n frames give n - 29 of them, each counted once per
  // band.
  for (size_t end = kStoiSegment; end <= n; ++end) {
    for (size_t k = 0; k < kStoiBands; ++k) {
      double ex = 0.0, ey = 0.0;
      for (size_t t = 0; t < kStoiSegment; ++t) {
        a[t] = xb[k][end - kStoiSegment + t];
        b[t] = yb[k][end - kStoiSegment + t];
        ex += a[t] * a[t];
        ey += b[t] * b[t];
      }
      // The eps guards against a silent processed band, whose envelope then simply stays zero.
      const double alpha = std::sqrt(ex / (ey + eps));
      double ma = 0.0, mb = 0.0;
      for (size_t t = 0; t < kStoiSegment; ++t) {
        // The limit is 1 + 10^0.75, about 6.62 times the clean envelope, so the excess over it is
        // at most 15 dB above the clean value. This bounds what one badly distorted frame can do.
        b[t] = std::min(alpha * b[t], clip * a[t]);
        ma += a[t];
        mb += b[t];
      }
      ma /= double(kStoiSegment);
      mb /= double(kStoiSegment);
      double sab = 0.0, saa = 0.0, sbb = 0.0;
      // A separate pass, because the means must be those of the envelopes after scaling and
      // clipping.
      for (size_t t = 0; t < kStoiSegment; ++t) {
        sab += (a[t] - ma) * (b[t] - mb);
        saa += (a[t] - ma) * (a[t] - ma);
        sbb += (b[t] - mb) * (b[t] - mb);
      }
      // A band whose envelope does not vary has no correlation; eps turns it into 0 instead of a
      // division by zero, and it still counts in the mean.
      total += sab / (std::sqrt(saa) * std::sqrt(sbb) + eps);
      ++count;
    }
  }
  // At least one segment was scored when this is reached, so count is 15 or more.
  return total / double(count);
}

}  // namespace qktest

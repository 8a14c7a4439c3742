/*
 * Scales the second microphone so that its background noise matches the first. process turns both
 * channels into spectra, estimate_gain runs one noise analyser per channel on them, and the
 * resulting factor multiplies channel 1 in the time domain. Each analyser carries its own smoothed
 * power, noise floor and ring of flags from frame to frame, so frames have to arrive in order. The
 * level totals and the current gain live in m_gain. The optional dump files record the signal
 * before and after the gain.
 */
#include "MicCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "qorvak_fft.h"

namespace qk::echoguard {
namespace {

constexpr float kPowerSmooth = 0.3f;     // weight of the new frame in S
constexpr float kNoiseRise = 0.998f;     // N follows a rising S slowly ...
// For a steady S the rise settles at N = S: 0.04999933 * (1 - 0.96) is about 0.002, just what the
// factor 0.998 takes away.
constexpr float kNoiseRiseGain = 0.04999933f;
constexpr float kNoiseRiseRef = 0.96f;
constexpr float kCleanFloor = 0.002f;    // clean power never below this share of N
constexpr float kLevelSmooth = 0.85f;
constexpr float kRatioSmooth = 0.98f;
constexpr float kNoiseRatio = 3.0f;      // R below this flags a noise frame
constexpr float kLevelRatio = 2.0f;      // R above this gives no level
constexpr float kMinMagnitude = 0.0035f;
constexpr int kFirstFrames = 5;          // frames ignored while the trackers settle

}  // namespace

float CalibNoiseAnalyser::analyse(const float* X) {
  float P[kCalibBins];
  for (int k = 0; k < kCalibBins; ++k) P[k] = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1];
  if (!started) {
    started = true;
    std::copy(P, P + kCalibBins, S.begin());
    std::copy(P, P + kCalibBins, N.begin());
  } else {
    for (int k = 0; k < kCalibBins; ++k) {
      const float s_new = kPowerSmooth * P[k] + (1.0f - kPowerSmooth) * S[size_t(k)];
      float& n = N[size_t(k)];
      // A fall of S is taken over at once, while a rise enters only through small weights. The
      // rise needs the previous S, so S is stored after N.
      if (n <= s_new)
        n = kNoiseRise * n + kNoiseRiseGain * (s_new - kNoiseRiseRef * S[size_t(k)]);
      else
        n = s_new;
      S[size_t(k)] = s_new;
    }
  }

  double residual = 0.0, magnitude = 0.0;
  for (int k = kCalibFirstLevelBin; k < kCalibBins; ++k) {
    const float n = N[size_t(k)];
    // A bin with P = 0 gives minus infinity here and takes the first branch below.
    const float snr = 10.0f * std::log10(P[k] / (n + 1e-16f));
    // Over-subtraction factor: 0 dB gives 4, 10 dB gives 2.5 and 20 dB gives 1, so a bin near the
    // noise loses more than a strong one.
    float a;
    if (snr < -5.0f)
      a = 5.0f;
    else if (snr > 20.0f)
      a = 1.0f;
    else
      a = 4.0f - 3.0f * snr / 20.0f;
    const float clean = std::max(P[k] - a * n, kCleanFloor * n);
    // What is left of X after removing the clean estimate along X's own
    // phase; for X = 0 that is the clean magnitude itself.
    const float mag = std::sqrt(P[k]);
    residual += std::fabs(mag - std::sqrt(clean));
    magnitude += mag;
  }
  constexpr int count = kCalibBins - kCalibFirstLevelBin;
  // With P = N in each bin, a is 4 and clean rests on its floor of 0.002 N. About 96 percent of
  // the magnitude is then residual and v / level is near 1.05, well below kNoiseRatio.
  const float level = float(residual / count);
  const float v = float(magnitude / count);
  L = kLevelSmooth * L + (1.0f - kLevelSmooth) * v;
  R = kRatioSmooth * R + (1.0f - kRatioSmooth) * v / (level + 1e-16f);
  if (!std::isfinite(R)) R = 0.0f;

  const uint8_t flag = (R < kNoiseRatio && L > kMinMagnitude) ? 1 : 0;
  // flag_pos still points at the oldest entry, so the count can drop that flag and add the new one
  // without summing the ring.
  flag_count += int(flag) - int(flags[size_t(flag_pos)]);
  flags[size_t(flag_pos)] = flag;
  if (++flag_pos == kCalibFlagHistory) flag_pos = 0;

  if (R > kLevelRatio || L < kMinMagnitude) return 0.0f;
  return level;
}

MicCalibration::MicCalibration(int samplerate, bool dumps)
    : m_frame(std::max(samplerate / 100, 0)), m_bins(m_frame + 1) {
  for (auto& s : m_stft) {
    s = qorvak_stft_create();
    qorvak_stft_init(s, 2 * m_frame, 1, m_frame);
  }
  // The estimator reads bins 0..160 whatever the frame.
  m_spectrum.assign(size_t(2 * std::max(m_bins, kCalibBins)) * 2, 0.0f);
  m_interleaved.assign(size_t(2 * m_frame), 0.0f);
  if (dumps) {
    // Never through a link: it could make the audio land in another file.
    m_in_dump = platform::open_nofollow(platform::native_path("C:/QorvakTest/Cali_Input.pcm"), "ab+");
    m_out_dump = platform::open_nofollow(platform::native_path("C:/QorvakTest/Cali_Output.pcm"), "ab+");
  }
}

MicCalibration::~MicCalibration() {
  for (auto& s : m_stft) qorvak_stft_release(s);
  if (m_in_dump) fclose(m_in_dump);
  if (m_out_dump) fclose(m_out_dump);
}

float MicCalibration::estimate_gain() {
  CalibGainState& g = m_gain;
  ++g.frames;
  if (g.calc_count >= kCalibMaxCount) return g.gain;
  const int stride = 2 * std::max(m_bins, kCalibBins);
  const float level0 = g.channel[0].analyse(m_spectrum.data());
  const float level1 = g.channel[1].analyse(m_spectrum.data() + stride);
  // Both analysers have run by now, so their trackers stay current while channel 1 is still short
  // of noise flags.
  if (g.channel[1].flag_count < kCalibMinNoiseFlags) return g.gain;
  if (g.frames > kFirstFrames && level0 != 0.0f && level1 != 0.0f && g.calc_count < kCalibMaxCount) {
    ++g.calc_count;
    g.total0 += level0;
    g.total1 += level1;
  }
  // A ratio of sums lets louder noise frames weigh more than a mean of ratios would; totals of 6
  // and 3 give a gain of 2.
  float gain = (g.total0 != 0.0f && g.total1 != 0.0f) ? g.total0 / (g.total1 + 1e-16f) : 1.0f;
  gain = std::min(gain, kCalibMaxGain);
  if (gain == 0.0f || g.calc_count == 0) gain = 1.0f;
  g.gain = gain;
  return gain;
}

void MicCalibration::dump(FILE* fp, const float* planar) {
  if (!fp) return;
  for (int n = 0; n < m_frame; ++n) {
    m_interleaved[size_t(2 * n)] = planar[n];
    m_interleaved[size_t(2 * n + 1)] = planar[m_frame + n];
  }
  fwrite(m_interleaved.data(), sizeof(float), m_interleaved.size(), fp);
}

void MicCalibration::process(const float* in, float* out) {
  // Has to match the size set in the constructor: at 48 kHz there are 481 bins, so channel 1
  // starts at float 962.
  const int stride = 2 * std::max(m_bins, kCalibBins);
  qorvak_time_to_frequency(m_stft[0], in, m_frame, m_spectrum.data(), nullptr);
  qorvak_time_to_frequency(m_stft[1], in + m_frame, m_frame, m_spectrum.data() + stride, nullptr);

  float gain = estimate_gain();
  if (m_gain.calc_count <= kCalibWarmCount) gain = kCalibWarmGain;
  log_debug("Calibration gain_val = [%f], m_pcail->calc_count = [%d]", double(gain), int(m_gain.calc_count));

  // Written before out is touched, because in and out may be the same buffer.
  dump(m_in_dump, in);
  if (out != in) std::memmove(out, in, sizeof(float) * size_t(m_frame));
  for (int n = 0; n < m_frame; ++n) out[m_frame + n] = gain * in[m_frame + n];
  dump(m_out_dump, out);
}

}  // namespace qk::echoguard

/*
 * Turns the noise that the network removed from a microphone frame into a loudspeaker gain in dB.
 * speaker_gain_step drives one frame: the EnergyVAD gate must report a quiet far end, then the
 * removed part of the spectrum is rebuilt and handed to noise_auto_gain, whose A-weighted level
 * feeds a noise estimate and a gain that moves in small steps. The rounded gain reaches render_vol
 * only after it has held still for a run of frames. A frame the gate rejects still moves the
 * gate's window but leaves the estimator state as it was.
 */
#include "NoiseGain.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "JsonParams.h"
#include "QKGNA.h"
#include "SpectralOps.h"
#include "log.h"

namespace qk::accelnr {

namespace {

constexpr const char* kTag = "qorvak_accelnr";
// Frames counted below this are simply averaged; the minimum tracker decides from frame 50 on.
constexpr int kWarmupFrames = 50;
// Length of one minimum search, in frames that passed the gate.
constexpr int kHoldFrames = 250;
constexpr int kRepeatsBeforeWrite = 8;  // the ninth repeat in a row writes

}  // namespace

// W[k] = A(fw) / A(1000 Hz), fw = (16000 / pi) tan(pi k 50 / 16000): the
// A-weighting curve (poles 20.598997, 107.65265, 737.86223, 12194.217 Hz)
// at the bilinear-warped frequency of each 50 Hz bin.
const float kAWeights[kWeightBins] = {
    0.0f, 0.0306512776f, 0.110395268f, 0.200021672f, 0.287049522f, 0.368691858f,
    0.444419844f, 0.514209876f, 0.578192357f, 0.636582745f, 0.689660524f, 0.737752467f,
    0.781215235f, 0.820418927f, 0.855733189f, 0.887516582f, 0.91610917f, 0.941827914f,
    0.964964298f, 0.985783604f, 1.00452536f, 1.02140453f, 1.03661317f, 1.05032229f,
    1.06268382f, 1.07383253f, 1.08388783f, 1.09295551f, 1.10112926f, 1.10849208f,
    1.11511756f, 1.12107096f, 1.12641021f, 1.13118677f, 1.13544641f, 1.13922989f,
    1.1425735f, 1.14550961f, 1.14806711f, 1.15027182f, 1.15214679f, 1.15371267f,
    1.1549879f, 1.15598901f, 1.15673077f, 1.15722641f, 1.15748776f, 1.15752537f,
    1.15734869f, 1.15696612f, 1.15638512f, 1.15561233f, 1.15465361f, 1.15351409f,
    1.15219829f, 1.15071011f, 1.14905294f, 1.14722962f, 1.14524256f, 1.1430937f,
    1.14078462f, 1.13831648f, 1.1356901f, 1.13290597f, 1.12996425f, 1.12686482f,
    1.12360724f, 1.12019084f, 1.11661465f, 1.11287747f, 1.10897784f, 1.1049141f,
    1.10068433f, 1.0962864f, 1.09171796f, 1.08697647f, 1.08205915f, 1.07696306f,
    1.07168502f, 1.0662217f, 1.06056954f, 1.05472482f, 1.04868363f, 1.04244186f,
    1.03599525f, 1.02933937f, 1.02246958f, 1.01538112f, 1.00806905f, 1.00052828f,
    0.992753566f, 0.98473953f, 0.976480661f, 0.967971323f, 0.959205771f, 0.950178156f,
    0.940882547f, 0.931312941f, 0.92146328f, 0.911327479f, 0.900899438f, 0.890173075f,
    0.879142352f, 0.867801306f, 0.856144086f, 0.844164989f, 0.831858509f, 0.819219381f,
    0.806242635f, 0.792923654f, 0.77925824f, 0.765242683f, 0.750873837f, 0.736149201f,
    0.721067013f, 0.705626345f, 0.689827206f, 0.673670654f, 0.657158917f, 0.640295518f,
    0.623085407f, 0.605535104f, 0.587652842f, 0.569448721f, 0.550934864f, 0.532125575f,
    0.513037499f, 0.493689784f, 0.474104238f, 0.454305481f, 0.434321089f, 0.414181728f,
    0.393921268f, 0.373576884f, 0.353189129f, 0.332801978f, 0.312462842f, 0.292222537f,
    0.272135217f, 0.252258254f, 0.232652068f, 0.213379893f, 0.194507497f, 0.176102824f,
    0.158235589f, 0.140976793f, 0.124398197f, 0.10857172f, 0.093568804f, 0.0794597206f,
    0.0663128558f, 0.0541939658f, 0.043165426f, 0.0332854857f, 0.0246075423f, 0.0171794532f,
    0.0110428991f, 0.00623281525f, 0.00277690457f, 0.000695244761f, 0.0f,
};

void parse_volume_params(const nlohmann::json& obj, NoiseGainParams& p) {
  using common::json_float;
  using common::read_key;
  read_key(obj, "noise_alpha", p.noise_alpha, json_float, kTag);
  read_key(obj, "noise_gamma", p.noise_gamma, json_float, kTag);
  read_key(obj, "noise_hi_thresh", p.noise_hi_thresh, json_float, kTag);
  read_key(obj, "noise_lo_thresh", p.noise_lo_thresh, json_float, kTag);
  read_key(obj, "vol_up_range", p.vol_up_range, json_float, kTag);
  read_key(obj, "vol_up_scale", p.vol_up_scale, json_float, kTag);
  read_key(obj, "vol_down_range", p.vol_down_range, json_float, kTag);
  read_key(obj, "vol_down_scale", p.vol_down_scale, json_float, kTag);
  read_key(obj, "vol_adj_step", p.vol_adj_step, json_float, kTag);
  read_key(obj, "rve_msak", p.rve_msak, json_float, kTag);
  // Takes any JSON number, whole ones included, so 15 works as well as 15.0.
  auto json_double = [](const nlohmann::json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  };
  read_key(obj, "low_threshold", p.low_threshold, json_double, kTag);
  read_key(obj, "high_threshold", p.high_threshold, json_double, kTag);
  read_key(obj, "smoothing_factor", p.smoothing_factor, json_double, kTag);
  read_key(obj, "noise_frames", p.noise_frames, common::json_int, kTag);
  read_key(obj, "refer_low_threshold", p.refer_low_threshold, json_float, kTag);
}

// The parameters are copied, so the caller's struct need not outlive the state. The caller owns
// the result and gives it back through noise_gain_free.
NoiseGainState* noise_gain_create(const NoiseGainParams* p) {
  if (!p) return nullptr;
  auto* s = new NoiseGainState;
  s->params = *p;
  return s;
}

void noise_gain_free(NoiseGainState* s) { delete s; }

float weighted_spectrum_rms(const float* X, int n) {
  // Keeps k inside kAWeights when the spectrum is longer than the table.
  n = std::min(n, kWeightBins);
  double energy = 0.0, weights = 0.0;
  for (int k = 0; k < n; ++k) {
    const double w2 = double(kAWeights[k]) * double(kAWeights[k]);
    energy += (double(X[2 * k]) * X[2 * k] + double(X[2 * k + 1]) * X[2 * k + 1]) * w2;
    weights += w2;
  }
  // The weight of bin 0 is 0, so n = 1 leaves a zero weight sum that must not be divided by.
  if (n <= 0 || weights <= 0.0) return 0.0f;
  return float(std::sqrt(energy / (double(n) * weights)));
}

float noise_auto_gain(NoiseGainState* s, const float* X, int n) {
  if (!s || !X || n <= 0 || s->params.active == 0) return 0.0f;
  const NoiseGainParams& p = s->params;
  // Stops at INT_MAX so that a long run cannot overflow and fall back into the warm-up.
  if (s->count < INT_MAX) ++s->count;
  const float m = weighted_spectrum_rms(X, n);
  s->smoothed = 0.3f * m + 0.7f * s->smoothed;
  --s->hold;
  if (s->count < kWarmupFrames) {
    // noise still holds the previous frame's value here, so both minima follow the average until
    // the search starts.
    s->running_min = s->candidate_min = s->noise;
  } else if (s->hold > 0) {
    s->running_min = std::min(s->running_min, s->smoothed);
    s->candidate_min = std::min(s->candidate_min, s->smoothed);
  } else {
    // hold counts down from 0 through the warm-up, so frame 50 lands here at once and opens the
    // first window. Afterwards this runs once in 250 frames. Taking candidate_min, the minimum of
    // the last window alone, lets running_min rise again when the noise floor has gone up.
    s->hold = kHoldFrames;
    s->running_min = std::min(s->candidate_min, s->smoothed);
    s->candidate_min = s->smoothed;
  }
  // The warm-up alpha makes noise the plain mean so far: frame 1 gives alpha 0 and noise = m,
  // frame 2 gives 0.5, frame 4 gives 0.75.
  const float alpha = s->count < kWarmupFrames ? 1.0f - 1.0f / float(s->count) : p.noise_alpha;
  // After the warm-up only frames near the floor count. With a gamma of 2.5 and a minimum of 0.01,
  // a frame at 0.02 is averaged in and one at 0.03 is left out.
  if (s->running_min * p.noise_gamma > m || s->count < kWarmupFrames)
    s->noise = (1.0f - alpha) * m + alpha * s->noise;
  // The offset keeps the logarithm finite: zero noise reads as -100 dB.
  const float level = 20.0f * std::log10(s->noise + 1e-5f);
  float target = 0.0f;
  if (level > p.noise_hi_thresh)
    target = std::min((level - p.noise_hi_thresh) * p.vol_up_scale, p.vol_up_range);
  else if (level < p.noise_lo_thresh)
    target = std::max((level - p.noise_lo_thresh) * p.vol_down_scale, p.vol_down_range);
  // Moves at most one step per call to avoid audible jumps; with a step of 0.1, a target going
  // from 0 to 5 dB takes about 50 frames.
  if (target > s->gain + p.vol_adj_step)
    s->gain += p.vol_adj_step;
  else if (target < s->gain - p.vol_adj_step)
    s->gain -= p.vol_adj_step;
  else
    s->gain = target;
  return s->gain;
}

float round_gain_db(float b) { return std::round(b); }

// window_ is declared before levels_, so the ring is sized from the value already raised to at
// least 1.
EnergyVAD::EnergyVAD(double threshold, int window, float epsilon)
    : threshold_(threshold), window_(std::max(1, window)), epsilon_(epsilon),
      levels_(new double[size_t(window_) + 1]()) {}

int EnergyVAD::update(const float* x, int n) {
  ++frames_;
  double power = 0.0;
  for (int i = 0; i < n; ++i) power += double(x[i]) * x[i];
  // epsilon_ bounds the level from below: with 1e-7, silence or an empty block reads as -70 dB.
  const float level = 20.0f * std::log10(std::sqrt(float(n > 0 ? power / n : 0.0) + epsilon_));
  // A ring of window + 1 levels: the newest goes in before the oldest leaves.
  const int cap = window_ + 1;
  // The extra slot keeps this write off the oldest level, which is still needed for the
  // subtraction below.
  levels_[size_t((head_ + queued_) % cap)] = double(level);
  ++queued_;
  sum_ += level;
  // With a window of 15, the first 14 calls return here and the fifteenth gives the first
  // decision.
  if (queued_ < window_) return -1;
  if (queued_ > window_) {
    sum_ -= float(levels_[size_t(head_)]);
    head_ = (head_ + 1) % cap;
    --queued_;
  }
  const float mean = sum_ / float(window_);
  log_info(" frame [ %ld ] RMS [ %f ]", long(frames_), mean);
  return mean >= threshold_ ? 1 : 0;
}

void speaker_gain_step(QKGNA& m, int frame_delay, float& last_gain_db, int& gain_repeat_count) {
  if (!m.enable_noise_gain || !m.energy_vad || !m.noise_gain_state) return;
  // The gate reads one 10 ms block at 48 kHz, never more than the buffer holds.
  const int n = int(std::min(m.third_in.size(), size_t(kGateSamples)));
  // Both a loud far end (1) and a window still filling (-1) end the step, so loudspeaker sound is
  // kept out of the noise estimate.
  if (m.energy_vad->update(m.third_in.data(), n) != 0) return;
  const int row = m.delayed_row(frame_delay);
  const float* view = m.history_row(m.view16k_history, row, kViewLen);
  std::copy(view, view + kViewLen, m.noise_spec.begin());
  float* ns = m.noise_spec.data();
  // What the network kept of each bin; the rest is what it removed.
  common::magnitude_ratio(m.spec_out.data(), ns, m.noise_bin_gain, kViewBins);
  // A bin of which 0.8 was kept goes on with 0.2 of its input, phase unchanged.
  for (int k = 0; k < kViewBins; ++k) {
    m.noise_bin_gain[k] = 1.0f - m.noise_bin_gain[k];
    ns[2 * k] *= m.noise_bin_gain[k];
    ns[2 * k + 1] *= m.noise_bin_gain[k];
  }
  const float b = noise_auto_gain(m.noise_gain_state, ns, kViewBins);
  const float c = round_gain_db(b);
  // A change sets the count to 0, the next eight repeats read 0 to 7, and the ninth reads 8 and
  // writes. The count then restarts, so a steady gain is written again every nine frames.
  if (c == last_gain_db) {
    const int before = gain_repeat_count++;
    if (before == kRepeatsBeforeWrite) {
      if (m.render_vol) *m.render_vol = c;
      gain_repeat_count = 0;
    }
  } else {
    gain_repeat_count = 0;
  }
  last_gain_db = c;
  if (m.render_vol) log_info("noise auto adjust speaker gain [ %f ~ %f dB]", b, *m.render_vol);
}

}  // namespace qk::accelnr

/*
 * Runs one WebRTC echo canceller per microphone on 48 kHz float frames and delivers a suppressed
 * output, a linear output and a copy of the reference. Init reads the JSON parameters, sizes the
 * outputs and the near-end delay rings, and configures a canceller for each microphone. For every
 * frame, run delays the microphone, splits reference and microphone into three bands, hands the
 * reference to the canceller before the microphone, and merges the resulting bands. Init has to
 * succeed first; until then run copies its inputs through. A volume set by update_param reaches
 * the cancellers with the next frame.
 */
#include "WebAec.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "JsonParams.h"
#include "aec_core.h"
#include "log.h"

using json = nlohmann::json;
using namespace qk::echoguard;

namespace {

// The canceller gets floats in the 16-bit range, so 0.5 goes in as 16384. Both factors are powers
// of two, so scaling there and back adds no rounding of its own.
constexpr float kToInt16Scale = 32768.0f;
constexpr float kFromInt16Scale = 0.000030517578125f;  // 2^-15

std::string int_text(int v) { return std::to_string(v); }
std::string float_text(float v) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%f", double(v));
  return buf;
}

}  // namespace

CWebAec::~CWebAec() {
  for (auto& ch : m_channels)
    if (ch) webrtc::WebRtcAec_Free(ch->aec);
}

// Reads the canceller's keys from the member named by the module, or (all
// but the delay and the test mode) from the top level.
void CWebAec::read_params(const void* doc_ptr) {
  const json& doc = *static_cast<const json*>(doc_ptr);
  const std::string& name = m_config.module_name;
  const json* src = nullptr;
  bool own_member = false;
  if (doc.is_object()) {
    auto it = doc.find(name);
    // A member of that name that is not an object, such as a number, counts as absent, and the
    // keys are then looked up at the top level.
    if (it != doc.end() && it->is_object()) {
      src = &*it;
      own_member = true;
    } else {
      src = &doc;
    }
  }
  // Reached with valid JSON that is not an object, such as an array; the parameters then keep
  // their present values.
  if (!src) return;

  // A key of the wrong type keeps its default.
  auto bad = [&](const char*) { log_error("[%s] param is not json format: %s", name.c_str(), m_config.param.c_str()); };
  // A missing key leaves its target untouched without a message; only a value of the wrong type is
  // logged.
  auto read_i = [&](const char* key, int& target) {
    auto it = src->find(key);
    if (it == src->end()) return;
    if (!json_int(*it, target)) return bad(key);
    log_debug("%s:%s", key, int_text(target).c_str());
  };
  auto read_f = [&](const char* key, float& target) {
    auto it = src->find(key);
    if (it == src->end()) return;
    if (!json_float(*it, target)) return bad(key);
    log_debug("%s:%s", key, float_text(target).c_str());
  };

  if (own_member) read_i("aec_addDelayms", m_addDelayms);
  read_i("aec_nlpMode", m_nlpMode);
  read_i("aec_skewMode", m_skewMode);
  read_i("aec_metricsMode", m_metricsMode);
  read_i("aec_delay_logging", m_delay_logging);
  read_f("aec_div_psdw_th", m_div_psdw_th);
  read_f("aec_alpha_dts", m_alpha_dts);
  read_f("aec_hnlFbIdx_L", m_hnlFbIdx_L);
  read_f("aec_hnlFbIdx_H", m_hnlFbIdx_H);
  if (own_member) read_i("testMode", m_testMode);

  // A negative delay would make the delay line shorter than a frame, and
  // a huge one would allocate without bound.
  const int clamped = std::clamp(m_addDelayms, 0, kMaxAddDelayMs);
  if (clamped != m_addDelayms) {
    log_warn("[%s] aec_addDelayms %d outside 0..%d, using %d", name.c_str(), m_addDelayms, kMaxAddDelayMs,
             clamped);
    m_addDelayms = clamped;
  }
}

void CWebAec::Init(ModuleConfig config) {
  m_config = std::move(config);
  const ModuleConfig& c = m_config;
  const char* name = c.module_name.c_str();
  // The false argument turns exceptions off: bad text gives a discarded value, which is replaced
  // by an empty object. Set-up then goes on with the present parameter values, and ok is not
  // cleared.
  json doc = json::parse(c.param, nullptr, false);
  if (doc.is_discarded()) {
    log_error("[%s] param is not json format: %s", name, c.param.c_str());
    doc = json::object();
  }
  // Failures are collected here instead of returning early, because the pass-through in run still
  // needs the output buffers allocated below.
  bool ok = true;
  if (c.samplerate != kSampleRate) {
    log_error("[%s] samplerate = %d ,only support 48000", name, c.samplerate);
    ok = false;
  }
  if (c.module_frame_size != kFrameSize) {
    log_error("[%s] frame size = %d, only support %d", name, c.module_frame_size, kFrameSize);
    ok = false;
  }

  read_params(&doc);
  // 48 samples per millisecond, with 10 ms for the current frame itself. An added delay of 20 ms
  // gives a ring of 1440 samples, of which 960 are delay. The value must already be clamped by
  // read_params.
  m_delay_len = (m_addDelayms + 10) * 48;
  const int mics = std::max(c.mic_num, 0);
  // Outputs hold a whole frame per microphone whatever the frame size (the
  // pass-through copies module_frame_size samples per channel); the
  // reference output holds both reference channels, also for one
  // microphone.
  const int frame = std::max(c.module_frame_size, kFrameSize);
  allocate_outputs(mics, kRefChannels, frame);
  // Each Init puts the volume back to 40, so update_param has to come after it to have an effect.
  m_volume = 40;

  m_channels.clear();
  for (int i = 0; i < mics; ++i) {
    auto ch = std::make_unique<Channel>();
    ch->delay_line.assign(size_t(m_delay_len), 0.0f);
    ch->aec = webrtc::WebRtcAec_Create();
    if (!ch->aec || webrtc::WebRtcAec_Init(ch->aec, kSampleRate, kSampleRate) != 0) {
      log_error("[%s] aec init failed", name);
      ok = false;
    } else {
      log_debug("[%s] aec init successful", name);
      webrtc::AecConfig cfg{};
      cfg.nlpMode = int16_t(m_nlpMode);
      cfg.skewMode = int16_t(m_skewMode);
      cfg.metricsMode = int16_t(m_metricsMode);
      cfg.delay_logging = m_delay_logging;
      cfg.div_psdw_th = m_div_psdw_th;
      cfg.alpha_dts = m_alpha_dts;
      cfg.hnlFbIdx_L = m_hnlFbIdx_L;
      cfg.hnlFbIdx_H = m_hnlFbIdx_H;
      // A refused configuration is only logged; ok stays as it was, so the channel still cancels.
      if (webrtc::WebRtcAec_set_config(ch->aec, cfg) != 0)
        log_error("[%s] aec set config failed", name);
      else
        log_debug("[%s] aec set config successful", name);
    }
    // The channel is stored even when its canceller failed, which keeps the index equal to the
    // microphone number.
    m_channels.push_back(std::move(ch));
  }
  // Without microphones the loop above reports no failure, so this case is caught here.
  if (mics < 1) ok = false;

  std::string values;
  for (int v : {m_addDelayms, m_nlpMode, m_skewMode, m_metricsMode, m_delay_logging}) values += int_text(v) + " ";
  for (float v : {m_div_psdw_th, m_alpha_dts, m_hnlFbIdx_L}) values += float_text(v) + " ";
  values += int_text(m_testMode) + " ";
  log_debug("%s , %s : %s", "CWebAec::Init",
            "aec_addDelayms, m_aec_nlpMode, m_aec_skewMode, m_aec_metricsMode, m_aec_delay_logging, "
            "m_aec_div_psdw_th, m_aec_alpha_dts, m_aec_hnlFbIdx_L, testMode",
            values.c_str());
  m_initialised = ok;
}

// The microphone delayed by the delay line's length less one frame; with
// no extra delay the frame itself.
void CWebAec::delay_near(Channel& ch, const float* in) {
  const int len = m_delay_len;
  int w = ch.write_pos;
  for (int n = 0; n < kFrameSize; ++n) {
    ch.delay_line[size_t(w)] = in[n];
    if (++w == len) w = 0;
  }
  ch.write_pos = w;
  // After the write, the oldest frame in the ring starts at the write
  // position.
  int r = w;
  // With a ring of 1440 filled from position 0, the third write ends back at 0 and reading starts
  // there, returning the first frame 960 samples late. With a ring of one frame, the position
  // returns to its start and the frame just written comes out.
  for (int n = 0; n < kFrameSize; ++n) {
    ch.near[size_t(n)] = ch.delay_line[size_t(r)];
    if (++r == len) r = 0;
  }
}

// Expects this frame's reference to be buffered in the canceller already. The two syntheses use
// different banks because a bank keeps filter history between calls, and two signals sent through
// one would mix. Analysis and synthesis histories are separate, so one bank can serve both the
// microphone split and the suppressed output.
void CWebAec::process_channel(Channel& ch) {
  BandSet& a = ch.a;
  std::copy(ch.near.begin(), ch.near.end(), a.full.begin());
  float* near_bands[kBands] = {a.band(0), a.band(1), a.band(2)};
  a.bank.Analysis(a.full.data(), near_bands);

  // Keeps the newest kBandDelay samples of the last frame in front of the new band. With a delay
  // of 48 and bands of 160, samples 160..207 move to 0..47, the new band fills 48..207, and
  // synthesis reads 0..159.
  for (auto* d : {&ch.delayed1, &ch.delayed2}) std::memmove(d->data(), d->data() + kBandLength, kBandDelay * sizeof(float));
  std::copy(near_bands[1], near_bands[1] + kBandLength, ch.delayed1.begin() + kBandDelay);
  std::copy(near_bands[2], near_bands[2] + kBandLength, ch.delayed2.begin() + kBandDelay);

  float* nlp_bands[kBands] = {ch.nlp_bands.data(), ch.nlp_bands.data() + kBandLength,
                              ch.nlp_bands.data() + 2 * kBandLength};
  float* lin_bands[kBands] = {ch.linear_bands.data(), ch.linear_bands.data() + kBandLength,
                              ch.linear_bands.data() + 2 * kBandLength};
  webrtc::WebRtcAec_Process(ch.aec, near_bands, 1, nlp_bands, lin_bands, kBandLength, 0, 0, m_volume, m_testMode);

  // NLP: all three bands from the canceller, merged with set A.
  const float* nlp_in[kBands] = {nlp_bands[0], nlp_bands[1], nlp_bands[2]};
  a.bank.Synthesis(nlp_in, ch.nlp.data());
  // Linear: the canceller's band 0 with the delayed near-end high bands.
  const float* lin_in[kBands] = {lin_bands[0], ch.delayed1.data(), ch.delayed2.data()};
  ch.b.bank.Synthesis(lin_in, ch.linear.data());
}

// Both inputs are planar, and once initialised they are scaled in place, so the caller's buffers
// are left in the 16-bit range. A null ref counts as silence, but mic must then be valid.
void CWebAec::run(float* mic, float* ref) {
  const int mics = std::max(m_config.mic_num, 0);
  if (!m_initialised) {
    const size_t n = size_t(mics) * size_t(std::max(m_config.module_frame_size, 0));
    // The size checks keep the copies within the outputs, which may not have been allocated yet.
    if (mic && n <= m_nlp.size()) {
      std::memcpy(m_nlp.data(), mic, n * sizeof(float));
      std::memcpy(m_linear.data(), mic, n * sizeof(float));
    }
    // The reference output carries the reference as received, as it does
    // when cancelling.
    const size_t r = size_t(kRefChannels) * size_t(std::max(m_config.module_frame_size, 0));
    if (ref && r <= m_ref.size())
      std::memcpy(m_ref.data(), ref, r * sizeof(float));
    else
      std::fill(m_ref.begin(), m_ref.end(), 0.0f);
    return;
  }
  constexpr int kRefSamples = kRefChannels * kFrameSize;
  if (ref) {
    // Copied before the scaling, so the reference output keeps the range it came in with.
    std::memcpy(m_ref.data(), ref, kRefSamples * sizeof(float));
    for (int i = 0; i < kRefSamples; ++i) ref[i] *= kToInt16Scale;
  } else {
    std::fill(m_ref.begin(), m_ref.end(), 0.0f);
  }
  for (int i = 0; i < mics * kFrameSize; ++i) mic[i] *= kToInt16Scale;

  for (int c = 0; c < mics; ++c) {
    Channel& ch = *m_channels[size_t(c)];
    delay_near(ch, mic + c * kFrameSize);
    // Every microphone is cancelled against reference channel 0.
    if (ref)
      std::copy(ref, ref + kFrameSize, ch.c.full.begin());
    else
      ch.c.full.fill(0.0f);
    float* far_bands[kBands] = {ch.c.band(0), ch.c.band(1), ch.c.band(2)};
    ch.c.bank.Analysis(ch.c.full.data(), far_bands);
    // Only the lowest reference band goes to the canceller, and it must be there before
    // process_channel runs.
    webrtc::WebRtcAec_BufferFarend(ch.aec, far_bands[0], kBandLength);
    process_channel(ch);
    float* nlp_out = m_nlp.data() + c * kFrameSize;
    float* lin_out = m_linear.data() + c * kFrameSize;
    for (int n = 0; n < kFrameSize; ++n) {
      // Nothing is clipped here, so an output may exceed 1.0.
      nlp_out[n] = ch.nlp[size_t(n)] * kFromInt16Scale;
      lin_out[n] = ch.linear[size_t(n)] * kFromInt16Scale;
    }
  }
}

// Null text, or text from which no volume can be read, leaves the current volume in place.
void CWebAec::update_param(const char* text) {
  if (!text) return;
  int value = 0;
  if (!qk::echoguard::read_volume_value(text, m_config.module_name, value)) return;
  m_volume = value;
  log_debug("%s:%s", "volume_value", int_text(m_volume).c_str());
}

/*
 * Takes microphone and reference frames from a frame buffer through one of two echo cancellers and
 * stores the results back. The constructor fixes the sizes and checks the first two declared
 * dependencies once; run() relies on those flags and, unless both inputs are usable, stores the
 * microphone or silence instead of a cancelled signal. CWebAec is always built and CSmcAec only on
 * request, with m_active pointing at the one in use. update_param() moves that pointer or forwards
 * the text to the cancellers, and also switches calibration. There is no locking here, so calls on
 * one object must not overlap.
 */
#include "EchoGuard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "JsonParams.h"
#include "log.h"
#include "qk_finite.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

using json = nlohmann::json;
using namespace qk::echoguard;

namespace {

constexpr const char* kModuleName = "qorvak_echoguard";
// The order has to follow the DumpFile enum, because the same index selects the name, the open
// file and the signal written to it.
constexpr const char* kDumpNames[kDumpFiles] = {"/aec_input_near.pcm", "/aec_input_far.pcm",
                                                "/aec_output_line.pcm", "/aec_output_nlp.pcm",
                                                "/aec_output_ref.pcm"};

bool is_frame_of(const DependDesc& d, int frame) { return d.type == FB_FLOAT && d.len == frame; }

}  // namespace

EchoGuard::EchoGuard(const ModuleConfig& config) : m_config(config) {
  const ModuleConfig& c = m_config;
  m_frame = std::max(c.module_frame_size, 0);
  m_mics = std::max(c.mic_num, 0);
  // With one microphone and one reference the frame buffer is taken to be one channel wide, so
  // only the first reference plane is loaded. With four microphones and two references it is four
  // wide, and both planes are.
  m_fb_channels = std::max({c.mic_num, c.ref_num, 1});
  m_ref_channels = std::min(kRefChannels, m_fb_channels);

  // Has to run before the cancellers are built, because it sets m_smc_aec, which decides whether
  // CSmcAec exists at all.
  read_create_params();

  // Buffers hold a whole frame of the module whatever its size, so nothing
  // declared can overflow them; the cancellers pass through frames they do
  // not support.
  const size_t frame_cap = size_t(std::max(m_frame, kFrameSize));
  m_mic_in.assign(size_t(m_mics) * frame_cap, 0.0f);
  // For frames of 480 samples two channels need 960 floats, so the fixed 1920 applies; above 960
  // samples per frame the second term takes over.
  m_ref_in.assign(std::max(size_t(kRefBufferFloats), size_t(kRefChannels) * frame_cap), 0.0f);
  // Sized for the larger of the microphone and reference counts, so it can stand in for either
  // kind of output.
  m_zeros.assign(size_t(std::max(m_mics, kRefChannels)) * frame_cap, 0.0f);
  m_interleaved.assign(size_t(std::max(m_mics, kRefChannels)) * frame_cap, 0.0f);

  const auto& deps = c.dependencies;
  m_mic_ok = !deps.empty() && is_frame_of(deps[0], m_frame) && m_frame > 0 && m_mics > 0;
  m_ref_ok = deps.size() >= 2 && is_frame_of(deps[1], m_frame);
  if (!m_mic_ok)
    log_error("[%s] the microphone input must be a float frame of %d samples of at least one channel; "
              "storing silence",
              c.module_name.c_str(), m_frame);
  else if (!m_ref_ok)
    log_error("[%s] no usable echo reference input (a second float frame of %d samples); passing the "
              "microphone through",
              c.module_name.c_str(), m_frame);

  // Built even when CSmcAec takes over below, so that update_param() has a canceller to switch
  // back to.
  m_web = std::make_unique<CWebAec>();
  m_web->Init(m_config);
  m_active = m_web.get();
  if (m_smc_aec) {
    m_smc = std::make_unique<CSmcAec>();
    m_smc->Init(m_config);
    m_active = m_smc.get();
  }
}

EchoGuard::~EchoGuard() {
  for (FILE*& f : m_dumps)
    if (f) {
      fclose(f);
      f = nullptr;
    }
}

void EchoGuard::read_create_params() {
  const ModuleConfig& c = m_config;
  // Exceptions are turned off, so malformed text gives a discarded value. Valid JSON that is not
  // an object, such as [], is no error and simply leaves both switches at their defaults.
  json doc = json::parse(c.param, nullptr, false);
  bool ok = !doc.is_discarded();
  std::string why;
  if (doc.is_object()) {
    for (auto [key, target] : {std::pair<const char*, bool*>{"aec_dump", &m_aec_dump}, {"smc_aec", &m_smc_aec}}) {
      auto it = doc.find(key);
      if (it == doc.end()) continue;
      if (it->is_number()) {
        // A switch written as a number: 0 and 1 say it; any other number
        // is out of its range and leaves the switch off.
        const double v = it->get<double>();
        *target = v == 1.0;
        if (v != 0.0 && v != 1.0)
          log_warn("[%s] %s %s is outside 0..1 (false or true), false used", c.module_name.c_str(), key,
                   it->dump().c_str());
      } else if (!json_bool(*it, *target)) {
        ok = false;
        why = std::string(" (") + key + " is " + it->type_name() + ", not true or false)";
        break;
      }
      log_debug("%s:%s", key, *target ? "1" : "0");
    }
  }
  if (!ok) {
    // Built with the defaults.
    log_error("[%s] param is not json format: %s%s", c.module_name.c_str(), c.param.c_str(), why.c_str());
    // Resets both switches, including one already read: aec_dump true followed by a text value for
    // smc_aec ends with both off.
    m_aec_dump = m_smc_aec = false;
  }
  if (m_aec_dump) open_dumps();
}

void EchoGuard::open_dumps() {
  const platform::LocalTime t = platform::local_now();
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
           t.second);
  const std::string folder = std::string("C:/QorvakDump/") + stamp;
  // One folder level only: the dump root has to exist already.
  mkdir(platform::native_path(folder).c_str(), 0755);
  for (int i = 0; i < kDumpFiles; ++i) {
    // An open file is kept, since overwriting its handle would leak it. An entry left null only
    // means that dump() skips that signal.
    if (m_dumps[i]) continue;
    // A planted link must not redirect the audio into another file.
    m_dumps[i] = platform::open_nofollow(platform::native_path(folder + kDumpNames[i]), "wb");
  }
}

// Interleaved float32 frames; channels the source does not hold are
// written as silence so every frame of a file has the same width.
void EchoGuard::dump(int file, const float* planar, int channels, int written_channels) {
  FILE* f = m_dumps[file];
  if (!f) return;
  const int n = m_frame;
  // Turns planes into interleaved frames: with n = 480 and two channels, sample 3 of channel 1
  // moves from index 483 to 7. written_channels may not exceed the larger of m_mics and
  // kRefChannels, which is what m_interleaved holds.
  for (int s = 0; s < n; ++s)
    for (int ch = 0; ch < written_channels; ++ch)
      m_interleaved[size_t(s * written_channels + ch)] = (planar && ch < channels) ? planar[ch * n + s] : 0.0f;
  fwrite(m_interleaved.data(), sizeof(float), size_t(n) * size_t(written_channels), f);
}

// Null data is replaced by silence, and the channel count is capped at the known width of the
// frame buffer: a two-channel reference stored into a one-channel buffer writes only its first
// plane. The const_cast is needed because loads and stores share one descriptor type.
void EchoGuard::store(FrameBuffer* fb, const char* desc, const float* data, int channels) {
  FbDataDesc d{kModuleName, desc, const_cast<float*>(data ? data : m_zeros.data()), FB_FLOAT,
               std::min(channels, m_fb_channels), m_frame};
  fb_store_data(fb, &d);
}

void EchoGuard::run(FrameBuffer** fbp, uint32_t frame_index) {
  if (!fbp || !*fbp) return;
  FrameBuffer* fb = *fbp;
  const auto& deps = m_config.dependencies;

  if (m_mic_ok) {
    const DependDesc& d = deps[0];
    log_debug("aec run 1, name: %s, desc: %s, mic_num: %d, len_per_dim: %d", d.module.c_str(),
              d.data_desc.c_str(), m_mics, d.len);
    FbDataDesc mic{d.module.c_str(), d.data_desc.c_str(), m_mic_in.data(), d.type, m_mics, d.len};
    fb_load_data(fb, &mic, frame_index, m_config.module_frame_size);
  }
  if (m_ref_ok) {
    const DependDesc& d = deps[1];
    log_debug("aec run 2, name: %s, desc: %s, mic_num: 2, len_per_dim: %d", d.module.c_str(),
              d.data_desc.c_str(), d.len);
    FbDataDesc ref{d.module.c_str(), d.data_desc.c_str(), m_ref_in.data(), d.type, m_ref_channels, d.len};
    fb_load_data(fb, &ref, frame_index, m_config.module_frame_size);
  }

  // Comes before the branch below, so that the pass-through path also hands on a cleaned
  // microphone.
  sanitise_inputs();

  const bool three_outputs = m_config.output.size() == 3;
  // One missing input is enough to skip the canceller, and the early return also bypasses the
  // dumps and calibration.
  if (!m_mic_ok || !m_ref_ok) {
    // Nothing to cancel against: hand the microphone on unchanged.
    const float* mic = m_mic_ok ? m_mic_in.data() : m_zeros.data();
    store(fb, "output_linear", mic, m_mics);
    store(fb, "output_nlp", mic, m_mics);
    if (three_outputs) store(fb, "refer", m_zeros.data(), m_active->ref_output_channels());
    return;
  }

  run_frame();
  // Works in place on the linear output after run_frame(), so the linear dump holds the signal
  // before calibration, and the NLP output is not touched.
  if (m_calibration_on && m_calibration) {
    float* linear = m_active->linear_output();
    m_calibration->process(linear, linear);
  }
  store(fb, "output_linear", m_active->linear_output(), m_mics);
  store(fb, "output_nlp", m_active->nlp_output(), m_mics);
  if (three_outputs) store(fb, "refer", m_active->ref_output(), m_active->ref_output_channels());
}

// NaN and infinities would stay in every recursive stage of a canceller
// (filters, smoothed spectra, delay histories): they become silence here,
// before any stage sees them.
void EchoGuard::sanitise_inputs() {
  size_t replaced = 0;
  if (m_mic_ok) replaced += qk::dsp::replace_non_finite(m_mic_in.data(), size_t(m_mics) * size_t(m_frame));
  if (m_ref_ok) replaced += qk::dsp::replace_non_finite(m_ref_in.data(), size_t(m_ref_channels) * size_t(m_frame));
  // Samples are replaced in every frame, but the warning appears once per object, so a steadily
  // bad input cannot flood the log.
  if (replaced > 0 && !m_input_fault_logged) {
    m_input_fault_logged = true;
    log_warn("[%s] non-finite input samples (NaN or infinity) replaced by silence", m_config.module_name.c_str());
  }
}

void EchoGuard::run_frame() {
  // Both inputs are dumped before the canceller runs, because it may scale them in place.
  dump(kDumpNear, m_mic_in.data(), m_mics, m_mics);
  dump(kDumpFar, m_ref_in.data(), kRefChannels, kRefChannels);
  m_active->run(m_mic_in.data(), m_ref_in.data());
  dump(kDumpLinear, m_active->linear_output(), m_mics, m_mics);
  dump(kDumpNlp, m_active->nlp_output(), m_mics, m_mics);
  // The file is always two channels wide, and dump() fills a missing second channel with silence.
  // Without a reference output nothing is written.
  if (m_active->ref_output()) dump(kDumpRef, m_active->ref_output(), m_active->ref_output_channels(), kRefChannels);
}

void EchoGuard::set_calibration(bool on) {
  // Checked only on the change from off to on, since the sizes are fixed at construction. A
  // refusal returns with the flag still false.
  if (on && !m_calibration_on) {
    // Calibration works on microphones 0 and 1 of 10 ms frames at 48 kHz.
    if (m_mics < 2 || m_config.samplerate != kSampleRate || m_frame != kFrameSize) {
      log_warn("[%s] microphone calibration needs two microphones and 10 ms frames at 48000 Hz; left off",
               m_config.module_name.c_str());
      return;
    }
    // Built at the first switch-on and kept when calibration goes off, so a later switch-on reuses
    // the same object.
    if (!m_calibration) m_calibration = std::make_unique<MicCalibration>(m_config.samplerate, m_aec_dump);
  }
  m_calibration_on = on;
}

void EchoGuard::update_param(const char* text) {
  if (!text) return;
  log_debug("aec module update para: %s", text);
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    log_debug("parse error [%s]!", text);
    // A null value is not an object, so unparsable text takes the else branch below and still
    // reaches both cancellers as raw text.
    doc = json();
  }
  const bool is_obj = doc.is_object();

  if (is_obj && doc.contains("ALL_MODULE")) {
    const json& all = *doc.find("ALL_MODULE");
    // Starts as false, so an ALL_MODULE entry with EnableDeepAec absent or of a wrong type selects
    // CWebAec.
    bool deep = false;
    if (all.is_object() && all.contains("EnableDeepAec")) {
      const json& v = *all.find("EnableDeepAec");
      if (json_bool(v, deep))
        log_debug("%s:%s", "EnableDeepAec", deep ? "1" : "0");
      else
        log_warn("[%s] EnableDeepAec is not a bool: %s", m_config.module_name.c_str(), v.dump().c_str());
    }
    // Without a CSmcAec built at construction, a request for it falls back to CWebAec. Documents
    // with ALL_MODULE only choose the canceller and are not forwarded to either.
    m_active = (deep && m_smc) ? static_cast<CAecCore*>(m_smc.get()) : m_web.get();
  } else {
    // Both cancellers get the text, not just the active one, so a later switch does not bring in
    // outdated parameters.
    if (m_smc) m_smc->update_param(text);
    m_web->update_param(text);
  }

  // Calibration follows the model type of the noise suppressor in use.
  auto model_switch = [&](const char* module, int calibrated_type) {
    // The result of find is used unchecked, so the callers must first make sure that doc is an
    // object containing this key.
    const json& m = *doc.find(module);
    // Without model_lists the calibration state stays as it is; with it, a missing or non-numeric
    // current_model_type switches calibration off.
    if (!m.is_object() || !m.contains("model_lists")) return;
    int type = 0;
    auto it = m.find("current_model_type");
    if (it == m.end()) return set_calibration(false);
    if (!json_int(*it, type)) {
      log_warn("[%s] current_model_type is not a number: %s", m_config.module_name.c_str(), it->dump().c_str());
      return set_calibration(false);
    }
    log_debug("%s:%s", "current_model_type", std::to_string(type).c_str());
    // json_int cuts fractions, so 37.9 counts as 37 and switches calibration on for
    // qorvak_accelnr.
    set_calibration(type == calibrated_type);
  };
  // When a document names both modules, only qorvak_accelnr is looked at.
  if (is_obj && doc.contains("qorvak_accelnr"))
    model_switch("qorvak_accelnr", kAccelCalibrationModel);
  else if (is_obj && doc.contains("qorvak_hostnr"))
    model_switch("qorvak_hostnr", kHostCalibrationModel);
}

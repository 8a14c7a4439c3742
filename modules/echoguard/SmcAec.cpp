#include "SmcAec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "JsonParams.h"
#include "log.h"
#include "qk_finite.h"

using json = nlohmann::json;
using namespace qk::smc;

CSmcAec::~CSmcAec() { smc_core_release(m_core); }

void CSmcAec::Init(ModuleConfig config) {
  m_config = std::move(config);
  const ModuleConfig& c = m_config;
  // Nothing is read from the parameters; a broken text is still reported.
  if (json::parse(c.param, nullptr, false).is_discarded())
    log_error("[%s] param is not json format: %s", c.module_name.c_str(), c.param.c_str());

  const int mics = std::max(c.mic_num, 0);
  const int frame = std::max(c.module_frame_size, 0);
  // The reference output carries one echo estimate per microphone.
  allocate_outputs(mics, mics, frame);

  // The module hands over two reference channels; more are not available.
  m_refs = std::clamp(c.ref_num, 1, qk::echoguard::kRefChannels);
  if (c.samplerate != qk::echoguard::kSampleRate || frame != qk::echoguard::kFrameSize || mics < 1) return;
  m_arena_block.reset(new (std::nothrow) uint8_t[kArenaBytes]());
  if (!m_arena_block) {
    log_error("[%s] SMC canceller: no memory for its arena", c.module_name.c_str());
    return;
  }
  m_arena.init(m_arena_block.get(), kArenaBytes);
  m_core = smc_core_create(&m_arena, mics, m_refs, frame);
  if (!m_core) {
    log_error("[%s] SMC canceller: set-up failed, passing audio through", c.module_name.c_str());
    return;
  }
  m_initialised = true;
}

void CSmcAec::run(float* mic, float* ref) {
  const int mics = std::max(m_config.mic_num, 0);
  const size_t frame = size_t(std::max(m_config.module_frame_size, 0));
  if (!m_initialised) {
    if (!mic) return;
    std::memcpy(m_nlp.data(), mic, sizeof(float) * size_t(mics) * frame);
    std::memcpy(m_linear.data(), mic, sizeof(float) * size_t(mics) * frame);
    // As many reference channels as both the input and this buffer hold.
    const int refs = std::min({std::max(m_config.ref_num, 0), qk::echoguard::kRefChannels, m_ref_channels});
    std::fill(m_ref.begin(), m_ref.end(), 0.0f);
    if (ref) std::memcpy(m_ref.data(), ref, sizeof(float) * size_t(refs) * frame);
    return;
  }
  log_debug("CSmcAec::run+++");
  smc_core_process(m_core, mic, ref, m_linear.data(), m_nlp.data(), m_ref.data());
  // A non-finite value anywhere in the state reaches the outputs within the
  // frame and would stay in the smoothed spectra for good: start afresh and
  // hand on silence for this frame.
  const size_t n = size_t(mics) * frame;
  if (!qk::dsp::all_finite(m_linear.data(), n) || !qk::dsp::all_finite(m_nlp.data(), n) ||
      !qk::dsp::all_finite(m_ref.data(), n)) {
    smc_core_reset(m_core);
    std::fill_n(m_linear.data(), n, 0.0f);
    std::fill_n(m_nlp.data(), n, 0.0f);
    std::fill_n(m_ref.data(), n, 0.0f);
    if (!m_fault_logged) {
      m_fault_logged = true;
      log_warn("[%s] SMC canceller: non-finite state, canceller reset", m_config.module_name.c_str());
    }
  }
  log_debug("CSmcAec::run---");
}

void CSmcAec::update_param(const char* text) {
  if (!m_initialised || !text) return;
  int value = 0;
  // The WebRTC-based canceller reads the same text and names what is wrong with it.
  if (!qk::echoguard::read_volume_value(text, m_config.module_name, value, false)) return;
  m_volume = value;
  log_debug("%s:%s", "volume_value", std::to_string(m_volume).c_str());
  setVolumeData(m_core, m_volume);
}

/*
 * Runs a neural noise suppressor on one frame of audio per call. The constructor reads the
 * parameters, fixes the sizes and decides once whether the format can be processed; run_frame then
 * loads the input, calls run and stores "out" and "mask" in the frame buffer. In run, channel 0
 * goes from time to spectrum, through the suppressor and apply_mask, and back to time, and the
 * other channels receive copies of that result. The suppressor state and the STFT states carry
 * over from frame to frame, so frames must arrive in order.
 */
#include "LiteNr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "Utils.h"
#include "log.h"
#include "qorvak_fft.h"

namespace qk::litenr {

namespace {
constexpr const char* kElapseMarker = "D:/tmp/test/elapse_ns";
constexpr const char* kDumpMarker = "D:/tmp/test/dump_ns";
constexpr const char* kDumpFolder = "C:/QorvakTest/";
constexpr int kWindowType = 1;  // square-root Hann
}  // namespace

QKSCNS::QKSCNS(const ModuleConfig& config) {
  // The marker files are looked up only here, so creating one later has no effect on an existing
  // instance.
  elapse_on_ = qk::common::marker_exists(kElapseMarker);
  dump_on_ = qk::common::marker_exists(kDumpMarker);
  if (dump_on_) dump_input_ = qk::common::create_dump_file(kDumpFolder, "sns_input", this);
  timer_.enabled = elapse_on_;
  timer_.interval = 10;
  config_ = config;
  const char* name = config_.module_name.c_str();

  parse_json(config_.param.c_str());
  log_debug("[%s] param %s", name, config_.param.c_str());

  channels_ = std::max(0, config_.mic_num);
  frame_size_ = std::max(0, config_.module_frame_size);
  // The transform spans two frames, so at 48 kHz a 480-sample frame gives 960 points and 481 bins,
  // or 962 floats per channel.
  bins_ = frame_size_ + 1;
  sample_rate_ = config_.samplerate;
  const auto& deps = config_.dependencies;
  input_ok_ = !deps.empty() && deps[0].type == FB_FLOAT && channels_ > 0;
  in_len_ = input_ok_ ? (deps[0].len > 0 ? deps[0].len : frame_size_) : 0;
  check_format();

  const size_t c = size_t(channels_), f = size_t(frame_size_);
  // At least one element is kept so that data() stays usable with zero channels or a zero frame
  // size.
  in_frame_.assign(std::max<size_t>(1, c * size_t(std::max(in_len_, frame_size_))), 0.0f);
  spectra_.assign(std::max<size_t>(1, c * 2 * size_t(bins_)), 0.0f);
  aux_spectrum_.assign(2 * size_t(std::max(bins_, qk::dnn::kDnn2Bins)), 0.0f);
  out_frame_.assign(std::max<size_t>(1, c * f), 0.0f);
  mask_frame_.assign(std::max<size_t>(1, c * f), 1.0f);

  log_debug("[%s] Model type: CPU Small", name);
  dnn_ns_reset(&ns_state_, sample_rate_);
  // No STFT exists after this return, so run must test format_ok_ before it indexes stft_.
  if (!format_ok_) return;
  for (int ch = 0; ch < channels_; ++ch) {
    StftState* s = qorvak_stft_create();
    if (!s) throw std::bad_alloc();
    stft_.push_back(s);
    qorvak_stft_init(s, 2 * frame_size_, kWindowType, frame_size_);
  }
}

// The suppressor works on 161 bins of 50 Hz and gives no mask at 8 kHz; the
// host STFT holds at most 1536 points: only 16, 32 and 48 kHz with 10 ms
// frames are processed, anything else is passed through with a mask of ones.
void QKSCNS::check_format() {
  const char* name = config_.module_name.c_str();
  const bool rate_ok = sample_rate_ == 16000 || sample_rate_ == 32000 || sample_rate_ == 48000;
  // The input length must equal the frame size because the normal path steps through the channels
  // in strides of frame_size_.
  format_ok_ = input_ok_ && rate_ok && frame_size_ == sample_rate_ / 100 && in_len_ == frame_size_;
  if (format_ok_) return;
  if (!input_ok_) {
    log_error("[%s] needs one float input with at least one channel: silence and a mask of ones", name);
  } else {
    log_error("[%s] samplerate = %d, frame = %d ,only support 16000, 32000, 48000 with 10 ms frames: input passed "
              "through",
              name, sample_rate_, frame_size_);
  }
}

QKSCNS::~QKSCNS() {
  if (dump_input_) std::fclose(dump_input_);
  dump_input_ = nullptr;
  for (StftState* s : stft_) qorvak_stft_release(s);
}

void QKSCNS::parse_json(const char* text) {
  const std::string& name = config_.module_name;
  nlohmann::json doc;
  std::string error;
  if (!qk::common::parse_params(text ? text : "", doc, error)) {
    log_warn("[%s] param is not json format: %s", name.c_str(), text ? text : "");
  } else if (doc.is_object() && doc.contains(name) && doc[name].is_object()) {
    const nlohmann::json& m = doc[name];
    // Only the first entry of model_lists is read. Its model_mask becomes the exponent applied to
    // the mask: true gives 1 (mask as it is), false gives 0 (every gain is 1), and a number is
    // taken unchanged.
    auto lists = m.find("model_lists");
    if (lists == m.end()) {
      log_debug("[cpu ns]not contain key model_lists");
    } else if (!lists->is_array()) {
      log_debug("[cpu ns]model_lists\u2018s value is not array");
    } else if (!lists->empty() && lists->front().is_object()) {
      const nlohmann::json& first = lists->front();
      auto v = first.find("model_mask");
      if (v != first.end()) {
        if (v->is_boolean()) {
          mask_value_ = v->get<bool>() ? 1.0f : 0.0f;
        } else if (v->is_number()) {
          mask_value_ = v->get<float>();
        } else {
          log_warn("[%s] model_mask has a wrong type, kept %f: %s", name.c_str(), double(mask_value_),
                   v->dump().c_str());
        }
      }
    }
    auto low = m.find("enable_low_frequency");
    if (low != m.end()) {
      if (low->is_boolean()) {
        low_freq_mode_ = low->get<bool>();
      } else {
        log_warn("[%s] enable_low_frequency has a wrong type, kept %d: %s", name.c_str(), low_freq_mode_ ? 1 : 0,
                 low->dump().c_str());
      }
    }
  }
  qk::common::log_param_summary("QKSCNS::parse_json", "mask_value, low_freq_mode", mask_value_, low_freq_mode_);
}

// Clears the suppressor state only; the STFT states and the parsed parameters stay as they are.
void QKSCNS::reset() { dnn_ns_reset(&ns_state_, sample_rate_); }

void QKSCNS::run_frame(FrameBuffer** fb, uint32_t frame_index) {
  // With no channels nothing is stored at all, whereas a missing input with channels present still
  // stores silence and a mask of ones.
  if (!fb || !*fb || channels_ < 1) return;
  if (input_ok_) {
    const DependDesc& d = config_.dependencies[0];
    FbDataDesc in{d.module.c_str(), d.data_desc.c_str(), in_frame_.data(), d.type, channels_, in_len_};
    fb_load_data(*fb, &in, frame_index, config_.module_frame_size);
  }
  timer_.run([this] { run(); });
  FbDataDesc out{kLibrary, "out", out_frame_.data(), FB_FLOAT, channels_, frame_size_};
  fb_store_data(*fb, &out);
  FbDataDesc mask{kLibrary, "mask", mask_frame_.data(), FB_FLOAT, channels_, frame_size_};
  fb_store_data(*fb, &mask);
}

void QKSCNS::run() {
  const size_t f = size_t(frame_size_), b2 = 2 * size_t(bins_);
  qk::common::dump_floats(dump_input_, in_frame_.data(), std::min(frame_size_, in_len_));
  if (!format_ok_) {
    // An input of 160 samples in a 480-sample frame gives 160 copied samples and 320 zeros; a
    // missing input has length 0 and so gives pure silence.
    const size_t len = size_t(in_len_), copy = std::min(len, f);
    for (size_t c = 0; c < size_t(channels_); ++c) {
      float* out = out_frame_.data() + c * f;
      std::memcpy(out, in_frame_.data() + c * len, copy * sizeof(float));
      std::fill(out + copy, out + f, 0.0f);
    }
    std::fill(mask_frame_.begin(), mask_frame_.end(), 1.0f);
    return;
  }
  int count = 0;
  for (size_t c = 0; c < size_t(channels_); ++c)
    qorvak_time_to_frequency(stft_[c], in_frame_.data() + c * f, frame_size_, spectra_.data() + c * b2, &count);

  float* spec0 = spectra_.data();
  std::fill(aux_spectrum_.begin(), aux_spectrum_.end(), 0.0f);
  // The spectrum is both input and output here, and the second input is all zeros, refilled before
  // each call.
  dnn_ns_run(&ns_state_, sample_rate_, spec0, aux_spectrum_.data(), spec0);
  const bool narrow = sample_rate_ == 16000;
  const float* mask = narrow ? ns_state_.mask_out : ns_state_.post_gain_out;
  // At 16 kHz the mask covers all 161 bins. At higher rates there are frame_size_ gains, one fewer
  // than the bins, so mode 1 clears the last bin.
  apply_mask(spec0, mask, narrow ? 0 : 1, mask_value_);
  // The stored mask is the suppressor's own, without the exponent or the low-frequency cut below.
  for (size_t c = 0; c < size_t(channels_); ++c) std::memcpy(mask_frame_.data() + c * f, mask, f * sizeof(float));

  if (low_freq_mode_) {
    for (int k = kLowFreqFirstBin; k < frame_size_; ++k) spec0[2 * k] = spec0[2 * k + 1] = 0.0f;
  }
  qorvak_frequency_to_time(stft_[0], spec0, int(b2), out_frame_.data(), &count);
  for (size_t c = 1; c < size_t(channels_); ++c) std::memcpy(out_frame_.data() + c * f, out_frame_.data(), f * sizeof(float));
}

// Scales each bin by mask^exponent: with exponent 2 a mask of 0.5 gives a gain of about 0.25. The
// small offset keeps a zero mask from yielding infinity under a negative exponent.
void QKSCNS::apply_mask(float* spectrum, const float* mask, int mode, float exponent) {
  const int n = mode == 0 ? bins_ : frame_size_;
  for (int k = 0; k < n; ++k) {
    float g = std::pow(mask[k] + 1e-7f, exponent);
    // A negative base with a fractional exponent gives NaN; the bin then passes unscaled, so NaN
    // does not reach the inverse transform through the gain.
    if (std::isnan(g)) {
      log_error("[%s] mask is negative number: [index=%d] %f", config_.module_name.c_str(), k, double(mask[k]));
      g = 1.0f;
    }
    spectrum[2 * k] *= g;
    spectrum[2 * k + 1] *= g;
  }
  if (mode != 0) spectrum[2 * frame_size_] = spectrum[2 * frame_size_ + 1] = 0.0f;
}

}  // namespace qk::litenr

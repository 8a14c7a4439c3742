/*
 * Wraps the post filter of TestMode.cpp as a module that turns four frame-buffer inputs into one
 * stored output. The constructor settles everything once: parameters, input lengths, buffer sizes,
 * and whether frames are filtered or passed through. Each run then loads what can be loaded into
 * member buffers, works on those buffers alone and stores the result. A configuration the filter
 * can't take is logged and leads to pass-through rather than a failed construction, so later
 * frames rely on the flags set here.
 */
#include "CertMode.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "log.h"

namespace qk::certmode {
namespace {

// One set of totals for the whole process, shared by all CertMode objects in it.
qk::common::ElapseTotals g_elapse;

constexpr const char* kElapseMarker = "D:/tmp/test/elapse_test_mode";
constexpr const char* kDumpMarker = "D:/tmp/test/dump_test_mode";
constexpr const char* kDumpFolder = "D:/tmp/test/";
constexpr const char* kDumpNames[kDumps] = {"pf_1in_ref", "pf_2aec_line", "pf_3aec_nlp", "pf_4ns_out", "pf_5out"};
constexpr const char* kTag = "test_mode";
constexpr int kSampleRate = 48000;

}  // namespace

CertMode::CertMode(const ModuleConfig& config) {
  // The markers are looked up only here, so creating or deleting one later affects only objects
  // built afterwards.
  elapse_on_ = qk::common::marker_exists(kElapseMarker);
  dump_on_ = qk::common::marker_exists(kDumpMarker);
  if (dump_on_)
    for (int i = 0; i < kDumps; ++i) dumps_[i] = qk::common::create_dump_file(kDumpFolder, kDumpNames[i], this);

  config_ = config;
  // Points into the member copy, not the argument, so the copy must be made first.
  const char* name = config_.module_name.c_str();

  nlohmann::json doc;
  std::string error;
  // On a parse failure the defaults of PfModuleParams stay in force (0.85, 1.05 and mode 1) and
  // construction goes on.
  if (!qk::common::parse_params(config_.param, doc, error)) {
    log_error("[%s] param is not json format: %s", name, config_.param.c_str());
  } else {
    const nlohmann::json* scope = qk::common::param_scope(doc, config_.module_name, qk::common::ParamFallback::kNone);
    qk::common::read_param(scope, "aec_test_alpha_np", params_.alpha_np, name);
    qk::common::read_param(scope, "aec_test_psdth_L", params_.psdth_L, name);
    qk::common::read_param(scope, "aec_test_mode", params_.testMode, name);
  }

  format_ok_ = config_.samplerate == kSampleRate;
  if (!format_ok_) log_error("[%s] samplerate = %d ,only support 48000", name, config_.samplerate);

  // Negative counts become 0 before they are used in size_t products, where they would wrap to
  // huge sizes. The logs still print the configured values.
  mics_ = std::max(0, config_.mic_num);
  refs_ = std::max(0, config_.ref_num);
  frame_ = std::max(0, config_.module_frame_size);
  const auto& deps = config_.dependencies;
  four_inputs_ = deps.size() == size_t(kInputs);
  bool shape_ok = true;
  if (mics_ == 0 || refs_ == 0) {
    log_error("[%s] mic_num = %d, ref_num = %d: a channel count is zero", name, config_.mic_num, config_.ref_num);
    shape_ok = false;
  }
  // Checked only at 48 kHz: at another rate format_ok_ already rules out filtering, and a second
  // message would add nothing.
  if (format_ok_ && frame_ != kHop) {
    log_error("[%s] module frame = %d samples, only support %d", name, config_.module_frame_size, kHop);
    shape_ok = false;
  }
  // Inputs beyond the fourth are ignored here. With fewer than four, the missing ones keep length
  // 0 and loadable_ false.
  for (int i = 0; i < kInputs && i < int(deps.size()); ++i) {
    const DependDesc& d = deps[size_t(i)];
    len_[i] = d.len > 0 ? d.len : frame_;  // 0 stands for the module frame
    const int channels = i == 0 ? refs_ : mics_;
    loadable_[i] = d.type == FB_FLOAT && channels > 0;
    if (d.type != FB_FLOAT) {
      log_error("[%s] input %d (%s.%s) is not float data", name, i, d.module.c_str(), d.data_desc.c_str());
      shape_ok = false;
    } else if (format_ok_ && frame_ == kHop && len_[i] != kHop) {
      log_error("[%s] input %d (%s.%s) has %d samples per frame, only support %d", name, i, d.module.c_str(),
                d.data_desc.c_str(), len_[i], kHop);
      shape_ok = false;
    }
  }

  // Sized from the configuration, so that no load, copy or store of an
  // unsupported shape can run past them.
  auto size_for = [&](int channels, int len) {
    // The largest of the three lengths counts, so 2 channels of 160 samples in a 160-sample frame
    // still get 2 * 480 = 960 floats. The minimum of 1 keeps a valid element when there are no
    // channels.
    return std::max<size_t>(1, size_t(channels) * size_t(std::max({len, frame_, kHop})));
  };
  ref_frame_.assign(size_for(refs_, len_[0]), 0.0f);
  line_frame_.assign(size_for(mics_, len_[1]), 0.0f);
  nlp_frame_.assign(size_for(mics_, len_[2]), 0.0f);
  ns_frame_.assign(size_for(mics_, len_[3]), 0.0f);
  out_frame_.assign(size_for(mics_, frame_), 0.0f);

  // The state takes its own copy of both values, so the parameters must be read before this.
  // testMode is passed with each frame instead.
  pf_state_ = distortion_testmode_Init(params_.alpha_np, params_.psdth_L);
  // When this is true, frame_ and all four lengths equal kHop and there is at least one channel of
  // each kind; frame_routine relies on that without checking again.
  filtering_ = format_ok_ && four_inputs_ && shape_ok && pf_state_ != nullptr;

  qk::common::log_param_summary("CertMode::CertMode", "alpha_np, psdth_L, testMode", params_.alpha_np,
                                params_.psdth_L, params_.testMode);
}

CertMode::~CertMode() {
  release_test_mode(pf_state_);
  for (FILE*& f : dumps_) {
    if (f) std::fclose(f);
    f = nullptr;
  }
}

void CertMode::run(FrameBuffer** fb, uint32_t frame_index) {
  if (!fb || !*fb) return;
  const auto& deps = config_.dependencies;
  if (!four_inputs_) {
    // A failure of this module's entry, reported every frame; the inputs
    // that are not declared are never read.
    log_fatal("[%s] must be depend %s contain four depends", config_.module_name.c_str(),
              config_.depend.empty() ? "" : config_.depend[0].c_str());
  }
  float* frames[kInputs] = {ref_frame_.data(), line_frame_.data(), nlp_frame_.data(), ns_frame_.data()};
  for (int i = 0; i < kInputs && i < int(deps.size()); ++i) {
    // A skipped input keeps the zeros it was given at creation.
    if (!loadable_[i]) continue;
    const DependDesc& d = deps[size_t(i)];
    FbDataDesc desc{d.module.c_str(), d.data_desc.c_str(), frames[i], d.type, i == 0 ? refs_ : mics_, len_[i]};
    fb_load_data(*fb, &desc, frame_index, config_.module_frame_size);
  }
  qk::common::run_timed_frame(g_elapse, elapse_on_, kTag, [this] { frame_routine(); });
  FbDataDesc out{kLibrary, "output", out_frame_.data(), FB_FLOAT, mics_, frame_};
  fb_store_data(*fb, &out);
}

void CertMode::frame_routine() {
  // Whole inputs, every channel, as loaded.
  const float* frames[kInputs] = {ref_frame_.data(), line_frame_.data(), nlp_frame_.data(), ns_frame_.data()};
  // Must come before the filter, which overwrites ns_frame_ with its mask.
  for (int i = 0; i < kInputs; ++i)
    if (loadable_[i]) qk::common::dump_floats(dumps_[i], frames[i], (i == 0 ? refs_ : mics_) * len_[i]);

  if (filtering_) {
    // The post filter writes its mask over the noise suppressor's frame.
    apply_mask(pf_state_, line_frame_.data(), nlp_frame_.data(), ref_frame_.data(), ns_frame_.data(),
               params_.testMode, out_frame_.data());
    // The filter fills only the first 480 samples. With 3 microphones they are copied to offsets
    // 480 and 960; kHop is the right stride because filtering_ implies frame_ == kHop.
    for (int c = 1; c < mics_; ++c)
      std::memcpy(&out_frame_[size_t(c) * kHop], out_frame_.data(), sizeof(float) * kHop);
  } else {
    pass_through();
  }
  // Only the first channel is written, unlike the input dumps.
  qk::common::dump_floats(dumps_[4], out_frame_.data(), frame_);
}

// The linear echo-canceller output when it is declared, else silence.
void CertMode::pass_through() {
  const size_t n = size_t(frame_);
  if (!loadable_[1]) {
    std::fill(out_frame_.begin(), out_frame_.end(), 0.0f);
    return;
  }
  const size_t len = size_t(len_[1]);
  // Input and output may differ in length per channel: 160 samples into a 480-sample frame copies
  // 160 and zeroes 320, while 960 samples lose their second half.
  const size_t copy = std::min(len, n);
  for (int c = 0; c < mics_; ++c) {
    std::memcpy(&out_frame_[size_t(c) * n], &line_frame_[size_t(c) * len], copy * sizeof(float));
    std::fill(out_frame_.begin() + std::ptrdiff_t(size_t(c) * n + copy),
              out_frame_.begin() + std::ptrdiff_t(size_t(c + 1) * n), 0.0f);
  }
}

}  // namespace qk::certmode

// Mode 2: the convolution strategy of two microphones. Its beams and first
// layer come from the QOR_DMIC_*.dat file beside the model.
#include <cstdio>
#include <cstring>

#include "convolution.h"
#include "neuro_log.h"
#include "platform/paths.h"

namespace neuro {
namespace {

constexpr const char* kUnit = "noise_suppression\\lstm\\dual_mic_convolution.cpp";
// A record is this fixed name field, NUL-terminated within it, followed directly by its floats as
// raw bytes.
constexpr size_t kNameBytes = 64;
// The most values a record can carry: three digits of count.
constexpr size_t kMaxRecordValues = 999;

using conv_detail::clamp1;
using conv_detail::kLogFloor;
using conv_detail::kMagnitudeOffset;
using conv_detail::magnitude;

// Ties a full record name to the Params array it fills; the pointers lead into the Params given to
// read_records, so the table is good for that call only.
struct Record {
  const char* name;
  float* values;
};

// Closes the file on each return path of load_params; unique_ptr does not call it on a null
// pointer, so a failed fopen closes nothing.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Reads the records of an open file into `p`; an empty `error` on success.
void read_records(FILE* f, DualMicConvolution::Params& p, std::string& error) {
  // 322 is two coefficients, one per microphone, for each of 161 bins; 108 is 4 filters of 27
  // taps.
  const Record known[] = {
      {"dma_h1_abs_mean_float_161", p.h1_abs_mean},
      {"dma_h1_imag_float_322", p.h1_imag},
      {"dma_h1_real_float_322", p.h1_real},
      {"dma_h2_abs_mean_float_161", p.h2_abs_mean},
      {"dma_h2_imag_float_322", p.h2_imag},
      {"dma_h2_real_float_322", p.h2_real},
      {"module_cnn_norm_frq_cnn_bias_float_4", p.bias},
      {"module_cnn_norm_frq_cnn_weight_float_108", p.weight},
  };
  constexpr size_t kKnown = sizeof known / sizeof known[0];
  bool seen[kKnown] = {};
  // Unknown records are read into here rather than rejected, which keeps the stream lined up on
  // the next name.
  float skipped[kMaxRecordValues];
  for (;;) {
    char name[kNameBytes];
    // Zero bytes means the file ended between two records, the normal way out of the loop; 1 to 63
    // bytes is a truncated name.
    size_t got = std::fread(name, 1, kNameBytes, f);
    if (got == 0) break;
    if (got < kNameBytes) {
      error = "a record name is cut short";
      return;
    }
    // Must come before the std::string below, which reads up to the terminator and would run off
    // the array without one.
    if (!std::memchr(name, '\0', kNameBytes)) {
      error = "a record name has no end within its 64 bytes";
      return;
    }
    std::string text(name);
    size_t us = text.rfind('_');
    // At most three characters after the last underscore count: dma_h1_real_float_322 gives 322,
    // module_cnn_norm_frq_cnn_bias_float_4 gives 4. The digit check that follows keeps stoul from
    // throwing.
    std::string digits = us == std::string::npos ? std::string() : text.substr(us + 1, 3);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      error = "the value count of record [ " + text + " ] is not a number";
      return;
    }
    size_t count = size_t(std::stoul(digits));
    float* target = skipped;
    for (size_t k = 0; k < kKnown; ++k) {
      // A known name carries its array's own size in its digits.
      if (text == known[k].name) {
        // A repeated name is read over the earlier values, so the last one in the file wins.
        target = known[k].values;
        seen[k] = true;
      }
    }
    if (std::fread(target, sizeof(float), count, f) != count) {
      error = "the values of record [ " + text + " ] are cut short";
      return;
    }
  }
  // Records may come in any order, so missing ones can only be told once the file has ended.
  for (size_t k = 0; k < kKnown; ++k) {
    if (!seen[k]) {
      error = std::string("record [ ") + known[k].name + " ] is missing";
      return;
    }
  }
}

}  // namespace

DualMicConvolution::DualMicConvolution() { declare_ports(); }

// Returns 1 with params_ replaced, or 0 with params_ as it was. When several files match, the
// first one found is used.
int DualMicConvolution::load_params(std::string model_path) {
  size_t sep = model_path.find_last_of("\\/");
  // The separator of the model path is kept, so native paths stay native.
  std::string folder = sep == std::string::npos ? std::string() : model_path.substr(0, sep + 1);
  std::string pattern = folder + "QOR_DMIC_*.dat";
  write_log(kUnit, __LINE__, this, false, "dual mic config path [%s]", pattern.c_str());
  auto found = platform::find_files(pattern);
  if (found.empty()) {
    write_log(kUnit, __LINE__, this, false, "Cannot find the [ %s ] file", pattern.c_str());
    return 0;
  }
  // Serves the log only; the file is opened under the name find_files returned.
  std::string path = folder + std::string(platform::base_name(found.front()));
  write_log(kUnit, __LINE__, this, false, "dual mic config path [%s]", path.c_str());
  std::unique_ptr<FILE, FileCloser> f(std::fopen(found.front().c_str(), "rb"));
  if (!f) {
    write_log(kUnit, __LINE__, this, false, "Cannot find the [ %s ] file", pattern.c_str());
    return 0;
  }
  // Read into a copy: a damaged file leaves nothing half-loaded behind.
  auto loaded = std::make_unique<Params>();
  std::string error;
  read_records(f.get(), *loaded, error);
  if (!error.empty()) {
    write_log(kUnit, __LINE__, this, false, "dual mic config file [ %s ] refused: %s", path.c_str(), error.c_str());
    return 0;
  }
  params_ = *loaded;
  return 1;
}

// Turns one frame of both microphones into three log magnitudes per bin (microphone 0 and the two
// beams), then runs the 4 filters over three bins by three frames. It divides by the loaded
// abs_mean values, so load_params has to succeed first.
void DualMicConvolution::compute_features(float* out, const float* x0, const float* x1) {
  const Params& p = params_;
  // Drops the oldest frame and frees slot 2 for the new one; source and target overlap, hence
  // memmove.
  std::memmove(history_[0], history_[1], sizeof history_[0] * 2);
  for (int b = 0; b < kConvBins; ++b) {
    float x0r = x0[2 * b], x0i = x0[2 * b + 1], x1r = x1[2 * b], x1i = x1[2 * b + 1];
    // conj(H[2b]) X0 + conj(H[2b + 1]) X1 for both beams.
    float ar = p.h1_real[2 * b], ai = p.h1_imag[2 * b], br = p.h1_real[2 * b + 1], bi = p.h1_imag[2 * b + 1];
    // With a = i, X0 = 1 and X1 = 0 this gives y1r = 0 and y1i = -1, that is conj(i) times 1.
    float y1r = ar * x0r + ai * x0i + br * x1r + bi * x1i;
    float y1i = ar * x0i - ai * x0r + br * x1i - bi * x1r;
    ar = p.h2_real[2 * b], ai = p.h2_imag[2 * b], br = p.h2_real[2 * b + 1], bi = p.h2_imag[2 * b + 1];
    float y2r = ar * x0r + ai * x0i + br * x1r + bi * x1i;
    float y2i = ar * x0i - ai * x0r + br * x1i - bi * x1r;
    float m[kFeaturesPerBin] = {magnitude(x0r, x0i), magnitude(y1r, y1i) / p.h1_abs_mean[b],
                                magnitude(y2r, y2i) / p.h2_abs_mean[b]};
    for (int c = 0; c < kFeaturesPerBin; ++c)
      history_[2][b][c] = std::fmax(std::log(m[c] + kMagnitudeOffset), kLogFloor);
  }
  for (int r = 1; r <= kConvBins; ++r)
    for (int f = 0; f < 3; ++f)
      for (int c = 0; c < kFeaturesPerBin; ++c) padded_[r][kFeaturesPerBin * f + c] = history_[f][r - 1][c];
  for (int i = 0; i < kConvPositions; ++i) {
    // Relies on the rows of padded_ lying back to back. Tap t = 9 r + 3 f + c, so t = 13 is the
    // middle row, middle frame, first beam.
    const float* rows = padded_[i];  // rows i .. i + 2, 27 values in tap order
    for (int j = 0; j < 4; ++j) {
      const float* w = p.weight + j * kTaps;
      float sum = 0.0f;
      for (int t = 0; t < kTaps; ++t) sum += rows[t] * w[t];
      // The bias goes in before the clipping, and the four filter results of one position lie side
      // by side.
      out[i * 4 + j] = clamp1(sum + p.bias[j]);
    }
  }
}

// read_outputs comes here only in algorithm mode 3 or the teams test mode; otherwise the mask
// itself is handed out.
void DualMicConvolution::apply_mask(float* spec_out, const float* spectrum, const float* mask) {
  conv_detail::apply_mask_to_spectrum(spec_out, spectrum, mask);
}

std::unique_ptr<Strategy> new_dual_mic_convolution(Engine*, const ModeEntry&) {
  return std::make_unique<DualMicConvolution>();
}

}  // namespace neuro

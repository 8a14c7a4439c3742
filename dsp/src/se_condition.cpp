/*
 * Runs a small feed-forward network over an embedding: an affine projection with tanh, then a
 * chain of stride-2 convolutions with ReLU, each done as one matrix product over copied windows.
 * Each layer reads the map before it, and all maps stay in the caller's SeConditionMaps, from
 * which se_condition_tail copies trailing channels. The weights are one flat float block, which
 * se_read_params loads from a file and se_param_location helps to find.
 */
#include "qk_se_condition.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace qk::dsp {

namespace {

// out (rows x cols) = in x W + bias, with out preset to the bias rows.
// Row t of the input starts at in + t * in_stride.
void affine(const float* in, int rows, int k, int in_stride, const float* w, const float* bias,
            int cols, float* out) {
  for (int r = 0; r < rows; ++r) std::memcpy(out + size_t(r) * cols, bias, sizeof(float) * cols);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, cols, k, 1.0f, in, in_stride, w,
              cols, 1.0f, out, cols);
}

void relu(float* v, size_t n) {
  for (size_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
}

}  // namespace

void se_condition(const float* params, const float* embedding, SeConditionMaps& maps) {
  affine(embedding, 1, kSeEmbeddingLen, kSeEmbeddingLen, params + kSeProjWeights,
         params + kSeProjBias, kSeProjection, maps.projected);
  for (int i = 0; i < kSeProjection; ++i) maps.projected[i] = std::tanh(maps.projected[i]);
  // A zero after the projected values pads the end of the first layer's input.
  maps.projected[kSeProjection] = 0.0f;

  const float* in = maps.projected;
  float* outs[kSeLayers] = {maps.layer1, maps.layer2, maps.layer3, maps.layer4};
  for (int l = 0; l < kSeLayers; ++l) {
    // Neighbouring windows share one step. With t = 4 they start at steps 0, 2, 4 and 6, and the
    // last one reads step 8, so the input must hold 2t + 1 = 9 steps.
    const int t = kSeSteps[l], e = kSeInChannels[l], d = kSeOutChannels[l];
    // Output step s reads input steps 2s..2s+2: a row of 3E values.
    for (int step = 0; step < t; ++step)
      std::memcpy(maps.windows + size_t(step) * 3 * e, in + size_t(2 * step) * e,
                  sizeof(float) * 3 * e);
    affine(maps.windows, t, 3 * e, 3 * e, params + kSeConvWeights[l], params + kSeConvBias[l], d,
           outs[l]);
    relu(outs[l], size_t(t) * d);
    // The zero row pads the end for the next layer's last window. The last layer has no reader, so
    // nothing is written past its t rows.
    if (l + 1 < kSeLayers) std::fill(outs[l] + size_t(t) * d, outs[l] + size_t(t + 1) * d, 0.0f);
    in = outs[l];
  }
}

// Needs 0 <= keep <= d. With d = 8 and keep = 3, channels 5 to 7 of each step are packed without
// gaps.
void se_condition_tail(const SeConditionMaps& maps, int layer, int keep, float* out) {
  const int t = kSeSteps[layer], d = kSeOutChannels[layer];
  const float* map = maps.layer(layer);
  for (int s = 0; s < t; ++s)
    std::memcpy(out + size_t(s) * keep, map + size_t(s) * d + (d - keep), sizeof(float) * keep);
}

SeParamLocation se_param_location(const std::string& p) {
  SeParamLocation loc;
  const size_t sep = p.find_last_of("\\/");
  loc.folder = sep == std::string::npos ? p : p.substr(0, sep);
  const std::string name = sep == std::string::npos ? p : p.substr(sep + 1);
  const size_t us = name.rfind('_'), dot = name.rfind('.');
  const std::string text = us != std::string::npos && dot != std::string::npos && dot > us
                               ? name.substr(us + 1, dot - us - 1)
                               : std::string();
  // Set before the number is parsed, so the error returns carry it too.
  loc.pattern = loc.folder + "\\QOR_SE_DMIC_*.dat";
  try {
    size_t used = 0;
    loc.distance = std::stol(text, &used);
  } catch (const std::exception& e) {
    // An empty text, left when the name has no underscore before its last dot, makes stol throw
    // and ends here.
    loc.kind = SeParamLocation::kNotNumber;
    loc.error = e.what();
    return loc;
  }
  if (loc.distance < 1 || loc.distance > 499) {
    loc.kind = SeParamLocation::kOutOfRange;
    return loc;
  }
  // The whole path is searched, so a folder name containing 120D also selects the wide file.
  const bool wide = p.find("120D") != std::string::npos;
  loc.path = loc.folder + (wide ? "\\QOR_SE_DMIC_120D_" : "\\QOR_SE_DMIC_") + text + ".dat";
  return loc;
}

// params must have room for kSeParamBytes and changes only when kOk is returned.
SeParamRead se_read_params(const std::string& native_path, float* params) {
  std::FILE* f = std::fopen(native_path.c_str(), "rb");
  if (!f) return SeParamRead::kCannotOpen;
  // Read into a block of its own so a short file never leaves the kept
  // parameters half overwritten.
  std::unique_ptr<float[]> block(new float[kSeParamFloats]);
  const bool whole = std::fseek(f, kSeParamFileOffset, SEEK_SET) == 0 &&
                     std::fread(block.get(), 1, kSeParamBytes, f) == kSeParamBytes;
  std::fclose(f);
  if (!whole) return SeParamRead::kShort;
  std::memcpy(params, block.get(), kSeParamBytes);
  return SeParamRead::kOk;
}

}  // namespace qk::dsp

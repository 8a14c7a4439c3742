// Speaker conditioning of the two-microphone speaker-extraction networks: a
// 512-value speaker embedding goes through a tanh projection to 160 steps
// and four kernel-3, stride-2 convolutions with ReLU; the callers feed parts
// of the four maps to their networks. The weights come from a parameter
// file that sits beside the model, named after the microphone distance in
// the model's file name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qk::dsp {

inline constexpr int kSeEmbeddingLen = 512;
inline constexpr int kSeProjection = 160;
inline constexpr int kSeLayers = 4;
// Output steps, input channels and output channels of the four layers.
inline constexpr int kSeSteps[kSeLayers] = {80, 40, 20, 10};
inline constexpr int kSeInChannels[kSeLayers] = {1, 32, 32, 64};
inline constexpr int kSeOutChannels[kSeLayers] = {32, 32, 64, 128};

// The parameter block: float offsets of each part (weights row by row; a
// convolution's 3E rows are the E input channels of tap 0, then tap 1, then
// tap 2).
inline constexpr size_t kSeConvWeights[kSeLayers] = {0x00000 / 4, 0x00200 / 4, 0x03280 / 4,
                                                     0x09380 / 4};
inline constexpr size_t kSeConvBias[kSeLayers] = {0x00180 / 4, 0x03200 / 4, 0x09280 / 4,
                                                  0x21380 / 4};
inline constexpr size_t kSeProjWeights = 0x21580 / 4;
inline constexpr size_t kSeProjBias = 0x71580 / 4;
inline constexpr size_t kSeParamFloats = 0x71800 / 4;  // 116224
inline constexpr size_t kSeParamBytes = kSeParamFloats * 4;
// Where the block starts in the parameter file.
inline constexpr long kSeParamFileOffset = 11665856;

static_assert(kSeParamBytes == 464896);
static_assert(kSeConvBias[0] == kSeConvWeights[0] + 3 * 1 * 32);
static_assert(kSeConvWeights[1] == kSeConvBias[0] + 32);
static_assert(kSeConvBias[3] == kSeConvWeights[3] + 3 * 64 * 128);
static_assert(kSeProjBias == kSeProjWeights + 512 * 160);

// The four maps of one conditioning, step after step (D channels per step).
// Each keeps one zero step more than it fills: the next layer's last window
// reads it.
struct SeConditionMaps {
  float projected[kSeProjection + 1];
  float layer1[(80 + 1) * 32];
  float layer2[(40 + 1) * 32];
  float layer3[(20 + 1) * 64];
  float layer4[10 * 128];
  float windows[40 * 96];  // scratch: one layer's input windows, row by row
  const float* layer(int l) const {
    const float* maps[kSeLayers] = {layer1, layer2, layer3, layer4};
    return maps[l];
  }
};

// Computes the maps of `embedding` (512 floats) with the parameter block
// `params` (kSeParamFloats floats). No allocation.
void se_condition(const float* params, const float* embedding, SeConditionMaps& maps);

// Copies the last `keep` of the D channels of each of layer l's steps into
// out (steps x keep floats).
void se_condition_tail(const SeConditionMaps& maps, int layer, int keep, float* out);

// Where the parameter file of a model is: either a formed path or, when the
// distance in the model's file name is unusable, a wildcard pattern whose
// first match is taken. Callers log each outcome with their own lines.
struct SeParamLocation {
  enum Kind { kFormed, kNotNumber, kOutOfRange } kind = kFormed;
  std::string path;     // kFormed: the file to open
  std::string folder;   // the model's folder ("" when the path has none)
  std::string pattern;  // kNotNumber, kOutOfRange: folder + "\QOR_SE_DMIC_*.dat"
  std::string error;    // kNotNumber: the conversion error's text
  long distance = 0;    // kOutOfRange: the number read
};

// The distance is the text between the last "_" and the last "." of the
// model's file name (never of its folders: the text goes into a file
// name); 1..499 forms folder + "\QOR_SE_DMIC_[120D_]<n>.dat".
SeParamLocation se_param_location(const std::string& model_path);

// Reads the parameter block from an opened-by-path native file into params.
// False, with params unchanged, when the file cannot be opened or does not
// hold the whole block.
enum class SeParamRead { kOk, kCannotOpen, kShort };
SeParamRead se_read_params(const std::string& native_path, float* params);

}  // namespace qk::dsp

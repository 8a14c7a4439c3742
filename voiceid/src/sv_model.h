// QorvakSvModel: the CPU speaker-verification network (log spectra, a
// convolution stack, two bidirectional GRU layers, four attention heads and
// two dense layers) mapping up to 30 s of 16 kHz speech to 512 floats.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qkvid {

constexpr size_t kSvParamBytes = 11665856;
constexpr size_t kSvParamFloats = kSvParamBytes / 4;
constexpr int kSvMaxFrames = 3000;
constexpr int kSvEmbedding = 512;

// The parameter block of the parameter file, followed by norm_type (2: the
// embedding is L2-normalised).
struct SvParams {
  float data[kSvParamFloats];
  int32_t norm_type;
};

// Float offsets of the block.
namespace svoff {
constexpr size_t kWindow = 0;
constexpr size_t kConv0W = 320;
constexpr size_t kConv0B = 896;
constexpr size_t kTable = 960;
inline constexpr size_t pair(int i) { return 1040 + 41088 * static_cast<size_t>(i); }  // layers 2i, 2i+1
constexpr size_t kL8W = 165392;
constexpr size_t kL8B = 202256;
constexpr size_t kL9W = 202320;
constexpr size_t kL9B = 204368;
constexpr size_t kGru1F = 204400;
constexpr size_t kGru1B = 358960;
constexpr size_t kGru2F = 513520;
constexpr size_t kGru2B = 744880;
inline constexpr size_t att(int h) { return 976240 + 25920 * static_cast<size_t>(h); }
constexpr size_t kD1W = 1079920;
constexpr size_t kD1B = 2390640;
constexpr size_t kD2W = 2391664;
constexpr size_t kD2B = 2915952;
}  // namespace svoff

struct SvLayer {
  int in_w, out_w, in_c, out_c, k, stride, pad;
};

// Reads the 10-row layer table and checks it against the fixed weight sizes
// and the work areas; false for a table that would index past them.
bool sv_read_table(const SvParams& p, SvLayer out[10]);

// Reads the parameter file into the block; false (block untouched) for a
// missing or short file or a bad layer table.
bool load_sv_params(const std::string& path, SvParams* params);

struct SvModelState;

// Null when the block's layer table is bad or memory runs out.
SvModelState* sv_model_create(const SvParams* params);
void sv_model_destroy(SvModelState* st);
// Features of frames 0..T-1 from the 16 kHz area (window from params).
void sv_compute_features(SvModelState* st, int frames, const SvParams* params);
// The network on the features in the state; false (embedding untouched)
// when the layer table is bad or T is out of range.
bool sv_model_forward(SvModelState* st, int frames, const SvParams* params, float* embedding);
// Access for the entries and the tests.
float* sv_audio16(SvModelState* st);  // 480,160 floats
float* sv_audio48(SvModelState* st);  // 1,440,480 floats
float* sv_features(SvModelState* st);  // 3002 x 161 floats

constexpr size_t kSvAudio16 = 480160;
constexpr size_t kSvAudio48 = 1440480;

}  // namespace qkvid

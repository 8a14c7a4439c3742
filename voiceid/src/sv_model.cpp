/*
 * Computes a 512-value speaker embedding from 16 kHz audio on the CPU. Log-spectrum frames pass
 * through one fixed convolution, ten described by a table in the parameter block, two
 * bidirectional GRU layers, attention pooling over time and two dense layers. The state owns the
 * buffers, which the stages reuse and overwrite, so one state can run one pass at a time and the
 * features must be computed again before each pass. The table is checked before use because it
 * sets how far the convolutions read and write.
 */
#include "sv_model.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/paths.h"
#include "qk_mixed_radix.h"
#include "vid_log.h"

namespace qkvid {

namespace {

// BLAS never starts threads of its own on the caller's thread.
[[maybe_unused]] const bool g_blas_single_thread = [] {
  openblas_set_num_threads(1);
  return true;
}();

constexpr int kBins = 161;
constexpr int kHidden = 160;
// Two rows beyond the frame limit, because the first convolution pads this buffer in place.
constexpr size_t kFeatureCap = static_cast<size_t>(kSvMaxFrames + 2) * kBins;
// Activation buffers: room for the widest padded layer input of a 30 s pass.
constexpr size_t kActCap = 31722240;
// Convolution work area, filled a block of time rows at a time; it also
// holds the first GRU layer's output (3000 x 320) and the attention scratch.
constexpr size_t kWorkCap = 2000000;

// One direction of a GRU layer. h carries over from step to step, so reset must come before each
// new sequence.
struct GruCell {
  int in = 0;
  std::vector<float> w_ih, w_hh, b_ih, b_hh;
  float h[kHidden]{};
  float gx[3 * kHidden]{};
  float gh[3 * kHidden]{};

  // The source holds input weights, recurrent weights, input biases and recurrent biases, one
  // after another. Each has 480 rows: 160 for the reset gate, 160 for the update gate and 160 for
  // the candidate.
  void load(const float* src, int input) {
    in = input;
    const size_t nih = static_cast<size_t>(3 * kHidden) * input;
    const size_t nhh = static_cast<size_t>(3 * kHidden) * kHidden;
    w_ih.assign(src, src + nih);
    w_hh.assign(src + nih, src + nih + nhh);
    b_ih.assign(src + nih + nhh, src + nih + nhh + 3 * kHidden);
    b_hh.assign(src + nih + nhh + 3 * kHidden, src + nih + nhh + 6 * kHidden);
  }
  void reset() {
    std::memset(h, 0, sizeof h);
    std::memset(gx, 0, sizeof gx);
    std::memset(gh, 0, sizeof gh);
  }
  void step(const float* x, float* out) {
    // Both products are finished for all rows before h changes, since every row reads the whole
    // previous h.
    for (int r = 0; r < 3 * kHidden; ++r) {
      const float* wi = &w_ih[static_cast<size_t>(r) * in];
      float a = b_ih[r];
      for (int c = 0; c < in; ++c) a += wi[c] * x[c];
      gx[r] = a;
      const float* wh = &w_hh[static_cast<size_t>(r) * kHidden];
      float b = b_hh[r];
      for (int c = 0; c < kHidden; ++c) b += wh[c] * h[c];
      gh[r] = b;
    }
    for (int j = 0; j < kHidden; ++j) {
      const float r = 1.0f / (1.0f + std::exp(-(gx[j] + gh[j])));
      const float z = 1.0f / (1.0f + std::exp(-(gx[kHidden + j] + gh[kHidden + j])));
      // The reset gate scales the recurrent product, bias included, and not h before the product;
      // weights trained for the other form would give different results.
      const float n = std::tanh(gx[2 * kHidden + j] + r * gh[2 * kHidden + j]);
      // z is the share of the old state that is kept: z near 1 holds h, z near 0 replaces it with
      // the candidate.
      const float hn = (1.0f - z) * n + z * h[j];
      out[j] = hn;
    }
    std::memcpy(h, out, sizeof h);
  }
};

struct BiGru {
  GruCell fwd, bwd;
};

float elu(float x) { return x < 0.0f ? std::exp(x) - 1.0f : x; }

// Pads X in place when asked (one zero row before and after, p zero columns
// each side), then Y = bias + im2col(X) * weights, block by block.
void conv2d_im2col(float* x, int T, int width, int ch, float* y, int out_w, int out_c, int stride, int k,
                   bool pad, int p, const float* w, const float* bias, float* work) {
  const int wp = pad ? width + 2 * p : width;
  if (pad) {
    const size_t row_in = static_cast<size_t>(width) * ch;
    const size_t row_out = static_cast<size_t>(wp) * ch;
    // Last row first: padded rows are wider and sit one row further on, so going forwards would
    // overwrite input rows not yet moved. x must have room for T + 2 padded rows.
    for (int t = T - 1; t >= 0; --t) {
      float* dst = x + (static_cast<size_t>(t) + 1) * row_out;
      std::memmove(dst + static_cast<size_t>(p) * ch, x + static_cast<size_t>(t) * row_in, row_in * 4);
      std::memset(dst, 0, static_cast<size_t>(p) * ch * 4);
      std::memset(dst + static_cast<size_t>(p + width) * ch, 0, static_cast<size_t>(p) * ch * 4);
    }
    // The zero rows before and after let a kernel of 3 give T output rows for T input rows.
    std::memset(x, 0, row_out * 4);
    std::memset(x + (static_cast<size_t>(T) + 1) * row_out, 0, row_out * 4);
  }
  const int inner = k * k * ch;
  const size_t row_work = static_cast<size_t>(out_w) * inner;
  // As many time rows as fit in the work area. For the first convolution a row takes 159 * 9 =
  // 1431 floats, so a block has 1397 rows and 3000 frames take three blocks.
  const int block = static_cast<int>(std::max<size_t>(1, kWorkCap / row_work));
  for (int t0 = 0; t0 < T; t0 += block) {
    const int rows = std::min(block, T - t0);
    float* wk = work;
    for (int t = t0; t < t0 + rows; ++t) {
      for (int c = 0; c < out_w; ++c) {
        for (int a = 0; a < k; ++a) {
          // Each output position becomes one row of work: k time rows of k neighbouring columns
          // with all their channels. The weights must be stored in that same order, one row per
          // input and one column per output channel.
          const float* src = x + (static_cast<size_t>(t + a) * wp + static_cast<size_t>(c) * stride) * ch;
          std::memcpy(wk, src, static_cast<size_t>(k) * ch * 4);
          wk += static_cast<size_t>(k) * ch;
        }
      }
    }
    float* yb = y + static_cast<size_t>(t0) * out_w * out_c;
    // The product is added to what y holds (beta 1), so the bias has to be there first.
    for (int r = 0; r < rows * out_w; ++r) std::memcpy(yb + static_cast<size_t>(r) * out_c, bias, out_c * 4);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows * out_w, out_c, inner, 1.0f, work, inner, w,
                out_c, 1.0f, yb, out_c);
  }
}

// Scores each of the T rows with v * tanh(x * W + b), turns the scores into weights that sum to 1
// and writes the weighted mean row to out. scratch needs T * 161 floats: T * 160 for u, then T for
// e.
void attention_pool(const float* x, int T, float tau, const float* W, const float* b, const float* v, float* out,
                    float* scratch) {
  float* u = scratch;
  float* e = scratch + static_cast<size_t>(T) * kHidden;
  for (int i = 0; i < T; ++i) std::memcpy(u + static_cast<size_t>(i) * kHidden, b, kHidden * 4);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, T, kHidden, kHidden, 1.0f, x, kHidden, W, kHidden, 1.0f,
              u, kHidden);
  float mx = -INFINITY;
  for (int i = 0; i < T; ++i) {
    float s = 0.0f;
    const float* ui = u + static_cast<size_t>(i) * kHidden;
    for (int j = 0; j < kHidden; ++j) s += v[j] * std::tanh(ui[j]);
    // A larger tau flattens the weights, spreading attention over more frames.
    e[i] = s / tau;
    mx = std::max(mx, e[i]);
  }
  float sum = 0.0f;
  for (int i = 0; i < T; ++i) {
    // Subtracting the maximum makes the largest term exp(0) = 1, so exp cannot overflow and the
    // sum is at least 1.
    e[i] = std::exp(e[i] - mx);
    sum += e[i];
  }
  for (int i = 0; i < T; ++i) e[i] /= sum;
  cblas_sgemv(CblasRowMajor, CblasTrans, T, kHidden, 1.0f, x, kHidden, e, 1, 0.0f, out, 1);
}

}  // namespace

struct SvModelState {
  std::unique_ptr<float[]> features;
  std::unique_ptr<float[]> audio48;
  std::unique_ptr<float[]> audio16;
  std::unique_ptr<float[]> work;
  std::unique_ptr<float[]> a, b;
  BiGru gru1, gru2;
};

// Reads ten layer records and accepts only shapes that fit both the buffers and the fixed weight
// offsets. Each layer's input width must be the previous output width, starting from 159, which a
// kernel of 3 leaves of 161 bins. out may be partly filled when the answer is false.
bool sv_read_table(const SvParams& p, SvLayer out[10]) {
  int prev_w = 159;
  for (int i = 0; i < 10; ++i) {
    int32_t r[8];
    std::memcpy(r, p.data + svoff::kTable + 8 * i, sizeof r);
    SvLayer L{r[0], r[1], r[2], r[3], r[4], r[5], r[6]};
    const bool even = i % 2 == 0;
    // Kernels alternate 3, 1, 3, 1, and only the last layer narrows to 32 channels. The forward
    // pass finds weights by layer number, so other sizes would read the wrong ones.
    const int want_k = even ? 3 : 1;
    const int want_oc = i == 9 ? 32 : 64;
    if (L.in_w != prev_w || L.in_c != 64 || L.out_c != want_oc || L.k != want_k || L.stride < 1 ||
        L.stride > 1000 || L.pad < 0 || L.pad > 1000) {
      return false;
    }
    const int p_eff = even ? L.pad : 0;
    const long wp = static_cast<long>(L.in_w) + 2L * p_eff;
    // The stored output width must match the computed one: width 159 with pad 1, kernel 3 and
    // stride 2 gives (161 - 3) / 2 + 1 = 80.
    if (wp < L.k || L.out_w != (wp - L.k) / L.stride + 1) return false;
    if (static_cast<size_t>(kSvMaxFrames + 2) * static_cast<size_t>(wp) * L.in_c > kActCap) return false;
    if (static_cast<size_t>(kSvMaxFrames) * L.out_w * L.out_c > kActCap) return false;
    // At least one time row must fit in the work area, or the smallest block in conv2d_im2col
    // would overrun it.
    if (static_cast<size_t>(L.out_w) * L.k * L.k * L.in_c > kWorkCap) return false;
    if (!even) L.pad = 0;
    out[i] = L;
    prev_w = L.out_w;
  }
  // The GRU reads 160 values a frame, so the last layer must end with 5 columns of 32 channels.
  return out[9].out_w * 32 == kHidden;
}

bool load_sv_params(const std::string& path, SvParams* params) {
  FILE* f = std::fopen(platform::native_path(path).c_str(), "rb");
  if (f == nullptr) {
    VID_LOG("open params .dat failed");
    return false;
  }
  // Read into a copy so that a short file or a bad table leaves the block
  // (and the handles over it) as they were.
  std::unique_ptr<SvParams> tmp(new (std::nothrow) SvParams);
  if (!tmp) {
    std::fclose(f);
    return false;
  }
  const size_t got = std::fread(tmp->data, 1, kSvParamBytes, f);
  std::fclose(f);
  SvLayer layers[10];
  if (got != kSvParamBytes) {
    VID_LOG("params .dat too short: %zu bytes", got);
    return false;
  }
  if (!sv_read_table(*tmp, layers)) {
    VID_LOG("params .dat has a bad layer table");
    return false;
  }
  // Only the data is replaced; norm_type is left for the caller to set.
  std::memcpy(params->data, tmp->data, kSvParamBytes);
  return true;
}

SvModelState* sv_model_create(const SvParams* params) {
  SvLayer layers[10];
  if (params == nullptr || !sv_read_table(*params, layers)) return nullptr;
  std::unique_ptr<SvModelState> st(new (std::nothrow) SvModelState);
  if (!st) return nullptr;
  st->features.reset(new (std::nothrow) float[kFeatureCap]());
  st->audio48.reset(new (std::nothrow) float[kSvAudio48]());
  st->audio16.reset(new (std::nothrow) float[kSvAudio16]());
  // Written before they are read on every pass: no need to touch their
  // pages here.
  st->work.reset(new (std::nothrow) float[kWorkCap]);
  st->a.reset(new (std::nothrow) float[kActCap]);
  st->b.reset(new (std::nothrow) float[kActCap]);
  // Returning here frees whatever was allocated, since st still owns it.
  if (!st->features || !st->audio48 || !st->audio16 || !st->work || !st->a || !st->b) return nullptr;
  // Only the GRU weights are copied into the state. The convolution, attention and dense weights
  // are read from the block given to each forward pass, so that block must hold the same model.
  // The second layer takes 320 inputs, both directions of the first.
  st->gru1.fwd.load(params->data + svoff::kGru1F, 160);
  st->gru1.bwd.load(params->data + svoff::kGru1B, 160);
  st->gru2.fwd.load(params->data + svoff::kGru2F, 320);
  st->gru2.bwd.load(params->data + svoff::kGru2B, 320);
  return st.release();
}

void sv_model_destroy(SvModelState* st) { delete st; }

float* sv_audio16(SvModelState* st) { return st->audio16.get(); }
float* sv_audio48(SvModelState* st) { return st->audio48.get(); }
float* sv_features(SvModelState* st) { return st->features.get(); }

// Frames are 320 samples long and 160 apart, so audio16 must hold (frames + 1) * 160 samples. Rows
// past frames are left as they were.
void sv_compute_features(SvModelState* st, int frames, const SvParams* params) {
  float frame[320];
  float spec[2 * kBins];
  const float* win = params->data + svoff::kWindow;
  for (int t = 0; t < frames; ++t) {
    const float* s = st->audio16.get() + static_cast<size_t>(t) * 160;
    for (int i = 0; i < 320; ++i) frame[i] = s[i] * win[i];
    qk::mixedradix::forward_real(frame, 320, spec);
    float* f = st->features.get() + static_cast<size_t>(t) * kBins;
    for (int k = 0; k < kBins; ++k) {
      const float re = spec[2 * k], im = spec[2 * k + 1];
      // The small addend keeps log away from zero; the floor then lifts everything quieter to -6,
      // as log(1e-4) alone would be about -9.2.
      f[k] = std::max(-6.0f, std::log(std::sqrt(re * re + im * im) + 1e-4f));
    }
  }
}

bool sv_model_forward(SvModelState* st, int T, const SvParams* params, float* embedding) {
  SvLayer L[10];
  if (st == nullptr || params == nullptr || T < 0 || T > kSvMaxFrames || !sv_read_table(*params, L)) {
    VID_LOG("sv_model_forward refused: frames %d", T);
    return false;
  }
  const float* P = params->data;
  float* A = st->a.get();
  float* B = st->b.get();
  float* work = st->work.get();
  float z[1280];
  float y[1024];
  float e[kSvEmbedding];
  if (T > 0) {
    // Pads the features in place, shifting them down one row: a second pass without new features
    // would run on shifted data.
    conv2d_im2col(st->features.get(), T, kBins, 1, A, 159, 64, 1, 3, true, 0, P + svoff::kConv0W,
                  P + svoff::kConv0B, work);
    for (int i = 0; i < 10; ++i) {
      const float* w;
      const float* b;
      if (i < 8) {
        // Layers 0 to 7 are stored in pairs: 3 * 3 * 64 * 64 = 36864 weights and 64 biases, then
        // from 36928 on 64 * 64 = 4096 weights and, at 41024, the biases of the 1 x 1 layer.
        const size_t base = svoff::pair(i / 2);
        w = P + base + (i % 2 == 0 ? 0 : 36928);
        b = P + base + (i % 2 == 0 ? 36864 : 41024);
      } else if (i == 8) {
        w = P + svoff::kL8W;
        b = P + svoff::kL8B;
      } else {
        w = P + svoff::kL9W;
        b = P + svoff::kL9B;
      }
      const bool even = i % 2 == 0;
      conv2d_im2col(A, T, L[i].in_w, L[i].in_c, B, L[i].out_w, L[i].out_c, L[i].stride, L[i].k, even, L[i].pad,
                    w, b, work);
      const size_t n = static_cast<size_t>(T) * L[i].out_w * L[i].out_c;
      for (size_t j = 0; j < n; ++j) B[j] = elu(B[j]);
      // The output becomes the next input, so after the loop A holds the T x 160 rows for the GRU.
      std::swap(A, B);
    }
    BiGru* g[2] = {&st->gru1, &st->gru2};
    for (BiGru* l : g) {
      l->fwd.reset();
      l->bwd.reset();
    }
    // Each row of work takes 160 forward values, then 160 backward ones, as the second layer reads
    // both at once.
    for (int t = 0; t < T; ++t) st->gru1.fwd.step(A + static_cast<size_t>(t) * 160, work + static_cast<size_t>(t) * 320);
    for (int t = T - 1; t >= 0; --t)
      st->gru1.bwd.step(A + static_cast<size_t>(t) * 160, work + static_cast<size_t>(t) * 320 + 160);
    // Here the directions are kept apart, T forward rows followed by T backward rows, so that each
    // can be pooled by itself. Once this layer is done, work is free to serve as attention
    // scratch.
    for (int t = 0; t < T; ++t) st->gru2.fwd.step(work + static_cast<size_t>(t) * 320, B + static_cast<size_t>(t) * 160);
    for (int t = T - 1; t >= 0; --t)
      st->gru2.bwd.step(work + static_cast<size_t>(t) * 320, B + (static_cast<size_t>(T) + t) * 160);
    std::swap(A, B);
    for (int h = 0; h < 4; ++h) {
      // The integer division gives 0, 0, 1, 1 for the four heads, so tau is 1 for the first two
      // and 10 for the others.
      const float tau = std::max(1.0f, 10.0f * static_cast<float>(h / 2));
      const float* W = P + svoff::att(h);
      const float* bb = W + 25600;
      const float* v = bb + 160;
      attention_pool(A, T, tau, W, bb, v, B + 160 * h, work);
      // Both directions share a head's weights. The forward results fill B from 0 to 639, the
      // backward ones 640 to 1279.
      attention_pool(A + static_cast<size_t>(T) * 160, T, tau, W, bb, v, B + 640 + 160 * h, work);
    }
    // The dense layer expects the two directions interleaved value by value, not one after the
    // other.
    for (int m = 0; m < 640; ++m) {
      z[2 * m] = B[m];
      z[2 * m + 1] = B[640 + m];
    }
  } else {
    // No frames: the pooled vectors are zero.
    std::memset(z, 0, sizeof z);
  }
  // With no frames z is zero, so the embedding comes from the biases alone and the pass still
  // succeeds.
  std::memcpy(y, P + svoff::kD1B, sizeof y);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 1, 1024, 1280, 1.0f, z, 1280, P + svoff::kD1W, 1024, 1.0f,
              y, 1024);
  for (float& v : y) v = elu(v);
  std::memcpy(e, P + svoff::kD2B, sizeof e);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 1, 512, 1024, 1.0f, y, 1024, P + svoff::kD2W, 512, 1.0f, e,
              512);
  if (params->norm_type == 2) {
    float s = 0.0f;
    for (float v : e) s += v * v;
    // The small addend avoids dividing by zero when every value is 0.
    const float d = static_cast<float>(static_cast<double>(std::sqrt(s)) + 1e-7);
    for (float& v : e) v /= d;
  }
  // Written only at the end, so a refused pass leaves the caller's array as it was.
  std::memcpy(embedding, e, sizeof e);
  return true;
}

}  // namespace qkvid

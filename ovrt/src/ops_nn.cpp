// MatMul, convolutions, recurrent cells and sequences, variable states.
#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "op_util.h"

namespace ovrt::detail {
namespace {

// --- MatMul ---

class MatMul : public Op {
 public:
  // Everything that depends only on shapes is worked out here, so run just walks offsets_ and
  // calls BLAS. offsets_ is appended to and not cleared, so setup must be called once per object.
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 2, 2);
    Shape a = in[0].shape, b = in[1].shape;
    if (a.empty() || b.empty()) fail("MatMul of a scalar");
    ta_ = n.attrs.flag("transpose_a", false);
    tb_ = n.attrs.flag("transpose_b", false);
    bool a1 = a.size() == 1, b1 = b.size() == 1;
    if (a1) {  // a vector is a row (a column when transposed)
      a = Shape{1, a[0]};
      // Together with the transpose flag this swap cancels out for a vector: length 5 with
      // transpose_a becomes {5, 1}, which the lines below read as m_ = 1 and k_ = 5, the same as
      // without the flag.
      if (ta_) std::swap(a[0], a[1]);
    }
    if (b1) {
      b = Shape{b[0], 1};
      if (tb_) std::swap(b[0], b[1]);
    }
    size_t ra = a.size(), rb = b.size();
    // The product is m_ x k_ times k_ x n_ after any transposing. For a of {2, 3} with
    // transpose_a, m_ is 3 and k_ is 2.
    m_ = ta_ ? a[ra - 1] : a[ra - 2];
    k_ = ta_ ? a[ra - 2] : a[ra - 1];
    size_t kb = tb_ ? b[rb - 1] : b[rb - 2];
    n_ = tb_ ? b[rb - 2] : b[rb - 1];
    if (k_ != kb) fail("MatMul inner sizes differ: " + in[0].shape.to_string() + " x " + in[1].shape.to_string());
    // Only the dimensions ahead of the last two take part in broadcasting; the matrix sizes were
    // matched above.
    Shape ba(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2);
    Shape batch = broadcast_shapes(ba, bb);
    auto sa = broadcast_strides(ba, batch), sb = broadcast_strides(bb, batch);
    size_t nb = shape_size(batch);
    size_t idx[kMaxRank] = {};
    // idx counts through the batch like an odometer, last dimension fastest: a batch of {2, 3}
    // visits (0,0), (0,1), (0,2), (1,0) and so on. That order matters, because run places result i
    // at i * m_ * n_ without looking at the batch shape again.
    for (size_t i = 0; i < nb; ++i) {
      size_t oa = 0, ob = 0;
      for (size_t d = 0; d < batch.size(); ++d) {
        oa += idx[d] * sa[d];
        ob += idx[d] * sb[d];
      }
      // oa and ob count whole matrices, so they are scaled by the matrix size to become offsets in
      // floats.
      offsets_.push_back({oa * m_ * k_, ob * k_ * n_});
      for (size_t d = batch.size(); d-- > 0;) {
        if (++idx[d] < batch[d]) break;
        idx[d] = 0;
      }
    }
    // The dimension that was added to a vector operand is left out of the result: {4} by {4, 7}
    // gives {7}, and two vectors leave just the batch shape.
    Shape o = batch;
    if (!a1) o.push_back(m_);
    if (!b1) o.push_back(n_);
    out.push_back(out_port(in[0].type, o));
  }

  void run(const RunArgs& r) const override {
    for (size_t i = 0; i < offsets_.size(); ++i) {
      const float* a = r.in[0] + offsets_[i].first;
      const float* b = r.in[1] + offsets_[i].second;
      float* c = r.out[0] + i * m_ * n_;
      // With one row, a is k_ floats in sequence whether or not it is transposed, so ta_ needs no
      // test here. The result is B-transposed times a: a stored transposed B is already n_ x k_
      // and is used as it is, while a plain k_ x n_ B needs CblasTrans.
      if (m_ == 1 && k_ && n_) {
        // One row: a matrix-vector product reads B once and is cheaper.
        if (tb_) cblas_sgemv(CblasRowMajor, CblasNoTrans, int(n_), int(k_), 1.0f, b, int(k_), a, 1, 0.0f, c, 1);
        else cblas_sgemv(CblasRowMajor, CblasTrans, int(k_), int(n_), 1.0f, b, int(n_), a, 1, 0.0f, c, 1);
      } else if (m_ && n_ && k_) {
        // The leading dimensions describe the matrices as stored, before transposing, which is why
        // they switch with ta_ and tb_.
        cblas_sgemm(CblasRowMajor, ta_ ? CblasTrans : CblasNoTrans, tb_ ? CblasTrans : CblasNoTrans, int(m_), int(n_),
                    int(k_), 1.0f, a, ta_ ? int(m_) : int(k_), b, tb_ ? int(k_) : int(n_), 0.0f, c, int(n_));
      } else {
        // Reached when a size is zero. With k_ zero there is still an m_ x n_ output, and each
        // element is an empty sum, so it must be written as zero rather than left with old arena
        // contents.
        std::fill(c, c + m_ * n_, 0.0f);
      }
    }
  }

 private:
  bool ta_ = false, tb_ = false;
  size_t m_ = 0, k_ = 0, n_ = 0;
  // Start of the a and b matrices for each result matrix, in floats from the start of each input;
  // the entry's position gives the place in the output.
  std::vector<std::pair<size_t, size_t>> offsets_;
};

// --- Convolution, GroupConvolution (1-D and 2-D) ---

class Conv : public Op {
 public:
  explicit Conv(bool grouped) : grouped_(grouped) {}
  // Reduces both layouts and both ranks to one description (groups, two spatial axes, resolved
  // pads) so that run has a single code path. It also sizes the im2col matrix, rows_ x cols_,
  // which scratch_floats then reports.
  void setup(const GNode& nd, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 2, 2);
    const Shape& x = in[0].shape;
    const Shape& w = in[1].shape;
    if (x.size() != 3 && x.size() != 4) fail("only 1-D and 2-D convolutions are supported, input " + x.to_string());
    size_t sp = x.size() - 2;
    if (w.size() != x.size() + (grouped_ ? 1 : 0)) fail("filter shape " + w.to_string() + " does not fit input " + x.to_string());
    batch_ = x[0];
    size_t c = x[1];
    // A grouped filter has a leading group axis: {8, 1, 1, 3, 3} means 8 groups with one output
    // and one input channel each, and so needs 8 input channels. An ungrouped filter is treated as
    // a single group.
    if (grouped_) {
      groups_ = w[0];
      og_ = w[1];
      cg_ = w[2];
    } else {
      groups_ = 1;
      og_ = w[0];
      cg_ = w[1];
    }
    if (groups_ == 0 || cg_ * groups_ != c) fail("filter shape " + w.to_string() + " does not fit " + std::to_string(c) + " channels");
    // Missing attributes default to stride 1, dilation 1 and no padding. The lists hold one value
    // per spatial axis, so a 1-D convolution gives one value, not two.
    auto strides = nd.attrs.ints("strides", std::vector<int64_t>(sp, 1));
    auto dil = nd.attrs.ints("dilations", std::vector<int64_t>(sp, 1));
    auto pb = nd.attrs.ints("pads_begin", std::vector<int64_t>(sp, 0));
    auto pe = nd.attrs.ints("pads_end", std::vector<int64_t>(sp, 0));
    if (strides.size() != sp || dil.size() != sp || pb.size() != sp || pe.size() != sp)
      fail("strides, dilations and pads must have " + std::to_string(sp) + " values");
    std::string ap = nd.attrs.str("auto_pad", "explicit");
    if (ap == "notset") ap = "explicit";
    if (ap != "explicit" && ap != "valid" && ap != "same_upper" && ap != "same_lower") fail("auto_pad '" + ap + "' unknown");
    // 1-D runs as 2-D with a height of one.
    size_t in_sz[2] = {1, x.back()}, k_sz[2] = {1, w.back()};
    if (sp == 2) {
      in_sz[0] = x[2];
      k_sz[0] = w[w.size() - 2];
    }
    Shape o{batch_, og_ * groups_};
    for (size_t i = 0; i < sp; ++i) {
      // A 1-D convolution uses axis 1, the width; axis 0 keeps height 1 and is filled in after the
      // loop.
      size_t d = sp == 2 ? i : 1;
      // The upper limits on strides, dilations and pads also bound the 64-bit products below. They
      // are checked before auto_pad is looked at, so explicit pads must be in range even where
      // auto_pad replaces them.
      if (strides[i] <= 0 || dil[i] <= 0 || strides[i] > 65536 || dil[i] > 65536) fail("strides and dilations must be positive");
      if (pb[i] < 0 || pe[i] < 0 || pb[i] > 65536 || pe[i] > 65536) fail("pads must be between 0 and 65536");
      int64_t I = int64_t(in_sz[d]), K = int64_t(k_sz[d]), S = strides[i], D = dil[i];
      // Extent of the dilated kernel: 3 taps with dilation 2 cover 2 * 2 + 1 = 5 positions.
      int64_t ext = D * (K - 1) + 1;
      int64_t b = pb[i], e = pe[i];
      if (ap == "valid") {
        b = e = 0;
      } else if (ap == "same_upper" || ap == "same_lower") {
        // The output length is the input length divided by the stride, rounded up, and the padding
        // is whatever makes that fit. With I = 6, S = 2 and ext = 3, outn is 3 and total is 4 + 3
        // - 6 = 1; same_upper puts the odd element at the end (b = 0, e = 1), same_lower at the
        // beginning (b = 1, e = 0).
        int64_t outn = (I + S - 1) / S;
        int64_t total = std::max<int64_t>(0, (outn - 1) * S + ext - I);
        b = ap == "same_upper" ? total / 2 : total - total / 2;
        e = total - b;
      }
      // span is how far the window can slide. I = 6 with one padded element and ext = 3 gives 4,
      // so stride 2 has 4 / 2 + 1 = 3 positions. A negative span is refused before the division,
      // which would round it towards zero and could yield a position.
      int64_t span = I + b + e - ext;
      if (K == 0 || span < 0) fail("convolution window larger than the padded input");
      int64_t on = span / S + 1;
      stride_[d] = size_t(S);
      dil_[d] = size_t(D);
      // Just the leading pad is stored. The trailing one has already had its effect through the
      // output size, and run recognises positions past the end by itself.
      pad_[d] = size_t(b);
      out_sz_[d] = size_t(on);
      o.push_back(size_t(on));
    }
    if (sp == 1) {
      stride_[0] = dil_[0] = 1;
      pad_[0] = 0;
      out_sz_[0] = 1;
    }
    for (int d = 0; d < 2; ++d) {
      in_[d] = in_sz[d];
      k_[d] = k_sz[d];
    }
    if (too_large(o)) fail("convolution output too large");
    // One row per weight of a filter and one column per output position, so a group's convolution
    // becomes a single matrix product of og_ x rows_ by rows_ x cols_.
    rows_ = cg_ * k_[0] * k_[1];
    cols_ = out_sz_[0] * out_sz_[1];
    if (rows_ * cols_ > kMaxElements) fail("convolution too large");
    out.push_back(out_port(in[0].type, o));
  }

  // Room for the im2col matrix of one group; run refills it for every batch item and group.
  size_t scratch_floats() const override { return rows_ * cols_; }

  void run(const RunArgs& r) const override {
    float* col = r.scratch;
    size_t plane = in_[0] * in_[1];
    for (size_t n = 0; n < batch_; ++n)
      for (size_t g = 0; g < groups_; ++g) {
        // Input channels are stored group after group within a batch item, so group g of item n
        // starts after n * groups_ + g blocks of cg_ planes.
        const float* x = r.in[0] + (n * groups_ + g) * cg_ * plane;
        // im2col: one row per (channel, kernel tap), one column per output position.
        size_t row = 0;
        for (size_t c = 0; c < cg_; ++c)
          for (size_t ky = 0; ky < k_[0]; ++ky)
            for (size_t kx = 0; kx < k_[1]; ++kx, ++row) {
              float* dst = col + row * cols_;
              for (size_t oy = 0; oy < out_sz_[0]; ++oy) {
                // Computed as signed values, since positions in the leading pad are negative: with
                // pad 1, output 0 and tap 0 read index -1, which falls outside and yields zero.
                int64_t iy = int64_t(oy * stride_[0] + ky * dil_[0]) - int64_t(pad_[0]);
                for (size_t ox = 0; ox < out_sz_[1]; ++ox) {
                  int64_t ix = int64_t(ox * stride_[1] + kx * dil_[1]) - int64_t(pad_[1]);
                  bool inside = iy >= 0 && iy < int64_t(in_[0]) && ix >= 0 && ix < int64_t(in_[1]);
                  *dst++ = inside ? x[c * plane + size_t(iy) * in_[1] + size_t(ix)] : 0.0f;
                }
              }
            }
        // A filter's weights lie in the same channel, ky, kx order as the rows of col. The two
        // orders must stay alike or the product pairs weights with the wrong samples.
        const float* w = r.in[1] + g * og_ * rows_;
        float* y = r.out[0] + (n * groups_ + g) * og_ * cols_;
        if (og_ && cols_ && rows_)
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(og_), int(cols_), int(rows_), 1.0f, w, int(rows_), col,
                      int(cols_), 0.0f, y, int(cols_));
        else
          std::fill(y, y + og_ * cols_, 0.0f);
      }
  }

 private:
  bool grouped_;
  size_t batch_ = 0, groups_ = 1, og_ = 0, cg_ = 0;
  // Spatial values as {height, width}.
  size_t in_[2] = {}, k_[2] = {}, stride_[2] = {}, dil_[2] = {}, pad_[2] = {}, out_sz_[2] = {};
  size_t rows_ = 0, cols_ = 0;
};

// --- recurrent cells and sequences ---

enum class Cell { GRU, LSTM, RNN };
enum class Act { Sigmoid, Tanh, Relu };

// Relu is the default branch, so an enumerator added to Act without its own case would silently
// behave as relu.
inline float act(Act a, float x) {
  switch (a) {
    case Act::Sigmoid: return 1.0f / (1.0f + std::exp(-x));
    case Act::Tanh: return std::tanh(x);
    default: return x > 0 ? x : 0.0f;
  }
}

// One class serves the GRU, LSTM and RNN, each as a single-step cell or as a sequence. setup fixes
// the input positions and sizes, run handles directions, batch rows and sequence lengths, and step
// advances the state of one row by one time step. A cell is run as a sequence with t_ = 1 and one
// direction.
class Recurrent : public Op {
 public:
  Recurrent(Cell c, bool seq) : cell_(c), seq_(seq) {}

  void setup(const GNode& nd, const OpInputs& in, std::vector<Port>& out) override {
    // Number of hidden-size blocks in W, R and B: z, r and candidate for the GRU, f, i, c and o
    // for the LSTM, one for the plain RNN.
    gates_ = cell_ == Cell::GRU ? 3 : cell_ == Cell::LSTM ? 4 : 1;
    bool lstm = cell_ == Cell::LSTM;
    // Input positions: X, H, [C], [seq_lengths], W, R, B.
    size_t ix = 0, ih = 1, ic = lstm ? 2 : 0, isl = 0;
    size_t next = lstm ? 3 : 2;
    if (seq_) isl = next++;
    // W, R and B follow the optional inputs, so their positions shift: a GRU cell has them at 2, 3
    // and 4, an LSTM sequence at 4, 5 and 6 after X, H, C and the lengths. Input counts are exact;
    // a missing B is refused, not taken as zero.
    iw_ = next;
    size_t ir = next + 1, ib = next + 2;
    need_inputs(in, ib + 1, ib + 1);
    hs_ = size_t(nd.attrs.i64_req("hidden_size"));
    if (hs_ == 0 || hs_ > 65536) fail("hidden_size invalid");
    lbr_ = nd.attrs.flag("linear_before_reset", false);
    if (lbr_ && cell_ != Cell::GRU) fail("linear_before_reset is a GRU attribute");
    clip_ = nd.attrs.f32("clip", 0.0f);
    auto acts = nd.attrs.words("activations");
    std::vector<std::string> def = cell_ == Cell::GRU ? std::vector<std::string>{"sigmoid", "tanh"}
                                   : lstm ? std::vector<std::string>{"sigmoid", "tanh", "tanh"}
                                          : std::vector<std::string>{"tanh"};
    if (acts.empty()) acts = def;
    if (acts.size() != def.size()) fail("wrong number of activations");
    // Slots beyond what the cell type uses are filled with tanh and are not read by step.
    for (size_t i = 0; i < 3; ++i) {
      std::string a = i < acts.size() ? acts[i] : "tanh";
      if (a == "sigmoid") act_[i] = Act::Sigmoid;
      else if (a == "tanh") act_[i] = Act::Tanh;
      else if (a == "relu") act_[i] = Act::Relu;
      else fail("activation '" + a + "' not supported");
    }
    dirs_ = 1;
    reverse_ = false;
    if (seq_) {
      std::string d = nd.attrs.str("direction", "forward");
      if (d == "bidirectional") dirs_ = 2;
      else if (d == "reverse") reverse_ = true;
      else if (d != "forward") fail("direction '" + d + "' unknown");
    }
    const Shape& x = in[ix].shape;
    // linear_before_reset needs one more bias block, for the recurrent part of the candidate:
    // hidden size 128 then takes 3 * 128 + 128 = 512 biases.
    size_t gh = gates_ * hs_, nbias = gh + (lbr_ ? hs_ : 0);
    auto expect = [&](size_t i, const Shape& s, const char* what) {
      if (in[i].shape != s)
        fail(std::string(what) + " shape " + in[i].shape.to_string() + " where " + s.to_string() + " is needed");
    };
    // run indexes the raw inputs with no further checks, so each shape it relies on is matched
    // exactly here.
    if (seq_) {
      if (x.size() != 3) fail("X must be [batch, time, input]");
      b_ = x[0];
      t_ = x[1];
      i_ = x[2];
      expect(ih, Shape{b_, dirs_, hs_}, "initial hidden state");
      if (lstm) expect(ic, Shape{b_, dirs_, hs_}, "initial cell state");
      expect(isl, Shape{b_}, "sequence lengths");
      expect(iw_, Shape{dirs_, gh, i_}, "W");
      expect(ir, Shape{dirs_, gh, hs_}, "R");
      expect(ib, Shape{dirs_, nbias}, "B");
      out.push_back(out_port(in[ix].type, Shape{b_, dirs_, t_, hs_}));
      out.push_back(out_port(in[ix].type, Shape{b_, dirs_, hs_}));
      if (lstm) out.push_back(out_port(in[ix].type, Shape{b_, dirs_, hs_}));
    } else {
      if (x.size() != 2) fail("X must be [batch, input]");
      b_ = x[0];
      t_ = 1;
      i_ = x[1];
      expect(ih, Shape{b_, hs_}, "hidden state");
      if (lstm) expect(ic, Shape{b_, hs_}, "cell state");
      expect(iw_, Shape{gh, i_}, "W");
      expect(ir, Shape{gh, hs_}, "R");
      expect(ib, Shape{nbias}, "B");
      out.push_back(out_port(in[ix].type, Shape{b_, hs_}));
      if (lstm) out.push_back(out_port(in[ix].type, Shape{b_, hs_}));
    }
    ih_ = ih;
    ic_ = ic;
    isl_ = isl;
  }

  // gates, recurrent part, and the running h and c of one row
  size_t scratch_floats() const override { return 2 * gates_ * hs_ + 3 * hs_; }

  void run(const RunArgs& r) const override {
    bool lstm = cell_ == Cell::LSTM;
    size_t gh = gates_ * hs_, nbias = gh + (lbr_ ? hs_ : 0);
    // The scratch is split into gx and gr with gates_ * hs_ floats each, then h, c and tmp with
    // hs_ each. This has to add up to scratch_floats.
    float* gx = r.scratch;
    float* gr = gx + gh;
    float* h = gr + gh;
    float* c = h + hs_;
    float* tmp = c + hs_;
    for (size_t d = 0; d < dirs_; ++d) {
      const float* W = r.in[iw_] + d * gh * i_;
      const float* R = r.in[iw_ + 1] + d * gh * hs_;
      const float* B = r.in[iw_ + 2] + d * nbias;
      // In a bidirectional sequence the second direction runs backwards, with its own W, R and B.
      bool rev = reverse_ || d == 1;
      for (size_t b = 0; b < b_; ++b) {
        size_t state_off = seq_ ? (b * dirs_ + d) * hs_ : b * hs_;
        // The state is advanced in scratch copies, since the inputs are read-only, and written out
        // once the row is finished.
        std::memcpy(h, r.in[ih_] + state_off, hs_ * sizeof(float));
        if (lstm) std::memcpy(c, r.in[ic_] + state_off, hs_ * sizeof(float));
        size_t len = t_;
        if (seq_) {
          float l = r.in[isl_][b];
          // Lengths arrive as floats. The negated comparison also turns NaN into 0, fractions are
          // cut (2.7 gives 2), and values above t_ are clamped so that the loop stays within the
          // input.
          len = !(l > 0) ? 0 : l >= float(t_) ? t_ : size_t(l);
        }
        for (size_t s = 0; s < len; ++s) {
          // A reversed row starts at its last valid step, not at the end of the padding: with len
          // = 3 and t_ = 5 it visits 2, 1, 0. Each output is still stored at the time index of its
          // input.
          size_t t = rev ? len - 1 - s : s;
          const float* x = r.in[0] + (b * t_ + t) * i_;
          step(x, W, R, B, gx, gr, h, c, tmp);
          if (seq_) std::memcpy(r.out[0] + ((b * dirs_ + d) * t_ + t) * hs_, h, hs_ * sizeof(float));
        }
        if (seq_) {
          // Steps past the row's length are zeroed, because the arena still holds the previous
          // infer's values. The final state is that of the last valid step, or the initial state
          // when the length is 0.
          for (size_t t = len; t < t_; ++t) std::fill_n(r.out[0] + ((b * dirs_ + d) * t_ + t) * hs_, hs_, 0.0f);
          std::memcpy(r.out[1] + state_off, h, hs_ * sizeof(float));
          if (lstm) std::memcpy(r.out[2] + state_off, c, hs_ * sizeof(float));
        } else {
          std::memcpy(r.out[0] + state_off, h, hs_ * sizeof(float));
          if (lstm) std::memcpy(r.out[1] + state_off, c, hs_ * sizeof(float));
        }
      }
    }
  }

 private:
  // A limit of zero or less turns clipping off. It is applied to the sums entering the gates, not
  // to the LSTM cell state.
  float clip(float v) const { return clip_ > 0 ? std::min(std::max(v, -clip_), clip_) : v; }

  void step(const float* x, const float* W, const float* R, const float* B, float* gx, float* gr, float* h, float* c,
            float* tmp) const {
    size_t gh = gates_ * hs_;
    int H = int(hs_), I = int(i_);
    // gx starts as B and gains W * x in place through the beta of 1.0, giving each gate its bias
    // and input part before the cell-specific code adds the recurrent part.
    std::memcpy(gx, B, gh * sizeof(float));
    if (i_) cblas_sgemv(CblasRowMajor, CblasNoTrans, int(gh), I, 1.0f, W, I, x, 1, 1.0f, gx, 1);
    if (cell_ == Cell::GRU) {
      // Gates z, r then the candidate h; the candidate's recurrent product
      // comes after the reset gate unless linear_before_reset.
      cblas_sgemv(CblasRowMajor, CblasNoTrans, 2 * H, H, 1.0f, R, H, h, 1, 0.0f, gr, 1);
      float* z = gx;
      float* rg = gx + hs_;
      // z and r lie next to each other in gx, so one loop finishes both. The candidate block
      // behind them still holds its bias and input part.
      for (size_t j = 0; j < 2 * hs_; ++j) gx[j] = act(act_[0], clip(gx[j] + gr[j]));
      const float* Rh = R + 2 * hs_ * hs_;
      float* cand = gx + 2 * hs_;
      if (lbr_) {
        // Here the reset gate scales the finished product R * h plus its own bias, the extra block
        // at the end of B.
        std::memcpy(tmp, B + gh, hs_ * sizeof(float));
        cblas_sgemv(CblasRowMajor, CblasNoTrans, H, H, 1.0f, Rh, H, h, 1, 1.0f, tmp, 1);
        for (size_t j = 0; j < hs_; ++j) cand[j] = act(act_[1], clip(cand[j] + rg[j] * tmp[j]));
      } else {
        for (size_t j = 0; j < hs_; ++j) tmp[j] = rg[j] * h[j];
        // gr can be reused because its z and r products have already been added into gx.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, H, H, 1.0f, Rh, H, tmp, 1, 0.0f, gr, 1);
        for (size_t j = 0; j < hs_; ++j) cand[j] = act(act_[1], clip(cand[j] + gr[j]));
      }
      // h is overwritten last, as everything above needs the old state. z is the share that is
      // kept: z = 0.25, cand = 0.8 and h = 0.4 give 0.6 + 0.1 = 0.7.
      for (size_t j = 0; j < hs_; ++j) h[j] = (1.0f - z[j]) * cand[j] + z[j] * h[j];
    } else if (cell_ == Cell::LSTM) {
      // Gate order f, i, c, o.
      cblas_sgemv(CblasRowMajor, CblasNoTrans, int(gh), H, 1.0f, R, H, h, 1, 1.0f, gx, 1);
      // The recurrent product for all four gates was taken before this loop, so overwriting h[j]
      // cannot affect later elements. c[j] must be updated before h[j], which is computed from the
      // new cell value.
      for (size_t j = 0; j < hs_; ++j) {
        float f = act(act_[0], clip(gx[j]));
        float i = act(act_[0], clip(gx[hs_ + j]));
        float g = act(act_[1], clip(gx[2 * hs_ + j]));
        float o = act(act_[0], clip(gx[3 * hs_ + j]));
        c[j] = f * c[j] + i * g;
        h[j] = o * act(act_[2], c[j]);
      }
    } else {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, H, H, 1.0f, R, H, h, 1, 1.0f, gx, 1);
      for (size_t j = 0; j < hs_; ++j) h[j] = act(act_[0], clip(gx[j]));
    }
  }

  Cell cell_;
  bool seq_;
  size_t gates_ = 1, hs_ = 0, b_ = 0, t_ = 1, i_ = 0, dirs_ = 1;
  size_t iw_ = 0, ih_ = 1, ic_ = 0, isl_ = 0;
  bool lbr_ = false, reverse_ = false;
  float clip_ = 0;
  Act act_[3] = {Act::Sigmoid, Act::Tanh, Act::Tanh};
};

// --- variable states ---

class ReadValue : public Op {
 public:
  // The shape comes from the initialiser when there is one, otherwise from the attributes, where a
  // dimension left open (negative) is refused because the buffers are planned ahead.
  void setup(const GNode& nd, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 0, 1);
    id_ = nd.attrs.str("variable_id");
    if (id_.empty()) fail("ReadValue without variable_id");
    Shape s;
    element::Type t = element::f32;
    if (in.size()) {
      s = in[0].shape;
      t = in[0].type;
    } else {
      // No initialiser: the variable's declared shape, initially zero.
      std::string vs = nd.attrs.str("variable_shape");
      auto dims = nd.attrs.ints("variable_shape");
      if (!nd.attrs.has("variable_shape")) fail("ReadValue without input needs variable_shape");
      for (int64_t d : dims) {
        if (d < 0 || size_t(d) > kMaxElements) fail("ReadValue variable_shape must be static");
        s.push_back(size_t(d));
      }
      if (too_large(s)) fail("ReadValue variable_shape too large");
      auto vt = element::Type::from_name(nd.attrs.str("variable_type", "f32"));
      if (vt.size()) t = vt;
    }
    has_init_ = in.size() == 1;
    n_ = shape_size(s);
    out.push_back(out_port(t, s));
  }
  // The output depends on the request's state, so it can't be computed once and kept as a
  // constant.
  bool foldable() const override { return false; }
  const std::string* variable() const override { return &id_; }
  void run(const RunArgs& r) const override {
    // initial holds until an Assign has been committed or the state set by hand; until then the
    // initialiser input is evaluated afresh in each infer. Otherwise n_ floats are copied, so the
    // variable's buffer must hold at least that many.
    if (r.var->initial) {
      if (has_init_) std::memcpy(r.out[0], r.in[0], n_ * sizeof(float));
      else std::fill_n(r.out[0], n_, 0.0f);
    } else {
      std::memcpy(r.out[0], r.var->value.data(), n_ * sizeof(float));
    }
  }

 private:
  std::string id_;
  bool has_init_ = false;
  size_t n_ = 0;
};

class Assign : public Op {
 public:
  void setup(const GNode& nd, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 1, 1);
    id_ = nd.attrs.str("variable_id");
    if (id_.empty()) fail("Assign without variable_id");
    n_ = in[0].size();
    out.push_back(out_port(in[0].type, in[0].shape));
  }
  bool foldable() const override { return false; }
  const std::string* variable() const override { return &id_; }
  bool writes_variable() const override { return true; }
  void run(const RunArgs& r) const override {
    // The new value takes effect after the infer, so a ReadValue scheduled
    // later in the same infer still sees the old one.
    std::memcpy(r.var->pending.data(), r.in[0], n_ * sizeof(float));
    // Request::infer looks at this flag after the last step and only then swaps pending into
    // value.
    r.var->written = true;
    // The input is also passed on as the output, so later nodes can use the new value within the
    // same infer.
    std::memcpy(r.out[0], r.in[0], n_ * sizeof(float));
  }

 private:
  std::string id_;
  size_t n_ = 0;
};

}  // namespace

// Picks the class from the operation's type name; the flag given to Recurrent separates sequences
// from cells. The object is not usable until its setup has run. An unlisted type gives null, not
// an error.
std::unique_ptr<Op> make_nn_op(const std::string& t, const std::string& v) {
  if (t == "MatMul") return std::make_unique<MatMul>();
  if (t == "Convolution") return std::make_unique<Conv>(false);
  if (t == "GroupConvolution") return std::make_unique<Conv>(true);
  if (t == "GRUCell") return std::make_unique<Recurrent>(Cell::GRU, false);
  if (t == "LSTMCell") return std::make_unique<Recurrent>(Cell::LSTM, false);
  if (t == "RNNCell") return std::make_unique<Recurrent>(Cell::RNN, false);
  if (t == "GRUSequence") return std::make_unique<Recurrent>(Cell::GRU, true);
  if (t == "LSTMSequence") return std::make_unique<Recurrent>(Cell::LSTM, true);
  if (t == "RNNSequence") return std::make_unique<Recurrent>(Cell::RNN, true);
  if (t == "ReadValue") return std::make_unique<ReadValue>();
  if (t == "Assign") return std::make_unique<Assign>();
  return nullptr;
}

}  // namespace ovrt::detail

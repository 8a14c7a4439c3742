// Element-wise, data-movement and reduction operations.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "op_util.h"

namespace ovrt::detail {

// Creates operation kernels by name and runs them on float buffers. An operation works in two
// stages: setup validates inputs and attributes, publishes the output ports and stores sizes,
// strides or index tables, and run then loops over raw pointers using those stored numbers.
// Several setups append to members without clearing them, so an object takes one setup call,
// before run. Shapes, axes, slice bounds and pad amounts are read as integers during setup, while
// Gather indices and the pad value are read in run. Broadcasting and reductions share
// broadcast_strides, and the slicing and transposing operations share StridedCopy.
Shape broadcast_shapes(const Shape& a, const Shape& b) {
  size_t r = std::max(a.size(), b.size());
  Shape o(r);
  for (size_t i = 0; i < r; ++i) {
    // Shapes are aligned at their last dimension and the shorter one is filled with leading 1s:
    // {3,1} with {2,1,4} gives {2,3,4}. The test adds instead of subtracting because these sizes
    // are unsigned.
    size_t da = i + a.size() >= r ? a[i + a.size() - r] : 1;
    size_t db = i + b.size() >= r ? b[i + b.size() - r] : 1;
    if (da != db && da != 1 && db != 1) fail("shapes " + a.to_string() + " and " + b.to_string() + " do not broadcast");
    // A 1 gives way to whatever the other side has, including 0, so {1} with {0} yields an empty
    // output.
    o[i] = da == 1 ? db : da;
  }
  return o;
}

// Walks s from its last dimension, so step is the element count of the dimensions already passed.
// For s {3,1} against out {2,3,4} the result is {0,1,0}. The rank of s must not exceed that of
// out, or oi would wrap.
std::vector<size_t> broadcast_strides(const Shape& s, const Shape& out) {
  std::vector<size_t> st(out.size(), 0);
  size_t step = 1;
  for (size_t i = s.size(); i-- > 0;) {
    size_t oi = i + out.size() - s.size();
    st[oi] = s[i] == 1 ? 0 : step;
    step *= s[i];
  }
  return st;
}

namespace {

// --- element-wise binary ---

enum class Bin { Add, Sub, Mul, Div, Pow, Max, Min, SqDiff, PRelu };

// K is a template argument, so the choice is settled at compile time and the loops that call this
// carry no branch on the operation.
template <Bin K>
inline float bin(float a, float b) {
  if constexpr (K == Bin::Add) return a + b;
  if constexpr (K == Bin::Sub) return a - b;
  if constexpr (K == Bin::Mul) return a * b;
  if constexpr (K == Bin::Div) return a / b;
  if constexpr (K == Bin::Pow) return std::pow(a, b);
  if constexpr (K == Bin::Max) return std::max(a, b);
  if constexpr (K == Bin::Min) return std::min(a, b);
  if constexpr (K == Bin::SqDiff) return (a - b) * (a - b);
  if constexpr (K == Bin::PRelu) return a < 0 ? a * b : a;
}

// Setup reduces both shapes to strides over the common output shape. Run then picks a plain loop
// when the operands have the output's element count or hold one element, and leaves the remaining
// cases to general.
template <Bin K>
class Binary : public Op {
 public:
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 2, 2);
    const Shape& a = in[0].shape;
    Shape b = in[1].shape;
    if constexpr (K == Bin::PRelu) {
      // A 1-D slope as long as the channels applies per channel.
      if (b.size() == 1 && a.size() >= 2 && b[0] == a[1] && b[0] != 1) {
        // An input {1,3,8,8} with slope {3} turns the slope into {3,1,1}, which right alignment
        // places on dimension 1. Left as {3}, it would be matched with the last dimension instead.
        // A slope of length 1 broadcasts anyway and is left alone.
        Shape c(a.size() - 1, 1);
        c[0] = b[0];
        b = c;
      }
    }
    std::string mode = n.attrs.str("auto_broadcast", "numpy");
    if (mode == "none" && a != b) fail("shapes " + a.to_string() + " and " + b.to_string() + " differ");
    if (mode != "none" && mode != "numpy") fail("auto_broadcast '" + mode + "' not supported");
    shape_ = broadcast_shapes(a, b);
    sa_ = broadcast_strides(a, shape_);
    sb_ = broadcast_strides(b, shape_);
    // The three counts are what run uses to choose its loop. For a non-empty output, an operand
    // with as many elements as the output has no stretched dimension and can be read straight
    // through.
    n_ = shape_size(shape_);
    na_ = shape_size(a);
    nb_ = shape_size(b);
    out.push_back(out_port(in[0].type, shape_));
  }

  void run(const RunArgs& r) const override {
    const float* a = r.in[0];
    const float* b = r.in[1];
    float* o = r.out[0];
    if (na_ == n_ && nb_ == n_) {
      for (size_t i = 0; i < n_; ++i) o[i] = bin<K>(a[i], b[i]);
    } else if (na_ == n_ && nb_ == 1) {
      // Reading the single value up front is valid even when n_ is 0, since nb_ is 1 here.
      float bv = b[0];
      for (size_t i = 0; i < n_; ++i) o[i] = bin<K>(a[i], bv);
    } else if (nb_ == n_ && na_ == 1) {
      float av = a[0];
      for (size_t i = 0; i < n_; ++i) o[i] = bin<K>(av, b[i]);
    } else if (n_) {
      // A rank 0 output has n_, na_ and nb_ equal to 1 and took the first branch, so general can
      // rely on at least one dimension.
      general(a, b, o);
    }
  }

 private:
  // Handles the innermost dimension in a tight loop and steps the outer ones like an odometer.
  // With a {2,1} and b {3} the strides are {1,0} and {0,1}: the first row combines a[0] with
  // b[0..2], the second a[1] with the same three. The rank must fit idx, which has kMaxRank
  // entries.
  void general(const float* a, const float* b, float* o) const {
    size_t rank = shape_.size();
    size_t inner = shape_[rank - 1], ia = sa_[rank - 1], ib = sb_[rank - 1];
    size_t idx[kMaxRank] = {};
    size_t oa = 0, ob = 0;
    for (size_t done = 0; done < n_; done += inner) {
      for (size_t j = 0; j < inner; ++j) o[done + j] = bin<K>(a[oa + j * ia], b[ob + j * ib]);
      // Starts at the second-last dimension, since the inner loop covered the last. The d-- > 0
      // form lets the unsigned counter stop after 0, and skips the loop at rank 1.
      for (size_t d = rank - 1; d-- > 0;) {
        oa += sa_[d];
        ob += sb_[d];
        if (++idx[d] < shape_[d]) break;
        // The dimension has run through its full length, so its total advance is taken back before
        // the carry moves on to the next outer dimension.
        oa -= sa_[d] * shape_[d];
        ob -= sb_[d] * shape_[d];
        idx[d] = 0;
      }
    }
  }
  Shape shape_;
  std::vector<size_t> sa_, sb_;
  size_t n_ = 0, na_ = 0, nb_ = 0;
};

// --- element-wise unary ---

enum class Un { Sigmoid, Tanh, Relu, Exp, Log, Sqrt, Abs, Neg, Clamp, Elu, Floor, Ceil };

// One class serves the unary functions. The switch sits outside the loops, so the kind is tested
// once per run and not once per element.
class Unary : public Op {
 public:
  explicit Unary(Un k) : k_(k) {}
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 1, 1);
    if (k_ == Un::Clamp) {
      // The infinite defaults do not make the bounds optional: the check below still fails when
      // either attribute is absent.
      lo_ = n.attrs.f32("min", -std::numeric_limits<float>::infinity());
      hi_ = n.attrs.f32("max", std::numeric_limits<float>::infinity());
      if (!n.attrs.has("min") || !n.attrs.has("max")) fail("Clamp needs min and max");
      if (lo_ > hi_) fail("Clamp min above max");
    }
    if (k_ == Un::Elu) alpha_ = n.attrs.f32("alpha", 1.0f);
    n_ = in[0].size();
    out.push_back(out_port(in[0].type, in[0].shape));
  }
  void run(const RunArgs& r) const override {
    const float* x = r.in[0];
    float* y = r.out[0];
    switch (k_) {
      case Un::Sigmoid: for (size_t i = 0; i < n_; ++i) y[i] = 1.0f / (1.0f + std::exp(-x[i])); break;
      case Un::Tanh: for (size_t i = 0; i < n_; ++i) y[i] = std::tanh(x[i]); break;
      // A NaN input compares false and comes out as 0 here.
      case Un::Relu: for (size_t i = 0; i < n_; ++i) y[i] = x[i] > 0 ? x[i] : 0.0f; break;
      case Un::Exp: for (size_t i = 0; i < n_; ++i) y[i] = std::exp(x[i]); break;
      case Un::Log: for (size_t i = 0; i < n_; ++i) y[i] = std::log(x[i]); break;
      case Un::Sqrt: for (size_t i = 0; i < n_; ++i) y[i] = std::sqrt(x[i]); break;
      case Un::Abs: for (size_t i = 0; i < n_; ++i) y[i] = std::fabs(x[i]); break;
      case Un::Neg: for (size_t i = 0; i < n_; ++i) y[i] = -x[i]; break;
      case Un::Floor: for (size_t i = 0; i < n_; ++i) y[i] = std::floor(x[i]); break;
      case Un::Ceil: for (size_t i = 0; i < n_; ++i) y[i] = std::ceil(x[i]); break;
      // std::max returns its first argument unless that is smaller, and std::min behaves alike, so
      // a NaN input stays NaN instead of turning into a bound.
      case Un::Clamp: for (size_t i = 0; i < n_; ++i) y[i] = std::min(std::max(x[i], lo_), hi_); break;
      case Un::Elu:
        // For negative x the curve flattens towards -alpha_, and at 0 both branches give 0.
        for (size_t i = 0; i < n_; ++i) y[i] = x[i] > 0 ? x[i] : alpha_ * (std::exp(x[i]) - 1.0f);
        break;
    }
  }

 private:
  Un k_;
  float lo_ = 0, hi_ = 0, alpha_ = 1;
  size_t n_ = 0;
};

// --- Convert ---

class Convert : public Op {
 public:
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 1, 1);
    // Type names with a size of 0 are refused below, so run meets just the types that have one.
    to_ = element::Type::from_name(n.attrs.str("destination_type"));
    if (to_.size() == 0) fail("unsupported destination_type '" + n.attrs.str("destination_type") + "'");
    n_ = in[0].size();
    out.push_back(out_port(to_, in[0].shape));
  }
  void run(const RunArgs& r) const override {
    const float* x = r.in[0];
    float* y = r.out[0];
    switch (element::Type_t(to_)) {
      // Tensor data is held as float whatever the port's element type, so run rewrites values
      // within float storage. The two wide float types need no change of value, and the 4 is the
      // byte size of a float.
      case element::Type_t::f32: case element::Type_t::f64: std::memcpy(y, x, n_ * 4); break;
      case element::Type_t::f16:
        // The round trip through half leaves a float that holds just what half precision can
        // represent.
        for (size_t i = 0; i < n_; ++i) y[i] = half_to_float(float_to_half(x[i]));
        break;
      case element::Type_t::boolean:
        for (size_t i = 0; i < n_; ++i) y[i] = x[i] != 0.0f ? 1.0f : 0.0f;
        break;
      default: {
        // Integers: truncate toward zero, saturate at the type's range.
        double lo = 0, hi = 0;
        switch (element::Type_t(to_)) {
          case element::Type_t::i8: lo = -128; hi = 127; break;
          case element::Type_t::u8: lo = 0; hi = 255; break;
          case element::Type_t::i32: lo = -2147483648.0; hi = 2147483647.0; break;
          default: lo = -9.3e18; hi = 9.3e18; break;
        }
        for (size_t i = 0; i < n_; ++i) {
          // NaN becomes 0 because it has no integer value and would pass through the clamp
          // unchanged. The work is done in double because the i32 upper limit is not exact in
          // float. Converting -3.7 to i8 gives -3, and 300 to u8 gives 255.
          double v = std::isnan(x[i]) ? 0.0 : std::trunc(double(x[i]));
          y[i] = float(std::min(std::max(v, lo), hi));
        }
      }
    }
  }

 private:
  element::Type to_;
  size_t n_ = 0;
};

// --- copies that only change the shape ---

class Reshaping : public Op {
 public:
  enum Kind { Reshape, Squeeze, Unsqueeze };
  explicit Reshaping(Kind k) : k_(k) {}
  // The three kinds differ just in how they derive the output shape o. They meet again at the
  // element count check near the end, which makes the single memcpy in run fit both buffers.
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    // need_inputs runs inside the branches below, so the input may still be absent here. In that
    // case s is an empty shape that lives as long as the reference.
    const Shape& s = in.size() ? in[0].shape : Shape();
    Shape o;
    if (k_ == Reshape) {
      need_inputs(in, 2, 2);
      auto target = in.ints(1, "Reshape shape");
      if (target.size() > kMaxRank) fail("Reshape to rank above " + std::to_string(kMaxRank));
      bool special_zero = n.attrs.flag("special_zero", false);
      int infer_at = -1;
      // Product of the dimensions given explicitly, used to work out a -1. Input {4,3,2} with
      // target {0,-1} and special_zero gives known 4, and 24 / 4 makes the result {4,6}.
      size_t known = 1;
      for (size_t i = 0; i < target.size(); ++i) {
        int64_t d = target[i];
        if (d == -1) {
          if (infer_at >= 0) fail("Reshape shape has two -1");
          infer_at = int(i);
          // A placeholder of 1 keeps the later positions aligned and leaves the size check on the
          // partial shape unaffected. It is replaced after the loop.
          o.push_back(1);
          continue;
        }
        // Without special_zero a 0 is taken literally and asks for an empty dimension.
        if (d == 0 && special_zero) {
          if (i >= s.size()) fail("Reshape copies dimension " + std::to_string(i) + " the input lacks");
          d = int64_t(s[i]);
        }
        if (d < 0 || size_t(d) > kMaxElements) fail("Reshape dimension " + std::to_string(d) + " invalid");
        o.push_back(size_t(d));
        known *= size_t(d);
        // Tested after each explicit dimension so that an oversized product is stopped before the
        // next multiplication.
        if (too_large(o)) fail("Reshape shape too large");
      }
      if (infer_at >= 0) {
        // With known at 0 no single length could be inferred and the division below would be by
        // zero. A remainder means that the elements do not fill the shape evenly.
        if (known == 0 || in[0].size() % known) fail("Reshape of " + s.to_string() + " can't infer the -1");
        o[infer_at] = in[0].size() / known;
      }
    } else if (k_ == Squeeze) {
      need_inputs(in, 1, 2);
      std::vector<bool> drop(s.size(), false);
      // An axes input with no elements is treated like an absent one: the else branch then drops
      // the dimensions of size 1.
      if (in.size() == 2 && in[1].size()) {
        for (int64_t a : in.ints(1, "Squeeze axes")) {
          size_t ax = norm_axis(a, s.size(), "Squeeze");
          if (s[ax] != 1) fail("Squeeze of dimension " + std::to_string(ax) + " of size " + std::to_string(s[ax]));
          // Naming an axis twice is harmless, because it just sets the same flag again.
          drop[ax] = true;
        }
      } else {
        for (size_t i = 0; i < s.size(); ++i) drop[i] = s[i] == 1;
      }
      for (size_t i = 0; i < s.size(); ++i)
        if (!drop[i]) o.push_back(s[i]);
    } else {
      need_inputs(in, 2, 2);
      auto axes = in.ints(1, "Unsqueeze axes");
      // Axes count positions in the output, not the input. Input {3,4} with axes {0,-1} has output
      // rank 4 and becomes {1,3,4,1}.
      size_t r = s.size() + axes.size();
      if (r > kMaxRank) fail("Unsqueeze to rank above " + std::to_string(kMaxRank));
      std::vector<bool> add(r, false);
      for (int64_t a : axes) {
        size_t ax = norm_axis(a, r, "Unsqueeze");
        // Besides rejecting bad input, this keeps s[k++] in range: with distinct axes exactly
        // s.size() positions are left unmarked.
        if (add[ax]) fail("Unsqueeze axis repeated");
        add[ax] = true;
      }
      size_t k = 0;
      for (size_t i = 0; i < r; ++i) o.push_back(add[i] ? 1 : s[k++]);
    }
    // This is the main check for a Reshape without -1, whose target product nothing above compares
    // with the input.
    if (shape_size(o) != in[0].size()) fail("cannot reshape " + s.to_string() + " to " + o.to_string());
    n_ = in[0].size();
    out.push_back(out_port(in[0].type, o));
  }
  void run(const RunArgs& r) const override { std::memcpy(r.out[0], r.in[0], n_ * sizeof(float)); }

 private:
  Kind k_;
  size_t n_ = 0;
};

// The result depends on the input's shape alone, so setup already knows it. It goes onto the port
// as a constant for later setups to read, and run writes the same numbers to the buffer.
class ShapeOf : public Op {
 public:
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 1, 1);
    element::Type t = element::Type::from_name(n.attrs.str("output_type", "i64"));
    if (t != element::i64 && t != element::i32) fail("ShapeOf output_type must be i64 or i32");
    Port p = out_port(t, Shape{in[0].shape.size()});
    auto v = std::make_shared<std::vector<float>>();
    for (size_t d : in[0].shape) v->push_back(float(d));
    p.value = v;  // shapes are static: known before any infer
    value_ = *v;
    out.push_back(std::move(p));
  }
  void run(const RunArgs& r) const override { std::copy(value_.begin(), value_.end(), r.out[0]); }

 private:
  std::vector<float> value_;
};

// --- Concat, Split, VariadicSplit ---

class Concat : public Op {
 public:
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    if (in.size() == 0) fail("Concat without inputs");
    Shape o = in[0].shape;
    if (o.empty()) fail("Concat of a scalar");
    axis_ = norm_axis(n.attrs.i64_req("axis"), o.size(), "Concat");
    // Starts at 0 because the loop adds the axis length of the inputs, the first one included.
    o[axis_] = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const Shape& s = in[i].shape;
      // Running to the longer of the two ranks lets a rank mismatch fail on the first pass, before
      // s[d] or o[d] could be read past its end.
      for (size_t d = 0; d < s.size() || d < o.size(); ++d)
        if (s.size() != o.size() || (d != axis_ && s[d] != o[d]))
          fail("Concat input " + std::to_string(i) + " shape " + s.to_string() + " does not fit " + in[0].shape.to_string());
      o[axis_] += s[axis_];
      if (o[axis_] > kMaxElements) fail("Concat too large");
      // Number of floats that this input adds per step of the outer dimensions. Joining {2,3,4}
      // and {2,5,4} on axis 1 gives outer_ 2 and chunks 12 and 20, for an output of {2,8,4}.
      chunks_.push_back(prod(s, axis_, s.size()));
    }
    outer_ = prod(o, 0, axis_);
    out.push_back(out_port(in[0].type, o));
  }
  void run(const RunArgs& r) const override {
    float* y = r.out[0];
    // The output is written front to back: for one outer index, the block of each input in turn.
    for (size_t o = 0; o < outer_; ++o)
      for (size_t i = 0; i < chunks_.size(); ++i) {
        std::memcpy(y, r.in[i] + o * chunks_[i], chunks_[i] * sizeof(float));
        y += chunks_[i];
      }
  }

 private:
  size_t axis_ = 0, outer_ = 0;
  std::vector<size_t> chunks_;
};

// Both variants turn their arguments into a list of lengths along the axis, after which the output
// shapes, chunk sizes and run are shared.
class SplitOp : public Op {
 public:
  explicit SplitOp(bool variadic) : variadic_(variadic) {}
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 2, variadic_ ? 3 : 2);
    const Shape& s = in[0].shape;
    auto ax = in.ints(1, "Split axis");
    if (ax.size() != 1) fail("Split axis must be a scalar");
    // norm_axis fails for every axis at rank 0, so a scalar input stops here and s[axis] is valid
    // below.
    size_t axis = norm_axis(ax[0], s.size(), "Split");
    std::vector<size_t> lens;
    if (!variadic_) {
      int64_t k = n.attrs.i64_req("num_splits");
      // The lower limit of 1 in std::max permits one part of an empty axis. Otherwise there may be
      // no more parts than elements, and they must divide the axis evenly.
      if (k <= 0 || size_t(k) > kMaxOutputs || size_t(k) > std::max<size_t>(s[axis], 1) || s[axis] % size_t(k))
        fail("Split of " + std::to_string(s[axis]) + " into " + std::to_string(k) + " parts");
      lens.assign(size_t(k), s[axis] / size_t(k));
    } else {
      if (in.size() != 3) fail("VariadicSplit needs split_lengths");
      auto l = in.ints(2, "VariadicSplit split_lengths");
      if (l.empty() || l.size() > 1024) fail("VariadicSplit split_lengths size invalid");
      int infer_at = -1;
      size_t sum = 0;
      for (size_t i = 0; i < l.size(); ++i) {
        if (l[i] == -1) {
          if (infer_at >= 0) fail("VariadicSplit has two -1 lengths");
          infer_at = int(i);
          // Holds the place of the inferred length, which is filled in once the sum of the others
          // is known. An axis of 10 with lengths {3,-1,2} has sum 5 and gives the middle part 5.
          lens.push_back(0);
        } else if (l[i] < 0 || size_t(l[i]) > s[axis]) {
          fail("VariadicSplit length " + std::to_string(l[i]) + " invalid");
        } else {
          lens.push_back(size_t(l[i]));
          sum += size_t(l[i]);
        }
      }
      // Must come before the subtraction below, which is unsigned and would wrap.
      if (sum > s[axis]) fail("VariadicSplit lengths exceed the axis");
      if (infer_at >= 0) lens[infer_at] = s[axis] - sum;
      else if (sum != s[axis]) fail("VariadicSplit lengths do not cover the axis");
    }
    outer_ = prod(s, 0, axis);
    size_t inner = prod(s, axis + 1, s.size());
    // Floats in one outer step of the input, equal to the sum of the chunks because the lengths
    // cover the axis exactly.
    total_ = s[axis] * inner;
    for (size_t len : lens) {
      Shape o = s;
      o[axis] = len;
      chunks_.push_back(len * inner);
      out.push_back(out_port(in[0].type, o));
    }
  }
  void run(const RunArgs& r) const override {
    for (size_t o = 0; o < outer_; ++o) {
      // x then moves through this outer step while the outputs take their chunks one after
      // another.
      const float* x = r.in[0] + o * total_;
      for (size_t i = 0; i < chunks_.size(); ++i) {
        std::memcpy(r.out[i] + o * chunks_[i], x, chunks_[i] * sizeof(float));
        x += chunks_[i];
      }
    }
  }

 private:
  bool variadic_;
  size_t outer_ = 0, total_ = 0;
  std::vector<size_t> chunks_;
};

// --- strided copies: Transpose, Slice, StridedSlice ---

// Copies the elements of an input picked by a start offset and one
// (count, step) pair per dimension, in row-major order of the picks.
struct StridedCopy {
  // Count and step have the same length, at most kMaxRank, and total is the product of the counts.
  // The operations fill these in during setup, and must make sure that start and the steps stay
  // inside the input.
  std::vector<size_t> count;
  std::vector<int64_t> step;  // in elements, may be negative
  int64_t start = 0;
  size_t total = 0;
  void run(const float* x, float* y) const {
    // Past this point no count is 0, so done advances by at least one in each round and start
    // points at a real element.
    if (total == 0) return;
    size_t rank = count.size();
    // No dimensions left means a single pick, as when StridedSlice shrinks every dimension or a
    // scalar is transposed.
    if (rank == 0) {
      y[0] = x[start];
      return;
    }
    size_t idx[kMaxRank] = {};
    int64_t off = start;
    size_t inner = count[rank - 1];
    int64_t is = step[rank - 1];
    for (size_t done = 0; done < total; done += inner) {
      for (size_t j = 0; j < inner; ++j) y[done + j] = x[off + int64_t(j) * is];
      for (size_t d = rank - 1; d-- > 0;) {
        // Same carry scheme as Binary::general, with signed offsets because a reversed dimension
        // moves backwards.
        off += step[d];
        if (++idx[d] < count[d]) break;
        off -= step[d] * int64_t(count[d]);
        idx[d] = 0;
      }
    }
  }
};

// Row-major strides: {2,3,4} gives {12,4,1}. Unlike broadcast_strides it keeps the real stride on
// dimensions of size 1, and it is signed so that a slice step can multiply it.
std::vector<int64_t> elem_strides(const Shape& s) {
  std::vector<int64_t> st(s.size());
  int64_t step = 1;
  for (size_t i = s.size(); i-- > 0;) {
    st[i] = step;
    step *= int64_t(s[i]);
  }
  return st;
}

// A transpose is a strided copy whose counts and strides are listed in the new order. For {2,3}
// with order {1,0} the strides {3,1} become steps {1,3} with counts {3,2}, so x is read at 0, 3,
// 1, 4, 2, 5.
class Transpose : public Op {
 public:
  void setup(const GNode&, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 2, 2);
    const Shape& s = in[0].shape;
    auto order = in.ints(1, "Transpose order");
    // An empty order reverses the dimensions.
    if (order.empty())
      for (size_t i = s.size(); i-- > 0;) order.push_back(int64_t(i));
    if (order.size() != s.size()) fail("Transpose order of " + std::to_string(order.size()) + " for rank " + std::to_string(s.size()));
    std::vector<bool> seen(s.size(), false);
    auto st = elem_strides(s);
    Shape o;
    for (int64_t a : order) {
      size_t ax = norm_axis(a, s.size(), "Transpose");
      // With the length already checked, having no repeats makes the order a full permutation.
      if (seen[ax]) fail("Transpose order repeats an axis");
      seen[ax] = true;
      o.push_back(s[ax]);
      copy_.count.push_back(s[ax]);
      copy_.step.push_back(st[ax]);
    }
    copy_.total = shape_size(o);
    out.push_back(out_port(in[0].type, o));
  }
  void run(const RunArgs& r) const override { copy_.run(r.in[0], r.out[0]); }

 private:
  StridedCopy copy_;
};

// One dimension of a slice: first index, step and count after the
// numpy rules (negative positions count from the end, out of range clamps).
void slice_dim(size_t dim, int64_t b, int64_t e, int64_t k, int64_t& first, size_t& count) {
  if (k == 0) fail("slice step 0");
  int64_t d = int64_t(dim);
  auto norm = [&](int64_t v, int64_t lo, int64_t hi) {
    // Positions below -d go straight to the lower bound, and the others get d added. A very
    // negative value is thus clamped without further arithmetic.
    if (v < 0) v = v < -d ? lo : v + d;
    return std::min(std::max(v, lo), hi);
  };
  // Written so that no step, however large, overflows.
  if (k > 0) {
    b = norm(b, 0, d);
    e = norm(e, 0, d);
    // Subtracting 1 before dividing rounds up without adding k, which could overflow. With dim 10,
    // begin 1, end 8 and step 3 this is 6 / 3 + 1 = 3, picking 1, 4 and 7.
    count = e > b ? size_t((e - b - 1) / k) + 1 : 0;
  } else {
    // Going backwards, the bounds shift to -1 through d - 1, where -1 stands for the position
    // before index 0. With dim 10, begin -1, end -11 and step -2, b is 9 and e is -1, which gives
    // 5 picks: 9, 7, 5, 3, 1.
    b = norm(b, -1, d - 1);
    e = norm(e, -1, d - 1);
    // Takes the magnitude of k without negating it directly, since the smallest int64_t has no
    // positive counterpart.
    uint64_t ak = uint64_t(-(k + 1)) + 1;
    count = b > e ? size_t(uint64_t(b - e - 1) / ak) + 1 : 0;
  }
  // With a count of 0 this may be -1 or the dimension's size, so callers use it just when count is
  // above 0.
  first = b;
}

// Starts from a copy of the whole input and narrows the listed axes one by one. Dimensions that
// are not listed keep their full count and stride.
class SliceOp : public Op {
 public:
  void setup(const GNode&, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 4, 5);
    const Shape& s = in[0].shape;
    auto start = in.ints(1, "Slice start"), stop = in.ints(2, "Slice stop"), step = in.ints(3, "Slice step");
    std::vector<int64_t> axes;
    // Without the fifth input the bounds apply to the leading dimensions in order.
    if (in.size() == 5) axes = in.ints(4, "Slice axes");
    else
      for (size_t i = 0; i < start.size(); ++i) axes.push_back(int64_t(i));
    if (start.size() != stop.size() || start.size() != step.size() || start.size() != axes.size())
      fail("Slice start, stop, step and axes differ in length");
    auto st = elem_strides(s);
    Shape o = s;
    copy_.step = st;
    copy_.count.assign(s.begin(), s.end());
    std::vector<bool> seen(s.size(), false);
    for (size_t i = 0; i < axes.size(); ++i) {
      size_t ax = norm_axis(axes[i], s.size(), "Slice");
      if (seen[ax]) fail("Slice axis repeated");
      seen[ax] = true;
      int64_t first = 0;
      size_t count = 0;
      slice_dim(s[ax], start[i], stop[i], step[i], first, count);
      o[ax] = count;
      copy_.count[ax] = count;
      // A dimension with at most one pick does not advance, so its step is replaced by 0.
      // Multiplying a huge step by the stride could overflow.
      copy_.step[ax] = count > 1 ? st[ax] * step[i] : 0;  // |step| < dim here
      // The offsets of the axes add up to the first element picked. An empty axis is skipped
      // because its first index may lie outside the data.
      if (count) copy_.start += first * st[ax];
    }
    copy_.total = shape_size(o);
    out.push_back(out_port(in[0].type, o));
  }
  void run(const RunArgs& r) const override { copy_.run(r.in[0], r.out[0]); }

 private:
  StridedCopy copy_;
};

// Reads the begin, end and stride entries left to right while d tracks the next unused input
// dimension. Input {4,5,6} shrunk at 1 and then sliced whole with stride 2 gives start 30, counts
// {3,6} and steps {12,1}, for an output of {3,6}.
class StridedSlice : public Op {
 public:
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 3, 4);
    const Shape& s = in[0].shape;
    auto begin = in.ints(1, "StridedSlice begin"), end = in.ints(2, "StridedSlice end");
    std::vector<int64_t> stride(begin.size(), 1);
    if (in.size() == 4) stride = in.ints(3, "StridedSlice strides");
    if (begin.size() != end.size() || begin.size() != stride.size())
      fail("StridedSlice begin, end and strides differ in length");
    auto mask = [&](const char* k) {
      auto m = n.attrs.ints(k);
      // A short or absent mask is filled with zeros, and entries beyond the length of begin are
      // cut off.
      m.resize(begin.size(), 0);
      return m;
    };
    auto bm = mask("begin_mask"), em = mask("end_mask"), nm = mask("new_axis_mask"), sm = mask("shrink_axis_mask"),
         elm = mask("ellipsis_mask");
    // Counts the entries that use up an input dimension; an ellipsis or a new axis does not. Where
    // masks overlap, ellipsis wins over new axis, and new axis over shrink, both here and in the
    // main loop.
    size_t consumed = 0, ellipses = 0;
    for (size_t i = 0; i < begin.size(); ++i) {
      if (elm[i]) ++ellipses;
      else if (!nm[i]) ++consumed;
    }
    if (ellipses > 1) fail("StridedSlice with two ellipses");
    // Keeps s[d] in range in the main loop and the unsigned s.size() - consumed from wrapping.
    if (consumed > s.size()) fail("StridedSlice slices more dimensions than the input has");
    auto st = elem_strides(s);
    Shape o;
    size_t d = 0;
    // Takes input dimension d whole, for the ellipsis and for trailing dimensions that no entry
    // mentions.
    auto full = [&]() {
      copy_.count.push_back(s[d]);
      copy_.step.push_back(st[d]);
      o.push_back(s[d]);
      ++d;
    };
    for (size_t i = 0; i < begin.size(); ++i) {
      if (elm[i]) {
        // The ellipsis covers what the other entries leave: with rank 4 and two consuming entries
        // it stands for 2 dimensions, possibly 0 in other cases.
        for (size_t k = 0; k < s.size() - consumed; ++k) full();
      } else if (nm[i]) {
        // A new axis exists in the output shape alone. It has no count or step, and its size of 1
        // leaves the total unchanged.
        o.push_back(1);
      } else if (sm[i]) {
        int64_t b = begin[i], dim = int64_t(s[d]);
        if (b < 0) b += dim;
        // An index to shrink at must exist, so unlike slice bounds it fails when out of range and
        // is not clamped.
        if (b < 0 || b >= dim) fail("StridedSlice shrinks at " + std::to_string(begin[i]) + " outside " + std::to_string(dim));
        copy_.start += b * st[d];
        ++d;
      } else {
        int64_t k = stride[i];
        int64_t b = begin[i], e = end[i];
        if (k == 0) fail("StridedSlice stride 0");
        int64_t dim = int64_t(s[d]);
        // A masked bound means the full extent in the direction of travel, so it depends on the
        // sign of the stride. For a backward slice an end of -1 would mean the last element, hence
        // the value one further below.
        if (bm[i]) b = k > 0 ? 0 : dim - 1;
        if (em[i]) e = k > 0 ? dim : -dim - 1;  // -dim-1 normalises to "before 0"
        int64_t first = 0;
        size_t count = 0;
        slice_dim(s[d], b, e, k, first, count);
        if (count) copy_.start += first * st[d];
        copy_.count.push_back(count);
        copy_.step.push_back(count > 1 ? st[d] * k : 0);  // |k| < dim here
        o.push_back(count);
        ++d;
      }
      if (o.size() > kMaxRank) fail("StridedSlice output rank too large");
    }
    while (d < s.size()) full();
    copy_.total = shape_size(o);
    out.push_back(out_port(in[0].type, o));
  }
  void run(const RunArgs& r) const override { copy_.run(r.in[0], r.out[0]); }

 private:
  StridedCopy copy_;
};

// --- Gather ---

class Gather : public Op {
 public:
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 3, 3);
    const Shape& s = in[0].shape;
    if (n.attrs.i64("batch_dims", 0) != 0) fail("Gather with batch_dims other than 0 is not supported");
    auto ax = in.ints(2, "Gather axis");
    if (ax.size() != 1) fail("Gather axis must be a scalar");
    if (s.empty()) fail("Gather from a scalar");
    size_t axis = norm_axis(ax[0], s.size(), "Gather");
    // The indices' shape takes the place of the gathered axis: data {2,5,3} on axis 1 with indices
    // {4} gives {2,4,3}. A scalar index removes the axis.
    Shape o(s.begin(), s.begin() + axis);
    o.insert(o.end(), in[1].shape.begin(), in[1].shape.end());
    o.insert(o.end(), s.begin() + axis + 1, s.end());
    if (o.size() > kMaxRank) fail("Gather output rank too large");
    outer_ = prod(s, 0, axis);
    dim_ = s[axis];
    inner_ = prod(s, axis + 1, s.size());
    // Setup needs just the shape of the indices. Their values are read in run and may change
    // between runs.
    nidx_ = in[1].size();
    out.push_back(out_port(in[0].type, o));
  }
  void run(const RunArgs& r) const override {
    const float* x = r.in[0];
    const float* idx = r.in[1];
    float* y = r.out[0];
    for (size_t o = 0; o < outer_; ++o)
      for (size_t j = 0; j < nidx_; ++j) {
        double v = idx[j];
        // Index -1 on an axis of 5 becomes 4. The range test that follows is written in negated
        // form so that a NaN index also ends up with zeros, before any cast to size_t.
        if (v < 0) v += double(dim_);
        // An index outside the axis gives zeros rather than a read outside the data.
        if (!(v >= 0 && v < double(dim_))) std::fill(y, y + inner_, 0.0f);
        else std::memcpy(y, x + (o * dim_ + size_t(v)) * inner_, inner_ * sizeof(float));
        y += inner_;
      }
  }

 private:
  size_t outer_ = 0, dim_ = 0, inner_ = 0, nidx_ = 0;
};

// --- reductions over a set of axes: ReduceMean/Sum/Max/Min, MVN ---

// For each input element, the index of the group (output element) it
// reduces into.
struct Grouping {
  std::vector<uint32_t> group;
  size_t groups = 0;
  // Number of input elements that share one group. It is 0 when a reduced axis is empty, which
  // users must check before dividing by it.
  size_t per_group = 1;
  Shape kept;  // shape of the output with reduced axes kept as 1

  // For shape {2,3} reduced over axis 1, kept is {2,1}, per_group is 3 and group is {0,0,0,1,1,1}.
  // Run can then make one flat pass over the input without knowing which axes were reduced.
  void build(const Shape& s, const std::vector<bool>& red) {
    kept = s;
    per_group = 1;
    for (size_t i = 0; i < s.size(); ++i)
      if (red[i]) {
        kept[i] = 1;
        per_group *= s[i];
      }
    groups = shape_size(kept);
    // Reduced dimensions have size 1 in kept and so get stride 0. Stepping along them leaves g
    // unchanged, which puts their elements in the same group.
    auto ost = broadcast_strides(kept, s);
    size_t n = shape_size(s);
    group.resize(n);
    size_t idx[kMaxRank] = {};
    size_t g = 0;
    for (size_t e = 0; e < n; ++e) {
      group[e] = uint32_t(g);
      for (size_t d = s.size(); d-- > 0;) {
        g += ost[d];
        if (++idx[d] < s[d]) break;
        g -= ost[d] * s[d];
        idx[d] = 0;
      }
    }
  }
};

// Turns an axis list into one flag per dimension. Negative axes count from the end and repeats
// have no further effect.
std::vector<bool> axes_mask(const std::vector<int64_t>& axes, size_t rank, const char* what) {
  std::vector<bool> red(rank, false);
  for (int64_t a : axes) red[norm_axis(a, rank, what)] = true;
  return red;
}

enum class Red { Mean, Sum, Max, Min };

// Accumulates the input into the output buffer directly, using the group table that setup built.
class Reduce : public Op {
 public:
  explicit Reduce(Red k) : k_(k) {}
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 2, 2);
    const Shape& s = in[0].shape;
    auto red = axes_mask(in.ints(1, "reduction axes"), s.size(), "Reduce");
    g_.build(s, red);
    // Max and Min have no result for zero elements, whereas Sum and Mean give 0.
    if (g_.per_group == 0 && (k_ == Red::Max || k_ == Red::Min)) fail("reduction over an empty axis");
    Shape o;
    bool keep = n.attrs.flag("keep_dims", false);
    // keep_dims alters just the shape on the port. The number and order of the output values are
    // the same either way.
    for (size_t i = 0; i < s.size(); ++i)
      if (!red[i] || keep) o.push_back(g_.kept[i]);
    out.push_back(out_port(in[0].type, o));
  }
  void run(const RunArgs& r) const override {
    float* y = r.out[0];
    // The starting value leaves the first element unchanged: the opposite infinity for Max and
    // Min, 0 for sums.
    float init = k_ == Red::Max ? -std::numeric_limits<float>::infinity()
                 : k_ == Red::Min ? std::numeric_limits<float>::infinity() : 0.0f;
    std::fill(y, y + g_.groups, init);
    const float* x = r.in[0];
    size_t n = g_.group.size();
    for (size_t e = 0; e < n; ++e) {
      float& a = y[g_.group[e]];
      switch (k_) {
        case Red::Max: a = std::max(a, x[e]); break;
        case Red::Min: a = std::min(a, x[e]); break;
        default: a += x[e];
      }
    }
    // Mean is the sum scaled afterwards. The test on per_group avoids 1 / 0 for an empty
    // reduction.
    if (k_ == Red::Mean && g_.per_group) {
      float inv = 1.0f / float(g_.per_group);
      for (size_t i = 0; i < g_.groups; ++i) y[i] *= inv;
    }
  }

 private:
  Red k_;
  Grouping g_;
};

// Subtracts the mean of each group and, if asked, divides by its standard deviation. The two forms
// differ in where the axes come from and in where eps is added.
class Mvn : public Op {
 public:
  explicit Mvn(bool v6) : v6_(v6) {}
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    const Shape& s = in.size() ? in[0].shape : Shape();
    std::vector<bool> red(s.size(), false);
    if (v6_) {
      need_inputs(in, 2, 2);
      red = axes_mask(in.ints(1, "MVN axes"), s.size(), "MVN");
      std::string mode = n.attrs.str("eps_mode", "inside_sqrt");
      std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      if (mode != "inside_sqrt" && mode != "outside_sqrt") fail("MVN eps_mode '" + mode + "' unknown");
      inside_ = mode == "inside_sqrt";
    } else {
      need_inputs(in, 1, 1);
      if (n.attrs.has("reduction_axes")) {
        red = axes_mask(n.attrs.ints("reduction_axes"), s.size(), "MVN");
      } else {
        // Without explicit axes, dimensions 0 and 1 are kept apart, or dimension 0 alone when
        // across_channels is set.
        bool across = n.attrs.flag("across_channels", false);
        for (size_t i = across ? 1 : 2; i < s.size(); ++i) red[i] = true;
      }
      inside_ = false;
    }
    eps_ = n.attrs.f32("eps", 1e-9f);
    norm_var_ = n.attrs.flag("normalize_variance", true);
    g_.build(s, red);
    out.push_back(out_port(in[0].type, s));
  }
  // One mean and one variance per group. It depends on the groups found in setup, so it has a
  // meaningful value just after that.
  size_t scratch_floats() const override { return 2 * g_.groups; }
  void run(const RunArgs& r) const override {
    float* mean = r.scratch;
    float* var = r.scratch + g_.groups;
    std::fill(mean, mean + 2 * g_.groups, 0.0f);
    const float* x = r.in[0];
    float* y = r.out[0];
    size_t n = g_.group.size();
    float inv = g_.per_group ? 1.0f / float(g_.per_group) : 0.0f;
    for (size_t e = 0; e < n; ++e) mean[g_.group[e]] += x[e];
    for (size_t i = 0; i < g_.groups; ++i) mean[i] *= inv;
    // From here on y holds the centred values, which are already the result when the variance is
    // not normalised.
    for (size_t e = 0; e < n; ++e) y[e] = x[e] - mean[g_.group[e]];
    if (!norm_var_) return;
    // The variance is summed from the centred values, so the means must be final first. A group
    // {1,3} has mean 2, centred values {-1,1} and variance 1.
    for (size_t e = 0; e < n; ++e) var[g_.group[e]] += y[e] * y[e];
    for (size_t i = 0; i < g_.groups; ++i) {
      float v = var[i] * inv;
      // Stores the reciprocal of the deviation so that the last loop just multiplies. eps keeps a
      // constant group, whose variance is 0, from dividing by zero.
      var[i] = 1.0f / (inside_ ? std::sqrt(v + eps_) : std::sqrt(v) + eps_);
    }
    for (size_t e = 0; e < n; ++e) y[e] *= var[g_.group[e]];
  }

 private:
  bool v6_;
  bool inside_ = true, norm_var_ = true;
  float eps_ = 1e-9f;
  Grouping g_;
};

// Normalises along one axis. The elements of one line along it lie inner_ apart, and the two outer
// loops visit the start of each line.
class Softmax : public Op {
 public:
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 1, 1);
    const Shape& s = in[0].shape;
    size_t axis = norm_axis(n.attrs.i64("axis", 1), s.size(), "Softmax");
    outer_ = prod(s, 0, axis);
    dim_ = s[axis];
    inner_ = prod(s, axis + 1, s.size());
    out.push_back(out_port(in[0].type, s));
  }
  void run(const RunArgs& r) const override {
    for (size_t o = 0; o < outer_; ++o)
      for (size_t i = 0; i < inner_; ++i) {
        const float* x = r.in[0] + o * dim_ * inner_ + i;
        float* y = r.out[0] + o * dim_ * inner_ + i;
        // The largest value of the line is subtracted before exp, so for finite input the largest
        // exponent is 0 and exp cannot overflow. For {1000,1001} this takes exp(-1) and exp(0) and
        // gives about 0.27 and 0.73.
        float m = -std::numeric_limits<float>::infinity();
        for (size_t k = 0; k < dim_; ++k) m = std::max(m, x[k * inner_]);
        float sum = 0;
        for (size_t k = 0; k < dim_; ++k) sum += (y[k * inner_] = std::exp(x[k * inner_] - m));
        float inv = 1.0f / sum;
        for (size_t k = 0; k < dim_; ++k) y[k * inner_] *= inv;
      }
  }

 private:
  size_t outer_ = 0, dim_ = 0, inner_ = 0;
};

// --- Pad ---

class Pad : public Op {
 public:
  // Builds a table per dimension that maps an output index to an input offset. The pad mode is
  // settled here, so run handles the modes alike.
  void setup(const GNode& n, const OpInputs& in, std::vector<Port>& out) override {
    need_inputs(in, 3, 4);
    const Shape& s = in[0].shape;
    auto pb = in.ints(1, "Pad pads_begin"), pe = in.ints(2, "Pad pads_end");
    if (pb.size() != s.size() || pe.size() != s.size()) fail("Pad pads do not match the rank " + std::to_string(s.size()));
    if (in.size() == 4 && in[3].size() != 1) fail("Pad pad_value must be a scalar");
    has_value_ = in.size() == 4;
    std::string mode = n.attrs.str("pad_mode", "constant");
    if (mode != "constant" && mode != "edge" && mode != "reflect" && mode != "symmetric")
      fail("Pad mode '" + mode + "' unknown");
    Shape o;
    for (size_t d = 0; d < s.size(); ++d) {
      int64_t dim = int64_t(s[d]);
      // Negative pads crop, by at most the whole dimension. The upper limit keeps the sum for od
      // small enough for int64_t.
      if (pb[d] < -dim || pe[d] < -dim || pb[d] > int64_t(kMaxElements) || pe[d] > int64_t(kMaxElements))
        fail("Pad amount out of range");
      int64_t od = dim + pb[d] + pe[d];
      if (od < 0) fail("Pad leaves a negative size");
      o.push_back(size_t(od));
    }
    // Must precede the tables below, which allocate one entry per output index.
    if (too_large(o)) fail("Pad output too large");
    auto st = elem_strides(s);
    for (size_t d = 0; d < s.size(); ++d) {
      int64_t dim = int64_t(s[d]), od = int64_t(o[d]);
      if (mode != "constant" && (pb[d] > 0 || pe[d] > 0)) {
        // Reflect leaves out the border element and so has dim - 1 values to offer, while
        // symmetric repeats it and has dim. Edge can extend without limit as long as there is an
        // element to repeat.
        int64_t lim = mode == "reflect" ? dim - 1 : mode == "symmetric" ? dim : (dim > 0 ? INT64_MAX : 0);
        if (pb[d] > lim || pe[d] > lim) fail("Pad in mode " + mode + " larger than the data allows");
      }
      std::vector<int64_t> map(static_cast<size_t>(od));
      for (int64_t i = 0; i < od; ++i) {
        int64_t j = i - pb[d];
        // With dim 4, position -1 maps to 0 for edge, 1 for reflect and 0 for symmetric. Position
        // 4 maps to 3, 2 and 3. The limits checked above keep these results inside the dimension.
        if (j < 0 || j >= dim) {
          if (mode == "constant") j = -1;
          else if (mode == "edge") j = j < 0 ? 0 : dim - 1;
          else if (mode == "reflect") j = j < 0 ? -j : 2 * (dim - 1) - j;
          else j = j < 0 ? -j - 1 : 2 * dim - 1 - j;
        }
        // Real offsets are not negative, so -1 is free to mark padding.
        map[size_t(i)] = j < 0 ? -1 : j * st[d];
      }
      maps_.push_back(std::move(map));
    }
    total_ = shape_size(o);
    out.push_back(out_port(in[0].type, o));
  }
  void run(const RunArgs& r) const override {
    float value = has_value_ ? r.in[3][0] : 0.0f;
    size_t rank = maps_.size();
    if (rank == 0) {
      if (total_) r.out[0][0] = r.in[0][0];
      return;
    }
    size_t idx[kMaxRank] = {};
    for (size_t e = 0; e < total_; ++e) {
      // The sum is a usable offset just when no table gave -1. Otherwise pad is set and off is not
      // used to read.
      int64_t off = 0;
      bool pad = false;
      for (size_t d = 0; d < rank; ++d) {
        int64_t m = maps_[d][idx[d]];
        if (m < 0) pad = true;
        off += m;
      }
      r.out[0][e] = pad ? value : r.in[0][off];
      for (size_t d = rank; d-- > 0;) {
        if (++idx[d] < maps_[d].size()) break;
        idx[d] = 0;
      }
    }
  }

 private:
  std::vector<std::vector<int64_t>> maps_;  // per dimension: output index -> input offset, -1 = pad
  size_t total_ = 0;
  bool has_value_ = false;
};

}  // namespace

// Returns null for an unknown name, which make_op uses to go on to the next group of operations.
// The version matters just for MVN.
std::unique_ptr<Op> make_basic_op(const std::string& t, const std::string& v) {
  if (t == "Add") return std::make_unique<Binary<Bin::Add>>();
  if (t == "Subtract") return std::make_unique<Binary<Bin::Sub>>();
  if (t == "Multiply") return std::make_unique<Binary<Bin::Mul>>();
  if (t == "Divide") return std::make_unique<Binary<Bin::Div>>();
  if (t == "Power") return std::make_unique<Binary<Bin::Pow>>();
  if (t == "Maximum") return std::make_unique<Binary<Bin::Max>>();
  if (t == "Minimum") return std::make_unique<Binary<Bin::Min>>();
  if (t == "SquaredDifference") return std::make_unique<Binary<Bin::SqDiff>>();
  if (t == "PRelu") return std::make_unique<Binary<Bin::PRelu>>();
  static const std::pair<const char*, Un> unary[] = {
      {"Sigmoid", Un::Sigmoid}, {"Tanh", Un::Tanh}, {"Relu", Un::Relu},   {"Exp", Un::Exp},
      {"Log", Un::Log},         {"Sqrt", Un::Sqrt}, {"Abs", Un::Abs},     {"Negative", Un::Neg},
      {"Clamp", Un::Clamp},     {"Elu", Un::Elu},   {"Floor", Un::Floor}, {"Ceiling", Un::Ceil}};
  for (auto& [name, k] : unary)
    if (t == name) return std::make_unique<Unary>(k);
  if (t == "Convert") return std::make_unique<Convert>();
  if (t == "Reshape") return std::make_unique<Reshaping>(Reshaping::Reshape);
  if (t == "Squeeze") return std::make_unique<Reshaping>(Reshaping::Squeeze);
  if (t == "Unsqueeze") return std::make_unique<Reshaping>(Reshaping::Unsqueeze);
  if (t == "ShapeOf") return std::make_unique<ShapeOf>();
  if (t == "Concat") return std::make_unique<Concat>();
  if (t == "Split") return std::make_unique<SplitOp>(false);
  if (t == "VariadicSplit") return std::make_unique<SplitOp>(true);
  if (t == "Transpose") return std::make_unique<Transpose>();
  if (t == "Slice") return std::make_unique<SliceOp>();
  if (t == "StridedSlice") return std::make_unique<StridedSlice>();
  if (t == "Gather") return std::make_unique<Gather>();
  if (t == "ReduceMean") return std::make_unique<Reduce>(Red::Mean);
  if (t == "ReduceSum") return std::make_unique<Reduce>(Red::Sum);
  if (t == "ReduceMax") return std::make_unique<Reduce>(Red::Max);
  if (t == "ReduceMin") return std::make_unique<Reduce>(Red::Min);
  // The two oldest sets take the axes from attributes and one input. Any other version string
  // selects the form with axes as a second input.
  if (t == "MVN") return std::make_unique<Mvn>(v != "opset1" && v != "opset2");
  if (t == "Softmax") return std::make_unique<Softmax>();
  if (t == "Pad") return std::make_unique<Pad>();
  return nullptr;
}

// A name known to make_basic_op wins over the same name in make_nn_op, whose result is passed on
// unchanged.
std::unique_ptr<Op> make_op(const std::string& type, const std::string& version) {
  if (auto op = make_basic_op(type, version)) return op;
  return make_nn_op(type, version);
}

}  // namespace ovrt::detail

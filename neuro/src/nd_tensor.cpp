/*
 * Implements a row-major float tensor whose elements sit in one flat vector and are addressed
 * through strides. init derives the element count and strides from a shape; the constructors and
 * reshape go through it, and indexing, permutation and slicing compute flat positions from its
 * results. Slice lists are resolved by slice_range, combined by walk and stepped through by
 * SliceWalk, which serves both slice_indices and assign_slice. check only prints, so a method that
 * needs a fallback after a failed test picks it itself: NaN, 0, an empty selection or an unchanged
 * tensor.
 */
#include "nd_tensor.h"

#include <cmath>
#include <iostream>
#include <limits>

namespace neuro {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void check(bool ok, const char* message) {
  if (!ok) std::cerr << "Assertion failed: " << message << std::endl;
}

}  // namespace

void NdTensor::init(const Shape& shape) {
  ndim_ = shape.size();
  check(ndim_ <= kMaxDims, "Number of ndim exceeds maximum allowed.");
  size_ = 1;
  for (size_t d : shape) size_ *= d;
  shape_ = shape;
  // Below this size no valid negative index reaches SLICE_END, so the marker can't be mistaken for
  // a position counted from the end.
  for (size_t d : shape_) check(d < size_t(-SLICE_END), "Shape dimensions must be less than SLICE_END(9999).");
  strides_.assign(ndim_, 1);
  // Shape (2, 3, 4) gives strides (12, 4, 1): the last dimension is contiguous and each earlier
  // stride is the product of the later sizes.
  for (size_t k = ndim_; k-- > 1;) strides_[k - 1] = strides_[k] * shape_[k];
}

NdTensor::NdTensor(const Shape& shape) {
  init(shape);
  data_.assign(size_, kNaN);
}

NdTensor::NdTensor(const Shape& shape, float value) {
  init(shape);
  data_.assign(size_, value);
}

NdTensor::NdTensor(const Shape& shape, const std::vector<float>& values) : data_(values) {
  // init leaves data_ alone, so the copied values survive it. A longer vector is kept whole, while
  // size_ counts only what the shape holds.
  init(shape);
  // `at`(position) and the operations index up to `size`.
  if (data_.size() < size_) data_.resize(size_, kNaN);
}

NdTensor::NdTensor(const Shape& shape, const float* source) {
  init(shape);
  if (source)
    data_.assign(source, source + size_);
  else
    data_.assign(size_, kNaN);
}

// Sums index times stride over the dimensions: with shape (2, 3), {-1, 1} becomes row 1, column 1,
// so position 1 * 3 + 1 = 4. The failure value size_ lies one past the last valid position, which
// is what both index-list forms of at() test for.
size_t NdTensor::offset(const std::vector<int>& indices) const {
  bool ok = indices.size() == ndim_;
  size_t pos = 0;
  for (size_t k = 0; ok && k < ndim_; ++k) {
    long long i = indices[k];
    long long extent = (long long)shape_[k];
    if (i < 0) i += extent;
    if (i < 0 || i >= extent) {
      ok = false;
      break;
    }
    pos += size_t(i) * strides_[k];
  }
  check(ok, "Index out of range.");
  return ok ? pos : size_;
}

float& NdTensor::at(const std::vector<int>& indices) {
  size_t pos = offset(indices);
  if (pos < size_) return data_[pos];
  // Set again on each failed access, so a value written through an earlier out-of-range reference
  // is not read back by the next one.
  scratch_ = kNaN;
  return scratch_;
}

float NdTensor::at(const std::vector<int>& indices) const {
  size_t pos = offset(indices);
  return pos < size_ ? data_[pos] : kNaN;
}

size_t NdTensor::dim(int d) const {
  long long k = d < 0 ? (long long)d + (long long)ndim_ : d;
  bool ok = k >= 0 && k < (long long)ndim_;
  check(ok, "Dimension out of range.");
  return ok ? shape_[size_t(k)] : 0;
}

void NdTensor::reshape(const Shape& new_shape) {
  size_t n = 1;
  for (size_t d : new_shape) n *= d;
  check(n == size_, "New shape must have the same number of elements.");
  // Adopting it would let `size` disagree with the data.
  if (n != size_) return;
  // Only the shape and strides are rebuilt; the elements keep their flat order.
  init(new_shape);
}

NdTensor NdTensor::permute(const std::vector<size_t>& order) const {
  bool ok = order.size() == ndim_;
  check(ok, "Order size must match number of ndim.");
  Shape new_shape(ndim_, 1);
  std::vector<bool> seen(ndim_, false);
  bool repeated = false;
  for (size_t i = 0; ok && i < ndim_; ++i) {
    bool inside = order[i] < ndim_;
    check(inside, "Order indices must be within the number of ndim.");
    if (!inside) {
      ok = false;
      break;
    }
    repeated |= seen[order[i]];
    seen[order[i]] = true;
    new_shape[i] = shape_[order[i]];
  }
  // A repeated axis would send several elements to the same position and leave others unfilled.
  if (ok && repeated) {
    check(false, "Order indices must not repeat.");
    ok = false;
  }
  if (!ok) return NdTensor(shape_);
  NdTensor out(new_shape);
  std::vector<size_t> idx(ndim_, 0);
  for (size_t j = 0; j < size_; ++j) {
    // Splits the flat position into one index per axis, last axis first, then recombines them with
    // the new strides. For shape (2, 3) and order (1, 0), j = 2 is index (0, 2) and lands at 2 * 2
    // + 0 * 1 = 4.
    size_t rest = j;
    for (size_t k = ndim_; k-- > 0;) {
      idx[k] = rest % shape_[k];
      rest /= shape_[k];
    }
    size_t target = 0;
    for (size_t k = 0; k < ndim_; ++k) target += idx[order[k]] * out.strides_[k];
    out.data_[target] = data_[j];
  }
  return out;
}

// Resolves one list to a range with an exclusive end: on an extent of 10, {-3, -1} gives 7 to 9,
// so indices 7 and 8, and {-1} gives 9 to 10. After a refusal start and end still span the whole
// extent, so the caller must look at the result.
bool NdTensor::slice_range(const Slice& list, size_t extent, size_t& start, size_t& end) {
  start = 0;
  end = extent;
  if (list.size() > 2) {
    check(false, "Slice can have at most two elements (start, end).");
    return false;
  }
  if (list.empty()) return true;
  const long long n = (long long)extent;
  long long s = list[0];
  if (s < 0) s += n;
  bool start_ok = s >= 0 && s < n;
  check(start_ok, "Slice start index out of range.");
  long long e = s + 1;
  bool end_ok = true;
  if (list.size() == 2) {
    // SLICE_END is itself negative, so it has to be tested before the branch that adds n.
    e = list[1] == SLICE_END ? n : (list[1] < 0 ? (long long)list[1] + n : list[1]);
    end_ok = e >= 0 && e <= n && s < e;
    check(end_ok, "Slice end index out of range.");
  }
  if (!start_ok || !end_ok) return false;
  start = size_t(s);
  end = size_t(e);
  return true;
}

// The five index ranges of a slice description, walked in element order
// (dimension 0 outermost) without materialising the positions.
struct NdTensor::SliceWalk {
  size_t lo[kMaxDims], hi[kMaxDims], stride[kMaxDims], idx[kMaxDims];
  size_t count = 1, pos = 0;
  size_t inner = kMaxDims;  // past the innermost dimension with more than one index

  void start() {
    // Dimensions after the last one with several indices never move, so next() can skip them.
    inner = 1;
    for (size_t k = 0; k < kMaxDims; ++k)
      if (hi[k] - lo[k] > 1) inner = k + 1;
    pos = 0;
    for (size_t k = 0; k < kMaxDims; ++k) {
      idx[k] = lo[k];
      pos += lo[k] * stride[k];
    }
  }
  // Moves to the next selected element (the innermost dimension fastest).
  void next() {
    for (size_t k = inner; k-- > 0;) {
      if (++idx[k] < hi[k]) {
        pos += stride[k];
        return;
      }
      // Takes the position back to the start of this dimension before the next outer one advances.
      // With lo 1, hi 4 and stride 2 the offsets are 2, 4, 6; idx then reaches 4 and (4 - 1 - 1) *
      // 2 = 4 is subtracted, giving 2 again.
      pos -= (idx[k] - 1 - lo[k]) * stride[k];
      idx[k] = lo[k];
    }
  }
};

NdTensor::SliceWalk NdTensor::walk(const Slice& s0, const Slice& s1, const Slice& s2, const Slice& s3,
                                   const Slice& s4) const {
  // Dimensions beyond `ndim` have size 1; a shape of more than five
  // dimensions is walked over its first five.
  SliceWalk w;
  size_t extent[kMaxDims] = {1, 1, 1, 1, 1};
  for (size_t k = 0; k < kMaxDims; ++k) w.stride[k] = 1;
  for (size_t k = 0; k < ndim_ && k < kMaxDims; ++k) {
    extent[k] = shape_[k];
    w.stride[k] = strides_[k];
  }
  const Slice* lists[kMaxDims] = {&s0, &s1, &s2, &s3, &s4};
  for (size_t k = 0; k < kMaxDims; ++k) {
    // A refused list becomes an empty range, which makes the whole count 0, so loops bounded by
    // count touch no element.
    if (!slice_range(*lists[k], extent[k], w.lo[k], w.hi[k])) w.lo[k] = w.hi[k] = 0;
    w.count *= w.hi[k] - w.lo[k];
  }
  w.start();
  return w;
}

std::vector<size_t> NdTensor::slice_indices(const Slice& s0, const Slice& s1, const Slice& s2, const Slice& s3,
                                            const Slice& s4) const {
  SliceWalk w = walk(s0, s1, s2, s3, s4);
  std::vector<size_t> positions(w.count);
  for (size_t n = 0; n < w.count; ++n, w.next()) positions[n] = w.pos;
  return positions;
}

void NdTensor::assign_slice(const Slice& d0, const Slice& d1, const Slice& d2, const Slice& d3, const Slice& d4,
                            const NdTensor& source, const Slice& s0, const Slice& s1, const Slice& s2,
                            const Slice& s3, const Slice& s4) {
  // Each walk uses its own tensor's strides, so only the counts have to agree: a row of four can
  // fill a column of four.
  SliceWalk p = walk(d0, d1, d2, d3, d4);
  SliceWalk q = source.walk(s0, s1, s2, s3, s4);
  check(p.count == q.count, "Slice indices lengths mismatch.");
  if (p.count != q.count) return;
  // Element by element in order: a shift of a history onto itself reads
  // each element before it is overwritten.
  float* dst = data_.data();
  const float* src = source.data_.data();
  for (size_t n = 0; n < p.count; ++n, p.next(), q.next()) dst[p.pos] = src[q.pos];
}

void NdTensor::print_shape() const {
  std::cout << "Shape: (";
  for (size_t k = 0; k < shape_.size(); ++k) std::cout << (k ? ", " : "") << shape_[k];
  std::cout << ")" << std::endl;
}

void NdTensor::print() const {
  // Shape (2, 3, 4) prints 6 rows of 4. Shape (2, 3, 1) has strides (3, 1, 1) and prints 2 rows of
  // 3. With no stride above 1, each element gets its own row.
  size_t row = strides_.empty() ? 1 : strides_.back();
  for (size_t k = strides_.size(); k-- > 0;)
    if (strides_[k] > 1) {
      row = strides_[k];
      break;
    }
  size_t rows = size_ / row;
  for (size_t r = 0; r < rows; ++r) {
    std::cout << "\n" << (r == 0 ? "[[" : " [");
    for (size_t i = 0; i < row; ++i) std::cout << (i ? ", " : "") << data_[r * row + i];
    std::cout << "],";
  }
  std::cout << "]" << std::endl;
}

bool NdTensor::complex_operand(const NdTensor& t) {
  // A tensor without dimensions gets 0 from dim and is refused too, which is why complex_abs may
  // call back() on the shape afterwards.
  bool ok = t.dim(-1) == 2;
  check(ok, "Last dimension must be of size 2 for complex tensor.");
  return ok;
}

bool NdTensor::same_complex_shapes(const NdTensor& a, const NdTensor& b) {
  bool ok = complex_operand(a);
  // complex_operand(b) stands first so that its message is written even when a has already failed.
  ok = complex_operand(b) && ok;
  bool same = a.shape_ == b.shape_;
  check(same, "Input tensors must have the same shape.");
  return ok && same;
}

NdTensor NdTensor::complex_abs(const NdTensor& t) {
  if (!complex_operand(t)) return NdTensor(t.shape_);
  Shape shape = t.shape_;
  // The pair shrinks to size 1 instead of disappearing, so the number of dimensions stays: (4, 2)
  // becomes (4, 1).
  shape.back() = 1;
  NdTensor out(shape);
  const float* x = t.data_.data();
  for (size_t i = 0; i < t.size_ / 2; ++i) {
    float re = x[2 * i], im = x[2 * i + 1];
    out.data_[i] = std::sqrt(re * re + im * im);
  }
  return out;
}

NdTensor NdTensor::complex_normalize(const NdTensor& t, float epsilon) {
  NdTensor out(t.shape_);
  if (!complex_operand(t)) return out;
  const float* x = t.data_.data();
  float* y = out.data_.data();
  for (size_t i = 0; i < t.size_ / 2; ++i) {
    float re = x[2 * i], im = x[2 * i + 1];
    // A positive epsilon inside the root keeps a zero element at 0 instead of dividing 0 by 0; it
    // also leaves the results slightly below unit magnitude.
    float r = std::sqrt(re * re + im * im + epsilon);
    y[2 * i] = re / r;
    y[2 * i + 1] = im / r;
  }
  return out;
}

NdTensor NdTensor::complex_mul(const NdTensor& a, const NdTensor& b) {
  NdTensor out(a.shape_);
  if (!same_complex_shapes(a, b)) return out;
  const float *x = a.data_.data(), *z = b.data_.data();
  float* y = out.data_.data();
  for (size_t i = 0; i < a.size_ / 2; ++i) {
    float ar = x[2 * i], ai = x[2 * i + 1], br = z[2 * i], bi = z[2 * i + 1];
    y[2 * i] = ar * br - ai * bi;
    y[2 * i + 1] = ar * bi + ai * br;
  }
  return out;
}

NdTensor NdTensor::complex_mul_conj(const NdTensor& a, const NdTensor& b) {
  NdTensor out(a.shape_);
  if (!same_complex_shapes(a, b)) return out;
  const float *x = a.data_.data(), *z = b.data_.data();
  float* y = out.data_.data();
  for (size_t i = 0; i < a.size_ / 2; ++i) {
    float ar = x[2 * i], ai = x[2 * i + 1], br = z[2 * i], bi = z[2 * i + 1];
    // Computes a times the conjugate of b: for a = 1 + 2i and b = 3 + 4i the result is 11 + 2i.
    // The order of the operands matters, since swapping them flips the sign of the imaginary part.
    y[2 * i] = ar * br + ai * bi;
    y[2 * i + 1] = ai * br - ar * bi;
  }
  return out;
}

}  // namespace neuro

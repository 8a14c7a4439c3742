// A small owning float tensor of at most five dimensions, row-major, for
// the per-frame feature work of the strategies: element access with
// negative indices, reshape, axis permutation, slices described by five
// index lists, slice-to-slice assignment and complex element operations on
// a last dimension of (re, im).
//
// Checks never stop the program: a failed one writes "Assertion failed: "
// and its message to standard error and the operation goes on, touching
// nothing outside the tensors involved.
#pragma once
#include <cstddef>
#include <vector>

namespace neuro {

class NdTensor {
 public:
  static constexpr size_t kMaxDims = 5;
  // The slice end that stands for the end of a dimension.
  static constexpr int SLICE_END = -9999;

  using Shape = std::vector<size_t>;
  using Slice = std::vector<int>;

  // Every element a quiet NaN.
  explicit NdTensor(const Shape& shape);
  NdTensor(const Shape& shape, float value);
  // `values` as they are; fewer than the shape holds are padded with NaN.
  NdTensor(const Shape& shape, const std::vector<float>& values);
  // The first `size` floats at `source` (NaN for a null source).
  NdTensor(const Shape& shape, const float* source);

  // Flat position of `indices` (one per dimension, negative from the end);
  // `size()` when an index is out of range or the count is not `ndim()`.
  size_t offset(const std::vector<int>& indices) const;
  // The element at `indices`; out of range, a scratch element of this tensor
  // that reads NaN, never a position outside the data.
  float& at(const std::vector<int>& indices);
  float at(const std::vector<int>& indices) const;
  // data[position], unchecked: callers compute positions from the strides.
  float& at(int position) { return data_[size_t(position)]; }
  float at(int position) const { return data_[size_t(position)]; }
  // shape[d], negative from the end; 0 when out of range.
  size_t dim(int d) const;

  Shape get_shape() const { return shape_; }
  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  size_t ndim() const { return ndim_; }
  size_t size() const { return size_; }
  const std::vector<float>& data() const { return data_; }

  // Keeps the data; a shape of another element count is refused.
  void reshape(const Shape& new_shape);
  // A new tensor with the axes in `order`; NaN of this shape when refused.
  NdTensor permute(const std::vector<size_t>& order) const;
  // Flat positions of the elements the five lists select (dimension 0
  // outermost). A list: empty = all, {i} = one index, {start, end} = a range,
  // negative from the end, SLICE_END = to the end. A list that fails its
  // check selects nothing.
  std::vector<size_t> slice_indices(const Slice& s0, const Slice& s1, const Slice& s2, const Slice& s3,
                                    const Slice& s4) const;
  // Copies the selected source elements onto the selected elements here, in
  // element order (so a self-assignment toward lower positions reads every
  // element before overwriting it); nothing when the counts differ.
  void assign_slice(const Slice& d0, const Slice& d1, const Slice& d2, const Slice& d3, const Slice& d4,
                    const NdTensor& source, const Slice& s0, const Slice& s1, const Slice& s2, const Slice& s3,
                    const Slice& s4);

  // "Shape: (2, 3)" and a line end on standard output.
  void print_shape() const;
  // The elements on standard output in rows of the innermost stride above 1.
  void print() const;

  // Complex operations on a last dimension of (re, im), in single
  // precision; a NaN result of the first operand's shape when refused.
  static NdTensor complex_abs(const NdTensor& t);
  static NdTensor complex_normalize(const NdTensor& t, float epsilon);
  static NdTensor complex_mul(const NdTensor& a, const NdTensor& b);
  static NdTensor complex_mul_conj(const NdTensor& a, const NdTensor& b);

 private:
  void init(const Shape& shape);
  // Start and end of one slice list on a dimension of `extent`; false (after
  // the messages) when the list is refused.
  static bool slice_range(const Slice& list, size_t extent, size_t& start, size_t& end);
  struct SliceWalk;
  SliceWalk walk(const Slice& s0, const Slice& s1, const Slice& s2, const Slice& s3, const Slice& s4) const;
  static bool complex_operand(const NdTensor& t);
  static bool same_complex_shapes(const NdTensor& a, const NdTensor& b);

  std::vector<float> data_;
  Shape shape_;
  size_t ndim_ = 0;
  size_t size_ = 1;
  Shape strides_;
  float scratch_ = 0.0f;
};

}  // namespace neuro

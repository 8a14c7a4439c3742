// The engine's small tensor type: layout, slices and their assignment, the
// printed forms, the complex operations, and what each check reports while
// the operation goes on without touching memory outside the tensors.
#include "nd_tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

using neuro::NdTensor;
using Shape = NdTensor::Shape;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// As a slice end this marker means up to the end of the dimension: {1, E} on a dimension of 5
// selects rows 1 to 4.
constexpr int E = NdTensor::SLICE_END;

// With the default start each value equals its own flat position, so a misplaced element shows
// where it came from.
std::vector<float> iota_values(size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Half open like the slices: range(160, 800) holds the 640 positions 160 to 799.
std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> v;
  for (size_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Walks the flat index and is true for an empty tensor, so a caller that needs real evidence must
// pass one with elements.
bool all_nan(const NdTensor& t) {
  for (size_t i = 0; i < t.size(); ++i)
    if (!std::isnan(t.at(int(i)))) return false;
  return true;
}

// The whole text is matched, newline included, so joined calls also fix the number and order of
// the reports.
std::string assertion(const std::string& message) { return "Assertion failed: " + message + "\n"; }

TEST(NdTensor, LayoutCasesFromTheDescription) {
  CaptureStderr();
  // With no fill value given, the elements start as NaN, which makes a forgotten write visible.
  NdTensor nan({3, 160, 2});
  EXPECT_TRUE(all_nan(nan));
  EXPECT_EQ(nan.size(), 960u);
  // Row-major strides: the last is 1, then 2, then 160 * 2 = 320.
  EXPECT_EQ(nan.strides(), Shape({320, 2, 1}));
  EXPECT_EQ(nan.dim(-1), 2u);
  EXPECT_EQ(nan.dim(0), 3u);
  // Index -1 in a dimension of 3 means 2, so the offset is 2 * 320 + 0 * 2 + 1 = 641.
  EXPECT_EQ(nan.offset({-1, 0, 1}), 641u);
  EXPECT_EQ(nan.ndim(), 3u);
  EXPECT_EQ(nan.get_shape(), Shape({3, 160, 2}));
  EXPECT_EQ(GetCapturedStderr(), "");

  // The product over no dimensions is 1, so an empty shape still holds one element, reached
  // through the flat index.
  NdTensor scalar(Shape{}, 4.0f);
  EXPECT_EQ(scalar.size(), 1u);
  EXPECT_EQ(scalar.ndim(), 0u);
  EXPECT_EQ(scalar.at(0), 4.0f);
}

TEST(NdTensor, SixDimensionsAreReportedAndConstructionGoesOn) {
  CaptureStderr();
  NdTensor t({2, 1, 1, 1, 1, 3}, 1.5f);
  EXPECT_EQ(GetCapturedStderr(), assertion("Number of ndim exceeds maximum allowed."));
  EXPECT_EQ(t.ndim(), 6u);
  EXPECT_EQ(t.size(), 6u);
  // Dimensions of size 1 leave the running product at 3, so it repeats up to the front.
  EXPECT_EQ(t.strides(), Shape({3, 3, 3, 3, 3, 1}));
  EXPECT_EQ(t.at({1, 0, 0, 0, 0, 2}), 1.5f);
  // Slices walk the first five dimensions only, inside the data.
  CaptureStderr();
  // Row 1 starts at 1 * 3 = 3. The sixth dimension has no slice list and stays at index 0, hence
  // one position instead of three.
  EXPECT_EQ(t.slice_indices({1}, {}, {}, {}, {}), std::vector<size_t>({3}));
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(NdTensor, SlicePositions) {
  struct Case {
    const char* name;
    Shape shape;
    // One list per dimension, and five are needed because the loop below reads lists[0] to
    // lists[4]. Empty takes the whole dimension, one entry a single index, two a half-open range.
    std::vector<std::vector<int>> lists;
    // Flat positions in row-major order, empty after a report. For shape {5, 4}, {0, -3} ends at 5
    // - 3 = 2, so rows 0 and 1 with columns 1 and 2 give 1, 2, 5, 6. For shape {2, 3, 2} with
    // strides 6, 2, 1, the picks 2 and 1 give 4 + 1 = 5 and 6 + 5 = 11.
    std::vector<size_t> want;
    // A bad start is reported before a bad end. An end equal to the start counts as a bad end, so
    // {0, 0} is reported and not taken as a silent empty slice.
    std::string messages;
  } cases[] = {
      {"start to the end", {5, 160}, {{1, E}, {}, {}, {}, {}}, range(160, 800), ""},
      {"last row by a negative index", {5, 160}, {{-1}, {}, {}, {}, {}}, range(640, 800), ""},
      {"whole tensor", {2, 3}, {{}, {}, {}, {}, {}}, range(0, 6), ""},
      {"negative end", {5, 4}, {{0, -3}, {1, 3}, {}, {}, {}}, {1, 2, 5, 6}, ""},
      {"innermost of three", {2, 3, 2}, {{}, {2}, {1}, {}, {}}, {5, 11}, ""},
      {"beyond ndim: size one", {2, 2}, {{1}, {}, {0}, {-1}, {0, 1}}, {2, 3}, ""},
      {"empty range", {5, 160}, {{0, 0}, {}, {}, {}, {}}, {}, assertion("Slice end index out of range.")},
      {"start past the end", {5, 4}, {{5}, {}, {}, {}, {}}, {}, assertion("Slice start index out of range.")},
      {"negative start past the front", {5, 4}, {{-6, E}, {}, {}, {}, {}}, {},
       assertion("Slice start index out of range.")},
      {"end past the end", {5, 4}, {{}, {0, 5}, {}, {}, {}}, {}, assertion("Slice end index out of range.")},
      {"end before start", {5, 4}, {{3, 1}, {}, {}, {}, {}}, {}, assertion("Slice end index out of range.")},
      {"both out of range", {5, 4}, {{7, 9}, {}, {}, {}, {}}, {},
       assertion("Slice start index out of range.") + assertion("Slice end index out of range.")},
      {"three entries", {5, 4}, {{0, 1, 2}, {}, {}, {}, {}}, {},
       assertion("Slice can have at most two elements (start, end).")},
      {"index beyond ndim", {5, 4}, {{}, {}, {1}, {}, {}}, {}, assertion("Slice start index out of range.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NdTensor t(c.shape, 0.0f);
    // Capturing starts after the tensor is built, so only reports of the slicing itself are
    // compared.
    CaptureStderr();
    auto p = t.slice_indices(c.lists[0], c.lists[1], c.lists[2], c.lists[3], c.lists[4]);
    EXPECT_EQ(GetCapturedStderr(), c.messages);
    EXPECT_EQ(p, c.want);
  }
}

TEST(NdTensor, SelfAssignmentShiftsAHistoryTowardTheFront) {
  NdTensor t({3, 4}, iota_values(12));
  CaptureStderr();
  // Source and destination overlap in row 1, which must be read before it is overwritten. Rows 1
  // and 2 land in rows 0 and 1, and row 2 keeps its old values 8 to 11.
  t.assign_slice({0, 2}, {}, {}, {}, {}, t, {1, E}, {}, {}, {}, {});
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(t.data(), std::vector<float>({4, 5, 6, 7, 8, 9, 10, 11, 8, 9, 10, 11}));

  // A [5][2][160] history moved by one frame, then its newest frame written
  // from another tensor: the per-frame use of the monitor strategy.
  NdTensor h({5, 2, 160}, iota_values(1600));
  // Values from 5000 up cannot be confused with the history, which ends at 1599.
  NdTensor frame({2, 160}, iota_values(320, 5000.0f));
  // The shift has to come before the write of the new frame; in the other order the new frame
  // would also be copied into slot 3.
  h.assign_slice({0, 4}, {}, {}, {}, {}, h, {1, E}, {}, {}, {}, {});
  // The slice of h has three dimensions and the frame two; they fit because both select 320
  // elements.
  h.assign_slice({4}, {}, {}, {}, {}, frame, {}, {}, {}, {}, {});
  for (int f = 0; f < 5; ++f)
    for (int i = 0; i < 320; ++i) {
      // Slot f now holds what slot f + 1 held: slot 0 starts at 320 and slot 3 at 1280, while slot
      // 4 holds the new frame.
      float want = f < 4 ? float((f + 1) * 320 + i) : float(5000 + i);
      ASSERT_EQ(h.at(f * 320 + i), want) << f << "," << i;
    }
}

TEST(NdTensor, AssignmentBetweenTensorsAndMismatchedLengths) {
  NdTensor dst({2, 3}, 0.0f);
  NdTensor src({3, 2}, iota_values(6, 1.0f));
  // Column 1 of src (2, 4, 6) onto row 1 of dst.
  dst.assign_slice({1}, {}, {}, {}, {}, src, {}, {1}, {}, {}, {});
  EXPECT_EQ(dst.data(), std::vector<float>({0, 0, 0, 2, 4, 6}));

  CaptureStderr();
  // Row 0 selects 3 positions and the whole source 6, so nothing is copied, not even the first
  // three values.
  dst.assign_slice({0}, {}, {}, {}, {}, src, {}, {}, {}, {}, {});
  EXPECT_EQ(GetCapturedStderr(), assertion("Slice indices lengths mismatch."));
  EXPECT_EQ(dst.data(), std::vector<float>({0, 0, 0, 2, 4, 6}));
}

TEST(NdTensor, PrintedForms) {
  struct Case {
    Shape shape;
    // Printing has two levels whatever the number of dimensions: {2, 2, 2} comes out as four rows
    // of two, and {3} as three rows of one. Every row ends in a comma, the last one included.
    std::string shape_text, elements;
  } cases[] = {
      {{2, 3}, "Shape: (2, 3)\n", "\n[[0, 1, 2],\n [3, 4, 5],]\n"},
      {{2, 2, 2}, "Shape: (2, 2, 2)\n", "\n[[0, 1],\n [2, 3],\n [4, 5],\n [6, 7],]\n"},
      {{3}, "Shape: (3)\n", "\n[[0],\n [1],\n [2],]\n"},
      {{2, 1}, "Shape: (2, 1)\n", "\n[[0],\n [1],]\n"},
  };
  for (const auto& c : cases) {
    size_t n = 1;
    for (size_t d : c.shape) n *= d;
    NdTensor t(c.shape, iota_values(n));
    // Each call gets its own capture, because fetching the text also ends the capture.
    CaptureStdout();
    t.print_shape();
    EXPECT_EQ(GetCapturedStdout(), c.shape_text);
    CaptureStdout();
    t.print();
    EXPECT_EQ(GetCapturedStdout(), c.elements);
  }
  // Both values are exact in binary, so the printed text does not depend on rounding.
  NdTensor half({1, 2}, std::vector<float>{0.5f, -2.25f});
  CaptureStdout();
  half.print();
  EXPECT_EQ(GetCapturedStdout(), "\n[[0.5, -2.25],]\n");
}

// Reference permutation: element at idx moves to position of (idx[order[0]], ...).
std::vector<float> reference_permute(const std::vector<float>& v, const Shape& shape, const std::vector<size_t>& order) {
  Shape out_shape;
  for (size_t k : order) out_shape.push_back(shape[k]);
  std::vector<float> out(v.size());
  for (size_t a = 0; a < shape[0]; ++a)
    for (size_t b = 0; b < shape[1]; ++b)
      for (size_t c = 0; c < shape[2]; ++c) {
        size_t idx[3] = {a, b, c};
        // For shape {2, 3, 4} and order {2, 0, 1} the output shape is {4, 2, 3}. Element (1, 0, 2)
        // is read from (1 * 3 + 0) * 4 + 2 = 14 and goes to (2 * 2 + 1) * 3 + 0 = 15.
        size_t pos = (idx[order[0]] * out_shape[1] + idx[order[1]]) * out_shape[2] + idx[order[2]];
        out[pos] = v[(a * shape[1] + b) * shape[2] + c];
      }
  return out;
}

TEST(NdTensor, PermuteMatchesAReferenceForEveryOrder) {
  // Three different sizes, so a mixed-up axis already shows in the resulting shape.
  Shape shape{2, 3, 4};
  std::vector<float> v = iota_values(24, 10.0f);
  NdTensor t(shape, v);
  // Must start sorted: next_permutation returns false after the last order, so only then does the
  // loop visit all six.
  std::vector<size_t> order{0, 1, 2};
  do {
    SCOPED_TRACE(testing::PrintToString(order));
    NdTensor p = t.permute(order);
    EXPECT_EQ(p.get_shape(), Shape({shape[order[0]], shape[order[1]], shape[order[2]]}));
    EXPECT_EQ(p.data(), reference_permute(v, shape, order));
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(t.data(), v);  // the source is unchanged
}

TEST(NdTensor, ReshapeKeepsTheData) {
  NdTensor t({2, 6}, iota_values(12));
  // Works in place and is accepted because 3 * 2 * 2 equals 2 * 6; only shape and strides change.
  t.reshape({3, 2, 2});
  EXPECT_EQ(t.get_shape(), Shape({3, 2, 2}));
  EXPECT_EQ(t.strides(), Shape({4, 2, 1}));
  EXPECT_EQ(t.ndim(), 3u);
  EXPECT_EQ(t.data(), iota_values(12));
  // With the new strides the position is 2 * 4 + 1 * 2 + 0 = 10, which is also the value stored
  // there.
  EXPECT_EQ(t.at({2, 1, 0}), 10.0f);
}

TEST(NdTensor, ConstructorsFromValuesAndFromMemory) {
  std::vector<float> v = iota_values(6, 1.0f);
  NdTensor from_values({2, 3}, v);
  EXPECT_EQ(from_values.data(), v);
  EXPECT_EQ(from_values.at({1, 2}), 6.0f);
  // Only the first `size` floats are read.
  std::vector<float> memory = iota_values(10, 1.0f);
  // A bare pointer carries no length, so the caller must supply at least 3 * 2 = 6 floats.
  NdTensor from_memory({3, 2}, memory.data());
  EXPECT_EQ(from_memory.data(), v);
  NdTensor filled({2, 2}, 7.0f);
  EXPECT_EQ(filled.data(), std::vector<float>(4, 7.0f));
  // Copies are deep.
  NdTensor copy = from_values;
  copy.at({0, 0}) = -1.0f;
  EXPECT_EQ(from_values.at({0, 0}), 1.0f);
}

TEST(NdTensor, ComplexOperationsEqualComplexArithmetic) {
  const size_t bins = 160;
  // Real and imaginary parts alternate: bin i lies at 2 * i and 2 * i + 1.
  std::vector<float> va(2 * bins), vb(2 * bins);
  for (size_t i = 0; i < bins; ++i) {
    va[2 * i] = std::sin(0.37f * float(i)) * 3.0f;
    va[2 * i + 1] = std::cos(0.11f * float(i)) - 0.5f;
    vb[2 * i] = 0.25f * float(i % 7) - 0.8f;
    vb[2 * i + 1] = std::sin(1.3f * float(i));
  }
  va[0] = va[1] = 0.0f;  // a zero pair
  NdTensor a({bins, 2}, va), b({bins, 2}, vb);
  CaptureStderr();
  NdTensor abs = NdTensor::complex_abs(a);
  NdTensor unit = NdTensor::complex_normalize(a, 1e-7f);
  NdTensor prod = NdTensor::complex_mul(a, b);
  NdTensor conj = NdTensor::complex_mul_conj(a, b);
  EXPECT_EQ(GetCapturedStderr(), "");
  // The magnitude keeps the dimension count and shrinks the last dimension from 2 to 1.
  EXPECT_EQ(abs.get_shape(), Shape({bins, 1}));
  EXPECT_EQ(unit.get_shape(), Shape({bins, 2}));
  EXPECT_EQ(prod.get_shape(), Shape({bins, 2}));
  for (size_t i = 0; i < bins; ++i) {
    SCOPED_TRACE(i);
    std::complex<float> x(va[2 * i], va[2 * i + 1]), y(vb[2 * i], vb[2 * i + 1]);
    EXPECT_FLOAT_EQ(abs.at(int(i)), std::abs(x));
    // Epsilon is added to the squared magnitude under the root, not to the magnitude itself.
    std::complex<float> n = x / std::sqrt(std::norm(x) + 1e-7f);
    EXPECT_FLOAT_EQ(unit.at(int(2 * i)), n.real());
    EXPECT_FLOAT_EQ(unit.at(int(2 * i + 1)), n.imag());
    // The second operand is the one conjugated. Swapping the operands would flip the sign of the
    // imaginary part.
    std::complex<float> p = x * y, q = x * std::conj(y);
    EXPECT_FLOAT_EQ(prod.at(int(2 * i)), p.real());
    EXPECT_FLOAT_EQ(prod.at(int(2 * i + 1)), p.imag());
    EXPECT_FLOAT_EQ(conj.at(int(2 * i)), q.real());
    EXPECT_FLOAT_EQ(conj.at(int(2 * i + 1)), q.imag());
  }
  // The zero pair normalises to zero, not NaN, with a positive epsilon.
  EXPECT_EQ(unit.at(0), 0.0f);
  EXPECT_EQ(unit.at(1), 0.0f);
}

TEST(NdTensor, EveryCheckReportsAndGoesOnInsideTheTensor) {
  const std::string kLast = assertion("Last dimension must be of size 2 for complex tensor.");
  const std::string kSame = assertion("Input tensors must have the same shape.");
  struct Case {
    const char* name;
    // Runs inside the capture, so reports from building the tensors count as well and must appear
    // in `messages`.
    std::function<void()> run;
    std::string messages;
  } cases[] = {
      {"dimension of 9999",
       [] {
         // The size equals the slice end marker, which is reported, yet the tensor is still built
         // with 2 * 9999 elements.
         NdTensor t({2, 9999}, 0.0f);
         EXPECT_EQ(t.size(), 19998u);
       },
       assertion("Shape dimensions must be less than SLICE_END(9999).")},
      {"reshape to another count keeps the old shape",
       [] {
         NdTensor t({2, 3}, iota_values(6));
         // 8 elements are asked for and 6 exist, so shape, size and strides must all stay as they
         // were.
         t.reshape({4, 2});
         EXPECT_EQ(t.get_shape(), Shape({2, 3}));
         EXPECT_EQ(t.size(), 6u);
         EXPECT_EQ(t.strides(), Shape({3, 1}));
       },
       assertion("New shape must have the same number of elements.")},
      {"permute with a short order",
       [] {
         // A refused permute returns a new tensor of the source's shape filled with NaN instead of
         // the source's values.
         NdTensor p = NdTensor({2, 3}, 1.0f).permute({0});
         EXPECT_EQ(p.get_shape(), Shape({2, 3}));
         EXPECT_TRUE(all_nan(p));
       },
       assertion("Order size must match number of ndim.")},
      {"permute with an axis beyond ndim",
       [] {
         NdTensor p = NdTensor({2, 3}, 1.0f).permute({0, 2});
         EXPECT_EQ(p.get_shape(), Shape({2, 3}));
         EXPECT_TRUE(all_nan(p));
       },
       assertion("Order indices must be within the number of ndim.")},
      {"permute with a repeated axis",
       [] {
         NdTensor p = NdTensor({2, 3}, 1.0f).permute({1, 1});
         EXPECT_TRUE(all_nan(p));
       },
       assertion("Order indices must not repeat.")},
      {"index outside a dimension reads and writes a scratch element",
       [] {
         NdTensor t({2, 3}, 1.0f);
         // An invalid index yields size(), one past the last valid position, which callers can
         // test for.
         EXPECT_EQ(t.offset({2, 0}), t.size());
         t.at({0, 3}) = 5.0f;
         // The 5 written just before must not come back: the scratch element reads as NaN again on
         // the next access.
         EXPECT_TRUE(std::isnan(t.at({-3, 0})));
         EXPECT_EQ(t.data(), std::vector<float>(6, 1.0f));
         // A const reference selects the const overload, which needs its own bounds check; it adds
         // the fourth report.
         const NdTensor& c = t;
         EXPECT_TRUE(std::isnan(c.at({0, 3})));
       },
       assertion("Index out of range.") + assertion("Index out of range.") + assertion("Index out of range.") +
           assertion("Index out of range.")},
      {"index count other than ndim",
       [] {
         NdTensor t({2, 3}, 1.0f);
         // The vector is spelled out because at({1}) would pick the flat index overload and return
         // element 1.
         EXPECT_TRUE(std::isnan(t.at(std::vector<int>{1})));
         EXPECT_TRUE(std::isnan(t.at({1, 1, 0})));
       },
       assertion("Index out of range.") + assertion("Index out of range.")},
      {"dimension out of range",
       [] {
         NdTensor t({2, 3}, 1.0f);
         // Valid arguments for two dimensions run from -2 to 1; outside them the result is 0.
         EXPECT_EQ(t.dim(2), 0u);
         EXPECT_EQ(t.dim(-3), 0u);
       },
       assertion("Dimension out of range.") + assertion("Dimension out of range.")},
      {"fewer values than the shape holds are padded with NaN",
       [] {
         NdTensor t({2, 3}, std::vector<float>{1, 2});
         EXPECT_EQ(t.data().size(), 6u);
         EXPECT_EQ(t.at(1), 2.0f);
         EXPECT_TRUE(std::isnan(t.at({1, 2})));
         // The pair (3, 4) has length 5 and gives 0.6 first. The padded pairs stay NaN, so missing
         // values are not hidden by the operation.
         NdTensor s = NdTensor::complex_normalize(NdTensor({3, 2}, std::vector<float>{3, 4}), 0.0f);
         EXPECT_FLOAT_EQ(s.at(0), 0.6f);
         EXPECT_TRUE(std::isnan(s.at(5)));
       },
       ""},
      {"complex operand with a last dimension of 3",
       [] {
         NdTensor t({4, 3}, 1.0f);
         NdTensor a = NdTensor::complex_abs(t);
         // On failure the result keeps the operand's shape; the {4, 1} of a successful call does
         // not appear.
         EXPECT_EQ(a.get_shape(), Shape({4, 3}));
         EXPECT_TRUE(all_nan(a));
         NdTensor n = NdTensor::complex_normalize(t, 1e-7f);
         EXPECT_EQ(n.get_shape(), Shape({4, 3}));
         EXPECT_TRUE(all_nan(n));
       },
       kLast + kLast},
      {"complex product of different shapes",
       [] {
         NdTensor a({4, 2}, 1.0f), b({3, 2}, 1.0f);
         NdTensor m = NdTensor::complex_mul(a, b);
         // A refused product takes the shape of its first operand, as the swapped call below
         // confirms with {3, 2}.
         EXPECT_EQ(m.get_shape(), Shape({4, 2}));
         EXPECT_TRUE(all_nan(m));
         NdTensor c = NdTensor::complex_mul_conj(b, a);
         EXPECT_EQ(c.get_shape(), Shape({3, 2}));
         EXPECT_TRUE(all_nan(c));
       },
       kSame + kSame},
      {"complex product with a non-complex operand",
       [] {
         // Both hold 8 elements, so equal counts are not enough. The last dimension of b is 8,
         // which fails that check first and the shape check after it.
         NdTensor a({4, 2}, 1.0f), b({8}, 1.0f);
         EXPECT_TRUE(all_nan(NdTensor::complex_mul(a, b)));
       },
       kLast + kSame},
      {"complex operation on a tensor without dimensions",
       [] { EXPECT_TRUE(all_nan(NdTensor::complex_abs(NdTensor(Shape{}, 1.0f)))); },
       assertion("Dimension out of range.") + kLast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    c.run();
    EXPECT_EQ(GetCapturedStderr(), c.messages);
  }
}

}  // namespace

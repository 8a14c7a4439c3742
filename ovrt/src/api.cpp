// Value types of the API: shapes, element types, properties, tensors, ports,
// models and the pre/post-processor.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "graph.h"

namespace ovrt {

using detail::fail;

// Dimensions 1 and 80 give "[1,80]"; a scalar's empty shape gives "[]".
std::string Shape::to_string() const {
  std::string s = "[";
  for (size_t i = 0; i < size(); ++i) s += (i ? "," : "") + std::to_string((*this)[i]);
  return s + "]";
}

// An empty shape counts as one element, a scalar, and a zero dimension makes the whole product
// zero.
size_t shape_size(const Shape& s) {
  size_t n = 1;
  for (size_t d : s) n *= d;
  return n;
}

namespace element {
// Size 0 marks the undefined type. The tensor constructors and set_element_type reject it, and
// PrePostProcessor::build reads it as "no change asked for".
size_t Type::size() const {
  switch (t_) {
    case Type_t::f32: case Type_t::i32: return 4;
    case Type_t::f16: return 2;
    case Type_t::f64: case Type_t::i64: return 8;
    case Type_t::i8: case Type_t::u8: case Type_t::boolean: return 1;
    default: return 0;
  }
}

std::string Type::get_type_name() const {
  switch (t_) {
    case Type_t::f32: return "f32";
    case Type_t::f16: return "f16";
    case Type_t::f64: return "f64";
    case Type_t::i64: return "i64";
    case Type_t::i32: return "i32";
    case Type_t::i8: return "i8";
    case Type_t::u8: return "u8";
    case Type_t::boolean: return "boolean";
    default: return "undefined";
  }
}

Type Type::from_name(const std::string& n) {
  static const std::pair<const char*, Type_t> names[] = {
      {"f32", Type_t::f32}, {"f16", Type_t::f16}, {"f64", Type_t::f64}, {"i64", Type_t::i64},
      {"i32", Type_t::i32}, {"i8", Type_t::i8},   {"u8", Type_t::u8},   {"boolean", Type_t::boolean}};
  // The match is exact and case-sensitive; an unknown name is reported through the return value,
  // so the caller decides whether that is an error.
  for (auto& [s, t] : names)
    if (n == s) return t;
  return Type_t::undefined;
}
}  // namespace element

// --- Any ---

std::string Any::as_string() const {
  switch (kind_) {
    case Kind::Bool: return i_ ? "YES" : "NO";
    case Kind::Int: return std::to_string(i_);
    case Kind::Real: {
      std::ostringstream o;
      // Default stream formatting keeps six significant digits, so the text of a real number may
      // be rounded.
      o << d_;
      return o.str();
    }
    case Kind::Text: return s_;
    default: return {};
  }
}

// Works for every kind without throwing; an empty value gives empty text.
template <>
std::string Any::as<std::string>() const {
  return as_string();
}

template <>
bool Any::as<bool>() const {
  switch (kind_) {
    case Kind::Bool: case Kind::Int: return i_ != 0;
    case Kind::Real: return d_ != 0;
    // Only these eight spellings are accepted. Other text falls through to the throw, which an
    // empty value reaches as well.
    case Kind::Text:
      if (s_ == "YES" || s_ == "TRUE" || s_ == "true" || s_ == "1") return true;
      if (s_ == "NO" || s_ == "FALSE" || s_ == "false" || s_ == "0") return false;
      [[fallthrough]];
    default: throw Exception("property value '" + s_ + "' is not a boolean");
  }
}

template <>
long long Any::as<long long>() const {
  switch (kind_) {
    case Kind::Bool: case Kind::Int: return i_;
    case Kind::Real: return static_cast<long long>(d_);
    case Kind::Text: {
      try {
        size_t used = 0;
        long long v = std::stoll(s_, &used);
        // The whole text must be consumed: "42" gives 42, while "42x" stops with used at 2 of 3
        // characters and ends in the throw below. Exceptions from stoll are swallowed so that
        // callers see only the runtime's own Exception.
        if (used == s_.size()) return v;
      } catch (const std::exception&) {
      }
      [[fallthrough]];
    }
    default: throw Exception("property value '" + s_ + "' is not an integer");
  }
}

template <>
int Any::as<int>() const {
  return static_cast<int>(as<long long>());
}

template <>
double Any::as<double>() const {
  if (kind_ == Kind::Real) return d_;
  return static_cast<double>(as<long long>());
}

bool Any::operator==(const Any& o) const {
  // The kind takes part, so Any(true) and Any(1) differ although both hold 1 in i_. Comparing
  // every field works because each constructor leaves the ones it doesn't use at their defaults.
  return kind_ == o.kind_ && i_ == o.i_ && d_ == o.d_ && s_ == o.s_;
}

std::ostream& operator<<(std::ostream& os, const Any& a) { return os << a.as_string(); }

// --- Tensor ---

struct Tensor::Impl {
  element::Type type;
  Shape shape;
  // Stays empty when the tensor wraps the caller's memory.
  std::vector<uint8_t> own;
  // Points into own or at the caller's memory; data() reads only this, so both kinds of tensor
  // behave alike.
  void* ptr = nullptr;
};

Tensor::Tensor(element::Type type, const Shape& shape) : impl_(std::make_shared<Impl>()) {
  if (type.size() == 0) throw Exception("tensor of undefined element type");
  size_t n = 1;
  for (size_t d : shape) {
    // Tests by division before multiplying, so n itself can't wrap. The factor 16 leaves room for
    // the later multiplication by the element size, at most 8 bytes. With a 64-bit size_t, a shape
    // of 2^40 by 2^40 fails at the second dimension, as 2^40 exceeds 2^60 / 2^40. Zero dimensions
    // skip the test, which would otherwise divide by zero.
    if (d && n > (SIZE_MAX / 16) / d) throw Exception("tensor shape " + shape.to_string() + " too large");
    n *= d;
  }
  impl_->type = type;
  impl_->shape = shape;
  impl_->own.assign(n * type.size(), 0);
  // Must follow assign, which allocates the buffer and fills it with zeros.
  impl_->ptr = impl_->own.data();
}

Tensor::Tensor(element::Type type, const Shape& shape, void* host_ptr) : impl_(std::make_shared<Impl>()) {
  if (type.size() == 0) throw Exception("tensor of undefined element type");
  // Null is accepted only for a shape with no elements. An empty shape counts as one element, so a
  // scalar needs real memory.
  if (!host_ptr && shape_size(shape) != 0) throw Exception("tensor over a null pointer");
  impl_->type = type;
  impl_->shape = shape;
  impl_->ptr = host_ptr;
}

element::Type Tensor::get_element_type() const { return impl_ ? impl_->type : element::Type(); }

const Shape& Tensor::get_shape() const {
  // A default-constructed handle has no shape to refer to; the static object gives the returned
  // reference something that outlives the call.
  static const Shape empty;
  return impl_ ? impl_->shape : empty;
}

Strides Tensor::get_strides() const {
  Strides s(get_shape().size());
  size_t step = get_element_type().size();
  // Walks from the innermost dimension outward, multiplying the step as it goes: f32 with shape
  // [2,3,4] gives 4, then 16, then 48, stored as {48,16,4}.
  for (size_t i = s.size(); i-- > 0;) {
    s[i] = step;
    step *= get_shape()[i];
  }
  return s;
}

// The handle is tested first because shape_size of the empty shape would report one element for a
// tensor that has none.
size_t Tensor::get_size() const { return impl_ ? shape_size(impl_->shape) : 0; }
size_t Tensor::get_byte_size() const { return get_size() * get_element_type().size(); }
void* Tensor::data() const { return impl_ ? impl_->ptr : nullptr; }

// --- Node, Output ---

const std::string& Node::get_friendly_name() const { return graph_->nodes[index_].name; }
const std::string& Node::get_type_name() const { return graph_->nodes[index_].type; }

template <class NodeT>
const detail::Port& Output<NodeT>::port() const {
  if (!node_) throw Exception("port of no node");
  const auto& g = *node_->graph_;
  const detail::GNode& n = g.nodes[node_->index_];
  // A Result is described by the port that feeds it, so an output's names and shape are those of
  // the producing operation. index_ plays no part in that case.
  if (n.type == "Result") return g.nodes[n.inputs[0].node].outputs[n.inputs[0].port];
  if (index_ >= n.outputs.size()) throw Exception("node '" + n.name + "' has no output " + std::to_string(index_));
  return n.outputs[index_];
}

template <class NodeT>
const std::string& Output<NodeT>::get_any_name() const {
  const auto& p = port();
  if (p.names.empty()) throw Exception("port of '" + node_->get_friendly_name() + "' has no names");
  return p.names.front();
}

template <class NodeT>
const std::unordered_set<std::string>& Output<NodeT>::get_names() const {
  return port().name_set;
}

template <class NodeT>
const Shape& Output<NodeT>::get_shape() const {
  return port().shape;
}

// Parameters and Results have their own type lists, which hold the types exchanged with the caller
// and which PrePostProcessor::build changes. They are searched before falling back to the type on
// the graph's port, so a Parameter may report a type other than that of its port.
template <class NodeT>
element::Type Output<NodeT>::get_element_type() const {
  const auto& g = *node_->graph_;
  for (size_t i = 0; i < g.params.size(); ++i)
    if (g.params[i] == node_->index_) return g.param_types[i];
  for (size_t i = 0; i < g.results.size(); ++i)
    if (g.results[i] == node_->index_) return g.result_types[i];
  return port().type;
}

// The member templates are defined in this source file, so other translation units can link only
// against the instantiations made here. Another node type would need its own line.
template class Output<Node>;
template class Output<const Node>;

// --- Model ---

Model::Model(std::shared_ptr<detail::Graph> g) : graph_(std::move(g)) {
  // Handle i stands for graph node i, which lets the graph's params and results index nodes_
  // directly.
  nodes_.resize(graph_->nodes.size());
  // Node's constructor is private and Model is its friend, so make_shared could not call it. Each
  // handle shares ownership of the graph, so a port stays usable after the Model is gone.
  for (size_t i = 0; i < nodes_.size(); ++i) nodes_[i].reset(new Node(graph_, int(i)));
}

std::vector<Output<Node>> Model::inputs() {
  std::vector<Output<Node>> v;
  // Ports come in the order of the graph's params, the same order that PrePostProcessor's indices
  // follow.
  for (int i : graph_->params) v.emplace_back(nodes_[i], 0);
  return v;
}

std::vector<Output<const Node>> Model::inputs() const {
  std::vector<Output<const Node>> v;
  for (int i : graph_->params) v.emplace_back(nodes_[i], 0);
  return v;
}

std::vector<Output<Node>> Model::outputs() {
  std::vector<Output<Node>> v;
  for (int i : graph_->results) v.emplace_back(nodes_[i], 0);
  return v;
}

std::vector<Output<const Node>> Model::outputs() const {
  std::vector<Output<const Node>> v;
  for (int i : graph_->results) v.emplace_back(nodes_[i], 0);
  return v;
}

Output<Node> Model::input(const std::string& name) {
  // Any of a port's names will do, not just the first one.
  for (auto& in : inputs())
    if (in.get_names().count(name)) return in;
  throw Exception("model has no input '" + name + "'");
}

Output<Node> Model::output(size_t index) {
  if (index >= graph_->results.size()) throw Exception("model has no output " + std::to_string(index));
  return Output<Node>(nodes_[graph_->results[index]], 0);
}

const std::string& Model::get_friendly_name() const { return graph_->name; }

// --- Pre/post-processing ---

namespace preprocess {

TensorInfo& TensorInfo::set_element_type(element::Type t) {
  // An undefined type stored here would be indistinguishable from an untouched entry, and build
  // would silently ignore it.
  if (t.size() == 0) throw Exception("undefined element type");
  type_ = t;
  return *this;
}

PrePostProcessor::PrePostProcessor(const std::shared_ptr<Model>& model) : model_(model) {
  if (!model_) throw Exception("pre/post-processing of a null model");
}

InputInfo& PrePostProcessor::input() {
  if (model_->graph()->params.size() != 1) throw Exception("model has more than one input");
  // Creates the entry on first access. If no type is then set, it stays undefined and build skips
  // it.
  return inputs_[0];
}

InputInfo& PrePostProcessor::input(size_t index) {
  if (index >= model_->graph()->params.size()) throw Exception("model has no input " + std::to_string(index));
  // std::map keeps references valid across insertions, so the returned InputInfo survives later
  // calls for other inputs.
  return inputs_[index];
}

InputInfo& PrePostProcessor::input(const std::string& name) {
  const auto& g = *model_->graph();
  // The name is resolved to an index, so asking by name and by position reaches the same entry,
  // and the last type set wins.
  for (size_t i = 0; i < g.params.size(); ++i)
    if (g.nodes[g.params[i]].outputs[0].name_set.count(name)) return inputs_[i];
  throw Exception("model has no input '" + name + "'");
}

OutputInfo& PrePostProcessor::output() {
  if (model_->graph()->results.size() != 1) throw Exception("model has more than one output");
  return outputs_[0];
}

OutputInfo& PrePostProcessor::output(size_t index) {
  if (index >= model_->graph()->results.size()) throw Exception("model has no output " + std::to_string(index));
  return outputs_[index];
}

OutputInfo& PrePostProcessor::output(const std::string& name) {
  const auto& g = *model_->graph();
  for (size_t i = 0; i < g.results.size(); ++i)
    if (g.result_port(i).name_set.count(name)) return outputs_[i];
  throw Exception("model has no output '" + name + "'");
}

std::shared_ptr<Model> PrePostProcessor::build() {
  auto& g = *model_->graph();
  // Writes the requested types into the model's own graph and returns that same model, not a copy.
  // Everyone sharing the graph sees the change; ports without a request keep their current type.
  for (auto& [i, info] : inputs_)
    if (info.tensor_.type_.size()) g.param_types[i] = info.tensor_.type_;
  for (auto& [i, info] : outputs_)
    if (info.tensor_.type_.size()) g.result_types[i] = info.tensor_.type_;
  return model_;
}

}  // namespace preprocess

namespace detail {

void fail(const std::string& what) { throw Exception(what); }

float half_to_float(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t man = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: scale into a normal float
      // A subnormal half is worth man * 2^-24, which a float holds exactly as a normal number. The
      // sign is added afterwards as a bit.
      float f = std::ldexp(float(man), -24);
      std::memcpy(&bits, &f, 4);
      bits |= sign;
    }
  } else if (exp == 31) {
    // Exponent 31 means infinity when man is 0 and NaN otherwise; shifting man keeps that
    // difference.
    bits = sign | 0x7f800000u | (man << 13);
  } else {
    // 112 is the difference of the exponent biases, 127 - 15. For 0x3c00, exp is 15, so the new
    // exponent is 127 and the result is 1.0.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t float_to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint16_t sign = uint16_t((x >> 16) & 0x8000);
  uint32_t ax = x & 0x7fffffffu;
  // Infinity keeps a zero mantissa. NaN gets bit 0x200, so it can't turn into infinity when its
  // payload is dropped.
  if (ax >= 0x7f800000u) return sign | 0x7c00 | (ax > 0x7f800000u ? 0x200 : 0);
  // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536. The tie goes to even,
  // which here is infinity.
  if (ax >= 0x477ff000u) return sign | 0x7c00;  // rounds past the largest half
  if (ax < 0x38800000u) {                       // subnormal half or zero
    float a;
    std::memcpy(&a, &ax, 4);
    // Scaling by 2^24 counts in units of the smallest subnormal, and nearbyint rounds ties to even
    // in the default rounding mode. A value just below 2^-14 may round to 1024, or 0x400, which is
    // correctly the smallest normal half.
    return sign | uint16_t(std::nearbyint(a * 16777216.0f));
  }
  // Adding 0xc8000000 wraps modulo 2^32 and so subtracts 112 from the exponent. The extra 0xfff
  // plus the lowest kept bit carries when the 13 dropped bits exceed half, or equal half with an
  // odd kept bit. For 1.0, 0x3f800000 becomes 0x07800fff, and the shift gives 0x3c00. A carry out
  // of the mantissa correctly raises the exponent.
  uint32_t m = ax + 0xc8000fffu + ((ax >> 13) & 1);  // rebias and round to nearest even
  return sign | uint16_t(m >> 13);
}

namespace {
// Weights place constants at any byte offset: read elements unaligned.
template <class T>
void widen(const void* src, float* dst, size_t n) {
  const auto* b = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, b + i * sizeof(T), sizeof(T));
    // Integers beyond 2^24 in magnitude, and most doubles, are rounded to the nearest float that
    // can hold them.
    dst[i] = float(v);
  }
}
}  // namespace

void to_float(element::Type t, const void* src, float* dst, size_t n) {
  switch (element::Type_t(t)) {
    case element::Type_t::f32: std::memcpy(dst, src, n * 4); break;
    case element::Type_t::f16: {
      const auto* b = static_cast<const uint8_t*>(src);
      // Assembles each half from two bytes, low byte first, so src needs no alignment here either.
      for (size_t i = 0; i < n; ++i) dst[i] = half_to_float(uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
      break;
    }
    case element::Type_t::f64: widen<double>(src, dst, n); break;
    case element::Type_t::i64: widen<int64_t>(src, dst, n); break;
    case element::Type_t::i32: widen<int32_t>(src, dst, n); break;
    case element::Type_t::i8: widen<int8_t>(src, dst, n); break;
    case element::Type_t::u8: widen<uint8_t>(src, dst, n); break;
    case element::Type_t::boolean: {
      const auto* s = static_cast<const uint8_t*>(src);
      // Any nonzero byte counts as true and becomes exactly 1.
      for (size_t i = 0; i < n; ++i) dst[i] = s[i] ? 1.0f : 0.0f;
      break;
    }
    default: fail("no conversion from element type " + t.get_type_name());
  }
}

namespace {
// Float to integer: truncation toward zero, saturated to the type's range
// (a cast out of range is undefined in C++).
template <class I>
I to_int(float v) {
  // NaN fails both range comparisons below and would reach the cast, so it is settled first.
  if (std::isnan(v)) return 0;
  constexpr double lo = double(std::numeric_limits<I>::min());
  constexpr double hi = double(std::numeric_limits<I>::max());
  double d = std::trunc(double(v));
  if (d <= lo) return std::numeric_limits<I>::min();
  // For int64_t, hi rounds up to 2^63, one past the real maximum; >= therefore catches 2^63
  // itself, which the cast couldn't represent. For int8_t, 200.7 truncates to 200 and gives 127,
  // while -3.9 gives -3.
  if (d >= hi) return std::numeric_limits<I>::max();
  return I(d);
}
}  // namespace

// Unlike to_float's source, dst is written through typed pointers, so apart from the f32 copy it
// must be aligned for its element type. It needs room for n elements.
void from_float(element::Type t, const float* src, void* dst, size_t n) {
  switch (element::Type_t(t)) {
    case element::Type_t::f32: std::memcpy(dst, src, n * 4); break;
    case element::Type_t::f16: {
      auto* d = static_cast<uint16_t*>(dst);
      for (size_t i = 0; i < n; ++i) d[i] = float_to_half(src[i]);
      break;
    }
    case element::Type_t::f64: {
      auto* d = static_cast<double*>(dst);
      for (size_t i = 0; i < n; ++i) d[i] = src[i];
      break;
    }
    case element::Type_t::i64: {
      auto* d = static_cast<int64_t*>(dst);
      for (size_t i = 0; i < n; ++i) d[i] = to_int<int64_t>(src[i]);
      break;
    }
    case element::Type_t::i32: {
      auto* d = static_cast<int32_t*>(dst);
      for (size_t i = 0; i < n; ++i) d[i] = to_int<int32_t>(src[i]);
      break;
    }
    case element::Type_t::i8: {
      auto* d = static_cast<int8_t*>(dst);
      for (size_t i = 0; i < n; ++i) d[i] = to_int<int8_t>(src[i]);
      break;
    }
    case element::Type_t::u8: {
      auto* d = static_cast<uint8_t*>(dst);
      for (size_t i = 0; i < n; ++i) d[i] = to_int<uint8_t>(src[i]);
      break;
    }
    case element::Type_t::boolean: {
      auto* d = static_cast<uint8_t*>(dst);
      // Tests against zero rather than truncating, so 0.5 becomes 1, where the integer types would
      // store 0. NaN also gives 1.
      for (size_t i = 0; i < n; ++i) d[i] = src[i] != 0.0f;
      break;
    }
    default: fail("no conversion to element type " + t.get_type_name());
  }
}

}  // namespace detail
}  // namespace ovrt

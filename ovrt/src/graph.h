// The graph a model is read into, and the interface every operation implements.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ovrt/ovrt.h"

namespace ovrt::detail {

// Bounds on what a model file may ask for: a file is outside input, and these
// keep a hostile or damaged one from exhausting memory.
constexpr size_t kMaxRank = 8;
constexpr size_t kMaxElements = size_t(1) << 24;  // per tensor, 64 MiB of floats
constexpr size_t kMaxLayers = 100000;
constexpr size_t kMaxOutputs = 1024;  // outputs of one layer

// True when a shape is beyond the bounds: too many dimensions, or a product
// of its non-zero dimensions above kMaxElements (so that no product of some
// of its dimensions can overflow, even in a tensor with a zero dimension).
inline bool too_large(const Shape& s) {
  if (s.size() > kMaxRank) return true;
  size_t n = 1;
  for (size_t d : s) {
    if (d == 0) continue;
    if (d > kMaxElements || n > kMaxElements / d) return true;
    n *= d;
  }
  return false;
}

[[noreturn]] void fail(const std::string& what);

// One output of a node: type, static shape, names, and the value when it is
// known before any infer (constants and what is computed from them alone).
struct Port {
  element::Type type;
  Shape shape;
  std::vector<std::string> names;            // in file order
  std::unordered_set<std::string> name_set;  // the same names
  std::shared_ptr<const std::vector<float>> value;
  size_t size() const { return shape_size(shape); }
  bool is_const() const { return value != nullptr; }
};

struct Attrs {
  std::map<std::string, std::string> map;
  bool has(const std::string& k) const { return map.count(k) != 0; }
  std::string str(const std::string& k, const std::string& def = {}) const;
  int64_t i64(const std::string& k, int64_t def) const;
  int64_t i64_req(const std::string& k) const;
  float f32(const std::string& k, float def) const;
  bool flag(const std::string& k, bool def) const;
  std::vector<int64_t> ints(const std::string& k, const std::vector<int64_t>& def = {}) const;
  std::vector<float> floats(const std::string& k) const;
  std::vector<std::string> words(const std::string& k) const;  // comma separated
};

class Op;

struct PortRef {
  int node = -1;
  int port = 0;
};

struct GNode {
  std::string name;
  std::string type;
  std::string version;
  Attrs attrs;
  std::vector<PortRef> inputs;
  std::vector<Port> outputs;
  std::unique_ptr<Op> op;  // null for Parameter, Const and Result
};

// Everything a kernel sees while it runs: its input and output buffers and
// the scratch memory and variable it asked for.
struct VarSlot {
  std::vector<float> value;
  std::vector<float> pending;
  bool initial = true;   // read the initial value on the next infer
  bool written = false;  // pending holds a new value
};

struct RunArgs {
  const float* const* in;
  float* const* out;
  float* scratch;
  VarSlot* var;
};

// The inputs an operation sees while it is checked.
struct OpInputs {
  std::vector<const Port*> ports;
  size_t size() const { return ports.size(); }
  const Port& operator[](size_t i) const { return *ports[i]; }
  // The values of a constant input as integers; fails naming what when the
  // input is not known before infer.
  std::vector<int64_t> ints(size_t i, const char* what) const;
};

class Op {
 public:
  virtual ~Op() = default;
  // Checks inputs and attributes and gives the outputs' types and shapes;
  // keeps what run() needs. Throws Exception on anything it can't run.
  virtual void setup(const GNode& node, const OpInputs& in, std::vector<Port>& out) = 0;
  virtual void run(const RunArgs& a) const = 0;
  virtual size_t scratch_floats() const { return 0; }
  // Ops with side effects or per-request state are never computed ahead.
  virtual bool foldable() const { return true; }
  // The variable this op reads or writes, if any.
  virtual const std::string* variable() const { return nullptr; }
  virtual bool writes_variable() const { return false; }
};

// The operation of an IR layer type, or null when there is none.
std::unique_ptr<Op> make_op(const std::string& type, const std::string& version);

struct Variable {
  std::string id;
  Shape shape;
};

struct Graph {
  std::string name;
  std::vector<GNode> nodes;  // in a valid execution order
  std::vector<int> params;   // node indices, in file order
  std::vector<int> results;  // node indices, in file order
  std::vector<Variable> variables;
  // What the model was read from, kept for export.
  std::string xml;
  std::shared_ptr<const std::vector<uint8_t>> weights;
  // Element types the caller exchanges (pre/post-processing).
  std::vector<element::Type> param_types;
  std::vector<element::Type> result_types;

  const Port& result_port(size_t i) const {
    const PortRef& r = nodes[results[i]].inputs[0];
    return nodes[r.node].outputs[r.port];
  }
};

// Builds a graph from IR text and its weights; throws Exception.
std::shared_ptr<Graph> read_ir(const std::string& xml, std::shared_ptr<const std::vector<uint8_t>> weights);

// Element conversions between the caller's tensors and the float buffers.
void to_float(element::Type t, const void* src, float* dst, size_t n);
void from_float(element::Type t, const float* src, void* dst, size_t n);
float half_to_float(uint16_t h);
uint16_t float_to_half(float f);

}  // namespace ovrt::detail

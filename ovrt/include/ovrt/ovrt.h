// ovrt: a small CPU runtime for IR v10/v11 networks (an .xml graph with a
// .bin of weights), offering the handful of calls the inference engine makes:
// read a model, set its tensor precisions, compile or import it for a device,
// run infer requests and reset their variable states.
//
// Settings are read from the environment whenever a Core is made:
//   QORVAK_OVRT_VERSION   build number text of get_openvino_version()
//   QORVAK_OVRT_NPU_ARCH  unset or empty: no NPU; else the NPU is present
//                         (devices "NPU" and "VPUX", run on the CPU) and this
//                         is its "DEVICE_ARCHITECTURE"
//   QORVAK_OVRT_RECORD    a file every infer appends its tensors to
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace ovrt {

// Every failure of the runtime (bad model, bad call) is one of these.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Shape : public std::vector<size_t> {
 public:
  using std::vector<size_t>::vector;
  Shape() = default;
  Shape(const std::vector<size_t>& v) : std::vector<size_t>(v) {}
  std::string to_string() const;
};

// Byte strides of a dense row-major tensor.
class Strides : public std::vector<size_t> {
 public:
  using std::vector<size_t>::vector;
};

size_t shape_size(const Shape& s);

namespace element {
enum class Type_t : uint8_t { undefined = 0, f32, f16, f64, i64, i32, i8, u8, boolean };

class Type {
 public:
  constexpr Type() = default;
  constexpr Type(Type_t t) : t_(t) {}
  constexpr operator Type_t() const { return t_; }
  size_t size() const;
  std::string get_type_name() const;
  // Parses the IR spelling ("f32", "i64", ...); undefined when unknown.
  static Type from_name(const std::string& name);

 private:
  Type_t t_ = Type_t::undefined;
};

inline constexpr Type f32{Type_t::f32};
inline constexpr Type f16{Type_t::f16};
inline constexpr Type f64{Type_t::f64};
inline constexpr Type i64{Type_t::i64};
inline constexpr Type i32{Type_t::i32};
inline constexpr Type i8{Type_t::i8};
inline constexpr Type u8{Type_t::u8};
inline constexpr Type boolean{Type_t::boolean};
}  // namespace element

// A property value: bool, integer, floating-point number or text.
class Any {
 public:
  Any() = default;
  Any(bool v) : kind_(Kind::Bool), i_(v) {}
  Any(int v) : kind_(Kind::Int), i_(v) {}
  Any(long v) : kind_(Kind::Int), i_(v) {}
  Any(long long v) : kind_(Kind::Int), i_(v) {}
  Any(unsigned v) : kind_(Kind::Int), i_(v) {}
  Any(double v) : kind_(Kind::Real), d_(v) {}
  Any(const char* v) : kind_(Kind::Text), s_(v ? v : "") {}
  Any(std::string v) : kind_(Kind::Text), s_(std::move(v)) {}

  bool empty() const { return kind_ == Kind::None; }
  template <class T>
  T as() const;
  // The value as text, as a property would be printed ("YES", "4", "1.5").
  std::string as_string() const;
  bool operator==(const Any& o) const;

 private:
  enum class Kind { None, Bool, Int, Real, Text };
  Kind kind_ = Kind::None;
  long long i_ = 0;
  double d_ = 0;
  std::string s_;
  friend std::ostream& operator<<(std::ostream&, const Any&);
};

template <>
std::string Any::as<std::string>() const;
template <>
bool Any::as<bool>() const;
template <>
int Any::as<int>() const;
template <>
long long Any::as<long long>() const;
template <>
double Any::as<double>() const;

using AnyMap = std::map<std::string, Any>;

// A dense tensor. Copies share the same memory, as handles do.
class Tensor {
 public:
  Tensor() = default;
  Tensor(element::Type type, const Shape& shape);
  // Wraps memory the caller owns and keeps alive while the tensor is used.
  Tensor(element::Type type, const Shape& shape, void* host_ptr);

  element::Type get_element_type() const;
  const Shape& get_shape() const;
  Strides get_strides() const;
  size_t get_size() const;
  size_t get_byte_size() const;
  void* data() const;
  template <class T>
  T* data() const {
    return static_cast<T*>(data());
  }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace detail {
struct Graph;
struct Port;
struct Compiled;
struct Request;
}  // namespace detail

// A node of a model graph: a Parameter, a Result or an operation.
class Node {
 public:
  const std::string& get_friendly_name() const;
  const std::string& get_type_name() const;

 private:
  friend struct detail::Compiled;
  friend class Model;
  friend class CompiledModel;
  friend class InferRequest;
  template <class>
  friend class Output;
  Node(std::shared_ptr<detail::Graph> g, int index) : graph_(std::move(g)), index_(index) {}
  std::shared_ptr<detail::Graph> graph_;
  int index_ = 0;
};

// One input or output port of a model: its tensor names, shape and type.
template <class NodeT>
class Output {
 public:
  Output() = default;
  Output(std::shared_ptr<NodeT> node, size_t index) : node_(std::move(node)), index_(index) {}
  template <class Other>
  Output(const Output<Other>& o) : node_(o.get_node_shared_ptr()), index_(o.get_index()) {}

  // The first of the port's names; throws when it has none.
  const std::string& get_any_name() const;
  const std::unordered_set<std::string>& get_names() const;
  const Shape& get_shape() const;
  element::Type get_element_type() const;
  std::shared_ptr<NodeT> get_node_shared_ptr() const { return node_; }
  NodeT* get_node() const { return node_.get(); }
  size_t get_index() const { return index_; }

 private:
  const detail::Port& port() const;
  std::shared_ptr<NodeT> node_;
  size_t index_ = 0;
};

class Model : public std::enable_shared_from_this<Model> {
 public:
  std::vector<Output<Node>> inputs();
  std::vector<Output<const Node>> inputs() const;
  std::vector<Output<Node>> outputs();
  std::vector<Output<const Node>> outputs() const;
  Output<Node> input(const std::string& name);
  Output<Node> output(size_t index);
  const std::string& get_friendly_name() const;

  // Internal: the graph the reader built.
  explicit Model(std::shared_ptr<detail::Graph> g);
  const std::shared_ptr<detail::Graph>& graph() const { return graph_; }

 private:
  std::shared_ptr<detail::Graph> graph_;
  std::vector<std::shared_ptr<Node>> nodes_;  // one handle per graph node
};

namespace preprocess {

class TensorInfo {
 public:
  TensorInfo& set_element_type(element::Type t);

 private:
  friend class PrePostProcessor;
  element::Type type_;
};

class InputInfo {
 public:
  TensorInfo& tensor() { return tensor_; }

 private:
  friend class PrePostProcessor;
  TensorInfo tensor_;
};

class OutputInfo {
 public:
  TensorInfo& tensor() { return tensor_; }

 private:
  friend class PrePostProcessor;
  TensorInfo tensor_;
};

// Changes the element type of the tensors a caller exchanges with a model;
// names, shapes and port order stay.
class PrePostProcessor {
 public:
  explicit PrePostProcessor(const std::shared_ptr<Model>& model);
  InputInfo& input();
  InputInfo& input(size_t index);
  InputInfo& input(const std::string& name);
  OutputInfo& output();
  OutputInfo& output(size_t index);
  OutputInfo& output(const std::string& name);
  std::shared_ptr<Model> build();

 private:
  std::shared_ptr<Model> model_;
  std::map<size_t, InputInfo> inputs_;
  std::map<size_t, OutputInfo> outputs_;
};

}  // namespace preprocess

struct ProfilingInfo {
  enum class Status { NOT_RUN, OPTIMIZED_OUT, EXECUTED };
  Status status = Status::NOT_RUN;
  std::chrono::microseconds real_time{0};
  std::chrono::microseconds cpu_time{0};
  std::string node_name;
  std::string exec_type;
  std::string node_type;
};

class VariableState {
 public:
  const std::string& get_name() const;
  // Back to the initial value on the next infer.
  void reset();
  Tensor get_state() const;
  void set_state(const Tensor& t);

 private:
  friend class InferRequest;
  VariableState(std::shared_ptr<detail::Request> r, size_t i) : req_(std::move(r)), index_(i) {}
  std::shared_ptr<detail::Request> req_;
  size_t index_ = 0;
};

class InferRequest {
 public:
  InferRequest() = default;
  // The tensor of a port of the compiled model or of the model it came from.
  Tensor get_tensor(const Output<const Node>& port);
  Tensor get_tensor(const std::string& name);
  Tensor get_input_tensor(size_t index = 0);
  Tensor get_output_tensor(size_t index = 0);
  void infer();
  void start_async() { infer(); }
  void wait() {}
  std::vector<VariableState> query_state();
  void reset_state();
  std::vector<ProfilingInfo> get_profiling_info() const;

 private:
  friend class CompiledModel;
  void check() const;
  std::shared_ptr<detail::Request> impl_;
};

class CompiledModel {
 public:
  CompiledModel() = default;
  InferRequest create_infer_request() const;
  std::vector<Output<const Node>> inputs() const;
  std::vector<Output<const Node>> outputs() const;
  Output<const Node> input(const std::string& name) const;
  Output<const Node> output(const std::string& name) const;
  // A property the model was compiled or imported with, or the device.
  Any get_property(const std::string& name) const;
  // Our own precompiled form, read back by Core::import_model.
  void export_model(std::ostream& out) const;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class Core;
  void check() const;
  std::shared_ptr<detail::Compiled> impl_;
};

struct Version {
  const char* buildNumber = "";
  const char* description = "";
};

// The runtime's version; its build number is the QORVAK_OVRT_VERSION setting.
const Version& get_openvino_version();

class Core {
 public:
  Core();
  // Reads an .xml file; an empty weights path takes the .bin of the same stem.
  std::shared_ptr<Model> read_model(const std::string& model_path, const std::string& bin_path = {},
                                    const AnyMap& properties = {}) const;
  // Reads IR text with its weights in a tensor of bytes.
  std::shared_ptr<Model> read_model(const std::string& model, const Tensor& weights) const;
  CompiledModel compile_model(const std::shared_ptr<const Model>& model,
                              const std::string& device = "CPU",
                              const AnyMap& properties = {}) const;
  CompiledModel import_model(std::istream& blob, const std::string& device,
                             const AnyMap& properties = {}) const;
  Any get_property(const std::string& device, const std::string& name) const;
  std::vector<std::string> get_available_devices() const;

 private:
  std::string npu_arch_;
  std::string record_path_;
};

}  // namespace ovrt

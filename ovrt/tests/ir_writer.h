// Test-only writer of IR v11 networks (.xml text with its .bin weights):
// every test network of the runtime and of the strategies is built here.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ovrt/ovrt.h"

namespace irtest {

// One output of a layer.
struct P {
  int layer = -1;
  int port = 0;
  P out(int k) const { return {layer, k}; }
};

using Attrs = std::map<std::string, std::string>;

class IrWriter {
 public:
  // An input port; `names` default to the layer name.
  P parameter(const std::string& name, const ovrt::Shape& shape, const std::string& type = "f32",
              std::vector<std::string> names = {});
  // Constants stored in the given element type ("f32", "f16", "i64", "i32", "u8").
  P constant(const std::vector<float>& v, const ovrt::Shape& shape, const std::string& type = "f32");
  P constant_i64(const std::vector<int64_t>& v, const ovrt::Shape& shape);
  P ints(const std::vector<int64_t>& v) { return constant_i64(v, {v.size()}); }
  P scalar_i64(int64_t v) { return constant_i64({v}, {}); }
  // An operation with `outputs` outputs; the first is returned.
  P op(const std::string& type, const std::vector<P>& inputs, const Attrs& attrs = {},
       const std::string& version = "opset1", int outputs = 1);
  // Names and declared dimensions of an output port.
  void name(P p, std::vector<std::string> names);
  void dims(P p, const ovrt::Shape& shape);
  void result(P p, const std::string& layer_name = "");
  P read_value(P init, const std::string& variable_id);
  void assign(P value, const std::string& variable_id);

  std::string xml() const;
  const std::vector<uint8_t>& weights() const { return bin_; }
  ovrt::Tensor weights_tensor() const;
  // Writes <stem>.xml and <stem>.bin; returns the .xml path.
  std::string save(const std::string& stem) const;

 private:
  struct Layer {
    std::string name, type, version;
    Attrs attrs;
    std::vector<P> inputs;
    int outputs = 1;
    std::map<int, std::vector<std::string>> names;
    std::map<int, ovrt::Shape> dims;
  };
  P add(Layer l);
  std::vector<Layer> layers_;
  std::vector<uint8_t> bin_;
};

// Compiles the written network and exports it in the runtime's precompiled form.
std::string export_blob(const IrWriter& w, const std::string& path);

struct RecordedTensor {
  std::string dir;  // "in" or "out"
  std::string name;
  std::vector<float> values;
};
using RecordedInfer = std::vector<RecordedTensor>;
// The tensors each infer appended to a recording file.
std::vector<RecordedInfer> read_recording(const std::string& path);

// Float text of a list, for attributes.
std::string join(const std::vector<int64_t>& v);

}  // namespace irtest

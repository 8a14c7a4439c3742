/*
 * Builds small networks for the tests as OpenVINO IR: a list of layers that becomes XML, and one
 * byte buffer that holds the data of all constants. Each building call appends a layer, and its
 * position in the list is its id in the XML. The handle it returns goes into later calls as an
 * input, which is how the edges arise. Names and dims can be set on a handle until xml() is
 * called, and weights_tensor() must be taken from the same writer, since the constants are stored
 * as offsets into that buffer. Two helpers work on the runtime's files: one exports a compiled
 * network, the other parses a recording.
 */
#include "ir_writer.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace irtest {

namespace {
uint16_t to_half(float f) {
  // Round to nearest even; enough for test constants (normal range).
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint16_t sign = uint16_t((x >> 16) & 0x8000);
  uint32_t ax = x & 0x7fffffffu;
  // Below 2^-14, the smallest normal half, the result is a zero that keeps its sign.
  if (ax < 0x38800000u) return sign;
  // Adding 0xc8000000 wraps around and so subtracts 112 from the exponent, the step from bias 127
  // to bias 15. The 0xfff plus the lowest kept bit rounds ties to even once 13 bits are shifted
  // out. For -1.25, ax is 0x3fa00000, m is 0x07a00fff, the shift gives 0x3d00 and the sign makes
  // it 0xbd00.
  uint32_t m = ax + 0xc8000fffu + ((ax >> 13) & 1);
  return sign | uint16_t(m >> 13);
}

std::string shape_text(const ovrt::Shape& s) {
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + std::to_string(s[i]);
  return t;
}

// For one entry of a names list. A comma inside a name is written as \, because bare commas
// separate the names.
std::string esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '"') o += "&quot;";
    else if (c == ',') o += "\\,";
    else o += c;
  }
  return o;
}

// Leaves commas alone, unlike esc(): in attributes such as shape "1,4" they are the separators.
std::string attr_esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}
}  // namespace

std::string join(const std::vector<int64_t>& v) {
  std::string t;
  for (size_t i = 0; i < v.size(); ++i) t += (i ? "," : "") + std::to_string(v[i]);
  return t;
}

// The handle points at output 0 of the new layer, even when the layer has several outputs.
P IrWriter::add(Layer l) {
  layers_.push_back(std::move(l));
  return {int(layers_.size()) - 1, 0};
}

P IrWriter::parameter(const std::string& name, const ovrt::Shape& shape, const std::string& type,
                      std::vector<std::string> names) {
  Layer l{name, "Parameter", "opset1", {{"shape", shape_text(shape)}, {"element_type", type}}, {}, 1, {}, {}};
  // Without explicit names, the port takes the layer's own name.
  l.names[0] = names.empty() ? std::vector<std::string>{name} : names;
  l.dims[0] = shape;
  return add(std::move(l));
}

P IrWriter::constant(const std::vector<float>& v, const ovrt::Shape& shape, const std::string& type) {
  // Data is packed without padding, so a constant can start at any byte. The size is worked out at
  // the end as the growth of bin_ since this point.
  size_t offset = bin_.size();
  for (float f : v) {
    if (type == "f32") {
      uint8_t b[4];
      std::memcpy(b, &f, 4);
      bin_.insert(bin_.end(), b, b + 4);
    } else if (type == "f16") {
      uint16_t h = to_half(f);
      // Low byte first, the order in which the IR stores its data.
      bin_.push_back(uint8_t(h & 0xff));
      bin_.push_back(uint8_t(h >> 8));
    } else if (type == "i64") {
      int64_t x = int64_t(f);
      uint8_t b[8];
      std::memcpy(b, &x, 8);
      bin_.insert(bin_.end(), b, b + 8);
    } else if (type == "i32") {
      int32_t x = int32_t(f);
      uint8_t b[4];
      std::memcpy(b, &x, 4);
      bin_.insert(bin_.end(), b, b + 4);
    } else if (type == "u8") {
      bin_.push_back(uint8_t(f));
    }
  }
  Layer l{"const" + std::to_string(layers_.size()), "Const", "opset1",
          {{"element_type", type}, {"shape", shape_text(shape)}, {"offset", std::to_string(offset)},
           {"size", std::to_string(bin_.size() - offset)}},
          {}, 1, {}, {}};
  l.dims[0] = shape;
  return add(std::move(l));
}

// Takes the values as integers, not by way of float as constant() does. 16777217 would turn into
// 16777216 there.
P IrWriter::constant_i64(const std::vector<int64_t>& v, const ovrt::Shape& shape) {
  size_t offset = bin_.size();
  for (int64_t x : v) {
    uint8_t b[8];
    std::memcpy(b, &x, 8);
    bin_.insert(bin_.end(), b, b + 8);
  }
  Layer l{"const" + std::to_string(layers_.size()), "Const", "opset1",
          {{"element_type", "i64"}, {"shape", shape_text(shape)}, {"offset", std::to_string(offset)},
           {"size", std::to_string(bin_.size() - offset)}},
          {}, 1, {}, {}};
  l.dims[0] = shape;
  return add(std::move(l));
}

P IrWriter::op(const std::string& type, const std::vector<P>& inputs, const Attrs& attrs, const std::string& version,
               int outputs) {
  return add({type + std::to_string(layers_.size()), type, version, attrs, inputs, outputs, {}, {}});
}

// Replaces the port's names, including the default that parameter() gave it; at() throws if there
// is no such layer.
void IrWriter::name(P p, std::vector<std::string> names) { layers_.at(p.layer).names[p.port] = std::move(names); }
void IrWriter::dims(P p, const ovrt::Shape& shape) { layers_.at(p.layer).dims[p.port] = shape; }

void IrWriter::result(P p, const std::string& layer_name) {
  // No outputs, so xml() leaves out the output block. The order of these calls is the order of the
  // network's outputs.
  Layer l{layer_name.empty() ? "result" + std::to_string(layers_.size()) : layer_name, "Result", "opset1", {}, {p}, 0,
          {}, {}};
  add(std::move(l));
}

P IrWriter::read_value(P init, const std::string& variable_id) {
  return op("ReadValue", {init}, {{"variable_id", variable_id}}, "opset6");
}

void IrWriter::assign(P value, const std::string& variable_id) {
  // No edge runs back to the ReadValue; the shared variable_id alone links the two.
  op("Assign", {value}, {{"variable_id", variable_id}}, "opset6");
}

std::string IrWriter::xml() const {
  std::ostringstream o;
  o << "<?xml version=\"1.0\"?>\n<net name=\"test\" version=\"11\">\n<layers>\n";
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Layer& l = layers_[i];
    o << "<layer id=\"" << i << "\" name=\"" << attr_esc(l.name) << "\" type=\"" << l.type << "\" version=\"" << l.version
      << "\">\n";
    if (!l.attrs.empty()) {
      o << "<data";
      for (auto& [k, v] : l.attrs) o << " " << k << "=\"" << attr_esc(v) << "\"";
      o << "/>\n";
    }
    if (!l.inputs.empty()) {
      o << "<input>\n";
      for (size_t j = 0; j < l.inputs.size(); ++j) o << "<port id=\"" << j << "\"/>\n";
      o << "</input>\n";
    }
    if (l.outputs) {
      o << "<output>\n";
      for (int j = 0; j < l.outputs; ++j) {
        // Ports are numbered through inputs and outputs: a layer with two inputs has ids 0 and 1
        // for them, and its first output is 2.
        o << "<port id=\"" << l.inputs.size() + size_t(j) << "\" precision=\"FP32\"";
        auto n = l.names.find(j);
        if (n != l.names.end()) {
          o << " names=\"";
          for (size_t k = 0; k < n->second.size(); ++k) o << (k ? "," : "") << esc(n->second[k]);
          o << "\"";
        }
        o << ">";
        // Parameters and constants always have dims; other layers get them only through dims().
        auto d = l.dims.find(j);
        if (d != l.dims.end())
          for (size_t x : d->second) o << "<dim>" << x << "</dim>";
        o << "</port>\n";
      }
      o << "</output>\n";
    }
    o << "</layer>\n";
  }
  o << "</layers>\n<edges>\n";
  for (size_t i = 0; i < layers_.size(); ++i)
    for (size_t j = 0; j < layers_[i].inputs.size(); ++j) {
      const P& p = layers_[i].inputs[j];
      // from-port must repeat the numbering used for output ports above, so the source layer's
      // input count is added. Output 0 of an Add with two inputs is port 2.
      o << "<edge from-layer=\"" << p.layer << "\" from-port=\"" << layers_[size_t(p.layer)].inputs.size() + size_t(p.port)
        << "\" to-layer=\"" << i << "\" to-port=\"" << j << "\"/>\n";
    }
  o << "</edges>\n</net>\n";
  return o.str();
}

ovrt::Tensor IrWriter::weights_tensor() const {
  ovrt::Tensor t(ovrt::element::u8, {bin_.size()});
  // The bytes are copied, so the tensor stays valid when the writer is gone. An empty buffer is
  // skipped because its data() may be null.
  if (!bin_.empty()) std::memcpy(t.data(), bin_.data(), bin_.size());
  return t;
}

std::string IrWriter::save(const std::string& stem) const {
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete when the path is returned.
  std::ofstream(stem + ".xml", std::ios::binary) << xml();
  std::ofstream(stem + ".bin", std::ios::binary).write(reinterpret_cast<const char*>(bin_.data()),
                                                       std::streamsize(bin_.size()));
  return stem + ".xml";
}

std::string export_blob(const IrWriter& w, const std::string& path) {
  ovrt::Core core;
  auto model = core.read_model(w.xml(), w.weights_tensor());
  auto compiled = core.compile_model(model, "CPU");
  std::ofstream f(path, std::ios::binary);
  // f closes on return, so a caller can open the path at once.
  compiled.export_model(f);
  return path;
}

// Expects a line "infer" before each group, then two lines for each tensor: direction, count and
// name, such as "in 3 x", and below it the values.
std::vector<RecordedInfer> read_recording(const std::string& path) {
  std::vector<RecordedInfer> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line == "infer") {
      out.emplace_back();
      continue;
    }
    std::istringstream head(line);
    RecordedTensor t;
    size_t n = 0;
    head >> t.dir >> n;
    // Takes the rest of the line, so a name may contain spaces; the separating one is removed
    // next.
    std::getline(head, t.name);
    if (!t.name.empty() && t.name[0] == ' ') t.name.erase(0, 1);
    std::getline(f, line);
    std::istringstream vals(line);
    t.values.resize(n);
    for (auto& v : t.values) vals >> v;
    // A tensor ahead of any "infer" line still gets a group, as back() needs one to exist.
    if (out.empty()) out.emplace_back();
    out.back().push_back(std::move(t));
  }
  return out;
}

}  // namespace irtest

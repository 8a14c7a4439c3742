// Reader of IR v10/v11 networks. The XML and the weights are outside input:
// every id, edge, count, offset and shape is checked before it is used, and
// anything that does not hold up is refused with an Exception.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <queue>

#include "graph.h"

namespace ovrt::detail {

namespace {

// Accepts text that is one decimal integer from end to end, sign included, and leaves v untouched
// on failure. The length cap of 24 leaves room for the longest int64 value, which takes 20
// characters.
bool parse_i64(const std::string& s, int64_t& v) {
  if (s.empty() || s.size() > 24) return false;
  const char* b = s.c_str();
  char* e = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would make a
  // good number look bad.
  errno = 0;
  long long x = std::strtoll(b, &e, 10);
  // strtoll skips leading blanks by itself, so " 5" needs the isspace test to be refused, while
  // "5x" is caught by the end pointer. Callers that tolerate blanks trim first.
  if (errno || e == b || *e != '\0' || std::isspace(static_cast<unsigned char>(*b))) return false;
  v = x;
  return true;
}

// Goes through the signed parser, so the accepted range is 0 to INT64_MAX and larger unsigned
// values are refused as overflow.
bool parse_u64(const std::string& s, uint64_t& v) {
  int64_t x = 0;
  if (!parse_i64(s, x) || x < 0) return false;
  v = uint64_t(x);
  return true;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Gives one piece more than there are separating commas, each trimmed. An empty string therefore
// yields one empty piece, not an empty list, which is why callers test for blank text first. With
// escapes on, "a\,b,c" gives "a,b" and "c".
std::vector<std::string> split_commas(const std::string& s, bool escapes) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    if (escapes && s[i] == '\\' && i + 1 < s.size() && s[i + 1] == ',') {
      cur += ',';
      ++i;
    } else if (s[i] == ',') {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  // The last piece has no comma after it. It is kept even when empty, so "1," gives "1" and "",
  // and the number parsers then refuse the second.
  out.push_back(trim(cur));
  return out;
}

// A static shape from dimension texts; dynamic or absurd dimensions refuse.
Shape make_shape(const std::vector<std::string>& dims, const std::string& where) {
  if (dims.size() > kMaxRank) fail(where + ": rank " + std::to_string(dims.size()) + " exceeds " + std::to_string(kMaxRank));
  Shape s;
  for (const auto& d : dims) {
    uint64_t v = 0;
    if (!parse_u64(d, v)) fail(where + ": dimension '" + d + "' is not a static size");
    // Bounds each dimension before the cast to size_t; the product is bounded after the loop. For
    // example 4096,4096 is exactly kMaxElements and passes, while 4096,4097 has acceptable
    // dimensions but fails on the product.
    if (v > kMaxElements) fail(where + ": shape too large");
    s.push_back(size_t(v));
  }
  if (too_large(s)) fail(where + ": shape too large");
  return s;
}

// Blank or absent text means a shape of rank 0. It has to be handled here, because split_commas
// would turn it into one empty dimension that make_shape refuses.
Shape shape_attr(const std::string& text, const std::string& where) {
  if (trim(text).empty()) return {};
  return make_shape(split_commas(text, false), where);
}

// A port as the file declares it. The dimensions stay as text until check_declared parses them, so
// a dynamic one is refused there rather than while the XML is read.
struct XPort {
  uint64_t id = 0;
  std::vector<std::string> dims;
  bool has_dims = false;
  std::vector<std::string> names;
};

// A layer as read from the file, before it becomes a GNode. The indices in feeds are positions in
// the layers vector and in the source's outs, not the ids the file uses; a first index of -1 marks
// an input with no edge yet.
struct XLayer {
  uint64_t id = 0;
  std::string name, type, version;
  Attrs attrs;
  std::vector<XPort> ins, outs;
  std::vector<std::pair<int, int>> feeds;  // per input: (layer index, output index)
};

// Also serves layers without an input or output element: pugixml hands over a null node, whose
// child range is empty, so the result is an empty list.
std::vector<XPort> read_ports(const pugi::xml_node& parent, const std::string& where) {
  std::vector<XPort> ports;
  for (auto p : parent.children("port")) {
    XPort x;
    if (!parse_u64(p.attribute("id").value(), x.id)) fail(where + ": port without a valid id");
    for (auto d : p.children("dim")) {
      x.dims.push_back(trim(d.child_value()));
      x.has_dims = true;
      // Tested inside the loop so that a port with a huge list of dimensions stops at the ninth
      // instead of being stored whole.
      if (x.dims.size() > kMaxRank) fail(where + ": port rank exceeds " + std::to_string(kMaxRank));
    }
    if (auto a = p.attribute("names")) {
      // Names may contain commas written as "\,". Empty names are dropped, so a port with names=""
      // counts as unnamed and gets a default name later.
      for (auto& n : split_commas(a.value(), true))
        if (!n.empty()) x.names.push_back(n);
    }
    ports.push_back(std::move(x));
  }
  return ports;
}

// Compares what the file claims with the shape already worked out from the data, and does not
// alter the latter. A port that lists no dimensions makes no claim, so it passes.
void check_declared(const XPort& xp, const Shape& actual, const std::string& where) {
  if (!xp.has_dims) return;
  Shape declared = make_shape(xp.dims, where);
  if (declared != actual)
    fail(where + ": shape mismatch, the file says " + declared.to_string() + " but the data is " + actual.to_string());
}

}  // namespace

// The default stands in for an absent attribute; one that is present but empty returns the empty
// string.
std::string Attrs::str(const std::string& k, const std::string& def) const {
  auto it = map.find(k);
  return it == map.end() ? def : it->second;
}

int64_t Attrs::i64(const std::string& k, int64_t def) const {
  auto it = map.find(k);
  if (it == map.end()) return def;
  int64_t v = 0;
  if (!parse_i64(trim(it->second), v)) fail("attribute " + k + "='" + it->second + "' is not an integer");
  return v;
}

// Presence is tested first, so the 0 passed on is never the result of a missing attribute.
int64_t Attrs::i64_req(const std::string& k) const {
  if (!has(k)) fail("attribute " + k + " missing");
  return i64(k, 0);
}

float Attrs::f32(const std::string& k, float def) const {
  auto it = map.find(k);
  if (it == map.end()) return def;
  const char* b = it->second.c_str();
  char* e = nullptr;
  double v = std::strtod(b, &e);
  // strtod stops at the first character it can't use. Trimming the rest allows "1.5 " but refuses
  // "1.5x".
  if (e == b || trim(e).size()) fail("attribute " + k + "='" + it->second + "' is not a number");
  return float(v);
}

bool Attrs::flag(const std::string& k, bool def) const {
  auto it = map.find(k);
  if (it == map.end()) return def;
  std::string v = trim(it->second);
  std::transform(v.begin(), v.end(), v.begin(), ::tolower);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  fail("attribute " + k + "='" + it->second + "' is not a boolean");
}

// Distinguishes three cases: an absent attribute gives def, a blank one gives an empty list, and
// otherwise each piece must be an integer, so "1,,2" fails on its empty middle piece.
std::vector<int64_t> Attrs::ints(const std::string& k, const std::vector<int64_t>& def) const {
  auto it = map.find(k);
  if (it == map.end()) return def;
  std::vector<int64_t> v;
  if (trim(it->second).empty()) return v;
  for (auto& w : split_commas(it->second, false)) {
    int64_t x = 0;
    if (!parse_i64(w, x)) fail("attribute " + k + "='" + it->second + "' is not a list of integers");
    v.push_back(x);
    // Tested after the push, so 64 entries pass and the 65th fails.
    if (v.size() > 64) fail("attribute " + k + " too long");
  }
  return v;
}

// Unlike ints(), absent and blank both give an empty list, so the caller can't tell them apart
// without has().
std::vector<float> Attrs::floats(const std::string& k) const {
  std::vector<float> v;
  auto it = map.find(k);
  if (it == map.end() || trim(it->second).empty()) return v;
  for (auto& w : split_commas(it->second, false)) {
    char* e = nullptr;
    double x = std::strtod(w.c_str(), &e);
    if (e == w.c_str() || *e) fail("attribute " + k + "='" + it->second + "' is not a list of numbers");
    v.push_back(float(x));
    if (v.size() > 64) fail("attribute " + k + " too long");
  }
  return v;
}

std::vector<std::string> Attrs::words(const std::string& k) const {
  auto it = map.find(k);
  if (it == map.end() || trim(it->second).empty()) return {};
  return split_commas(it->second, false);
}

// Constants are held as floats whatever their element type, so the integers are recovered from
// floats here. Fractions are cut toward zero: 2.7 gives 2 and -2.7 gives -2. Integers beyond 2^24
// may already have been rounded when they became floats.
std::vector<int64_t> OpInputs::ints(size_t i, const char* what) const {
  if (i >= ports.size()) fail(std::string(what) + " input missing");
  const Port& p = *ports[i];
  if (!p.is_const()) fail(std::string(what) + " must be known before infer (a constant)");
  std::vector<int64_t> v;
  v.reserve(p.value->size());
  for (float f : *p.value) {
    // NaN compares false with both limits below and would reach the integer cast, which is
    // undefined for it.
    if (std::isnan(f)) fail(std::string(what) + " holds NaN");
    // Saturate: files use the extreme i64 values for "to the end".
    if (f >= 9.2e18f) v.push_back(INT64_MAX);
    else if (f <= -9.2e18f) v.push_back(INT64_MIN);
    else v.push_back(int64_t(f));
  }
  return v;
}

// Works in passes that depend on each other: collect the layers, link them by edges, sort them so
// inputs come first, then build and check each node in that order, folding constants on the way.
// Names, parameter and result lists and variables follow once every node has its outputs.
std::shared_ptr<Graph> read_ir(const std::string& xml, std::shared_ptr<const std::vector<uint8_t>> weights) {
  // Replaces a null pointer with an empty buffer, since weights is dereferenced below. Constants
  // that need bytes then fail the range check.
  if (!weights) weights = std::make_shared<std::vector<uint8_t>>();
  pugi::xml_document doc;
  auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) fail(std::string("malformed IR XML: ") + res.description() + " at offset " + std::to_string(res.offset));
  auto net = doc.child("net");
  if (!net) fail("malformed IR: no <net> element");
  std::string ver = net.attribute("version").value();
  if (ver != "10" && ver != "11") fail("unsupported IR version '" + ver + "' (10 and 11 are read)");

  auto g = std::make_shared<Graph>();
  g->name = net.attribute("name").value();
  g->xml = xml;
  g->weights = weights;

  // Layers, in file order.
  std::vector<XLayer> layers;
  // File ids may be sparse or out of order, so they are mapped to positions in layers and the rest
  // of the function works with positions.
  std::map<uint64_t, int> by_id;
  for (auto l : net.child("layers").children("layer")) {
    if (layers.size() >= kMaxLayers) fail("IR has too many layers");
    XLayer x;
    if (!parse_u64(l.attribute("id").value(), x.id)) fail("IR layer without a valid id");
    x.name = l.attribute("name").value();
    x.type = l.attribute("type").value();
    x.version = l.attribute("version").value();
    std::string where = "layer '" + x.name + "' (id " + std::to_string(x.id) + ")";
    if (x.type.empty()) fail(where + " has no type");
    for (auto a : l.child("data").attributes()) x.attrs.map[a.name()] = a.value();
    x.ins = read_ports(l.child("input"), where);
    x.outs = read_ports(l.child("output"), where);
    // Runs before the push, so layers.size() is the position this layer is about to take.
    if (!by_id.emplace(x.id, int(layers.size())).second) fail("IR layer id " + std::to_string(x.id) + " used twice");
    for (size_t i = 0; i < x.ins.size(); ++i)
      for (size_t j = 0; j < x.outs.size(); ++j)
        if (x.ins[i].id == x.outs[j].id) fail(where + ": port id " + std::to_string(x.ins[i].id) + " used twice");
    x.feeds.assign(x.ins.size(), {-1, -1});
    layers.push_back(std::move(x));
  }
  if (layers.empty()) fail("IR has no layers");

  // Edges: each input port fed exactly once, from an existing output port.
  std::vector<std::vector<int>> users(layers.size());
  // Counts incoming edges, not distinct source layers. A layer feeding both inputs of another
  // appears twice in users and adds 2 here, so the two decrements during sorting bring the count
  // to zero.
  std::vector<int> pending(layers.size(), 0);
  for (auto e : net.child("edges").children("edge")) {
    uint64_t fl = 0, fp = 0, tl = 0, tp = 0;
    if (!parse_u64(e.attribute("from-layer").value(), fl) || !parse_u64(e.attribute("from-port").value(), fp) ||
        !parse_u64(e.attribute("to-layer").value(), tl) || !parse_u64(e.attribute("to-port").value(), tp))
      fail("IR edge with a missing or invalid attribute");
    std::string where = "edge " + std::to_string(fl) + ":" + std::to_string(fp) + " -> " + std::to_string(tl) + ":" +
                        std::to_string(tp);
    auto fi = by_id.find(fl), ti = by_id.find(tl);
    if (fi == by_id.end() || ti == by_id.end()) fail(where + " names a missing layer");
    auto& from = layers[fi->second];
    auto& to = layers[ti->second];
    int out_index = -1, in_index = -1;
    for (size_t j = 0; j < from.outs.size(); ++j)
      if (from.outs[j].id == fp) out_index = int(j);
    // The last match wins, so if two inputs share an id the first stays unfed and the check after
    // this loop refuses the layer.
    for (size_t j = 0; j < to.ins.size(); ++j)
      if (to.ins[j].id == tp) in_index = int(j);
    if (out_index < 0) fail(where + ": no such output port");
    if (in_index < 0) fail(where + ": no such input port");
    if (to.feeds[in_index].first >= 0) fail(where + ": input port fed twice");
    to.feeds[in_index] = {fi->second, out_index};
    users[fi->second].push_back(ti->second);
    ++pending[ti->second];
  }
  for (auto& l : layers)
    for (size_t j = 0; j < l.ins.size(); ++j)
      if (l.feeds[j].first < 0)
        fail("layer '" + l.name + "': input port " + std::to_string(l.ins[j].id) + " has no edge");

  // Execution order: inputs before users, file order among the ready ones.
  std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
  for (size_t i = 0; i < layers.size(); ++i)
    if (pending[i] == 0) ready.push(int(i));
  // order maps execution position to file position, and position is its inverse.
  std::vector<int> order, position(layers.size(), -1);
  while (!ready.empty()) {
    int i = ready.top();
    ready.pop();
    position[i] = int(order.size());
    order.push_back(i);
    for (int u : users[i])
      if (--pending[u] == 0) ready.push(u);
  }
  // A layer on a cycle, or behind one, keeps a pending count above zero and never becomes ready,
  // which leaves order short.
  if (order.size() != layers.size()) fail("IR graph has a cycle");

  // Sized once here, because the loop holds references and port pointers into nodes that a
  // reallocation would invalidate.
  g->nodes.resize(layers.size());
  std::vector<float> scratch;
  for (size_t k = 0; k < order.size(); ++k) {
    XLayer& x = layers[order[k]];
    GNode& n = g->nodes[k];
    n.name = x.name;
    n.type = x.type;
    n.version = x.version;
    n.attrs = x.attrs;
    std::string where = "layer '" + x.name + "' (" + x.type + ")";
    OpInputs in;
    for (size_t j = 0; j < x.feeds.size(); ++j) {
      // Translates the source from file position to execution position. Sources come earlier in
      // the order, so their outputs are already filled in when the pointer is taken.
      n.inputs.push_back({position[x.feeds[j].first], x.feeds[j].second});
      const GNode& src = g->nodes[n.inputs.back().node];
      if (size_t(x.feeds[j].second) >= src.outputs.size())
        fail(where + ": input " + std::to_string(j) + " comes from an output that '" + src.name + "' does not have");
      in.ports.push_back(&src.outputs[x.feeds[j].second]);
      check_declared(x.ins[j], in.ports.back()->shape, where + " input " + std::to_string(j));
    }
    std::vector<Port> outs;
    if (x.type == "Parameter") {
      if (!x.ins.empty()) fail(where + " has inputs");
      Port p;
      p.type = element::Type::from_name(x.attrs.str("element_type"));
      if (p.type.size() == 0) fail(where + ": unsupported element type '" + x.attrs.str("element_type") + "'");
      p.shape = shape_attr(x.attrs.str("shape"), where);
      outs.push_back(std::move(p));
    } else if (x.type == "Const" || x.type == "Constant") {
      if (!x.ins.empty()) fail(where + " has inputs");
      Port p;
      p.type = element::Type::from_name(x.attrs.str("element_type"));
      if (p.type.size() == 0) fail(where + ": unsupported element type '" + x.attrs.str("element_type") + "'");
      p.shape = shape_attr(x.attrs.str("shape"), where);
      uint64_t offset = 0, size = 0;
      if (!parse_u64(x.attrs.str("offset"), offset) || !parse_u64(x.attrs.str("size"), size))
        fail(where + ": missing or invalid offset/size");
      // The product can't overflow, since make_shape has capped the element count. Shape 2,3 with
      // a 4-byte type needs 24 bytes, and the size attribute must say exactly that.
      uint64_t need = uint64_t(shape_size(p.shape)) * p.type.size();
      if (size != need)
        fail(where + ": size " + std::to_string(size) + " does not match shape " + p.shape.to_string() + " of " +
             p.type.get_type_name() + " (" + std::to_string(need) + " bytes)");
      // Written as a subtraction because offset + size could wrap around; the first test keeps the
      // subtraction from going below zero. With 100 bytes of weights, offset 90 and size 20 fail
      // since 20 exceeds the 10 left.
      if (offset > weights->size() || size > weights->size() - offset)
        fail(where + ": bytes " + std::to_string(offset) + "+" + std::to_string(size) + " lie past the end of the weights (" +
             std::to_string(weights->size()) + " bytes)");
      // The value is stored as floats for every element type, while p.type keeps the type the file
      // gave.
      auto v = std::make_shared<std::vector<float>>(shape_size(p.shape));
      to_float(p.type, weights->data() + offset, v->data(), v->size());
      p.value = std::move(v);
      outs.push_back(std::move(p));
    } else if (x.type == "Result") {
      // Graph::result_port reads inputs[0] of a Result without a check and relies on this.
      if (x.ins.size() != 1) fail(where + " must have one input");
    } else {
      n.op = make_op(x.type, x.version);
      if (!n.op) fail("unsupported operation '" + x.type + "' in layer '" + x.name + "'");
      try {
        n.op->setup(n, in, outs);
      } catch (const Exception& e) {
        // Thrown again with the layer's name in front, since the operation's own message need not
        // say which layer failed.
        fail(where + ": " + e.what());
      }
      if (outs.size() > kMaxOutputs) fail(where + ": too many outputs");
      // Small inputs can still describe a huge output, so the computed shapes are bounded before
      // the folding below allocates buffers for them.
      for (auto& p : outs)
        if (too_large(p.shape)) fail(where + ": output too large");
      // Folding needs the operation's consent and a known value on every input. A foldable
      // operation without inputs qualifies too, as the loop then has nothing to rule it out.
      bool all_const = n.op->foldable();
      for (auto* p : in.ports) all_const = all_const && p->is_const();
      if (all_const) {
        std::vector<const float*> ip;
        for (auto* p : in.ports) ip.push_back(p->value->data());
        std::vector<std::shared_ptr<std::vector<float>>> vals;
        std::vector<float*> op;
        for (auto& p : outs) {
          vals.push_back(std::make_shared<std::vector<float>>(p.size()));
          op.push_back(vals.back()->data());
        }
        // The buffer is shared by all folded layers; assign resizes it and clears what the
        // previous one left.
        scratch.assign(n.op->scratch_floats(), 0.0f);
        // The variable slot is null, so an operation that uses one must return false from
        // foldable().
        n.op->run({ip.data(), op.data(), scratch.data(), nullptr});
        // With a value set, these ports count as constants for later layers. Folding thus carries
        // on down a chain, and OpInputs::ints can read inputs that were computed rather than
        // stored.
        for (size_t j = 0; j < outs.size(); ++j) outs[j].value = vals[j];
      }
    }
    // The file may list fewer outputs than the operation produces, but not more. This also refuses
    // a Result that declares outputs, and it keeps outs[j] below in range.
    if (x.outs.size() > outs.size())
      fail(where + " lists " + std::to_string(x.outs.size()) + " outputs but has " + std::to_string(outs.size()));
    // Declared ports are matched to the computed ones by position; their ids matter only for
    // edges.
    for (size_t j = 0; j < x.outs.size(); ++j) {
      check_declared(x.outs[j], outs[j].shape, where + " output " + std::to_string(j));
      outs[j].names = x.outs[j].names;
    }
    n.outputs = std::move(outs);
  }

  // Ports in file order, named as the file names them.
  for (size_t i = 0; i < layers.size(); ++i) {
    GNode& n = g->nodes[position[i]];
    if (n.type == "Parameter") {
      g->params.push_back(position[i]);
      if (n.outputs[0].names.empty()) n.outputs[0].names.push_back(n.name);
    } else if (n.type == "Result") {
      g->results.push_back(position[i]);
    }
  }
  for (auto& n : g->nodes)
    for (size_t j = 0; j < n.outputs.size(); ++j) {
      auto& p = n.outputs[j];
      // An unnamed first output takes the layer's name and later ones add their index, so a layer
      // "split" gives "split" and "split.1".
      if (p.names.empty()) p.names.push_back(j == 0 ? n.name : n.name + "." + std::to_string(j));
      // Filled after the defaults are added, so that a lookup by name finds those as well.
      p.name_set.insert(p.names.begin(), p.names.end());
    }
  if (g->results.empty()) fail("IR has no Result layer");
  for (int i : g->params) g->param_types.push_back(g->nodes[i].outputs[0].type);
  // A Result has no port of its own; its type is that of the output feeding it.
  for (size_t i = 0; i < g->results.size(); ++i) g->result_types.push_back(g->result_port(i).type);

  // Variables: every Assign writes a variable some ReadValue reads, with
  // the same shape.
  for (auto& n : g->nodes) {
    if (!n.op || !n.op->variable() || n.op->writes_variable()) continue;
    const std::string& id = *n.op->variable();
    for (auto& v : g->variables)
      if (v.id == id) fail("variable '" + id + "' is read by two ReadValue layers");
    g->variables.push_back({id, n.outputs[0].shape});
  }
  for (auto& n : g->nodes) {
    if (!n.op || !n.op->writes_variable()) continue;
    const std::string& id = *n.op->variable();
    auto it = std::find_if(g->variables.begin(), g->variables.end(), [&](const Variable& v) { return v.id == id; });
    if (it == g->variables.end()) fail("Assign '" + n.name + "' writes variable '" + id + "' that nothing reads");
    // The value an Assign stores is its first input, so the shape compared is that of the output
    // feeding it.
    const Port& src = g->nodes[n.inputs[0].node].outputs[n.inputs[0].port];
    if (src.shape != it->shape)
      fail("Assign '" + n.name + "': shape mismatch, variable '" + id + "' is " + it->shape.to_string() + " but gets " +
           src.shape.to_string());
  }
  return g;
}

}  // namespace ovrt::detail

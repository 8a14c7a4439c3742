// Core, compiled models and infer requests: buffers are planned when a
// request is made, so an infer only runs the kernels over memory it owns.
#include <cblas.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "graph.h"

namespace ovrt {

using detail::fail;

namespace detail {

namespace {

// Taken from the environment. An empty npu_arch means that no NPU is offered, an empty record that
// infers are not recorded.
struct Settings {
  std::string version;
  std::string npu_arch;
  std::string record;
};

Settings read_settings() {
  // An unset variable and one set to nothing both come back as an empty string.
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  Settings s;
  s.version = env("QORVAK_OVRT_VERSION");
  if (s.version.empty()) s.version = "2026.0.0-ovrt";
  s.npu_arch = env("QORVAK_OVRT_NPU_ARCH");
  s.record = env("QORVAK_OVRT_RECORD");
  return s;
}

// Guards g_version and also the set inside intern, which has no lock of its own; intern must
// therefore be called with this mutex held, as publish_version does.
std::mutex g_version_mutex;
Version g_version;

// Texts handed out by get_openvino_version stay valid for the process.
const char* intern(const std::string& s) {
  static std::set<std::string> texts;
  // Elements of a std::set don't move when others are added, so the pointer stays good. Publishing
  // the same text again returns the pointer already handed out.
  return texts.insert(s).first->c_str();
}

void publish_version(const std::string& v) {
  std::lock_guard<std::mutex> lock(g_version_mutex);
  g_version.buildNumber = intern(v);
  g_version.description = "ovrt";
}

// Both names are accepted for the same device, though get_available_devices lists it only as NPU.
bool is_npu(const std::string& d) { return d == "NPU" || d == "VPUX"; }

// Properties a caller may pass, checked for type; anything else is refused
// the way a device refuses an unknown key.
AnyMap check_properties(const std::string& device, const AnyMap& props) {
  // Values are stored in a converted form, so CompiledModel::get_property returns the checked type
  // and not whatever the caller passed. One bad key fails the whole call.
  AnyMap kept;
  for (const auto& [k, v] : props) {
    if (k == "PERF_COUNT") {
      kept[k] = v.as<bool>();
    } else if (k == "MODEL_PRIORITY") {
      std::string p = v.as<std::string>();
      if (p != "MODEL_PRIORITY_LOW" && p != "MODEL_PRIORITY_MED" && p != "MODEL_PRIORITY_HIGH")
        fail("MODEL_PRIORITY '" + p + "' unknown");
      kept[k] = p;
    } else if (is_npu(device) && (k == "NPU_DPU_GROUPS" || k == "NPU_TILES")) {
      // The count is checked and kept for get_property, but the planning and execution below don't
      // depend on it.
      int n = v.as<int>();
      if (n < 1) fail(k + " must be at least 1");
      kept[k] = n;
    } else if (is_npu(device) && k == "NPU_DISABLE_VERSION_CHECK") {
      kept[k] = v.as<bool>() ? v.as_string() : std::string("NO");
    } else {
      fail("property '" + k + "' is not supported by device '" + device + "'");
    }
  }
  return kept;
}

}  // namespace

// The fixed part of a compiled model: the graph plus a plan of where every value lives and which
// kernels run in which order. Requests share it as const and keep everything that changes in their
// own memory, so several requests can use one plan.
struct Compiled {
  std::shared_ptr<Graph> graph;
  std::vector<std::shared_ptr<Node>> handles;
  std::vector<element::Type> param_types, result_types;
  std::string device;
  AnyMap properties;
  bool perf = false;
  std::string record;

  // Plan: every node output has a slot in one float arena.
  std::vector<size_t> port_base;  // per node: index of its first output slot
  // Example: nodes with outputs of 6, then 4 and 4, then 10 floats give port_base 0, 1, 3,
  // slot_offset 0, 6, 10, 14 and an arena of 24. Slots are not reused between nodes, which is why
  // constants survive from one infer to the next and inputs can still be recorded after the run.
  std::vector<size_t> slot_offset;
  std::vector<size_t> slot_size;
  size_t arena = 0;
  size_t scratch = 0;
  // The ranges index step_in_slots and step_out_slots, and equally the request's in_ptrs and
  // out_ptrs, which are built in the same order.
  struct Step {
    int node;
    size_t in_first, in_count, out_first, out_count;
    // Index into the request's vars, or -1 for an op without a variable.
    int var = -1;
  };
  std::vector<Step> steps;
  std::vector<size_t> step_in_slots, step_out_slots;

  size_t slot(const PortRef& r) const { return port_base[r.node] + size_t(r.port); }

  Compiled(std::shared_ptr<Graph> g, std::vector<element::Type> pt, std::vector<element::Type> rt) : graph(std::move(g)) {
    param_types = std::move(pt);
    result_types = std::move(rt);
    for (size_t i = 0; i < graph->nodes.size(); ++i) handles.emplace_back(new Node(graph, int(i)));
    // Offsets must exist for all nodes before steps are built, since a step stores the slots of
    // its inputs as well as its outputs.
    for (auto& n : graph->nodes) {
      port_base.push_back(slot_size.size());
      for (auto& p : n.outputs) {
        slot_offset.push_back(arena);
        slot_size.push_back(p.size());
        arena += p.size();
      }
    }
    // Steps keep the order of graph->nodes, so that list must have producers ahead of the nodes
    // that read them.
    for (size_t i = 0; i < graph->nodes.size(); ++i) {
      const GNode& n = graph->nodes[i];
      if (!n.op) continue;
      // A node without outputs is not taken for a constant and still gets its step.
      bool all_const = !n.outputs.empty();
      for (auto& p : n.outputs) all_const = all_const && p.is_const();
      if (all_const) continue;  // filled once when a request is made
      Step s{int(i), step_in_slots.size(), n.inputs.size(), step_out_slots.size(), n.outputs.size()};
      for (auto& r : n.inputs) step_in_slots.push_back(slot(r));
      for (size_t j = 0; j < n.outputs.size(); ++j) step_out_slots.push_back(port_base[i] + j);
      // Ops name their variable by id; resolving it here saves the text comparison during infer.
      // The index fits Request::vars because that is built from graph->variables in order.
      if (const std::string* id = n.op->variable())
        for (size_t v = 0; v < graph->variables.size(); ++v)
          if (graph->variables[v].id == *id) s.var = int(v);
      // The maximum, not the sum: steps run one after another and share the same scratch, so an op
      // can't expect its contents to last until the next infer.
      scratch = std::max(scratch, n.op->scratch_floats());
      steps.push_back(s);
    }
  }

  size_t param_slot(size_t i) const { return port_base[graph->params[i]]; }
  // A result has no storage of its own here; it is read from the slot of the output that feeds it.
  size_t result_slot(size_t i) const { return slot(graph->nodes[graph->results[i]].inputs[0]); }
};

// All memory that one infer touches, allocated up front. in_ptrs and out_ptrs point into arena, so
// arena must not be resized after construction. Arena, scratch and variables are shared by all
// calls on a request, so two infers must not run on it at the same time.
struct Request {
  std::shared_ptr<const Compiled> c;
  std::vector<float> arena;
  std::vector<float> scratch;
  std::vector<const float*> in_ptrs;
  std::vector<float*> out_ptrs;
  std::vector<VarSlot> vars;
  std::vector<Tensor> inputs, outputs;
  std::vector<ProfilingInfo> profile;
  FILE* record = nullptr;

  explicit Request(std::shared_ptr<const Compiled> cm) : c(std::move(cm)) {
    const Graph& g = *c->graph;
    arena.assign(c->arena, 0.0f);
    // The extra float keeps the vector from being empty when no op asks for scratch.
    scratch.assign(c->scratch + 1, 0.0f);
    // Outputs with a known constant value are copied in once. Nodes whose outputs are all constant
    // have no step, so this is the only place where their slots are filled.
    for (size_t i = 0; i < g.nodes.size(); ++i)
      for (size_t j = 0; j < g.nodes[i].outputs.size(); ++j)
        if (const auto& v = g.nodes[i].outputs[j].value)
          std::copy(v->begin(), v->end(), arena.begin() + long(c->slot_offset[c->port_base[i] + j]));
    for (size_t s : c->step_in_slots) in_ptrs.push_back(arena.data() + c->slot_offset[s]);
    for (size_t s : c->step_out_slots) out_ptrs.push_back(arena.data() + c->slot_offset[s]);
    for (auto& v : g.variables) {
      VarSlot slot;
      slot.value.assign(shape_size(v.shape), 0.0f);
      // pending has the same size as value, which Assign's copy relies on and which lets infer
      // exchange the two by swapping.
      slot.pending = slot.value;
      vars.push_back(std::move(slot));
    }
    // The tensors callers see have the model's outside element types; the arena is float
    // throughout, and infer converts at both ends.
    for (size_t i = 0; i < g.params.size(); ++i)
      inputs.emplace_back(c->param_types[i], g.nodes[g.params[i]].outputs[0].shape);
    for (size_t i = 0; i < g.results.size(); ++i) outputs.emplace_back(c->result_types[i], g.result_port(i).shape);
    if (c->perf) {
      // One entry per step in the same order, so infer can use the step number as the index. Nodes
      // folded to constants don't appear.
      for (auto& s : c->steps) {
        ProfilingInfo p;
        p.node_name = g.nodes[s.node].name;
        p.node_type = g.nodes[s.node].type;
        p.exec_type = "ref_f32";
        profile.push_back(p);
      }
    }
    if (!c->record.empty()) {
      // Append mode keeps what earlier runs or other requests have written to the same file.
      record = std::fopen(c->record.c_str(), "a");
      if (!record) fail("cannot open the recording file '" + c->record + "'");
    }
  }
  ~Request() {
    if (record) std::fclose(record);
  }
  // A copy would hold pointers into the other request's arena and close the same file twice.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The order is fixed: convert the inputs, run the steps, commit the variables, convert the
  // outputs, then record. No buffers are allocated for the kernels here.
  void infer() {
    const Graph& g = *c->graph;
    for (size_t i = 0; i < inputs.size(); ++i)
      to_float(inputs[i].get_element_type(), inputs[i].data(), arena.data() + c->slot_offset[c->param_slot(i)],
               inputs[i].get_size());
    for (size_t k = 0; k < c->steps.size(); ++k) {
      const auto& s = c->steps[k];
      RunArgs a{in_ptrs.data() + s.in_first, out_ptrs.data() + s.out_first, scratch.data(),
                s.var >= 0 ? &vars[size_t(s.var)] : nullptr};
      // Without PERF_COUNT the clocks are not read at all.
      if (!c->perf) {
        g.nodes[s.node].op->run(a);
        continue;
      }
      timespec c0, c1;
      // The CPU clock counts the calling thread only, which covers the kernels because Core limits
      // BLAS to one thread.
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      auto t0 = std::chrono::steady_clock::now();
      g.nodes[s.node].op->run(a);
      auto t1 = std::chrono::steady_clock::now();
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      auto& p = profile[k];
      p.status = ProfilingInfo::Status::EXECUTED;
      p.real_time = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0);
      // The nanosecond part may be negative when a second boundary is crossed, and the sum still
      // works: from 1 s 999900000 ns to 2 s 100000 ns gives 1000000 - 999800 = 200 microseconds.
      p.cpu_time = std::chrono::microseconds((c1.tv_sec - c0.tv_sec) * 1000000 + (c1.tv_nsec - c0.tv_nsec) / 1000);
    }
    for (auto& v : vars)
      if (v.written) {
        // Done after the last step so that all ReadValue ops in this infer saw the old value.
        // Swapping avoids a copy; pending then holds the old value until the next Assign
        // overwrites it. Clearing initial makes later infers read value instead of the
        // initialiser.
        v.value.swap(v.pending);
        v.written = false;
        v.initial = false;
      }
    for (size_t i = 0; i < outputs.size(); ++i)
      from_float(outputs[i].get_element_type(), arena.data() + c->slot_offset[c->result_slot(i)], outputs[i].data(),
                 outputs[i].get_size());
    if (record) write_record();
  }

  void write_tensor(const char* dir, const std::string& name, const float* v, size_t n) {
    std::fprintf(record, "%s %zu %s\n", dir, n, name.c_str());
    // Nine significant digits are enough to get the same 32-bit float back when the text is read.
    // Each tensor takes two lines: direction, count and name, then the values separated by spaces.
    for (size_t i = 0; i < n; ++i) std::fprintf(record, i ? " %.9g" : "%.9g", double(v[i]));
    std::fputc('\n', record);
  }

  void write_record() {
    const Graph& g = *c->graph;
    std::fputs("infer\n", record);
    // Values are taken from the arena, not from the tensors, so the file shows the floats the
    // kernels worked with, whatever the outside element type. Ports are listed under their first
    // name.
    for (size_t i = 0; i < inputs.size(); ++i)
      write_tensor("in", g.nodes[g.params[i]].outputs[0].names.front(), arena.data() + c->slot_offset[c->param_slot(i)],
                   inputs[i].get_size());
    for (size_t i = 0; i < outputs.size(); ++i)
      write_tensor("out", g.result_port(i).names.front(), arena.data() + c->slot_offset[c->result_slot(i)],
                   outputs[i].get_size());
    // Flushed after each infer so that completed records are passed on to the system even if the
    // process ends abruptly later.
    std::fflush(record);
  }
};

// --- the precompiled form ---

namespace {

// Blob layout: this magic, a 32-bit version, the XML and the weights each behind a 64-bit length,
// the input and output type lists each behind a 32-bit count with one byte per type, then a 64-bit
// checksum. With 100 bytes of XML, 40 of weights, two inputs and one output that makes 187 bytes.
// export_model and import_model must agree on it.
constexpr char kBlobMagic[8] = {'Q', 'O', 'V', 'R', 'T', 'B', 'L', 'B'};
constexpr uint32_t kBlobVersion = 1;
// 2 GiB, tested while the stream is being read so that an endless one is stopped.
constexpr size_t kMaxBlob = size_t(1) << 31;

// Mixes in one byte at a time, with the multiplication wrapping modulo 2^64. export_model and
// import_model both call it, so changing a constant makes existing blobs fail their checksum.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

template <class T>
void put(std::vector<uint8_t>& b, T v) {
  uint8_t raw[sizeof(T)];
  // Copies the value in the machine's own byte order with no padding; BlobReader::get reads it
  // back the same way.
  std::memcpy(raw, &v, sizeof(T));
  b.insert(b.end(), raw, raw + sizeof(T));
}

// Reads forward through a buffer it only refers to, so the buffer must outlive the reader. pos
// never passes the end, which keeps the subtraction b.size() - pos from wrapping.
struct BlobReader {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  template <class T>
  T get() {
    if (b.size() - pos < sizeof(T)) fail("precompiled blob is truncated");
    T v;
    std::memcpy(&v, b.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
  const uint8_t* bytes(uint64_t n) {
    // The length comes from the blob and may be huge. Comparing it with the bytes left avoids
    // computing pos + n, which could overflow. The pointer returned refers into the buffer.
    if (n > b.size() - pos) fail("precompiled blob is truncated");
    const uint8_t* p = b.data() + pos;
    pos += size_t(n);
    return p;
  }
};

}  // namespace
}  // namespace detail

// --- get_openvino_version ---

const Version& get_openvino_version() {
  {
    // The inner block releases the mutex before publish_version locks it again; std::mutex is not
    // recursive. A version that has already been published, for instance by a Core, is returned
    // without reading the environment.
    std::lock_guard<std::mutex> lock(detail::g_version_mutex);
    if (detail::g_version.buildNumber[0]) return detail::g_version;
  }
  detail::publish_version(detail::read_settings().version);
  return detail::g_version;
}

// --- Core ---

Core::Core() {
  // Inference runs on the caller's (audio) thread; BLAS must not start its own.
  openblas_set_num_threads(1);
  // Read anew for every Core, so the NPU setting and the recording path stay fixed for the life of
  // this object even if the environment changes.
  auto s = detail::read_settings();
  detail::publish_version(s.version);
  npu_arch_ = s.npu_arch;
  record_path_ = s.record;
}

std::shared_ptr<Model> Core::read_model(const std::string& model_path, const std::string& bin_path, const AnyMap&) const {
  auto slurp = [](const std::string& path, const char* what) {
    std::ifstream f(path, std::ios::binary);
    if (!f) fail(std::string("cannot open ") + what + " '" + path + "'");
    std::vector<uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) fail(std::string("cannot read ") + what + " '" + path + "'");
    return v;
  };
  auto xml = slurp(model_path, "model file");
  std::string bin = bin_path;
  if (bin.empty()) {
    // With no weights path given, the extension is replaced: models/net.xml gives models/net.bin.
    // A dot ahead of the last slash belongs to a directory, so dir.v1/net becomes dir.v1/net.bin.
    size_t dot = model_path.find_last_of('.');
    size_t slash = model_path.find_last_of('/');
    bin = (dot == std::string::npos || (slash != std::string::npos && dot < slash) ? model_path : model_path.substr(0, dot)) + ".bin";
  }
  // A model whose constants need no bytes may come without a weights file.
  std::ifstream probe(bin, std::ios::binary);
  auto weights = std::make_shared<std::vector<uint8_t>>();
  // A missing file is an error only if the caller named it. With a derived name the weights stay
  // empty and the model is tried without them.
  if (probe) *weights = slurp(bin, "weights file");
  else if (!bin_path.empty()) fail("cannot open weights file '" + bin + "'");
  try {
    return std::make_shared<Model>(detail::read_ir(std::string(xml.begin(), xml.end()), std::move(weights)));
  } catch (const Exception& e) {
    // The parse error is probably due to the absent weights, so their expected path is added to
    // the message; with weights present the original exception passes through unchanged.
    if (!probe) fail(std::string(e.what()) + " (no weights file '" + bin + "')");
    throw;
  }
}

// Here the string is the model text itself, not a path.
std::shared_ptr<Model> Core::read_model(const std::string& model, const Tensor& weights) const {
  auto w = std::make_shared<std::vector<uint8_t>>();
  // An empty tensor is accepted and means no weights. Otherwise the bytes are copied, so the
  // caller's tensor need not outlive the model.
  if (weights) {
    if (weights.get_element_type() != element::u8) fail("weights tensor must be of element type u8");
    const auto* p = static_cast<const uint8_t*>(weights.data());
    w->assign(p, p + weights.get_byte_size());
  }
  return std::make_shared<Model>(detail::read_ir(model, std::move(w)));
}

std::vector<std::string> Core::get_available_devices() const {
  std::vector<std::string> d{"CPU"};
  if (!npu_arch_.empty()) d.push_back("NPU");
  return d;
}

namespace {
// An NPU name is refused unless an architecture was configured, matching what
// get_available_devices reports.
void check_device(const std::string& device, const std::string& npu_arch) {
  if (device == "CPU") return;
  if (detail::is_npu(device) && !npu_arch.empty()) return;
  fail("device '" + device + "' is not available");
}
}  // namespace

CompiledModel Core::compile_model(const std::shared_ptr<const Model>& model, const std::string& device,
                                  const AnyMap& properties) const {
  if (!model) fail("compile_model of a null model");
  check_device(device, npu_arch_);
  const auto& g = model->graph();
  // The graph is shared with the model, not copied; get_tensor relies on this to recognise the
  // model's own ports.
  auto c = std::make_shared<detail::Compiled>(g, g->param_types, g->result_types);
  c->device = device;
  c->properties = detail::check_properties(device, properties);
  // count comes first because operator[] would add an empty PERF_COUNT entry, which get_property
  // would then find.
  c->perf = c->properties.count("PERF_COUNT") && c->properties["PERF_COUNT"].as<bool>();
  c->record = record_path_;
  CompiledModel cm;
  cm.impl_ = std::move(c);
  return cm;
}

CompiledModel Core::import_model(std::istream& blob, const std::string& device, const AnyMap& properties) const {
  check_device(device, npu_arch_);
  std::vector<uint8_t> b;
  char buf[65536];
  // The last read usually comes up short and fails, yet its bytes count: 100000 bytes arrive as
  // 65536 and then 34464, and the next try delivers none and ends the loop.
  while (blob.read(buf, sizeof buf) || blob.gcount() > 0) {
    b.insert(b.end(), buf, buf + blob.gcount());
    if (b.size() > detail::kMaxBlob) fail("precompiled blob too large");
  }
  // 20 bytes is magic, version and checksum. Requiring them first keeps the size() - 8 below from
  // wrapping.
  if (b.size() < sizeof(detail::kBlobMagic) + 12 || std::memcmp(b.data(), detail::kBlobMagic, 8) != 0)
    fail("not a precompiled blob of this runtime");
  uint64_t sum = 0;
  std::memcpy(&sum, b.data() + b.size() - 8, 8);
  // Checked before any length is used, so a damaged blob is reported as such and not as some later
  // parse error.
  if (detail::fnv1a(b.data(), b.size() - 8) != sum) fail("precompiled blob is damaged (checksum)");
  // The checksum is cut off so that the reader has to end exactly at the end of body. The reader
  // starts behind the 8 magic bytes.
  std::vector<uint8_t> body(b.begin(), b.end() - 8);
  detail::BlobReader r{body, 8};
  if (r.get<uint32_t>() != detail::kBlobVersion) fail("precompiled blob of an unknown version");
  uint64_t xl = r.get<uint64_t>();
  const uint8_t* xp = r.bytes(xl);
  std::string xml(reinterpret_cast<const char*>(xp), size_t(xl));
  uint64_t wl = r.get<uint64_t>();
  const uint8_t* wp = r.bytes(wl);
  auto w = std::make_shared<std::vector<uint8_t>>(wp, wp + wl);
  auto g = detail::read_ir(xml, std::move(w));
  // Reads one type list. It can only be used after read_ir, as the expected count comes from the
  // parsed network, and the inputs must be read before the results because each call moves the
  // reader on.
  auto types = [&](size_t expect) {
    uint32_t n = r.get<uint32_t>();
    if (n != expect) fail("precompiled blob's port list does not match its network");
    std::vector<element::Type> t;
    for (uint32_t i = 0; i < n; ++i) {
      element::Type e = element::Type_t(r.get<uint8_t>());
      if (e.size() == 0) fail("precompiled blob names an unknown element type");
      t.push_back(e);
    }
    return t;
  };
  auto pt = types(g->params.size());
  auto rt = types(g->results.size());
  if (r.pos != body.size()) fail("precompiled blob has trailing bytes");
  // The stored types replace those from the XML, so the imported model takes and returns the same
  // element types as the exported one.
  g->param_types = pt;
  g->result_types = rt;
  auto c = std::make_shared<detail::Compiled>(g, pt, rt);
  c->device = device;
  c->properties = detail::check_properties(device, properties);
  c->perf = c->properties.count("PERF_COUNT") && c->properties["PERF_COUNT"].as<bool>();
  c->record = record_path_;
  CompiledModel cm;
  cm.impl_ = std::move(c);
  return cm;
}

Any Core::get_property(const std::string& device, const std::string& name) const {
  check_device(device, npu_arch_);
  // Compiled models don't answer this; for an NPU it returns the configured architecture text as
  // it was given.
  if (name == "DEVICE_ARCHITECTURE") return device == "CPU" ? std::string("intel64") : npu_arch_;
  if (name == "FULL_DEVICE_NAME") return device == "CPU" ? std::string("ovrt CPU") : std::string("ovrt NPU on CPU");
  fail("property '" + name + "' is not supported by device '" + device + "'");
}

// --- CompiledModel ---

void CompiledModel::check() const {
  if (!impl_) fail("empty compiled model");
}

InferRequest CompiledModel::create_infer_request() const {
  check();
  InferRequest r;
  // All buffers are allocated here, so an infer doesn't pay for it. The request holds the plan by
  // shared pointer and stays usable after the CompiledModel is gone.
  r.impl_ = std::make_shared<detail::Request>(impl_);
  return r;
}

std::vector<Output<const Node>> CompiledModel::inputs() const {
  check();
  std::vector<Output<const Node>> v;
  for (int i : impl_->graph->params) v.emplace_back(impl_->handles[i], 0);
  return v;
}

std::vector<Output<const Node>> CompiledModel::outputs() const {
  check();
  std::vector<Output<const Node>> v;
  for (int i : impl_->graph->results) v.emplace_back(impl_->handles[i], 0);
  return v;
}

Output<const Node> CompiledModel::input(const std::string& name) const {
  // The first port carrying the name wins; a port may have several names.
  for (auto& p : inputs())
    if (p.get_names().count(name)) return p;
  fail("compiled model has no input '" + name + "'");
}

Output<const Node> CompiledModel::output(const std::string& name) const {
  for (auto& p : outputs())
    if (p.get_names().count(name)) return p;
  fail("compiled model has no output '" + name + "'");
}

Any CompiledModel::get_property(const std::string& name) const {
  check();
  // DEVICE is the name given when compiling or importing. Beyond that only properties the caller
  // passed are known; there are no defaults to fall back on.
  if (name == "DEVICE") return impl_->device;
  auto it = impl_->properties.find(name);
  if (it == impl_->properties.end()) fail("compiled model has no property '" + name + "'");
  return it->second;
}

// Stores the model text, the weights and the port types, not the plan, which import_model builds
// again. Device and properties are not written and must be given anew on import.
void CompiledModel::export_model(std::ostream& out) const {
  check();
  const auto& g = *impl_->graph;
  std::vector<uint8_t> b(detail::kBlobMagic, detail::kBlobMagic + 8);
  detail::put<uint32_t>(b, detail::kBlobVersion);
  detail::put<uint64_t>(b, g.xml.size());
  b.insert(b.end(), g.xml.begin(), g.xml.end());
  detail::put<uint64_t>(b, g.weights->size());
  b.insert(b.end(), g.weights->begin(), g.weights->end());
  detail::put<uint32_t>(b, uint32_t(impl_->param_types.size()));
  for (auto t : impl_->param_types) detail::put<uint8_t>(b, uint8_t(element::Type_t(t)));
  detail::put<uint32_t>(b, uint32_t(impl_->result_types.size()));
  for (auto t : impl_->result_types) detail::put<uint8_t>(b, uint8_t(element::Type_t(t)));
  // The sum is computed before put appends to b, so it covers every byte ahead of it and not
  // itself.
  detail::put<uint64_t>(b, detail::fnv1a(b.data(), b.size()));
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  if (!out) fail("cannot write the precompiled blob");
}

// --- InferRequest ---

void InferRequest::check() const {
  if (!impl_) fail("empty infer request");
}

Tensor InferRequest::get_tensor(const Output<const Node>& port) {
  check();
  const auto& c = *impl_->c;
  const Node* n = port.get_node();
  if (!n) fail("get_tensor of an empty port");
  // A port of this compiled model, or of the model it was compiled from.
  if (n->graph_ == c.graph) {
    // Same graph, so the node index settles it, even for ports without a name. A port that is
    // neither an input nor a result of the graph falls through to the search by name.
    for (size_t i = 0; i < c.graph->params.size(); ++i)
      if (c.graph->params[i] == n->index_) return impl_->inputs[i];
    for (size_t i = 0; i < c.graph->results.size(); ++i)
      if (c.graph->results[i] == n->index_) return impl_->outputs[i];
  }
  // Ports of another graph, such as a separately loaded copy of the model, are matched by any
  // shared name, with inputs tried before outputs.
  for (const auto& name : port.get_names()) {
    for (size_t i = 0; i < c.graph->params.size(); ++i)
      if (c.graph->nodes[c.graph->params[i]].outputs[0].name_set.count(name)) return impl_->inputs[i];
    for (size_t i = 0; i < c.graph->results.size(); ++i)
      if (c.graph->result_port(i).name_set.count(name)) return impl_->outputs[i];
  }
  fail("infer request has no tensor for port '" + (port.get_names().empty() ? std::string() : *port.get_names().begin()) + "'");
}

Tensor InferRequest::get_tensor(const std::string& name) {
  check();
  const auto& g = *impl_->c->graph;
  // Inputs are searched first, so a name carried by both an input and an output yields the input
  // tensor.
  for (size_t i = 0; i < g.params.size(); ++i)
    if (g.nodes[g.params[i]].outputs[0].name_set.count(name)) return impl_->inputs[i];
  for (size_t i = 0; i < g.results.size(); ++i)
    if (g.result_port(i).name_set.count(name)) return impl_->outputs[i];
  fail("infer request has no tensor '" + name + "'");
}

Tensor InferRequest::get_input_tensor(size_t index) {
  check();
  // Indices follow the order of CompiledModel::inputs(), and for get_output_tensor that of
  // outputs().
  if (index >= impl_->inputs.size()) fail("no input " + std::to_string(index));
  return impl_->inputs[index];
}

Tensor InferRequest::get_output_tensor(size_t index) {
  check();
  if (index >= impl_->outputs.size()) fail("no output " + std::to_string(index));
  return impl_->outputs[index];
}

void InferRequest::infer() {
  check();
  impl_->infer();
}

std::vector<VariableState> InferRequest::query_state() {
  check();
  std::vector<VariableState> v;
  // Each handle is the request plus an index, so it works on the request's current state and not
  // on a snapshot.
  for (size_t i = 0; i < impl_->vars.size(); ++i) v.push_back(VariableState(impl_, i));
  return v;
}

void InferRequest::reset_state() {
  for (auto& s : query_state()) s.reset();
}

// Holds the times of the latest infer, not a running total, and is empty unless the model was
// compiled with PERF_COUNT on.
std::vector<ProfilingInfo> InferRequest::get_profiling_info() const {
  check();
  return impl_->profile;
}

// --- VariableState ---

const std::string& VariableState::get_name() const { return req_->c->graph->variables[index_].id; }

void VariableState::reset() {
  auto& v = req_->vars[index_];
  std::fill(v.value.begin(), v.value.end(), 0.0f);
  // Makes the next ReadValue use its initialiser, if it has one, instead of the zeros just
  // written. Clearing written drops an Assign that was not committed.
  v.initial = true;
  v.written = false;
}

// Returns a copy. While the variable is still in its initial state the values are zeros, even if
// ReadValue has an initialiser that will produce something else.
Tensor VariableState::get_state() const {
  const auto& v = req_->vars[index_];
  Tensor t(element::f32, req_->c->graph->variables[index_].shape);
  std::copy(v.value.begin(), v.value.end(), t.data<float>());
  return t;
}

void VariableState::set_state(const Tensor& t) {
  auto& v = req_->vars[index_];
  // Only type and element count have to match, not the shape: six values in {1, 6} are accepted
  // for a variable of {2, 3}.
  if (t.get_element_type() != element::f32 || t.get_size() != v.value.size())
    fail("state '" + get_name() + "' needs " + std::to_string(v.value.size()) + " f32 values");
  std::copy(t.data<float>(), t.data<float>() + v.value.size(), v.value.begin());
  // Without this the next ReadValue would ignore the values set here and start from its
  // initialiser or zeros.
  v.initial = false;
}

}  // namespace ovrt

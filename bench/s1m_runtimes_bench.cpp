// One network through both network runtimes: the shipped S1M network
// (models/QOR_SPEECH_NS_S1M_C.raw: norm, the fixed per-bin layer, fc tanh
// 3840 -> 256, GRU 256, fc sigmoid 256 -> 640 and the gain fc) through ZNN,
// as the four-microphone engine runs it, and the same network with the
// same weights written as an IR network and run through ovrt, the runtime
// of the inference engine. ZNN computes in fixed point (int16 weights and
// activations, float sums, table sigmoid and tanh); ovrt in single
// precision on OpenBLAS with the image's int16 weights read back as floats.
//
// Before timing, both run the front end's inputs of the held-out scenes
// (16 kHz copy, microphone 0, every noise at 0 dB SNR and speech alone)
// frame by frame and their masks and gains are compared; the benchmark
// refuses to time when they differ beyond the tolerances below. Then one row
// per runtime: one frame (one inference, recurrent state carried) with a
// fixed input of the pink scene.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_log.h"
#include "ir_writer.h"
#include "ns_scenes.h"
#include "ovrt/ovrt.h"
#include "s1m.h"
#include "text_file.h"
#include "zm2_image.h"
#include "znn/vec.h"
#include "znn/znn.h"

namespace {

constexpr const char* kModel = QK_MODELS_DIR "/QOR_SPEECH_NS_S1M_C.raw";
constexpr int kRate = 16000;
constexpr size_t kHop = 160;
constexpr size_t kInput = 3200;  // input port 0: 160 bins x 5 frames x (Re, Im, Re, Im)
constexpr size_t kMasks = 640;
// Differences of a mask or the gain between the runtimes that the
// benchmark accepts, largest and mean over every value of every frame.
// They come from ZNN's fixed point: its int16 unit input (steps of 2^-15,
// times up to 8192 in the level layer), the int16 embedding and GRU state
// and its table activations; the largest ones fall on the few frames where
// speech starts after silence, and the GRU carries them for some frames.
// A wrong translation moves them far beyond: with the GRU's reset and
// update gates swapped, at most 0.75 and a mean of 1.9e-2.
constexpr double kMaxTolerance = 0.15, kMeanTolerance = 2e-3;

// ZM2 op and activation codes the translation knows.
constexpr uint16_t kOpFc = 6, kOpGru = 13, kOpNorm = 117;
constexpr uint16_t kAfunNone = 0, kAfunSigm = 4, kAfunTanh = 5, kAfunRelu = 6, kAfunRelu6 = 64;

// The real values of an int16 weight tensor in the runtime's plain layout
// (rows zero-padded to chunks of 16; groups of four rows chunk by chunk,
// then a pair, then a single row), row-major [n_out][n_in].
std::vector<float> unpack_plain(const int16_t* w, size_t n_out, size_t n_in, float scale) {
  const size_t chunks = (n_in + 15) / 16;
  std::vector<float> out(n_out * n_in, 0.0f);
  auto put = [&](size_t row, size_t chunk, const int16_t* src) {
    for (size_t k = 0; k < 16 && chunk * 16 + k < n_in; ++k) out[row * n_in + chunk * 16 + k] = float(src[k]) * scale;
  };
  size_t at = 0, row = 0;
  for (; row + 4 <= n_out; row += 4)
    for (size_t c = 0; c < chunks; ++c)
      for (size_t r = 0; r < 4; ++r, at += 16) put(row + r, c, w + at);
  if (n_out & 2) {
    for (size_t c = 0; c < chunks; ++c)
      for (size_t r = 0; r < 2; ++r, at += 16) put(row + r, c, w + at);
    row += 2;
  }
  if (n_out & 1)
    for (size_t c = 0; c < chunks; ++c, at += 16) put(row, c, w + at);
  return out;
}

// The rows of a matrix in another gate order (blocks of h rows of n).
std::vector<float> reorder_gates(const std::vector<float>& m, size_t h, size_t n, std::initializer_list<size_t> order) {
  std::vector<float> out;
  out.reserve(m.size());
  for (size_t g : order) out.insert(out.end(), m.begin() + long(g * h * n), m.begin() + long((g + 1) * h * n));
  return out;
}

// Writes the image's network as IR: every layer an op of the same
// arithmetic in float, data tensors followed through the links. Knows the
// operators S1M uses (norm, fc, gru); "" when it succeeded, else what it
// could not translate. The GRU state is an IR variable, so it carries from
// infer to infer as ZNN's state tensor does.
std::string zm2_to_ir(const std::vector<uint8_t>& image, irtest::IrWriter* ir) {
  namespace zm2 = znn::zm2;
  const uint8_t* img = image.data();
  if (const char* fault = zm2::check_image(img, image.size())) return fault;
  const zm2::Header h = zm2::read_header(img);
  auto name = [&](uint32_t off) { return std::string(reinterpret_cast<const char*>(img + h.string_off + off)); };
  auto weight = [&](int i) { return zm2::read_tensor(img, h, unsigned(i)); };
  auto weight_data = [&](const zm2::TensorRec& t) { return img + h.weight_off + t.weight_off; };
  auto floats = [&](const zm2::TensorRec& t, size_t n) {
    std::vector<float> v(n);
    std::memcpy(v.data(), weight_data(t), n * sizeof(float));
    return v;
  };
  auto matrix = [&](const zm2::TensorRec& t, size_t n_out, size_t n_in) {
    return unpack_plain(reinterpret_cast<const int16_t*>(weight_data(t)), n_out, n_in, znn::q_to_real_scale(t.qscale));
  };
  // The IR output that holds each data tensor so far; input ports become
  // parameters when a layer first reads them.
  std::map<int, irtest::P> value;
  auto read = [&](int tensor, size_t count) -> irtest::P {
    if (auto it = value.find(tensor); it != value.end()) return it->second;
    if (tensor >= h.inputs) return {};
    const zm2::PortRec port = zm2::read_port(img, h, unsigned(tensor));
    return value[tensor] = ir->parameter(name(port.name), {1, count});
  };
  for (unsigned li = 0; li < h.layers; ++li) {
    const zm2::LayerRec l = zm2::read_layer(img, h, li);
    auto param = [&](unsigned k) { return zm2::u16_at(img + h.param_off + l.param_off + 2 * k); };
    const int in_tensor = zm2::read_link(img, h, unsigned(l.first_link)).tensor;
    const int out_tensor = zm2::read_link(img, h, unsigned(l.first_link + l.link_num - 1)).tensor;
    const std::string lname = name(l.name);
    if (l.op == kOpNorm) {
      const size_t n = param(0);
      const irtest::P x = read(in_tensor, n);
      if (x.layer < 0) return lname + ": input not written yet";
      // x / |x|; a zero vector stays zero as in the runtime.
      auto length = ir->op("Sqrt", {ir->op("ReduceSum", {ir->op("Multiply", {x, x}), ir->ints({1})},
                                           {{"keep_dims", "true"}})});
      length = ir->op("Maximum", {length, ir->constant({1e-30f}, {1, 1})});
      value[out_tensor] = ir->op("Divide", {x, length});
    } else if (l.op == kOpFc) {
      const size_t n_in = param(0), n_out = param(1), rows = param(2);
      const zm2::TensorRec w = weight(l.first_weight), b = weight(l.first_weight + 1);
      if (n_in < 2 || w.dtype != 0x200 || b.dtype != 0x403 || w.layout != 0) return lname + ": fc form not known";
      irtest::P x = read(in_tensor, n_in * rows);
      if (x.layer < 0) return lname + ": input not written yet";
      if (rows > 1) x = ir->op("Reshape", {x, ir->ints({int64_t(rows), int64_t(n_in)})}, {{"special_zero", "false"}});
      irtest::P y = ir->op("MatMul", {x, ir->constant(matrix(w, n_out, n_in), {n_out, n_in})},
                           {{"transpose_b", "true"}});
      y = ir->op("Add", {y, ir->constant(floats(b, n_out), {n_out})});
      switch (l.afun) {
        case kAfunNone: break;
        case kAfunSigm: y = ir->op("Sigmoid", {y}); break;
        case kAfunTanh: y = ir->op("Tanh", {y}); break;
        case kAfunRelu: y = ir->op("Relu", {y}); break;
        case kAfunRelu6: y = ir->op("Clamp", {y}, {{"min", "0"}, {"max", "6"}}); break;
        default: return lname + ": activation not known";
      }
      if (rows > 1) y = ir->op("Reshape", {y, ir->ints({1, int64_t(rows * n_out)})}, {{"special_zero", "false"}});
      value[out_tensor] = y;
    } else if (l.op == kOpGru) {
      const size_t in = param(0), hs = param(1);
      if (param(2) != 1 || param(3) != 0) return lname + ": only a one-frame GRU is known";
      const zm2::TensorRec wx = weight(l.first_weight), wh = weight(l.first_weight + 1),
                           bx = weight(l.first_weight + 2), bh = weight(l.first_weight + 3);
      if (bx.dtype != 0x403) return lname + ": only the float-gate GRU is known";
      const irtest::P x = read(in_tensor, in);
      if (x.layer < 0) return lname + ": input not written yet";
      // ZNN's gates are reset, update, candidate with the candidate's
      // recurrent sum (bias included) scaled by the reset gate; the IR cell
      // takes update, reset, candidate, and the same candidate with
      // linear_before_reset and a fourth bias block.
      const std::vector<float> bxv = floats(bx, 3 * hs), bhv = floats(bh, 3 * hs);
      std::vector<float> bias(4 * hs);
      for (size_t j = 0; j < hs; ++j) {
        bias[j] = bxv[hs + j] + bhv[hs + j];
        bias[hs + j] = bxv[j] + bhv[j];
        bias[2 * hs + j] = bxv[2 * hs + j];
        bias[3 * hs + j] = bhv[2 * hs + j];
      }
      const std::string state = "state_" + lname;
      const irtest::P h0 = ir->read_value(ir->constant(std::vector<float>(hs, 0.0f), {1, hs}), state);
      const irtest::P cell = ir->op(
          "GRUCell",
          {x, h0, ir->constant(reorder_gates(matrix(wx, 3 * hs, in), hs, in, {1, 0, 2}), {3 * hs, in}),
           ir->constant(reorder_gates(matrix(wh, 3 * hs, hs), hs, hs, {1, 0, 2}), {3 * hs, hs}),
           ir->constant(bias, {4 * hs})},
          {{"hidden_size", std::to_string(hs)}, {"linear_before_reset", "true"}}, "opset3");
      ir->assign(cell, state);
      value[out_tensor] = cell;
    } else {
      return lname + ": op " + std::to_string(l.op) + " not known";
    }
  }
  for (unsigned o = 0; o < h.outputs; ++o) {
    const zm2::PortRec port = zm2::read_port(img, h, h.inputs + o);
    const int tensor = zm2::read_link(img, h, h.inputs + o).tensor;
    const auto it = value.find(tensor);
    if (it == value.end()) return "output " + name(port.name) + " is written by no layer";
    ir->name(it->second, {name(port.name)});
    ir->result(it->second, "out_" + name(port.name));
  }
  return "";
}

struct FreeS1m {
  void operator()(S1mState* p) const { s1m_free(p); }
};
using S1mPtr = std::unique_ptr<S1mState, FreeS1m>;

// The IR network compiled by ovrt, with the ports the S1M front end uses.
class OvrtS1m {
 public:
  explicit OvrtS1m(const std::vector<uint8_t>& image) {
    irtest::IrWriter ir;
    error_ = zm2_to_ir(image, &ir);
    if (!error_.empty()) return;
    try {
      ovrt::Core core;
      req_ = core.compile_model(core.read_model(ir.xml(), ir.weights_tensor()), "CPU").create_infer_request();
      in_ = req_.get_tensor("spec").data<float>();
      masks_ = req_.get_tensor("masks").data<float>();
      gain_ = req_.get_tensor("gain").data<float>();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  const std::string& error() const { return error_; }
  void set_input(const float* input) { std::memcpy(in_, input, kInput * sizeof(float)); }
  void infer() { req_.infer(); }
  void run(const float* input) {
    set_input(input);
    infer();
  }
  void reset() { req_.reset_state(); }
  const float* masks() const { return masks_; }
  float gain() const { return *gain_; }

 private:
  std::string error_;
  ovrt::InferRequest req_;
  float* in_ = nullptr;
  const float* masks_ = nullptr;
  const float* gain_ = nullptr;
};

struct Agreement {
  double max_diff = 0, mean_diff = 0;
  double frame_p50 = 0, frame_p99 = 0;  // of each frame's largest difference
  size_t frames = 0;
  std::vector<float> pink_input;  // one frame of the pink scene's port input, for the timing
  std::string error;
};

// Runs the scenes through the front end (ZNN) and the same inputs through
// ovrt, frame by frame.
Agreement compare(OvrtS1m* ov) {
  Agreement a;
  std::vector<double> frame_max;
  qktest::NsSceneSet stored;
  if (!qktest::load_ns_scene_set(QK_NS_SCENES_DIR, &stored, &a.error)) return a;
  const qktest::NsSceneSet set = qktest::resample_ns_scene_set(stored, kRate);
  double sum = 0;
  size_t count = 0;
  for (const char* noise : {"pink", "babble", "hum", ""}) {
    const auto scene = qktest::make_ns_scene(set, 2, noise, 0.0);
    S1mPtr st(s1m_load_model(kModel));
    if (!st) {
      a.error = std::string("the front end did not load ") + kModel;
      return a;
    }
    ov->reset();
    const std::vector<float>& mic = scene.noisy[0];
    float in[kHop], spec[2 * 161], out[kHop];
    for (size_t at = 0; at + kHop <= mic.size(); at += kHop) {
      for (size_t i = 0; i < kHop; ++i) in[i] = mic[at + i] * 32768.0f;
      s1m_process_frame(st.get(), in, spec, out);
      const float* input = &st->net_input[0][0][0];
      ov->run(input);
      double worst = std::fabs(double(*st->gain_out) - ov->gain());
      sum += worst;
      for (size_t k = 0; k < kMasks; ++k) {
        const double d = std::fabs(double(st->mask_out[k]) - ov->masks()[k]);
        worst = std::max(worst, d);
        sum += d;
      }
      a.max_diff = std::max(a.max_diff, worst);
      frame_max.push_back(worst);
      count += kMasks + 1;
      ++a.frames;
      // A frame well into the talker's stretch.
      if (std::string(noise) == "pink" && at == set.lead + 100 * kHop) a.pink_input.assign(input, input + kInput);
    }
  }
  a.mean_diff = sum / double(std::max<size_t>(count, 1));
  if (a.pink_input.empty()) {
    a.error = "the pink scene is shorter than the timed frame";
    return a;
  }
  std::sort(frame_max.begin(), frame_max.end());
  a.frame_p50 = frame_max[frame_max.size() / 2];
  a.frame_p99 = frame_max[frame_max.size() * 99 / 100];
  return a;
}

struct Shared {
  std::vector<uint8_t> image;
  std::unique_ptr<OvrtS1m> ovrt;
  S1mPtr znn;  // the front end whose graph is timed
  Agreement agreement;
  std::string error;
};

Shared& shared() {
  static Shared s = [] {
    Shared s;
    const std::string bytes = qktest::read_file(kModel);
    s.image.assign(bytes.begin(), bytes.end());
    s.ovrt = std::make_unique<OvrtS1m>(s.image);
    if (s.image.empty()) {
      s.error = std::string("cannot read ") + kModel;
    } else if (!s.ovrt->error().empty()) {
      s.error = "IR translation: " + s.ovrt->error();
    } else {
      s.agreement = compare(s.ovrt.get());
      const Agreement& a = s.agreement;
      s.znn.reset(s1m_load_model(kModel));
      if (!a.error.empty()) {
        s.error = a.error;
      } else if (!s.znn) {
        s.error = "the front end did not load";
      } else if (!(a.max_diff <= kMaxTolerance && a.mean_diff <= kMeanTolerance)) {
        s.error = "the runtimes disagree beyond the tolerance";
      } else {
        std::memcpy(&s.znn->net_input[0][0][0], a.pink_input.data(), kInput * sizeof(float));
      }
    }
    return s;
  }();
  return s;
}

// One frame through ZNN: the graph of the engine's front end, its input
// port holding the pink scene's frame.
void BM_S1mZnn(benchmark::State& state) {
  Shared& s = shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  S1mState* st = s.znn.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(znn_run(st->graph));
    benchmark::DoNotOptimize(st->mask_out[0]);
  }
  state.SetLabel("int16 fixed point");
}
BENCHMARK(BM_S1mZnn)->Unit(benchmark::kMicrosecond);

// One frame through ovrt: one infer of the IR network on the same input.
void BM_S1mOvrt(benchmark::State& state) {
  Shared& s = shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  OvrtS1m& ov = *s.ovrt;
  ov.reset();
  ov.set_input(s.agreement.pink_input.data());
  for (auto _ : state) {
    ov.infer();
    benchmark::DoNotOptimize(ov.masks()[0]);
  }
  state.SetLabel("float32, OpenBLAS");
}
BENCHMARK(BM_S1mOvrt)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The comparison first, so its line leads the table and a disagreement
  // stops the run. The runtime and the front end print their set-up on
  // standard output: that goes to /dev/null meanwhile.
  std::fflush(stdout);
  const int saved = dup(1), null = open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0 || dup2(null, 1) < 0) return 1;
  close(null);
  const Shared& s = shared();
  front_log_flush();
  std::fflush(stdout);
  if (dup2(saved, 1) < 0) return 1;
  close(saved);
  const Agreement& a = s.agreement;
  if (a.frames > 0)
    std::printf("S1M through ZNN and through ovrt, %zu frames of the held-out scenes (16 kHz, mic 0): masks and gain "
                "differ by at most %.4f, mean %.2e (tolerances %.2f, %.0e); each frame's largest: median %.4f, "
                "99th percentile %.4f\n",
                a.frames, a.max_diff, a.mean_diff, kMaxTolerance, kMeanTolerance, a.frame_p50, a.frame_p99);
  if (!s.error.empty()) {
    std::fprintf(stderr, "s1m_runtimes_bench: %s\n", s.error.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

/*
 * Loads a network's weights, lays out its memory and turns spectra into gains frame by frame.
 * dnn_fwk_init must succeed first: it copies the weights, takes node and work buffers from the
 * arena and sets the model pointer last. dnn_fwk_process then points the input nodes at the
 * caller's spectra and walks the layers in descriptor order, which pass results on through the
 * nodes. Feature history, cells and LSTM outputs persist there between frames, while gates and
 * sums are overwritten by successive layers.
 */
#include "fwk_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fwk_kernels.h"
#include "fwk_model.h"
#include "platform/clock.h"

using namespace qk::fwk;

namespace {

constexpr const char* kSource = "qorvak_dnn_fwk";
constexpr uint16_t kStatusOk = 0;
constexpr char kBinTag[4] = {'Z', 'M', 'B', 'T'};
constexpr size_t kGateBytes = 4096;  // 4H floats of an LSTM, H <= 256
constexpr size_t kSumBytes = 4096;   // row sums, at most 1024 floats
// Keeps the logarithm finite for a silent bin: log(0.0001) is about -9.2, which kFeatureMin then
// lifts to -6.
constexpr float kMagFloor = 0.0001f;
constexpr float kFeatureMin = -6.0f;
constexpr float kInitialMinMs = 10.0f;
constexpr float kFrameMs = 10.0f;

static_assert(kMaxNodes <= kFwkMaxNodes && kLayers <= kFwkMaxLayers);

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Largest element count of a node that takes arena memory.
size_t largest_node(const dnn_model_desc& m) {
  size_t n = 0;
  for (uint32_t i = 0; i < m.node_num; ++i) {
    if (m.nodes[i].mtype != kMemCaller) n = std::max(n, size_t(m.nodes[i].count));
  }
  return n;
}

// Checks the model bin and copies its weights area into a block of the
// runner's own; 0 or 0x8400.
uint16_t load_weights(dnn_fwk_state* s, const dnn_model_desc& m, const uint8_t* blob, size_t len) {
  if (!blob) {
    nn_log(NN_LOG_ERROR, kSource, __LINE__,
           "Qorvak: null mdl bin, no default mdl_bin for type = %d\n", int(m.type));
    return kFwkErrConfig;
  }
  // Comes before the tag and word reads, and keeps len - kFwkBinHeader below from wrapping around.
  if (len < kFwkBinHeader) {
    nn_log(NN_LOG_ERROR, kSource, __LINE__,
           "Qorvak: model bin length:%d is shorter than its header!\n", int(len));
    return kFwkErrConfig;
  }
  if (std::memcmp(blob, kBinTag, sizeof kBinTag) != 0) {
    nn_log(NN_LOG_ERROR, kSource, __LINE__, "Qorvak: model bin tag:0x%x error!\n", read_u32(blob));
    return kFwkErrConfig;
  }
  const uint32_t type = read_u32(blob + 4);
  const uint32_t version = read_u32(blob + 8);
  const uint32_t size = read_u32(blob + 12);
  if (type != m.type) {
    nn_log(NN_LOG_ERROR, kSource, __LINE__, "Qorvak: model bin type:0x%x is not match!\n", type);
    return kFwkErrConfig;
  }
  // m.size is computed from the same layout as the block offsets, so with the length check below a
  // match keeps the blocks inside the area.
  if (size != m.size) {
    nn_log(NN_LOG_ERROR, kSource, __LINE__, "Qorvak: model bin size:0x%x is not match!\n", size);
    return kFwkErrConfig;
  }
  if (len - kFwkBinHeader < size) {
    nn_log(NN_LOG_ERROR, kSource, __LINE__,
           "Qorvak: model bin length:%d is shorter than its size:%d!\n", int(len), int(size));
    return kFwkErrConfig;
  }
  // The area is a whole number of 32-byte blocks.
  s->weights.reset(static_cast<uint8_t*>(std::aligned_alloc(32, size)));
  if (!s->weights) {
    nn_log(NN_LOG_ERROR, kSource, __LINE__, "Qorvak: model bin memory alloc failed! size = %d\n",
           int(size));
    return kFwkErrConfig;
  }
  std::memcpy(s->weights.get(), blob + kFwkBinHeader, size);
  nn_log(NN_LOG_HIGH, kSource, __LINE__,
         "Qorvak: reload mdl bin ok, version = 0x%x, type = %d, size = %d\n", version, int(type),
         int(size));
  return kStatusOk;
}

template <typename T>
const T* param_data(const dnn_fwk_state* s, const dnn_param& p) {
  return reinterpret_cast<const T*>(s->weights.get() + p.offset);
}

template <typename T>
T* node_data(const dnn_fwk_state* s, int32_t node) {
  return static_cast<T*>(s->nodes[node].data);
}

float magnitude(float re, float im) { return std::sqrt(re * re + im * im); }
float log_feature(float mag) { return std::max(std::log(mag + kMagFloor), kFeatureMin); }

// Shifts each bin's history one frame toward the start and writes the newest
// frame at the bin's end: bin by bin, frames oldest first.
void run_feature(const dnn_fwk_state* s, const dnn_layer_desc& l) {
  const FeatureDims& d = l.feat;
  const float* x0 = node_data<const float>(s, l.nodes[0]);
  const float* x1 = d.mics == 2 ? node_data<const float>(s, l.nodes[1]) : nullptr;
  const float* beams = d.mics == 2 ? param_data<float>(s, d.beams) : nullptr;
  float* out = node_data<float>(s, l.nodes[l.node_num - 1]);
  const size_t record = size_t(d.frames) * size_t(d.feats);
  for (int32_t b = 0; b < d.bins; ++b) {
    float* rec = out + size_t(b) * record;
    // For three frames of three features, floats 3 to 8 move to 0 to 5 and the new frame fills 6
    // to 8. The ranges overlap, hence memmove; with a single frame it moves nothing.
    std::memmove(rec, rec + d.feats, (record - size_t(d.feats)) * sizeof(float));
    float* newest = rec + record - size_t(d.feats);
    const float re0 = x0[2 * b], im0 = x0[2 * b + 1];
    newest[0] = log_feature(magnitude(re0, im0));
    if (x1) {
      const float re1 = x1[2 * b], im1 = x1[2 * b + 1];
      // Per bin: beam 1 (mic 0, mic 1), beam 2 (mic 0, mic 1), complex each.
      const float* w = beams + size_t(b) * 8;
      for (int beam = 0; beam < 2; ++beam) {
        const float* wb = w + 4 * beam;
        // conj(w0) x0 + conj(w1) x1
        const float yr = wb[0] * re0 + wb[1] * im0 + wb[2] * re1 + wb[3] * im1;
        const float yi = wb[0] * im0 - wb[1] * re0 + wb[2] * im1 - wb[3] * re1;
        newest[1 + beam] = log_feature(magnitude(yr, yi));
      }
    }
  }
}

// Bins serve as positions and a bin's frames and features as input channels, so the feature node
// is passed as it stands. The output node's qscale sets the stored format.
void run_conv(const dnn_fwk_state* s, const dnn_layer_desc& l) {
  const ConvDims& d = l.conv;
  const dnn_node_slot& out = s->nodes[l.nodes[l.node_num - 1]];
  conv1d_clamp_s16(node_data<const float>(s, l.nodes[0]), param_data<float>(s, d.weights),
                   param_data<float>(s, d.bias),
                   {d.cin, d.len, d.cout, d.lout, d.kernel, d.stride, d.pad, out.qscale},
                   static_cast<int16_t*>(out.data));
}

// Scale of an int8-weight product: 2^-(22 - shift - qscale of the data).
float product_scale(int32_t shift, int32_t qscale) { return std::ldexp(1.0f, -(22 - shift - qscale)); }

// Both products are finished before the loop starts, since the loop overwrites hout and the cell
// in place. Rows come in four groups of H: input gate, candidate, forget gate, output gate.
void run_lstm(const dnn_fwk_state* s, const dnn_layer_desc& l) {
  const LstmDims& d = l.lstm;
  const dnn_node_slot& x = s->nodes[l.nodes[0]];
  float* cell = node_data<float>(s, l.nodes[1]);
  const dnn_node_slot& h = s->nodes[l.nodes[2]];
  int16_t* hout = static_cast<int16_t*>(h.data);
  const int rows = 4 * d.hidden;
  float* z = s->gates;
  float* zu = s->sums;
  matvec_i8(param_data<int8_t>(s, d.w), static_cast<const int16_t*>(x.data), d.in, rows,
            product_scale(d.w.shift, x.qscale), param_data<float>(s, d.bias), z);
  // hout still holds the previous frame's output here, which makes this the recurrent term.
  matvec_i8(param_data<int8_t>(s, d.u), hout, d.hidden, rows, product_scale(d.u.shift, h.qscale),
            nullptr, zu);
  const float* mix = param_data<float>(s, d.mix);
  const float hscale = std::ldexp(1.0f, 15 - h.qscale);
  const int H = d.hidden;
  for (int j = 0; j < H; ++j) {
    const float i = table_sigmoid(z[j] + zu[j]);
    const float g = table_tanh(z[H + j] + zu[H + j]);
    const float f = table_sigmoid(z[2 * H + j] + zu[2 * H + j]);
    const float o = table_sigmoid(z[3 * H + j] + zu[3 * H + j]);
    const float a = mix[j];
    // Blends new input with kept state per cell: a = 0.75, i * g = 0.4, f = 1 and an old cell of
    // 0.8 give 0.1 + 0.6 = 0.7.
    cell[j] = (1.0f - a) * (i * g) + a * (f * cell[j]);
    // Uses the cell just updated. At qscale 4 hscale is 2048, so an output of 0.5 is stored as
    // 1024; the next layer and the next frame both read this buffer.
    hout[j] = to_s16(o * table_tanh(cell[j]) * hscale);
  }
}

// sums can be reused here, as the last LSTM has already consumed it; 161 rows fit into its 1024
// floats.
void run_dense(const dnn_fwk_state* s, const dnn_layer_desc& l) {
  const DenseDims& d = l.dense;
  const dnn_node_slot& x = s->nodes[l.nodes[0]];
  float* y = node_data<float>(s, l.nodes[l.node_num - 1]);
  matvec_i8(param_data<int8_t>(s, d.w), static_cast<const int16_t*>(x.data), d.in, d.out,
            product_scale(d.w.shift, x.qscale), param_data<float>(s, d.bias), s->sums);
  for (int r = 0; r < d.out; ++r) y[r] = table_sigmoid(s->sums[r]);
}

// Runs the layers; false when the output node was not written this frame.
bool run_layers(dnn_fwk_state* s) {
  const dnn_model_desc& m = *s->model;
  for (uint32_t i = 0; i < m.layer_num; ++i) {
    const dnn_layer_desc& l = m.layers[i];
    switch (l.kind) {
      case kLayerFeature:
        // Runs even during the delay so the history is filled: with delay 1, frame 0 stores its
        // feature and leaves the LSTM state untouched.
        run_feature(s, l);
        // Until the model's delay only the feature history moves on.
        if (s->frame_count < s->delay) return false;
        break;
      case kLayerConv: run_conv(s, l); break;
      case kLayerLstm: run_lstm(s, l); break;
      case kLayerDense: run_dense(s, l); break;
      default:
        s->status |= kFwkErrConfig;
        nn_log(NN_LOG_ERROR, kSource, __LINE__,
               "Qorvak: dnn process error! dnn_layer(:%d) type = %d! not support \n", int(i),
               int(l.kind));
        return false;
    }
  }
  return true;
}

// Must run before frame_count is incremented, otherwise the first call would be measured too.
void profile(dnn_fwk_state* s) {
  s->perf_end = platform::perf_counter();
  if (s->frame_count < 1 || s->perf_freq <= 0) return;  // from the second call on
  const float t = float(double(s->perf_end - s->perf_start) * 1000.0 / double(s->perf_freq));
  s->prof_window_min_ms = s->prof_frames == 0 ? t : std::min(s->prof_window_min_ms, t);
  // Minimum over the measured frames since init; it starts at 10 ms, so slower frames leave it
  // unchanged.
  s->prof_min_ms = std::min(s->prof_min_ms, t);
  if (++s->prof_frames >= kFwkProfileFrames) {
    std::printf(
        "Qorvak dnn profile info: *************** dnn process time = %.3f mS, cpu load = %%%5.2f "
        "************\n",
        double(s->prof_window_min_ms), double(s->prof_window_min_ms * kFrameMs));
    s->prof_flags |= kFwkProfileReported;
    s->prof_frames = 0;
  } else {
    // Cleared on the next profiled frame, so a caller sees the flag only right after the frame
    // that printed.
    s->prof_flags &= ~kFwkProfileReported;
  }
}

}  // namespace

void fwk_free_weights::operator()(uint8_t* p) const { std::free(p); }

uint16_t dnn_fwk_init(dnn_fwk_state* state, nn_mem_handle* mem, int model_type, const void* blob,
                      size_t blob_len) {
  dnn_fwk_state& s = *state;
  // Releases the weights of an earlier start and sets the status to 0x8400. The state must already
  // be a constructed object, because the assignment touches its unique_ptr.
  s = dnn_fwk_state{};
  s.prof_flags = kFwkProfileOn;
  s.prof_min_ms = kInitialMinMs;
  s.mem = *mem;

  const dnn_model_desc* model = find_model(model_type);
  if (!model) {
    nn_log(NN_LOG_ERROR, kSource, __LINE__, "Qorvak: unkown mdl type:%d ", model_type);
    return s.status = kFwkErrConfig;
  }
  const dnn_model_desc& m = *model;
  s.delay = int32_t(m.delay);
  s.input_channel = int32_t(m.input_channel);
  s.output_channel = int32_t(m.output_channel);
  // Loaded before any arena allocation, so a rejected bin takes nothing from the arena.
  if (uint16_t st = load_weights(&s, m, static_cast<const uint8_t*>(blob), blob_len)) {
    return s.status = st;
  }
  s.bins = m.layers[0].feat.bins;

  for (uint32_t i = 0; i < m.node_num; ++i) {
    const dnn_node_desc& n = m.nodes[i];
    // The bits above the low byte of the dtype word are the element size: 640 int16 values of the
    // convolution node take 1280 bytes.
    const size_t bytes = size_t(dtype_bytes(n.dtype)) * size_t(n.count);
    void* p = nullptr;
    if (n.mtype == kMemHeap) p = nn_heap_alloc(&s.mem, bytes);
    // Scratch nodes are zeroed too: the feature history lives in one and
    // must not start from a previous model's bytes.
    if (n.mtype == kMemScratch && (p = nn_stack_alloc(&s.mem, bytes))) std::memset(p, 0, bytes);
    s.nodes[i] = {p, n.dtype, uint32_t(n.count), n.qscale};
    if (s.mem.state != 0) {
      nn_log(NN_LOG_HIGH, kSource, __LINE__, "Qorvk: dnn memery allocation failed! state = %d\n",
             int(s.mem.state));
      return s.status = s.mem.state;
    }
  }
  s.conv_acc = static_cast<float*>(nn_stack_alloc(&s.mem, 4 * largest_node(m)));
  // 4 * 256 gate values of 4 bytes fill this buffer exactly; a larger hidden size would overrun
  // it.
  s.gates = static_cast<float*>(nn_stack_alloc(&s.mem, kGateBytes));
  s.sums = static_cast<float*>(nn_stack_alloc(&s.mem, kSumBytes));
  if (s.mem.state != 0) {
    nn_log(NN_LOG_HIGH, kSource, __LINE__, "Qorvk: dnn memery allocation failed! state = %d\n",
           int(s.mem.state));
    return s.status = s.mem.state;
  }
  // Set only after the memory is in place, because dnn_fwk_process needs a non-null model before
  // it runs layers.
  s.model = &m;
  s.status = kStatusOk;
  nn_log(NN_LOG_HIGH, kSource, __LINE__,
         "Qorvak: dnn initial ok! mdl grapha info: tag = %s, version = 0x%08x, mdl_size = %d, "
         "sample_rate = %d, input_channel = %d, output_channel = %d \n",
         m.tag, m.version, int(m.size), int(m.sample_rate), int(m.input_channel),
         int(m.output_channel));
  const nn_arena& a = *s.mem.arena;
  nn_log(NN_LOG_HIGH, kSource, __LINE__,
         "Qorvak: dnn memory info: heap_used = %.1fkB, stack_used = %.1fkB, free_space = %.1fkB \n",
         double(a.heap_ptr - a.base) / 1024.0,
         double(a.base + a.total_size - s.mem.stack_ptr) / 1024.0,
         double(s.mem.stack_ptr - a.heap_ptr) / 1024.0);
  return s.status;
}

// Returns 0 even when the frame failed; the status field tells about errors, though a null input
// only shows as gains of 1.0.
int dnn_fwk_process(dnn_fwk_state* state, const float* const* inputs, float* gains) {
  dnn_fwk_state& s = *state;
  if (s.prof_flags & kFwkProfileOn) {
    s.perf_freq = platform::perf_frequency();
    s.perf_start = platform::perf_counter();
  }
  bool written = false;
  if (s.status == kStatusOk && s.model && inputs) {
    // inputs must hold input_channel entries. One null entry skips the layers, so history and LSTM
    // state do not move on that frame.
    bool have_inputs = true;
    for (int32_t m = 0; m < s.input_channel; ++m) {
      have_inputs = have_inputs && inputs[m];
      s.nodes[m] = {const_cast<float*>(inputs[m]), kDtypeFloat, uint32_t(s.bins), 0};
    }
    written = have_inputs && run_layers(&s);
  }
  if (gains) {
    if (written && s.status == kStatusOk) {
      std::memcpy(gains, s.nodes[s.model->node_num - 1].data, size_t(s.bins) * sizeof(float));
    } else {
      // bins defaults to 161, so the fill has the right length even if init failed before a model
      // was known.
      std::fill(gains, gains + s.bins, 1.0f);
    }
  }
  if (s.prof_flags & kFwkProfileOn) profile(&s);
  // Counts calls, failed ones included, so the delay also runs down on frames whose layers were
  // skipped.
  ++s.frame_count;
  return 0;
}

// The three built-in networks. Their weights area holds the parameter blocks
// in layer order, each starting at the first 32-byte boundary after the
// previous one; the area's size is the end of the last block rounded up.
#include <cstddef>

#include "fwk_model.h"

namespace qk::fwk {
namespace {

constexpr uint32_t kBlockAlign = 32;
constexpr uint32_t kVersion = 0x10000;
constexpr uint32_t kSampleRate = 16000;
constexpr int32_t kBins = 161;
constexpr int32_t kConvChannels = 4;
constexpr int32_t kConvPositions = 160;
constexpr int32_t kConvQ = 4;
constexpr int32_t kHidden = 256;
constexpr int32_t kLstmQ = 4;
constexpr int32_t kLstmShift = 3;
constexpr int32_t kComplexBytes = 8;
constexpr int32_t kFloatBytes = 4;

// Integer division rounds up to the next multiple: 144 gives 160, while 160 stays 160.
constexpr uint32_t align_block(uint32_t v) { return (v + kBlockAlign - 1) / kBlockAlign * kBlockAlign; }

// Places parameter blocks one after the other.
struct WeightsLayout {
  // Unrounded end of the last block; padding is added only when the next block or the total size
  // is asked for.
  uint32_t end = 0;
  // Call order decides the offsets, so the calls in make_model must follow the order of the blocks
  // in the bin file. A 112-byte block at 0 is followed by one at 128.
  constexpr dnn_param take(int32_t bytes, uint32_t dtype, int32_t shift = 0) {
    const uint32_t offset = align_block(end);
    end = offset + uint32_t(bytes);
    return {offset, uint32_t(bytes), dtype, shift};
  }
  constexpr uint32_t size() const { return align_block(end); }
};

struct ModelShape {
  uint32_t type;
  const char* tag;
  uint32_t delay;
  int32_t mics, frames, kernel, pad, fc_shift;
};

constexpr dnn_model_desc make_model(const ModelShape& s) {
  dnn_model_desc m{};
  // Stopping at 127 keeps the last byte at the zero set by the value-initialisation, so the tag
  // stays terminated.
  for (int i = 0; s.tag[i] != '\0' && i < 127; ++i) m.tag[i] = s.tag[i];
  m.version = kVersion;
  m.type = s.type;
  m.sample_rate = kSampleRate;
  m.delay = s.delay;
  m.input_channel = uint32_t(s.mics);
  m.output_channel = 1;

  // Nodes: the microphone spectra, feature, convolution, (cell, output) per
  // LSTM, gains.
  const int32_t feats = s.mics == 2 ? 3 : 1;
  // With one microphone the indices are 0 input, 1 feature, 2 convolution, 3 to 10 LSTM pairs and
  // 11 gains; a second one moves the feature to 2 and the gains to 12.
  const int32_t feat = s.mics, conv = s.mics + 1, gains = s.mics + 10;
  for (int32_t i = 0; i < s.mics; ++i) m.nodes[std::size_t(i)] = {0, 0, kBins, kDtypeComplex, 0, kMemCaller};
  m.nodes[std::size_t(feat)] = {0, 0, kBins * s.frames * feats, kDtypeFloat, 0, kMemScratch};
  m.nodes[std::size_t(conv)] = {0, 0, kConvPositions * kConvChannels, kDtypeInt16, kConvQ, kMemScratch};
  for (int32_t l = 0; l < 4; ++l) {
    // Cell and output carry over from frame to frame: run_lstm reads both before it overwrites
    // them.
    m.nodes[std::size_t(conv + 1 + 2 * l)] = {0, 0, kHidden, kDtypeFloat, 0, kMemHeap};
    m.nodes[std::size_t(conv + 2 + 2 * l)] = {0, 0, kHidden, kDtypeInt16, kLstmQ, kMemHeap};
  }
  m.nodes[std::size_t(gains)] = {0, 0, kBins, kDtypeFloat, 0, kMemScratch};
  m.node_num = uint32_t(gains + 1);

  WeightsLayout w;
  dnn_layer_desc& f = m.layers[0];
  f.name = "feat_layer";
  f.kind = kLayerFeature;
  f.node_num = uint32_t(s.mics + 1);
  for (int32_t i = 0; i < s.mics; ++i) f.nodes[i] = i;
  f.nodes[s.mics] = feat;
  f.feat = {s.frames, s.mics, feats, kBins, {}};
  if (s.mics == 2) f.feat.beams = w.take(kBins * 2 * 2 * kComplexBytes, kDtypeComplex);

  dnn_layer_desc& c = m.layers[1];
  c.name = "pre_layer";
  c.kind = kLayerConv;
  c.node_num = 2;
  c.nodes[0] = feat;
  c.nodes[1] = conv;
  // Channels per bin: 1, 3 and 9 for types 101, 102 and 103. This equals the feature record
  // length, so the convolution reads the feature node without reordering.
  const int32_t cin = s.frames * feats;
  c.conv = {cin, kBins, kConvChannels, kConvPositions, s.kernel, 1, s.pad, {}, {}, kConvClamp};
  c.conv.weights = w.take(s.kernel * cin * kConvChannels * kFloatBytes, kDtypeFloat);
  c.conv.bias = w.take(kConvChannels * kFloatBytes, kDtypeFloat);

  constexpr const char* kLstmNames[4] = {"lstm_layer1", "lstm_layer2", "lstm_layer3", "lstm_layer4"};
  int32_t input = conv;
  for (int32_t l = 0; l < 4; ++l) {
    dnn_layer_desc& r = m.layers[std::size_t(2 + l)];
    r.name = kLstmNames[l];
    r.kind = kLayerLstm;
    r.node_num = 3;
    r.nodes[0] = input;
    r.nodes[1] = conv + 1 + 2 * l;
    r.nodes[2] = conv + 2 + 2 * l;
    // 640 for the first LSTM and 256 for the others; both are multiples of 16, which matvec_i8
    // needs because it drops a remainder.
    const int32_t in = m.nodes[std::size_t(input)].count;
    r.lstm.in = in;
    r.lstm.hidden = kHidden;
    // Four stacked gate matrices in one block: 1024 rows of in weights, one byte each.
    r.lstm.w = w.take(4 * kHidden * in, kDtypeInt8, kLstmShift);
    r.lstm.u = w.take(4 * kHidden * kHidden, kDtypeInt8, kLstmShift);
    r.lstm.bias = w.take(4 * kHidden * kFloatBytes, kDtypeFloat);
    r.lstm.mix = w.take(kHidden * kFloatBytes, kDtypeFloat);
    input = r.nodes[2];
  }

  dnn_layer_desc& d = m.layers[6];
  d.name = "fc_layer";
  d.kind = kLayerDense;
  d.node_num = 2;
  d.nodes[0] = input;
  d.nodes[1] = gains;
  d.dense.in = kHidden;
  d.dense.out = kBins;
  // 161 rows make 20 blocks of 8 and one contiguous row at the end.
  d.dense.w = w.take(kBins * kHidden, kDtypeInt8, s.fc_shift);
  d.dense.bias = w.take(kBins * kFloatBytes, kDtypeFloat);

  m.layer_num = kLayers;
  m.size = w.size();
  return m;
}

constexpr dnn_model_desc kModel101 = make_model(
    {101, "model-18000-0.053812158703804014_export_matlab_mdl", 0, 1, 1, 7, 3, 5});
constexpr dnn_model_desc kModel102 = make_model(
    {102, "model-426000-0.052085492461919784_export_matlab_mdl", 1, 1, 3, 3, 1, 3});
constexpr dnn_model_desc kModel103 = make_model(
    {103, "model-247000-0.03581916177645326_export_matlab_mdl", 1, 2, 3, 3, 1, 5});

// load_weights rejects a bin whose size word differs from these, so a shape change that alters the
// total fails here at compile time.
static_assert(kModel101.size == 2552896 && kModel102.size == 2552928 && kModel103.size == 2558368);
static_assert(kModel101.node_num == 12 && kModel103.node_num == kMaxNodes);

}  // namespace

// The pointers refer to static constants, so a runner can keep one for as long as it lives.
const dnn_model_desc* find_model(int type) {
  switch (type) {
    case 101: return &kModel101;
    case 102: return &kModel102;
    case 103: return &kModel103;
    default: return nullptr;
  }
}

}  // namespace qk::fwk

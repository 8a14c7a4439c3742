// Descriptors of the three built-in noise-reduction networks (model types
// 101, 102 and 103): layers, nodes, number formats and where each parameter
// block lies in the weights area. Program data; the weights themselves come
// from a model bin file into each runner.
#pragma once
#include <array>
#include <cstdint>

namespace qk::fwk {

// Node and parameter dtype words.
inline constexpr uint32_t kDtypeInt8 = 0x102;
inline constexpr uint32_t kDtypeInt16 = 0x200;
inline constexpr uint32_t kDtypeFloat = 0x403;
inline constexpr uint32_t kDtypeComplex = 0x826;  // (re, im) float32 pair
inline constexpr uint32_t dtype_bytes(uint32_t dtype) { return dtype >> 8; }

// Node memory: the caller's buffer, persistent arena heap, arena scratch.
enum NodeMemory : int32_t { kMemCaller = 0, kMemHeap = 1, kMemScratch = 2 };

enum LayerKind : uint32_t { kLayerFeature = 1, kLayerLstm = 2, kLayerDense = 3, kLayerConv = 5 };

inline constexpr int32_t kConvClamp = 7;  // output mode: clamp to [-1, 1] before conversion

struct dnn_node_desc {
  int32_t reserved0, reserved1;
  int32_t count;  // elements
  uint32_t dtype;
  int32_t qscale;  // an int16 element holds the real value times 2^(15 - qscale)
  int32_t mtype;   // NodeMemory
};

// A parameter block of the weights area.
struct dnn_param {
  uint32_t offset;  // bytes from the start of the weights area
  uint32_t bytes;
  uint32_t dtype;
  int32_t shift;  // an int8 weight holds the real weight times 2^(7 - shift)
};

struct FeatureDims {
  int32_t frames, mics, feats, bins;
  dnn_param beams;  // two microphones: per bin two beams x two mics x complex
};
struct ConvDims {
  int32_t cin, len, cout, lout, kernel, stride, pad;
  dnn_param weights, bias;
  int32_t out_mode;
};
struct LstmDims {
  int32_t in, hidden;
  dnn_param w, u, bias, mix;
};
struct DenseDims {
  int32_t in, out;
  dnn_param w, bias;
};

inline constexpr int kMaxLayerNodes = 4;

struct dnn_layer_desc {
  const char* name;
  uint32_t kind;
  uint32_t node_num;
  int32_t nodes[kMaxLayerNodes];  // inputs, any state node, the output last
  FeatureDims feat;
  ConvDims conv;
  LstmDims lstm;
  DenseDims dense;
};

inline constexpr int kLayers = 7;  // feature, convolution, four LSTMs, dense
inline constexpr int kMaxNodes = 13;

struct dnn_model_desc {
  char tag[128];
  uint32_t version, type, size, sample_rate, delay;
  uint32_t layer_num;
  std::array<dnn_layer_desc, kLayers> layers;
  uint32_t node_num;
  std::array<dnn_node_desc, kMaxNodes> nodes;
  uint32_t input_channel, output_channel;
};

// The descriptor of a built-in model type; null for any other type.
const dnn_model_desc* find_model(int type);

}  // namespace qk::fwk

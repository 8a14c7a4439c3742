// LSTM mask estimator of the keyword engine (dnn type 1): the magnitude of
// one frame's spectrum, normalised by two running means per bin, through
// four LSTM layers of 64 units and a dense sigmoid layer gives one mask
// value per bin in 0..1. A 161-bin network serves 16 kHz and up (the first
// 8 kHz of the spectrum), an 81-bin network 8 kHz. The post stage behind
// band_gain only keeps its eight settings and a gain of one per bin.
#pragma once

#include <cstdint>

#include "qorvak_wakecore_dnn.h"

namespace qk::wake {

inline constexpr int kLstmUnits = 64;
inline constexpr int kLstmGates = 4 * kLstmUnits;
inline constexpr int kLstmLayers = 4;
inline constexpr int kLstmBins16 = 161;
inline constexpr int kLstmBins8 = 81;
inline constexpr int kPostGainBins = 481;  // one per bin below rate / 100, up to 48 kHz

// One network's tables, row-major (row r holds the weights of output r);
// gate blocks of 64 rows in the order input, candidate, forget, output.
struct LstmNsTables {
  int bins;                          // 161 or 81
  const float* w_in[kLstmLayers];    // 256 x bins (layer 1), 256 x 64
  const float* w_rec[kLstmLayers];   // 256 x 64
  const float* bias[kLstmLayers];    // 256
  const float* dense_w;              // bins x 64
  const float* dense_b;              // bins
  const float* blend;                // bins: weight of the slow mean
  // Per-bin exponents a, offsets k and exponents e of the 8 kHz
  // normalisation; null: 0.5, 2 and 0.5 for every bin.
  const float* exp_a;
  const float* off_k;
  const float* exp_e;
};

// The tables built into the library (lstm_ns_weights.cpp, written by the
// training kit, tools/train/nets/kws.py).
extern const LstmNsTables kTables16;
extern const LstmNsTables kTables8;

}  // namespace qk::wake

namespace qk::wake {

// dnn_ns_reset with the given tables (the built-in ones when null).
void lstm_ns_reset(DnnNsState* s, int samplerate, const LstmNsTables* tables16, const LstmNsTables* tables8);

}  // namespace qk::wake

// Fixed-point gate arithmetic of the integer GRU operators.
//
// Pre-activations are int32 sums in Q(31 - b), b the qscale of the input
// bias; the state is int32 in Q24. The sigmoid and tanh interpolate Q15
// tables of 16 steps per unit.
#pragma once
#include <cstdint>

namespace znn {

inline constexpr int kGruSigmoidEntries = 162;  // sigmoid(i/16), i <= 160, then 0
inline constexpr int kGruTanhEntries = 97;      // tanh(i/16), i <= 96
inline constexpr int kGruSigmoidLast = 160;
inline constexpr int kGruTanhLast = 96;
extern const int32_t kGruSigmoidQ15[kGruSigmoidEntries];
extern const int32_t kGruTanhQ15[kGruTanhEntries];

// Sigmoid of a pre-activation in Q(31 - b), as a Q31 value.
int32_t gru_sigmoid_q31(int64_t g, int b);
// Tanh of a pre-activation in Q(31 - b), as a Q15 value.
int32_t gru_tanh_q15(int64_t g, int b);
// One unit's gate step: input sums x and recurrent sums r of the reset,
// update and candidate gates; returns the new state (Q24).
int32_t gru_gate_q24(const int32_t x[3], const int32_t r[3], int32_t state, int b);
// The int16 output of a Q24 state for an output of qscale qh.
int16_t gru_output_s16(int32_t state, int qh);

}  // namespace znn

// Test models of the S1M front end, made by the test-side ZM2 writer with
// the front end's ports: inputs 160 x 5 x 4, 1 and 1 floats; outputs
// 160 x 4 masks and one gain. The masks and the gain are constants (the
// biases of two fully-connected layers fed by the always-zero inputs).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "zm2_writer.h"
#include "znn/graph.h"
#include "znn/vec.h"

namespace qk::vc4test {

// failing: a fourth input port that the front end never binds, so every
// run fails with the runtime's error word.
inline std::vector<uint8_t> s1m_model(const float mask[4], float gain, bool failing = false) {
  constexpr uint16_t kOpFc = 6;
  zm2test::Zm2Writer w("s1m test model");
  w.rw_size = 64 * 1024;
  const int spec = w.data("spec", QOR_INT16, kZnnMemWork, 6, {3200, 1, 1, 1}, 3200);
  const int b = w.data("b", QOR_INT16, kZnnMemWork, 0, {1, 1, 1, 1}, 1);
  const int c = w.data("c", QOR_INT16, kZnnMemWork, 0, {1, 1, 1, 1}, 1);
  int extra = -1;
  if (failing) extra = w.data("extra", QOR_INT16, kZnnMemWork, 0, {1, 1, 1, 1}, 1);
  const int masks = w.data("masks", QOR_FP32, kZnnMemState, 0, {640, 1, 1, 1}, 640);
  const int g = w.data("gain", QOR_FP32, kZnnMemState, 0, {1, 1, 1, 1}, 1);
  w.input("spec", 3200, QOR_FP32, {spec, 0, 0, 3200});
  w.input("b", 1, QOR_FP32, {b, 0, 0, 1});
  w.input("c", 1, QOR_FP32, {c, 0, 0, 1});
  if (failing) w.input("extra", 1, QOR_FP32, {extra, 0, 0, 1});
  w.output("masks", 640, QOR_FP32, {masks, 0, 0, 640});
  w.output("gain", 1, QOR_FP32, {g, 0, 0, 1});
  std::vector<float> mask_bias(640);
  for (int i = 0; i < 640; ++i) mask_bias[i] = mask[i % 4];
  const int wm = w.weight("wm", QOR_INT16, 0, {1, 640, 1, 1}, zm2test::bytes_of(std::vector<int16_t>(640, 0)));
  w.weight("bm", QOR_FP32, 0, {640, 1, 1, 1}, zm2test::bytes_of(mask_bias));
  const int wg = w.weight("wg", QOR_INT16, 0, {1, 1, 1, 1}, zm2test::bytes_of(std::vector<int16_t>(1, 0)));
  w.weight("bg", QOR_FP32, 0, {1, 1, 1, 1}, zm2test::bytes_of(std::vector<float>{gain}));
  w.layer({"fc_masks", kOpFc, znn::kAfunNone, 0, {{b, 0, 0, 1}, {masks, 0, 0, 640}}, wm, 2, {1, 640, 1}});
  w.layer({"fc_gain", kOpFc, znn::kAfunNone, 0, {{c, 0, 0, 1}, {g, 0, 0, 1}}, wg, 2, {1, 1, 1}});
  return w.build();
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qk::vc4test

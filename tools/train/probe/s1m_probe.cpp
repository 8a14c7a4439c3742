// Runs a ZM2 model with the S1M front end's ports frame by frame on inputs
// from a file and writes its outputs, so the training kit can compare its
// model with the runtime that ships. Not a deliverable.
//
//   qk_s1m_probe MODEL INPUTS OUTPUTS
//
// INPUTS holds per frame the 3200 float32 values of input port 0 (160 bins
// x 5 frames x (Re, Im, Re, Im)); OUTPUTS receives per frame the 640 masks
// then the gain (641 float32). Input ports 1 and 2 are 0, as the front end
// binds them. The graph is created once, before the first frame.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "probe_io.h"
#include "znn/znn.h"

namespace {

constexpr size_t kIn = 3200, kMasks = 640;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODEL INPUTS OUTPUTS\n", argv[0]);
    return 2;
  }
  std::vector<unsigned char> image, inputs;
  if (!qkprobe::read_bytes(argv[1], &image) || !qkprobe::read_bytes(argv[2], &inputs) || inputs.size() % (kIn * 4) != 0) {
    std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  znn_graph* g = znn_create(image.data(), image.size());
  if (g == nullptr) {
    std::fprintf(stderr, "not a model: %s\n", argv[1]);
    return 1;
  }
  std::vector<float> frame(kIn);
  float b = 0.0f, c = 0.0f;
  set_graph_input_ptr(g, frame.data(), 0);
  set_graph_input_ptr(g, &b, 1);
  set_graph_input_ptr(g, &c, 2);
  const auto* masks = static_cast<const float*>(get_graph_output_ptr(g, 0));
  const auto* gain = static_cast<const float*>(get_graph_output_ptr(g, 1));
  if (masks == nullptr || gain == nullptr) {
    std::fprintf(stderr, "the model lacks its two outputs\n");
    return 1;
  }
  znn_set_flags(g, kZnnFlagEnable);
  znn_reset_state(g);
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) return 1;
  const size_t frames = inputs.size() / (kIn * 4);
  for (size_t t = 0; t < frames; ++t) {
    std::memcpy(frame.data(), inputs.data() + t * kIn * 4, kIn * 4);
    const auto r = static_cast<int16_t>(znn_run(g));
    if (r != 1) {
      std::fprintf(stderr, "run %zu failed: 0x%04x\n", t, unsigned(uint16_t(r)));
      return 1;
    }
    std::fwrite(masks, sizeof(float), kMasks, out);
    std::fwrite(gain, sizeof(float), 1, out);
  }
  std::fclose(out);
  znn_release(g);
  return 0;
}

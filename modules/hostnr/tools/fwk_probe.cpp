// Runs a built-in model runner over spectra read from a file, frame by
// frame, and writes its gains, so the training kit can compare its own
// model with this code. Not part of the module.
//
// Usage: fwk_probe <model type> <model bin> <input> <output>
//
// <input>, little-endian: "QKWI", int32 frames, int32 microphones, then per
// frame and microphone 161 (real, imaginary) float32 pairs.
// <output>: "QKWO", int32 frames, int32 161, int32 status of the init, then
// per frame 161 float32 gains.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "core/fwk_runner.h"
#include "probe_io.h"

namespace {

constexpr int kArenaBytes = 51200;

struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

bool read_exact(FILE* f, void* p, size_t bytes) { return std::fread(p, 1, bytes, f) == bytes; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fwk_probe <model type> <model bin> <input> <output>\n");
    return 2;
  }
  const int type = std::atoi(argv[1]);
  std::vector<unsigned char> blob;
  if (!qkprobe::read_bytes(argv[2], &blob)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  File in{std::fopen(argv[3], "rb")};
  char tag[4];
  int32_t head[2];
  if (!in.f || !read_exact(in.f, tag, 4) || std::string_view(tag, 4) != "QKWI" ||
      !read_exact(in.f, head, sizeof head) || head[0] < 0 || head[1] < 1 || head[1] > kFwkMaxInputs) {
    std::fprintf(stderr, "bad input %s\n", argv[3]);
    return 1;
  }
  const int32_t frames = head[0], mics = head[1];

  // The arena is aligned as the strategy's object member is.
  struct alignas(64) Block {
    uint8_t bytes[kArenaBytes];
  };
  auto block = std::make_unique<Block>();
  nn_arena arena{};
  nn_mem_handle mem{};
  nn_memory_init(&mem, &arena, block->bytes, kArenaBytes);
  auto state = std::make_unique<dnn_fwk_state>();
  nn_memory_reset(&mem);
  const int32_t status = dnn_fwk_init(state.get(), &mem, type, blob.data(), blob.size());

  File out{std::fopen(argv[4], "wb")};
  const int32_t out_head[3] = {frames, kFwkBins, status};
  if (!out.f || std::fwrite("QKWO", 1, 4, out.f) != 4 ||
      std::fwrite(out_head, sizeof out_head, 1, out.f) != 1) {
    std::fprintf(stderr, "cannot write %s\n", argv[4]);
    return 1;
  }
  std::vector<float> spectra(size_t(mics) * 2 * kFwkBins);
  float gains[kFwkBins];
  for (int32_t t = 0; t < frames; ++t) {
    if (!read_exact(in.f, spectra.data(), spectra.size() * sizeof(float))) {
      std::fprintf(stderr, "input ends at frame %d\n", int(t));
      return 1;
    }
    const float* inputs[kFwkMaxInputs] = {spectra.data(),
                                          spectra.data() + (mics > 1 ? 2 * kFwkBins : 0)};
    dnn_fwk_process(state.get(), inputs, gains);
    if (std::fwrite(gains, sizeof gains, 1, out.f) != 1) return 1;
  }
  return 0;
}

// Runs an IR network through the inference engine with a TCNN algorithm
// mode, frame by frame on spectra from a file, and writes what the engine
// hands back, so the training kit can compare its model with the code that
// ships. Not a deliverable.
//
//   qk_tcnn_probe MODEL.xml MODE SPECTRA OUT
//
// SPECTRA holds per frame one channel of 161 bins as interleaved float32
// (re, im) pairs; OUT receives per frame the 322 floats of spec_out (zero
// where the engine leaves them), then out_flag and out_kind as floats.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "probe_io.h"
#include "qorvak_neuro.h"

namespace {

constexpr size_t kFloats = 322;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s MODEL.xml MODE SPECTRA OUT\n", argv[0]);
    return 2;
  }
  std::vector<float> in;
  if (!qkprobe::read_floats(argv[3], &in, kFloats)) {
    std::fprintf(stderr, "cannot read %s (whole frames of %zu float32)\n", argv[3], kFloats);
    return 1;
  }
  void* engine = new_gna_inference_engine(argv[1], std::atoi(argv[2]));
  if (engine == nullptr) {
    std::fprintf(stderr, "no engine for %s\n", argv[1]);
    return 1;
  }
  const size_t frames = in.size() / kFloats;
  std::vector<float> out(frames * (kFloats + 2), 0.0f);
  std::vector<float> mask(4 * 161, 1.0f), spec(1290, 0.0f);
  for (size_t t = 0; t < frames; ++t) {
    int flag = 0, kind = 0;
    std::fill(spec.begin(), spec.end(), 0.0f);
    qorvak_inference_engine_process(engine, 0, mask.data(), spec.data(), in.data() + t * kFloats, 1, int(kFloats),
                                    &flag, &kind);
    float* row = out.data() + t * (kFloats + 2);
    std::copy(spec.begin(), spec.begin() + kFloats, row);
    row[kFloats] = float(flag);
    row[kFloats + 1] = float(kind);
  }
  free_gna_inference_engine(engine);
  FILE* f = std::fopen(argv[4], "wb");
  if (f == nullptr || std::fwrite(out.data(), sizeof(float), out.size(), f) != out.size()) {
    std::fprintf(stderr, "cannot write %s\n", argv[4]);
    if (f) std::fclose(f);
    return 1;
  }
  std::fclose(f);
  return 0;
}

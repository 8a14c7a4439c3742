// Runs the front noise suppressor over spectra read from a file, frame by
// frame, and writes what it produced, so the training kit can compare its
// own model with this code. Not part of the module.
//
// Usage: front_probe <input> <output> [<tables>]
//
// <input>, little-endian: "QKFI", int32 rate, int32 frames, then per frame
// the spectrum x and the noise spectrum, rate/100 + 1 (real, imaginary)
// float32 pairs each.
// <output>: "QKFO", int32 frames, int32 161, int32 rate/100 (gains per
// frame), then per frame int32 result, float32 mask[161], float32 gains.
// <tables>: float32 values in the order of FrontNsModel (the four PCEN
// tables, then per layer wx, wh, b, then out_w, out_b); without it the
// built-in tables run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/front_ns.h"

namespace {

using qk::hostnr::kFrontBins;
using qk::hostnr::kFrontGates;
using qk::hostnr::kFrontHidden;
using qk::hostnr::kFrontLayers;

struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

bool read_exact(FILE* f, void* p, size_t bytes) { return std::fread(p, 1, bytes, f) == bytes; }

bool write_exact(FILE* f, const void* p, size_t bytes) {
  return std::fwrite(p, 1, bytes, f) == bytes;
}

// The tables as one block and the model pointing into it.
struct LoadedTables {
  std::vector<float> data;
  qk::hostnr::FrontNsModel model{};
};

size_t table_count() {
  size_t n = 4 * size_t(kFrontBins);
  for (int l = 0; l < kFrontLayers; ++l) {
    const size_t in = l == 0 ? kFrontBins : kFrontHidden;
    n += kFrontGates * in + kFrontGates * size_t(kFrontHidden) + kFrontGates;
  }
  return n + size_t(kFrontBins) * kFrontHidden + kFrontBins;
}

bool load_tables(const char* path, LoadedTables& t) {
  File in{std::fopen(path, "rb")};
  if (!in.f) {
    std::perror(path);
    return false;
  }
  t.data.resize(table_count());
  char extra = 0;
  if (!read_exact(in.f, t.data.data(), t.data.size() * sizeof(float)) ||
      std::fread(&extra, 1, 1, in.f) != 0) {
    std::fprintf(stderr, "%s: expected exactly %zu float32 values\n", path, t.data.size());
    return false;
  }
  const float* p = t.data.data();
  auto take = [&p](size_t n) {
    const float* at = p;
    p += n;
    return at;
  };
  t.model.pcen_mix = take(kFrontBins);
  t.model.pcen_alpha = take(kFrontBins);
  t.model.pcen_delta = take(kFrontBins);
  t.model.pcen_root = take(kFrontBins);
  for (int l = 0; l < kFrontLayers; ++l) {
    const size_t in_len = l == 0 ? kFrontBins : kFrontHidden;
    t.model.lstm_wx[l] = take(kFrontGates * in_len);
    t.model.lstm_wh[l] = take(size_t(kFrontGates) * kFrontHidden);
    t.model.lstm_b[l] = take(kFrontGates);
  }
  t.model.out_w = take(size_t(kFrontBins) * kFrontHidden);
  t.model.out_b = take(kFrontBins);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <input> <output> [<tables>]\n", argv[0]);
    return 2;
  }
  LoadedTables tables;
  if (argc == 4 && !load_tables(argv[3], tables)) return 1;

  File in{std::fopen(argv[1], "rb")};
  if (!in.f) {
    std::perror(argv[1]);
    return 1;
  }
  char magic[4];
  int32_t rate = 0, frames = 0;
  if (!read_exact(in.f, magic, 4) || std::memcmp(magic, "QKFI", 4) != 0 ||
      !read_exact(in.f, &rate, 4) || !read_exact(in.f, &frames, 4)) {
    std::fprintf(stderr, "%s: not a probe input\n", argv[1]);
    return 1;
  }
  if ((rate != 16000 && rate != 32000 && rate != 48000) || frames < 0) {
    std::fprintf(stderr, "%s: rate %d or frame count %d not usable\n", argv[1], rate, frames);
    return 1;
  }
  const int bins = rate / 100 + 1;
  const int32_t gains = rate / 100;

  File out{std::fopen(argv[2], "wb")};
  if (!out.f) {
    std::perror(argv[2]);
    return 1;
  }
  const int32_t mask_len = kFrontBins;
  if (!write_exact(out.f, "QKFO", 4) || !write_exact(out.f, &frames, 4) ||
      !write_exact(out.f, &mask_len, 4) || !write_exact(out.f, &gains, 4)) {
    std::perror(argv[2]);
    return 1;
  }

  // The state is large; the messages of reset go to standard output, which
  // the caller may ignore.
  auto state = std::make_unique<qk::hostnr::DnnNsState>();
  qk::hostnr::dnn_ns_reset(state.get(), rate, argc == 4 ? &tables.model : nullptr);
  std::vector<float> x(2 * size_t(bins)), noise(x.size()), x_copy(x.size());
  for (int32_t t = 0; t < frames; ++t) {
    if (!read_exact(in.f, x.data(), x.size() * sizeof(float)) ||
        !read_exact(in.f, noise.data(), noise.size() * sizeof(float))) {
      std::fprintf(stderr, "%s: ends in frame %d of %d\n", argv[1], int(t), int(frames));
      return 1;
    }
    const int32_t result =
        qk::hostnr::dnn_ns_run(state.get(), rate, x.data(), noise.data(), x_copy.data());
    if (!write_exact(out.f, &result, 4) ||
        !write_exact(out.f, state->mask, sizeof(float) * kFrontBins) ||
        !write_exact(out.f, state->gains_out, sizeof(float) * size_t(gains))) {
      std::perror(argv[2]);
      return 1;
    }
  }
  if (std::fclose(out.f) != 0) {
    out.f = nullptr;
    std::perror(argv[2]);
    return 1;
  }
  out.f = nullptr;
  return 0;
}

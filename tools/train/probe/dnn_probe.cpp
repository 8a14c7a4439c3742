// Runs a DNN mask network frame by frame on spectra from a file and writes
// its masks, so the training kit can compare its model with the code that
// ships. Not a deliverable.
//
//   qk_dnn_probe KIND TABLES SPECTRA MASKS
//
// KIND is 2 or 5. TABLES is a file of the network's tables as float32,
// in the order of the generated weight file, or "-" for the tables built
// into the library. SPECTRA holds per frame spec1 then spec2 (interleaved
// float32 pairs, 161 or 257 bins each); MASKS receives per frame the mask
// (161 or 257 float32). The state is reset once at 16000 Hz before the
// first frame, as the engines do.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "probe_io.h"
#include "qk_dnn_ns2.h"
#include "qk_dnn_ns5.h"

namespace {

using namespace qk::dnn;

void quiet(const char*, ...) {}

// Hands out consecutive tables of a flat array; counts what was asked for.
struct Cursor {
  const std::vector<float>& data;
  size_t at = 0;
  const float* take(size_t n) {
    const float* p = at + n <= data.size() ? data.data() + at : nullptr;
    at += n;
    return p;
  }
};

// Layer tables in the file's order: weight, [bias,] scale, shift per layer.
template <int Layers>
void layers(Cursor& c, const int* width, const int* channels, int taps, const float** w, const float** b,
            const float** scale, const float** shift) {
  for (int a = 0; a < Layers; ++a) {
    const size_t n = size_t(width[a + 1]) * channels[a + 1];
    w[a] = c.take(size_t(taps) * channels[a] * channels[a + 1]);
    if (b != nullptr) b[a] = c.take(n);
    scale[a] = c.take(n);
    shift[a] = c.take(n);
  }
}

template <class Tables>
void lstm(Cursor& c, Tables& t, int units) {
  for (int l = 0; l < 2; ++l) {
    t.lstm_w_in[l] = c.take(size_t(4) * units * units);
    t.lstm_w_rec[l] = c.take(size_t(4) * units * units);
    t.lstm_b[l] = c.take(size_t(4) * units);
  }
}

Dnn2Tables tables2(Cursor& c) {
  Dnn2Tables t{};
  t.in_w = c.take(size_t(kDnn2InKernel) * kDnn2EncChannels[0]);
  t.in_b = c.take(size_t(kDnn2Bins) * kDnn2EncChannels[0]);
  layers<kDnn2Layers>(c, kDnn2EncWidth, kDnn2EncChannels, 3, t.enc_w, t.enc_b, t.enc_scale, t.enc_shift);
  lstm(c, t, kDnn2Units);
  layers<kDnn2Layers>(c, kDnn2DecWidth, kDnn2DecChannels, 6, t.dec_w, t.dec_b, t.dec_scale, t.dec_shift);
  return t;
}

Dnn5Tables tables5(Cursor& c) {
  Dnn5Tables t{};
  t.in_w = c.take(size_t(3) * kDnn5Frames * kDnn5EncChannels[0]);
  t.in_b = c.take(size_t(kDnn5EncWidth[0]) * kDnn5EncChannels[0]);
  layers<kDnn5Layers>(c, kDnn5EncWidth, kDnn5EncChannels, 3, t.enc_w, nullptr, t.enc_scale, t.enc_shift);
  lstm(c, t, kDnn5Units);
  layers<kDnn5DecLayers>(c, kDnn5DecWidth, kDnn5DecChannels, 6, t.dec_w, nullptr, t.dec_scale, t.dec_shift);
  return t;
}

// Runs every frame through one network; State and Tables are the type's.
template <class State, class Tables>
int run(const std::vector<float>& spectra, int bins, const Tables* tables,
        void (*reset)(State*, int, const Tables*, LogFn),
        int (*step)(State*, int, const float*, const float*, float*), FILE* out) {
  const size_t frame = size_t(4) * bins;
  if (spectra.size() % frame != 0) {
    std::fprintf(stderr, "spectra file is not whole frames of %zu floats\n", frame);
    return 1;
  }
  auto state = std::make_unique<State>();
  reset(state.get(), 16000, tables, quiet);
  std::vector<float> copy(size_t(2) * bins);
  for (size_t f = 0; f < spectra.size() / frame; ++f) {
    const float* spec1 = spectra.data() + f * frame;
    step(state.get(), 16000, spec1, spec1 + 2 * bins, copy.data());
    if (std::fwrite(state->mask_out, sizeof(float), size_t(bins), out) != size_t(bins)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[1]) != "2" && std::string(argv[1]) != "5")) {
    std::fprintf(stderr, "usage: qk_dnn_probe 2|5 TABLES|- SPECTRA MASKS\n");
    return 2;
  }
  const int kind = std::atoi(argv[1]);
  std::vector<float> flat, spectra;
  const bool builtin = std::string(argv[2]) == "-";
  if (!builtin && !qkprobe::read_floats(argv[2], &flat)) {
    std::fprintf(stderr, "cannot read tables %s\n", argv[2]);
    return 1;
  }
  if (!qkprobe::read_floats(argv[3], &spectra)) {
    std::fprintf(stderr, "cannot read spectra %s\n", argv[3]);
    return 1;
  }
  Cursor cursor{flat};
  const Dnn2Tables t2 = tables2(cursor);
  Cursor cursor5{flat};
  const Dnn5Tables t5 = tables5(cursor5);
  const size_t need = kind == 2 ? cursor.at : cursor5.at;
  if (!builtin && flat.size() != need) {
    std::fprintf(stderr, "tables file holds %zu floats, type %d needs %zu\n", flat.size(), kind, need);
    return 1;
  }
  FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", argv[4]);
    return 1;
  }
  const int rc = kind == 2 ? run<DnnNsState, Dnn2Tables>(spectra, kDnn2Bins, builtin ? nullptr : &t2, dnn2_reset,
                                                         dnn2_run, out)
                           : run<DnnNs5State, Dnn5Tables>(spectra, kDnn5Bins, builtin ? nullptr : &t5, dnn5_reset,
                                                          dnn5_run, out);
  if (std::fclose(out) != 0) return 1;
  return rc;
}

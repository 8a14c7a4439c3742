// Runs the keyword engine's LSTM mask estimator frame by frame on spectra
// from a file and writes its masks, so the training kit can compare its
// model with the code that ships. Not a deliverable.
//
//   qk_lstm_ns_probe TABLES SPECTRA MASKS
//
// TABLES is a file of the 161-bin network's tables as float32 in the order
// of LstmNsTables (per layer w_in, w_rec, bias; then dense_w, dense_b,
// blend), or "-" for the tables built into the library. SPECTRA holds per
// frame the spectrum the estimator is handed (161 interleaved float32
// pairs); the second spectrum is zeros, as the suppression blocks pass it.
// MASKS receives per frame the 161 mask values. The state is reset once at
// 16000 Hz before the first frame, as the blocks do.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine_log.h"
#include "lstm_ns.h"
#include "probe_io.h"
#include "qorvak_wakecore_dnn.h"

namespace {

using namespace qk::wake;

// Points the tables into a flat array; returns the floats it needs.
size_t lay_out(const std::vector<float>& flat, LstmNsTables* t) {
  size_t at = 0;
  auto take = [&](size_t n) {
    const float* p = at + n <= flat.size() ? flat.data() + at : nullptr;
    at += n;
    return p;
  };
  *t = LstmNsTables{};
  t->bins = kLstmBins16;
  for (int l = 0; l < kLstmLayers; ++l) {
    t->w_in[l] = take(size_t(kLstmGates) * (l == 0 ? kLstmBins16 : kLstmUnits));
    t->w_rec[l] = take(size_t(kLstmGates) * kLstmUnits);
    t->bias[l] = take(kLstmGates);
  }
  t->dense_w = take(size_t(kLstmBins16) * kLstmUnits);
  t->dense_b = take(kLstmBins16);
  t->blend = take(kLstmBins16);
  return at;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qk_lstm_ns_probe TABLES|- SPECTRA MASKS\n");
    return 2;
  }
  std::vector<float> flat, spectra;
  const bool builtin = std::string(argv[1]) == "-";
  if (!builtin && !qkprobe::read_floats(argv[1], &flat)) {
    std::fprintf(stderr, "cannot read tables %s\n", argv[1]);
    return 1;
  }
  if (!qkprobe::read_floats(argv[2], &spectra)) {
    std::fprintf(stderr, "cannot read spectra %s\n", argv[2]);
    return 1;
  }
  LstmNsTables tables{};
  const size_t need = lay_out(flat, &tables);
  if (!builtin && flat.size() != need) {
    std::fprintf(stderr, "tables file holds %zu floats, the network needs %zu\n", flat.size(), need);
    return 1;
  }
  const size_t frame = size_t(2) * kLstmBins16;
  if (spectra.size() % frame != 0) {
    std::fprintf(stderr, "spectra file is not whole frames of %zu floats\n", frame);
    return 1;
  }
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  set_log_enabled(0);  // the masks are the output; the reset's log line is not
  auto state = std::make_unique<DnnNsState>();
  const std::vector<float> zeros(frame, 0.0f);
  lstm_ns_reset(state.get(), 16000, builtin ? nullptr : &tables, nullptr);
  int rc = 0;
  for (size_t f = 0; f < spectra.size() / frame && rc == 0; ++f) {
    dnn_ns_run(state.get(), 16000, spectra.data() + f * frame, zeros.data(), nullptr);
    if (std::fwrite(state->cnn_mask, sizeof(float), kLstmBins16, out) != size_t(kLstmBins16)) rc = 1;
  }
  if (std::fclose(out) != 0) return 1;
  return rc;
}

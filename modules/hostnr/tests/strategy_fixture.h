// Modules built from a one-type document, and the frame feed the
// strategy tests share.
#pragma once
#include <cmath>
#include <complex>
#include <memory>
#include <string>

#include "QKCNS.h"
#include "model_fixture.h"

namespace hostnrtest {

using qk::hostnr::QKCNS;

// `extra` is added to the model_lists entry (e.g. ", \"angle\": 120").
inline std::unique_ptr<QKCNS> make_module(int type, const std::string& path, int mics = 1,
                                          int rate = 16000, bool low_frequency = false,
                                          const std::string& extra = "") {
  ModuleConfig cfg;
  cfg.samplerate = rate;
  cfg.mic_num = mics;
  cfg.module_frame_size = rate / 100;
  cfg.module_name = "qorvak_hostnr";
  cfg.param = "{\"qorvak_hostnr\": {\"model_lists\": [{\"model_type\": " + std::to_string(type) +
              ", \"model_path\": \"" + escaped(path) + "\"" + extra +
              "}], \"current_model_type\": " + std::to_string(type) +
              ", \"enable_low_frequency\": " + (low_frequency ? "true" : "false") + "}}";
  return std::make_unique<QKCNS>(cfg);
}

// Fills input 0 (and input 1 as its copy) with a different tone per
// channel and frame, and runs one frame.
inline void feed(QKCNS& m, int frame_no) {
  for (int c = 0; c < m.channels; ++c)
    for (int i = 0; i < m.frame_len; ++i)
      m.input_bufs[0][size_t(c * m.frame_len + i)] =
          0.1f * float(c + 1) * std::sin(0.05f * float((frame_no * m.frame_len + i) * (c + 2)));
  m.input_bufs[1] = m.input_bufs[0];
  m.run();
}

// Bin k of an interleaved complex spectrum.
inline std::complex<double> at(const float* s, int k) { return {s[2 * k], s[2 * k + 1]}; }

// Channel c of the network view `back` frames before the newest.
inline const float* view(const QKCNS& m, int back, int c = 0) {
  return m.nn_history.data() + (size_t(3 - back) * m.channels + size_t(c)) * qk::hostnr::kNnStride;
}

}  // namespace hostnrtest

// The frames a module-host chain hands its output callback, kept channel by
// channel, for the pipeline tests:
//   qk::modtest::OutputSink sink(channels, frame);
//   module_manager_register_output_frame_callback(mm, qk::modtest::OutputSink::cb, &sink);
#pragma once

#include <cstddef>
#include <vector>

#include "ModuleManager.h"

namespace qk::modtest {

struct OutputSink {
  // Keeps the first `channels` planar blocks of `frame` samples of each frame.
  OutputSink(int channels, int frame) : ch(static_cast<size_t>(channels)), frame(frame) {}

  std::vector<std::vector<float>> ch;  // every frame of each kept channel
  int frame;
  int frames = 0;  // frames handed over

  static void cb(const OutputFrame* f, void* user) {
    auto* s = static_cast<OutputSink*>(user);
    ++s->frames;
    const size_t n = static_cast<size_t>(s->frame);
    for (size_t m = 0; m < s->ch.size(); ++m) s->ch[m].insert(s->ch[m].end(), f->data + m * n, f->data + (m + 1) * n);
  }
};

}  // namespace qk::modtest

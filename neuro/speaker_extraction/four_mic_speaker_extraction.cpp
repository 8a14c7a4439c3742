/*
 * Feeds a network with three-frame histories from four microphones and applies the complex filter
 * it returns to microphone 0's spectrum. load_params must fill the conditioning weights before
 * set_embedding turns an embedding into maps; those maps are then sent again with each frame.
 * fill_inputs shifts the histories and read_outputs filters the same spectra_, so it has to follow
 * the fill_inputs call of its frame.
 */
#include "four_mic_speaker_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine.h"
#include "neuro_log.h"
#include "speaker_extraction_factories.h"

namespace neuro::se {

namespace {
constexpr const char* kUnit = "speaker_extraction\\four_mic_speaker_extraction.cpp";
}

FourMicSpeakerExtraction::FourMicSpeakerExtraction() {
  const char* names[8] = {"input1", "input2", "input3", "input4", "input5", "input6", "input7", "input8"};
  const size_t sizes[8] = {648, 2592, 2560, 1280, 1280, 1280, 64, 64};
  for (int i = 0; i < 8; ++i) in_[i] = declare_input({.text = names[i], .size = sizes[i], .required = false});
  // Without the filter there is nothing to apply: such a network is refused
  // at load and the engine answers with its neutral output.
  output_ = declare_output({.text = "output1", .size = 2880});
  // Normal frames use identity matrices. The reset matrices hold a 1 at column r-1 (r7_) or r-2
  // (r8_) in the rows listed and zeros elsewhere; row 3 of r8_, for example, sets index 25.
  for (int r = 0; r < 8; ++r) n7_[r * 8 + r] = n8_[r * 8 + r] = 1.0f;
  for (int r : {1, 3, 5, 7}) r7_[r * 8 + (r - 1)] = 1.0f;
  for (int r : {2, 3, 6, 7}) r8_[r * 8 + (r - 2)] = 1.0f;
}

int FourMicSpeakerExtraction::load_params(std::string model_path) {
  return conditioning_.load(model_path, SeConditioning::File::kFourMic, kUnit, this) ? 1 : 0;
}

void FourMicSpeakerExtraction::set_embedding(const float* embedding) {
  if (embedding) conditioning_.run(embedding);
}

void FourMicSpeakerExtraction::fill_inputs(Engine* engine, const float* in, int, int channel_stride) {
  std::memmove(spectra_[0], spectra_[1], sizeof spectra_[0] * 2);
  std::memcpy(spectra_[2], in, sizeof spectra_[2]);
  for (int k = 0; k < kMics; ++k) {
    const float* x = in + size_t(k) * size_t(channel_stride);
    for (int b = 0; b < kBins; ++b) phase_now_[k][b] = std::atan2(x[2 * b + 1], x[2 * b]);
  }
  for (int b = 0; b < kBins; ++b) {
    const float re = in[2 * b], im = in[2 * b + 1];
    // The 1e-4 keeps the log finite for a zero bin, but the floor decides there: log(1e-4) is
    // about -9.2, so magnitudes below roughly 0.0024 come out as -6.
    log_now_[b] = std::max(std::log(std::sqrt(re * re + im * im) + 1e-4f), -6.0f);
  }
  for (int b = 0; b < kBins; ++b) {
    float* l = log_magnitude_[b];
    l[0] = l[1];
    l[1] = l[2];
    l[2] = log_now_[b];
    float* p = phases_[b];
    std::memmove(p, p + 4, sizeof(float) * 8);
    for (int k = 0; k < kMics; ++k) p[8 + k] = phase_now_[k][b];
  }
  // The choice is made anew on each frame, so a reset matrix does not outlast its frame. With a
  // rate of 0 the pointers are left as they are.
  if (engine->get_reset_rate() != 0) {
    const bool reset = periodic_reset_due(*engine, kUnit, __LINE__);
    m7_ = reset ? r7_ : n7_;
    m8_ = reset ? r8_ : n8_;
  }
  const auto& maps = conditioning_.maps();
  copy_in(*this, in_[0], &log_magnitude_[0][0], 648);
  copy_in(*this, in_[1], &phases_[0][0], 2592);
  copy_in(*this, in_[2], maps.layer1, 2560);
  copy_in(*this, in_[3], maps.layer2, 1280);
  copy_in(*this, in_[4], maps.layer3, 1280);
  copy_in(*this, in_[5], maps.layer4, 1280);
  copy_in(*this, in_[6], m7_, 64);
  copy_in(*this, in_[7], m8_, 64);
}

void FourMicSpeakerExtraction::read_outputs(Engine*, float* mask_out, float* spec_out, const float*, int* out_flag,
                                            int* out_kind) {
  const float* f = out_data(*this, output_);
  if (!f) return fill_neutral_output(mask_out, out_flag, out_kind);
  spec_out[0] = spec_out[1] = 0.0f;
  for (int b = 1; b < kBins; ++b) {
    // The last bin has no right-hand neighbour: two taps.
    const int taps = b == kBins - 1 ? 2 : 3;
    // Bin 0 has no filter, hence b - 1. A bin takes 3 frames x 3 taps x 2 floats = 18, so bin 160
    // starts at 2862 and ends at 2880, the port size.
    const float* fb = f + size_t(b - 1) * 18;
    float re = 0.0f, im = 0.0f;
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < taps; ++k) {
        const float* h = spectra_[j] + 2 * (b - 1 + k);
        const float* w = fb + (j * 3 + k) * 2;
        re += h[0] * w[0] - h[1] * w[1];
        im += h[0] * w[1] + h[1] * w[0];
      }
    spec_out[2 * b] = re;
    spec_out[2 * b + 1] = im;
  }
  *out_flag = -1;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_four_mic_speaker_extraction(Engine*, const ModeEntry&) {
  return std::make_unique<FourMicSpeakerExtraction>();
}

}  // namespace neuro::se

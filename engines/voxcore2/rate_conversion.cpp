// The signal-processing library's fixed 3:1 and 1:3 resamplers, one state
// per channel and one working area for every call of the bank.
#include <cstdlib>

#include "blocks.h"

// The bank starts zeroed, so a state pointer is null until its own allocation succeeds and
// spl_resampler_bank_free can release a half-built bank.
SplResamplerBank* spl_resampler_bank_create() {
  auto* bank = static_cast<SplResamplerBank*>(std::calloc(1, sizeof(SplResamplerBank)));
  if (!bank) return nullptr;
  bool ok = true;
  for (auto*& d : bank->down) {
    d = static_cast<WebRtcSpl_State48khzTo16khz*>(std::malloc(sizeof(WebRtcSpl_State48khzTo16khz)));
    ok = ok && d;
  }
  bank->up = static_cast<WebRtcSpl_State16khzTo48khz*>(std::malloc(sizeof(WebRtcSpl_State16khzTo48khz)));
  if (!ok || !bank->up) {
    spl_resampler_bank_free(bank);
    return nullptr;
  }
  // malloc leaves the filter memories undefined, so they are reset before the bank is handed out.
  spl_resampler_bank_reset(bank);
  return bank;
}

void spl_resampler_bank_reset(SplResamplerBank* bank) {
  for (auto* d : bank->down) WebRtcSpl_ResetResample48khzTo16khz(d);
  WebRtcSpl_ResetResample16khzTo48khz(bank->up);
}

void spl_resampler_bank_free(SplResamplerBank* bank) {
  if (!bank) return;
  for (auto* d : bank->down) std::free(d);
  std::free(bank->up);
  std::free(bank);
}

// Both buffers are planar: channel i starts at i * kFrame48 in the input and at i * kFrame in the
// output. Each channel keeps its own state, but the scratch area is shared, so calls on one bank
// must not overlap.
void spl_resampler_bank_down4(SplResamplerBank* bank, const int16_t* in, int16_t* out) {
  for (int i = 0; i < 4; ++i) {
    WebRtcSpl_Resample48khzTo16khz(in + i * qk::vc2::kFrame48, out + i * qk::vc2::kFrame, bank->down[i],
                                   bank->scratch);
  }
}

void spl_resampler_bank_up(SplResamplerBank* bank, const int16_t* in, int16_t* out) {
  WebRtcSpl_Resample16khzTo48khz(in, out, bank->up, bank->scratch);
}

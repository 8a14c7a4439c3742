/*
 * Allocates, runs and frees a bank of 16-bit resamplers whose states carry filter history from
 * block to block. Feed each channel's blocks in order, and call reset before an unrelated stream.
 * Both directions write the bank's one scratch area, so calls on the same bank must not overlap in
 * time.
 */
#include "spl_resampler_bank.h"

#include <cstdlib>

namespace {
constexpr int kIn48 = 480;
constexpr int kOut16 = 160;
}  // namespace

SplResamplerBank* spl_resampler_bank_create(int channels) {
  if (channels < 1 || channels > kSplBankMaxChannels) return nullptr;
  // Zeroed memory leaves unused down[] entries null, so free can walk the whole array even after a
  // create that failed halfway.
  auto* bank = static_cast<SplResamplerBank*>(std::calloc(1, sizeof(SplResamplerBank)));
  if (!bank) return nullptr;
  bank->channels = channels;
  bool ok = true;
  for (int i = 0; i < channels; ++i) {
    bank->down[i] = static_cast<WebRtcSpl_State48khzTo16khz*>(std::malloc(sizeof(WebRtcSpl_State48khzTo16khz)));
    ok = ok && bank->down[i];
  }
  bank->up = static_cast<WebRtcSpl_State16khzTo48khz*>(std::malloc(sizeof(WebRtcSpl_State16khzTo48khz)));
  if (!ok || !bank->up) {
    spl_resampler_bank_free(bank);
    return nullptr;
  }
  spl_resampler_bank_reset(bank);
  return bank;
}

void spl_resampler_bank_reset(SplResamplerBank* bank) {
  for (int i = 0; i < bank->channels; ++i) WebRtcSpl_ResetResample48khzTo16khz(bank->down[i]);
  WebRtcSpl_ResetResample16khzTo48khz(bank->up);
}

void spl_resampler_bank_free(SplResamplerBank* bank) {
  if (!bank) return;
  for (auto* d : bank->down) std::free(d);
  std::free(bank->up);
  std::free(bank);
}

void spl_resampler_bank_down(SplResamplerBank* bank, const int16_t* in, int16_t* out, int count) {
  if (count > bank->channels) count = bank->channels;
  for (int i = 0; i < count; ++i) {
    // Planar offsets: channel 2 reads from in + 960 and writes from out + 320.
    WebRtcSpl_Resample48khzTo16khz(in + i * kIn48, out + i * kOut16, bank->down[i], bank->scratch);
  }
}

void spl_resampler_bank_up(SplResamplerBank* bank, const int16_t* in, int16_t* out) {
  WebRtcSpl_Resample16khzTo48khz(in, out, bank->up, bank->scratch);
}

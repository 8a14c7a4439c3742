// The resampler bank against the library's resamplers run by hand, for
// the channel counts the engines use, and its refused counts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "spl_resampler_bank.h"

namespace {

TEST(SplResamplerBank, EachChannelIsTheLibraryResamplerWithItsOwnState) {
  for (int bad : {0, -1, kSplBankMaxChannels + 1}) EXPECT_EQ(spl_resampler_bank_create(bad), nullptr) << bad;
  spl_resampler_bank_free(nullptr);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(-20000, 20000);
  for (int channels : {4, 6}) {
    SplResamplerBank* bank = spl_resampler_bank_create(channels);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->channels, channels);
    std::vector<WebRtcSpl_State48khzTo16khz> ref(channels);
    for (auto& s : ref) WebRtcSpl_ResetResample48khzTo16khz(&s);
    std::vector<int32_t> tmp(kWebRtcSplDownTmpWords);
    std::vector<int16_t> in(6 * 480), out(6 * 160, 77), expected(160);
    for (int f = 0; f < 8; ++f) {
      for (int16_t& v : in) v = static_cast<int16_t>(d(rng));
      // Asking for more channels than the bank has runs the ones it has.
      spl_resampler_bank_down(bank, in.data(), out.data(), 6);
      for (int c = 0; c < channels; ++c) {
        WebRtcSpl_Resample48khzTo16khz(in.data() + 480 * c, expected.data(), &ref[c], tmp.data());
        for (int i = 0; i < 160; ++i) ASSERT_EQ(out[160 * c + i], expected[i]) << channels << " " << c;
      }
      for (int i = 160 * channels; i < 6 * 160; ++i) ASSERT_EQ(out[i], 77);
      if (f == 3) {
        // A reset starts every state from zero again.
        spl_resampler_bank_reset(bank);
        for (auto& s : ref) WebRtcSpl_ResetResample48khzTo16khz(&s);
      }
    }
    spl_resampler_bank_free(bank);
  }
}

}  // namespace

/*
 * Runs blocks of samples through a cascade of two second-order sections, picked by design and
 * sample rate, and then applies a gain. channel_prefilter_init must come first, with the design,
 * rate, frame size and gain already set in the struct: it allocates one zeroed arena and carves
 * the header, parameters and filter from it. channel_prefilter_run then keeps the filter's delay
 * values in that arena, so consecutive blocks join without a break. If init fails, the filter
 * pointer stays null and run passes its input on unchanged.
 */
#include "ChannelPrefilter.h"

#include <cmath>
#include <cstring>
#include <new>

namespace qk::accelnr {

namespace {

// Fourth-order Butterworth high-pass by the bilinear transform with the
// cut-off prewarped: the Q 1.3066 section first, then the Q 0.5412 one; each
// coefficient rounded to float, then scaled by 2^28. Per design the sets for
// 48000 Hz, 16000 Hz and other rates (designed for 8000 Hz).
constexpr PrefilterSet kSets[4][3] = {
    {  // 100 Hz
        {1, 2, 0, {{-534149280, 265759584, 267086080, -534172160, 267086080}, {-530410560, 262020544, 265216640, -530433280, 265216640}}},
        {1, 2, 0, {{-528516544, 260488848, 264360208, -528720416, 264360208}, {-517680064, 249644016, 258939888, -517879776, 258939888}}},
        {1, 2, 0, {{-519614496, 252785792, 260208928, -520417856, 260208928}, {-499041984, 232149664, 249906784, -499813568, 249906784}}},
    },
    {  // 120 Hz
        {1, 2, 0, {{-533597248, 265227648, 266815088, -533630176, 266815088}, {-529126176, 260756000, 264579408, -529158816, 264579408}}},
        {1, 2, 0, {{-526778752, 258928736, 263535744, -527071488, 263535744}, {-513909248, 246044912, 257097408, -514194816, 257097408}}},
        {1, 2, 0, {{-515908480, 249772864, 258529200, -517058400, 258529200}, {-491734528, 225491136, 246415280, -492830560, 246415280}}},
    },
    {  // 150 Hz
        {1, 2, 0, {{-532764512, 264431760, 266407936, -532815872, 266407936}, {-527204384, 258870560, 263627600, -527255200, 263627600}}},
        {1, 2, 0, {{-524131680, 256606848, 262293488, -524586976, 262293488}, {-508293888, 240741552, 254367728, -508735456, 254367728}}},
        {1, 2, 0, {{-510200928, 245326640, 255990752, -511981504, 255990752}, {-480925664, 215847024, 241302032, -482604064, 241302032}}},
    },
    {  // 200 Hz
        {1, 2, 0, {{-531364000, 263110704, 265727536, -531455072, 265727536}, {-524014016, 255758176, 262051904, -524103808, 262051904}}},
        {1, 2, 0, {{-519614496, 252785792, 260208928, -520417856, 260208928}, {-499041984, 232149664, 249906784, -499813568, 249906784}}},
        {1, 2, 0, {{-500310144, 238111104, 251714176, -503428352, 251714176}, {-463301728, 200641376, 233094640, -466189280, 233094640}}},
    },
};

// What an unknown design loads: the enable and count words, no coefficients.
constexpr PrefilterSet kZeroSet{1, 2, 0, {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}};

// Carves `bytes` from the arena, 8-byte aligned; null past its end.
void* carve(ChannelPrefilter* p, size_t bytes) {
  // Rounds up to a multiple of 8: 0x1001 becomes 0x1008, while 0x1008 stays. The cursor moves only
  // when the piece fits.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(p->cursor) + 7u) & ~uintptr_t(7);
  if (at + bytes > reinterpret_cast<uintptr_t>(p->end)) {
    p->error = kPrefilterErrMemory;
    return nullptr;
  }
  p->cursor = reinterpret_cast<uint8_t*>(at + bytes);
  return reinterpret_cast<void*>(at);
}

// Turns a set's integer words back into floats: the first two are the feedback terms a1 and a2,
// the other three b0 to b2. For example -534149280 / 2^28 is about -1.98986.
int load_set(PrefilterCore* f, const PrefilterSet& s) {
  if (s.enable == 0) {
    f->enabled = 0;
    return 0;
  }
  // Checked before it is stored, because run uses the count as its loop bound.
  if (s.sections > kPrefilterMaxSections || s.sections < 0) return kPrefilterErrParam;
  f->enabled = 1;
  f->gain = std::pow(10.0f, float(s.gain_db) / 20.0f);
  f->sections = s.sections;
  constexpr float q28 = 1.0f / 268435456.0f;
  for (int i = 0; i < s.sections && i < 2; ++i) {
    f->a[i][0] = float(s.coef[i][0]) * q28;
    f->a[i][1] = float(s.coef[i][1]) * q28;
    f->b[i][0] = float(s.coef[i][2]) * q28;
    f->b[i][1] = float(s.coef[i][3]) * q28;
    f->b[i][2] = float(s.coef[i][4]) * q28;
  }
  return 0;
}

}  // namespace

const PrefilterSet& prefilter_set(int design, int rate) {
  // An unknown design is still enabled but has all-zero coefficients, so a design above 4 outputs
  // silence, not the unfiltered input.
  if (design < 1 || design > 4) return kZeroSet;
  // Design 2 at 16000 Hz gives kSets[1][1], the 120 Hz row.
  const int r = rate == 48000 ? 0 : rate == 16000 ? 1 : 2;
  return kSets[design - 1][r];
}

PrefilterCore* channel_prefilter_init(ChannelPrefilter* p) {
  if (!p) return nullptr;
  p->error = 0;
  // Cleared first, so each early return below leaves run in pass-through.
  p->filter = nullptr;
  p->block.reset(new (std::nothrow) uint8_t[kPrefilterArenaBytes]());
  if (!p->block) {
    p->error = kPrefilterErrMemory;
    return nullptr;
  }
  // An aligned start moves too: 0x1000 and 0x1010 both give 0x1020, so 1 to 32 bytes are skipped.
  uint8_t* base = p->block.get();
  // The usable part starts at the first 32-byte boundary above the block's start.
  p->cursor = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + 32u) & ~uintptr_t(31));
  p->end = base + kPrefilterArenaBytes;
  p->header = static_cast<PrefilterHeader*>(carve(p, sizeof(PrefilterHeader)));
  if (!p->header) return nullptr;
  p->header->frame_size = p->frame_size;
  p->header->sample_rate = p->sample_rate;
  p->params = static_cast<int16_t*>(carve(p, 6 * sizeof(int16_t)));
  if (!p->params) return nullptr;
  auto* f = static_cast<PrefilterCore*>(carve(p, sizeof(PrefilterCore)));
  if (!f) return nullptr;
  std::memset(f, 0, sizeof(PrefilterCore));
  p->params[3] = p->design;
  p->params[4] = p->gain_db;
  // Design 0 loads nothing; enabled stays 0 from the memset.
  if (p->params[3] != 0) {
    const int err = load_set(f, prefilter_set(p->params[3], p->sample_rate));
    if (err) {
      p->error = err;
      return nullptr;
    }
  }
  // Must follow load_set, which writes the set's own gain to the same field. 6 dB gives about
  // 1.995.
  f->gain = std::pow(10.0f, float(p->params[4]) / 20.0f);
  p->filter = f;
  return f;
}

// When filtering, x is also the work buffer and its input is overwritten. y may be the same buffer
// as x.
void channel_prefilter_run(ChannelPrefilter* p, float* x, float* y) {
  if (!p || !x || !y) return;
  const int n = p->frame_size;
  PrefilterCore* f = p->filter;
  if (!f || !p->params || p->params[3] <= 0 || !f->enabled) {
    if (y != x) std::memcpy(y, x, sizeof(float) * size_t(n));
    return;
  }
  for (int s = 0; s < f->sections; ++s) {
    const float a1 = f->a[s][0], a2 = f->a[s][1];
    const float b0 = f->b[s][0], b1 = f->b[s][1], b2 = f->b[s][2];
    float w1 = f->w[s][0], w2 = f->w[s][1];
    for (int i = 0; i < n; ++i) {
      // Direct form II: w1 and w2 are the two previous values of w, shared by the feedback and
      // feedforward sums. w2 has to take w1 before w1 is replaced.
      const float w = x[i] - a1 * w1 - a2 * w2;
      x[i] = b0 * w + b1 * w1 + b2 * w2;
      w2 = w1;
      w1 = w;
    }
    // Saved for the next block; starting from zero each time would cause a jump at every block
    // edge.
    f->w[s][0] = w1;
    f->w[s][1] = w2;
  }
  for (int i = 0; i < n; ++i) y[i] = f->gain * x[i];
}

}  // namespace qk::accelnr

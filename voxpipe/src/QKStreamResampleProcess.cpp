/*
 * Converts audio between the device rate and the pipeline rate, one planar 10 ms frame per call,
 * on top of the split stage's queue access. A near or far read first rebuilds its adapters if the
 * settings changed, then pulls a device-rate frame into mInScratch and resamples each channel into
 * the caller's buffer. Output runs the other way through mOutScratch before the split stage
 * interleaves it. The output adapters are built together with the near ones, so writeOutData
 * relies on an earlier readNearData. Where no conversion is needed, frames go straight to the
 * split stage.
 */
#include "QKStreamResampleProcess.h"

#include <algorithm>
#include <cstring>

#include "log.h"

// Both scratch buffers get their size once, here, and are not resized later. Frames that need more
// samples are refused by the size checks in the read and write methods.
QKStreamResampleProcess::QKStreamResampleProcess(QKCommAttribute* attr)
    : QKStreamPreSplitProcess(attr),
      mInScratch(attr ? static_cast<size_t>(attr->mInBufferSizeOneFrame) : 0, 0.0f),
      mOutScratch(attr ? static_cast<size_t>(attr->mInBufferSizeOneFrame) : 0, 0.0f) {}

QKStreamResampleProcess::~QKStreamResampleProcess() {
  mNearSet.clear();
  mFarSet.clear();
  mOutSet.clear();
}

// Gives each channel its own mono adapter, so the filter history of one channel does not mix with
// another's. This is why process is called with channel index 0 throughout.
void QKStreamResampleProcess::buildSet(AdapterSet& set, int channels, int inRate, int outRate) {
  set.clear();
  for (int c = 0; c < channels; ++c) {
    auto a = std::make_unique<SpeexResamplerAdapter>();
    a->init(1, static_cast<unsigned>(inRate), static_cast<unsigned>(outRate));
    set.push_back(std::move(a));
  }
}

// The near and output sets are inverse conversions of one device stream, so they are rebuilt
// together: with R = 48000 and T = 16000, near goes 48000 to 16000 and output 16000 to 48000. A
// rebuild discards the adapters' state, hence the early return while nothing changed.
void QKStreamResampleProcess::syncNearSets() {
  const int R = mAttr->mNearSampleRate;
  const int T = mAttr->mTargetSampleRate;
  const int C = mAttr->mNearChannels;
  if (R == mNearSrcRate && T == mNearTargetRate && C == mNearChannelsBuilt) return;
  mNearSet.clear();
  mOutSet.clear();
  if (R != T && R > 0 && T > 0 && C > 0) {
    log_debug("init near resampler from[%d]to[%d]", R, T);
    buildSet(mNearSet, C, R, T);
    buildSet(mOutSet, C, T, R);
  }
  // Recorded even when no set was built, so equal or unusable rates also take the early return
  // next time.
  mNearSrcRate = R;
  mNearTargetRate = T;
  mNearChannelsBuilt = C;
}

void QKStreamResampleProcess::syncFarSets() {
  const int R = mAttr->mFarSampleRate;
  const int T = mAttr->mTargetSampleRate;
  const int C = mAttr->mFarChannels;
  if (R == mFarSrcRate && T == mFarTargetRate && C == mFarChannelsBuilt) return;
  mFarSet.clear();
  if (R != T && R > 0 && T > 0 && C > 0) {
    log_debug("init far resampler from[%d]to[%d]", R, T);
    buildSet(mFarSet, C, R, T);
  }
  mFarSrcRate = R;
  mFarTargetRate = T;
  mFarChannelsBuilt = C;
}

// The queue holds device-rate audio while count is in pipeline samples, so the count is translated
// before asking the split stage. With R = 48000, C = 1 and O = 160, a count of 160 is answered
// with the bytes for 480 samples. It works from the attributes, since a const method cannot
// rebuild the sets.
size_t QKStreamResampleProcess::nearBytesPerRead(size_t unit, size_t count) const {
  const int R = mAttr->mNearSampleRate;
  const int T = mAttr->mTargetSampleRate;
  const int C = mAttr->mNearChannels;
  if (R == T || R <= 0 || C <= 0) return QKStreamPreSplitProcess::nearBytesPerRead(unit, count);
  const size_t I = static_cast<size_t>(R / 100);
  // Clamped because a negative frame size would become a huge size_t.
  const size_t O = static_cast<size_t>(std::max(mAttr->mTargetFrameSize, 0));
  if (unit != qk::kFloatUnit || O == 0 || count != static_cast<size_t>(C) * O ||
      count > mInScratch.size())
    return 0;
  return QKStreamPreSplitProcess::nearBytesPerRead(unit, static_cast<size_t>(C) * I);
}

int QKStreamResampleProcess::readNearData(float* dst, size_t unit, size_t count) {
  syncNearSets();
  const int C = mAttr->mNearChannels;
  // An empty set is the normal result of equal rates and passes without a warning. A negative C
  // turns into a huge size_t in the comparison, so it is caught here too.
  if (mNearSet.size() < static_cast<size_t>(C) || C <= 0) {
    if (!mNearSet.empty())
      log_warn("near resampler size [%d] is not equals channel[%d] ",
               static_cast<int>(mNearSet.size()), C);
    return QKStreamPreSplitProcess::readNearData(dst, unit, count);
  }
  const unsigned I = static_cast<unsigned>(mAttr->mNearSampleRate / 100);
  const unsigned O = static_cast<unsigned>(mAttr->mTargetFrameSize);
  if (count != static_cast<size_t>(C) * O || count > mInScratch.size() ||
      static_cast<size_t>(C) * I > mInScratch.size()) {
    log_fatal("only support one frame![need = %d][channel = %d][nearFrameSize = %d][targetFrameSize = %d]",
              static_cast<int>(count), C, static_cast<int>(I), static_cast<int>(O));
    return 0;
  }
  int got = QKStreamPreSplitProcess::readNearData(mInScratch.data(), unit,
                                                  static_cast<size_t>(C) * I);
  log_debug("QKStreamResampleProcess readNearData len :%u", static_cast<unsigned>(got));
  if (got == 0) {
    log_warn("may error!!!!readNearData");
    return 0;
  }
  for (int c = C - 1; c >= 0; --c) {
    BaseResampleAdapter* a = mNearSet[static_cast<size_t>(c)].get();
    if (!a) continue;
    log_debug("resample[%d] output length process before :%u, nearFrameSize = %u, targetFrameSize = %u",
              c, O, I, O);
    unsigned outLen = O;
    a->process(0, mInScratch.data() + static_cast<size_t>(c) * I, I,
               dst + static_cast<size_t>(c) * O, &outLen);
    log_debug("resample[%d] output length after process :%u", c, outLen);
  }
  return static_cast<int>(count);
}

int QKStreamResampleProcess::readFarData(float* dst, size_t unit, size_t count) {
  const int C = mAttr->mFarChannels;
  // Tested before the sets are synced and without reading the far queue, so a stream with no far
  // side still gets a full frame.
  if (C <= 0) {
    // No far stream: the pipeline's reference is silence.
    if (dst && unit == qk::kFloatUnit) std::memset(dst, 0, unit * count);
    return dst && unit == qk::kFloatUnit ? static_cast<int>(count) : 0;
  }
  syncFarSets();
  if (mFarSet.size() < static_cast<size_t>(C))
    return QKStreamPreSplitProcess::readFarData(dst, unit, count);
  const unsigned I = static_cast<unsigned>(mAttr->mFarSampleRate / 100);
  const unsigned O = static_cast<unsigned>(mAttr->mTargetFrameSize);
  if (count != static_cast<size_t>(C) * O || count > mInScratch.size() ||
      static_cast<size_t>(C) * I > mInScratch.size()) {
    log_fatal("only support one frame![need = %d][farChannel = %d][farFrameSize = %d][targetFrameSize = %d]",
              static_cast<int>(count), C, static_cast<int>(I), static_cast<int>(O));
    return 0;
  }
  int got = QKStreamPreSplitProcess::readFarData(mInScratch.data(), unit,
                                                 static_cast<size_t>(C) * I);
  if (got == 0) {
    log_warn("may error!!!!readFarData");
    return 0;
  }
  for (int c = C - 1; c >= 0; --c) {
    BaseResampleAdapter* a = mFarSet[static_cast<size_t>(c)].get();
    if (!a) continue;
    unsigned outLen = O;
    a->process(0, mInScratch.data() + static_cast<size_t>(c) * I, I,
               dst + static_cast<size_t>(c) * O, &outLen);
  }
  return static_cast<int>(count);
}

// Does not sync the sets itself: it uses the output adapters from the last near read and passes
// src through unconverted when there are none.
int QKStreamResampleProcess::writeOutData(const float* src, size_t unit, size_t count) {
  const int C = mAttr->mNearChannels;
  if (C > 0 && mOutSet.size() >= static_cast<size_t>(C)) {
    const unsigned I = static_cast<unsigned>(mAttr->mTargetFrameSize);
    const unsigned O = static_cast<unsigned>(mAttr->mInNearFrameSize);
    if (count != static_cast<size_t>(C) * I || static_cast<size_t>(C) * O > mOutScratch.size()) {
      log_fatal("only support one frame![need = %d][channel = %d][nearFrameSize = %d][targetFrameSize = %d]",
                static_cast<int>(count), C, static_cast<int>(O), static_cast<int>(I));
      return 0;
    }
    for (int c = C - 1; c >= 0; --c) {
      BaseResampleAdapter* a = mOutSet[static_cast<size_t>(c)].get();
      if (!a) continue;
      unsigned outLen = O;
      a->process(0, src + static_cast<size_t>(c) * I, I,
                 mOutScratch.data() + static_cast<size_t>(c) * O, &outLen);
    }
    // The split stage now gets the converted frame. With C = 2, I = 160 and O = 480, count goes
    // from 320 to 960.
    src = mOutScratch.data();
    count = static_cast<size_t>(C) * O;
  }
  return QKStreamPreSplitProcess::writeOutData(src, unit, count);
}

void QKStreamResampleProcess::cleanQueues() {
  std::fill(mInScratch.begin(), mInScratch.end(), 0.0f);
  std::fill(mOutScratch.begin(), mOutScratch.end(), 0.0f);
  QKStreamPreSplitProcess::cleanQueues();
}

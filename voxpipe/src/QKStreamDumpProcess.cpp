/*
 * Records audio on its way through the stage chain, then passes it on unchanged to the base class.
 * Inputs are dumped at the caller's rate, before the base class handles them, and output at the
 * target rate. Other units than float are passed on without a dump.
 */
#include "QKStreamDumpProcess.h"

#include <cstring>

QKStreamDumpProcess::QKStreamDumpProcess(QKCommAttribute* attr)
    : QKStreamResampleProcess(attr), mDump(std::make_unique<QKDumpManager>()) {}

QKStreamDumpProcess::~QKStreamDumpProcess() { mDump.reset(); }

int QKStreamDumpProcess::writeNearData(const float* src, size_t unit, size_t count) {
  if (unit == qk::kFloatUnit)
    mDump->dump(QKDumpManager::kOriginInput, src, count, mAttr->mNearSampleRate,
                mAttr->mNearChannels);
  return QKStreamResampleProcess::writeNearData(src, unit, count);
}

int QKStreamDumpProcess::writeFarData(const float* src, size_t unit, size_t count) {
  if (unit == qk::kFloatUnit)
    mDump->dump(QKDumpManager::kOriginFarInput, src, count, mAttr->mFarSampleRate,
                mAttr->mFarChannels);
  return QKStreamResampleProcess::writeFarData(src, unit, count);
}

int QKStreamDumpProcess::writeOutData(const float* src, size_t unit, size_t count) {
  // The channel test also guards the division. Only the first share of the block is dumped, as
  // mono: 320 samples with two channels give a dump of 160.
  if (unit == qk::kFloatUnit && mAttr->mNearChannels > 0)
    mDump->dump(QKDumpManager::kAudioOutput, src, count / mAttr->mNearChannels,
                mAttr->mTargetSampleRate, 1);
  return QKStreamResampleProcess::writeOutData(src, unit, count);
}

void QKStreamDumpProcess::setOption(const char* key, const char* value) {
  if (!key || !value) return;
  if (std::strcmp(key, "DUMP_KEY_DEBUG_DIR") == 0)
    mDump->setDir(value);
  else if (std::strcmp(key, "DUMP_KEY_DEBUG_OPTION") == 0)
    mDump->setEnabled(std::strcmp(value, "true") == 0);
}

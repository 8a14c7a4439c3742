#include "QKCoreProcess.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "log.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Integer members of a pipeline document may be written as integers,
// floating numbers (truncated) or booleans.
bool readInt(const nlohmann::json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    *out = static_cast<int64_t>(it->get<double>());
  } else if (it->is_boolean()) {
    *out = it->get<bool>() ? 1 : 0;
  } else {
    return false;
  }
  return true;
}

FILE* openFrameDump(const char* name, const void* self) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s_%p.pcm", qk::kMarkerFolder, name, self);
  FILE* f = platform::open_nofollow(platform::native_path(path), "wb");
  log_debug("create dump file[%p] [path=%s]", static_cast<void*>(f), path);
  return f;
}

}  // namespace

QKCoreProcess::QKCoreProcess(QKCommAttribute* attr)
    : mAttr(attr),
      mTimer("process", qk::markerExists((std::string(qk::kMarkerFolder) + "/elapse_process").c_str())) {
  if (!attr) {
    log_error("QKCoreProcess init error!QKCommAttribute must not nullptr!!!!");
    return;
  }
  mNearFrame.assign(qk::kMaxBlockSamples, 0.0f);
  mFarFrame.assign(qk::kMaxBlockSamples, 0.0f);
  mOutFix.assign(qk::kMaxBlockSamples, 0.0f);
  mFrameInput.near = mNearFrame.data();
  mFrameInput.far = mFarFrame.data();
  if (qk::markerExists((std::string(qk::kMarkerFolder) + "/dump_process").c_str())) {
    mDumpInNear = openFrameDump("process_in_near", this);
    mDumpInFar = openFrameDump("process_in_far", this);
    mDumpOut = openFrameDump("process_out", this);
  }
}

QKCoreProcess::~QKCoreProcess() {
  for (auto& kv : mCache) module_manager_release(kv.second.manager);
  mCache.clear();
  mCurrent = nullptr;
  for (FILE** f : {&mDumpOut, &mDumpInNear, &mDumpInFar}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
  mNearReader = nullptr;
  mFarReader = nullptr;
  mOutputWriter = nullptr;
}

uint64_t QKCoreProcess::hashPipeline(const char* text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h ^= *p;
    h *= 0x100000001b3ULL;
  }
  return h;
}

QKCoreProcess::Pipeline QKCoreProcess::describe(ModuleManager* manager, const char* text) {
  Pipeline p;
  p.manager = manager;
  IoDesc* io = module_manager_get_io_desc(manager);
  if (!io || io->samplerate <= 0) return p;  // unbuilt: every frame is refused anyway
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return p;
  const nlohmann::json& common = doc.value("common_param", nlohmann::json::object());
  int64_t sr = 0, mic = 0, ref = 0;
  readInt(common, "samplerate", &sr);
  readInt(common, "mic_num", &mic);
  readInt(common, "ref_num", &ref);
  const int64_t kMax = qk::kMaxBlockSamples;
  bool fits = mic * (sr / 1000 * io->ori_frame_ms) <= kMax &&
              ref * (sr / 1000 * io->ori_frame_ms) <= kMax;
  int64_t outSamples = 0;
  auto modules = doc.find("modules_params");
  if (modules != doc.end() && modules->is_array()) {
    for (const auto& e : *modules) {
      if (!e.is_object()) continue;
      auto name = e.find("module_name");
      if (name == e.end() || !name->is_string()) continue;
      const std::string n = name->get<std::string>();
      if (n != "input" && n != "output") continue;
      int64_t esr = sr, emic = mic, eref = ref, ms = 0;
      readInt(e, "samplerate", &esr);
      readInt(e, "mic_num", &emic);
      readInt(e, "ref_num", &eref);
      readInt(e, "module_frame_ms", &ms);
      const int64_t frame = esr / 1000 * ms;
      if (n == "input") {
        // The input node reads mic_num and ref_num blocks of its own frame
        // from the near and far frame buffers.
        fits = fits && emic * frame <= kMax && eref * frame <= kMax;
      } else if (outSamples == 0) {
        outSamples = emic * frame;
      }
    }
  }
  p.fits = fits;
  p.outputSamples = static_cast<int32_t>(std::clamp<int64_t>(outSamples, 0, INT32_MAX));
  return p;
}

bool QKCoreProcess::resetPipeline(const char* pipelineJson) {
  if (!pipelineJson || !mAttr) return false;
  const uint64_t hash = hashPipeline(pipelineJson);
  auto it = mCache.find(hash);
  const bool isNew = it == mCache.end();
  log_debug("pipeline:%p, hash = %u , new pipe :%d , %s  ", static_cast<const void*>(pipelineJson),
            static_cast<unsigned>(hash), isNew ? 1 : 0, pipelineJson);
  if (isNew) {
    ModuleManager* m = module_manager_create(pipelineJson, 0);
    Pipeline p = describe(m, pipelineJson);
    if (m && !p.fits)
      log_error("pipeline frames exceed %d samples per frame buffer, frames are not processed",
                qk::kMaxBlockSamples);
    it = mCache.emplace(hash, p).first;
  }
  mCurrent = it->second.manager;
  mCurrentInfo = it->second;
  mShortOutputLogged = false;
  module_manager_register_output_frame_callback(mCurrent, &QKCoreProcess::onOutputFrame, this);
  if (IoDesc* io = module_manager_get_io_desc(mCurrent)) {
    mAttr->mTargetSampleRate = io->samplerate;
    mAttr->mTargetFrameSize = io->samplerate / 1000 * io->ori_frame_ms;
    mAttr->mNearFrameSamples = mAttr->mTargetFrameSize * io->mic_num;
    mAttr->mFarFrameSamples = mAttr->mTargetFrameSize * io->ref_num;
    mAttr->mTargetBytesPerSample = 2 << io->data_type;
  }
  return isNew;
}

void QKCoreProcess::setParameter(const char* text) {
  log_debug("module [%p] set parameter: %s", static_cast<void*>(mCurrent), text);
  module_manager_update_param(mCurrent, text, 0);
}

bool QKCoreProcess::canStep() const {
  if (!mAttr) return false;
  // Without a pipeline a step still drains the near queue (nothing comes
  // out); with one, its frames must fit the buffers.
  if (mCurrent && !mCurrentInfo.fits) return false;
  return mAttr->mNearFrameSamples > 0 && mAttr->mNearFrameSamples <= qk::kMaxBlockSamples &&
         mAttr->mFarFrameSamples >= 0 && mAttr->mFarFrameSamples <= qk::kMaxBlockSamples;
}

bool QKCoreProcess::step(bool mayWait) {
  if (!hasInput() || !mAttr || mNearFrame.empty()) {
    if (mayWait) platform::sleep_ms(10);
    return false;
  }
  bool consumed = false;
  mTimer.run([&] { consumed = frameStep(mayWait); });
  return consumed;
}

bool QKCoreProcess::frameStep(bool mayWait) {
  const size_t unit = static_cast<size_t>(mAttr->mTargetBytesPerSample);
  const int32_t count = mAttr->mNearFrameSamples;
  double start = nowMs();
  int got = 0;
  if (count > 0 && count <= qk::kMaxBlockSamples && mNearReader)
    got = mNearReader(mNearFrame.data(), unit, static_cast<size_t>(count));
  if (got <= 0) {
    log_error("read near Data may occur error!!!");
    if (mayWait) platform::sleep_ms(10);
    return false;
  }
  log_info("[%p] target:[%d,%d], request:[%d,%d],", static_cast<void*>(this),
           mAttr->mNearFrameSamples, mAttr->mTargetBytesPerSample, count, static_cast<int>(unit));
  if (count < mAttr->mNearFrameSamples || static_cast<int32_t>(unit) < mAttr->mTargetBytesPerSample) {
    const int32_t want = mAttr->mNearFrameSamples;
    int got2 = 0;
    if (want > got && want <= qk::kMaxBlockSamples)
      got2 = mNearReader(mNearFrame.data() + got, static_cast<size_t>(mAttr->mTargetBytesPerSample),
                         static_cast<size_t>(want - got));
    if (got + got2 != want) {
      log_warn("continue obtain data ,but not enough! require len = %d, but only get len =%d,just by pass",
               want, got + got2);
      return true;
    }
  }
  log_info("[%p] Get near data time: [%f] ms", static_cast<void*>(this), nowMs() - start);
  start = nowMs();
  const int32_t farCount = mAttr->mFarFrameSamples;
  if (farCount != 0) {
    if (farCount > 0 && farCount <= qk::kMaxBlockSamples && mFarReader)
      mFarReader(mFarFrame.data(), static_cast<size_t>(mAttr->mTargetBytesPerSample),
                 static_cast<size_t>(farCount));
    log_info("[%p] Get far data time: [%f] ms", static_cast<void*>(this), nowMs() - start);
  }
  if (mDumpInNear && mAttr->mNearChannels > 0)
    std::fwrite(mNearFrame.data(), unit, static_cast<size_t>(count / mAttr->mNearChannels),
                mDumpInNear);
  if (mDumpInFar && mAttr->mFarChannels > 0 && farCount > 0)
    std::fwrite(mFarFrame.data(), static_cast<size_t>(mAttr->mTargetBytesPerSample),
                static_cast<size_t>(farCount / mAttr->mFarChannels), mDumpInFar);
  start = nowMs();
  if (mCurrentInfo.fits || !mCurrent) module_manager_process_frame(mCurrent, &mFrameInput);
  log_info("[%p] Get result data time: [%f] ms", static_cast<void*>(this), nowMs() - start);
  return true;
}

void QKCoreProcess::onOutputFrame(const OutputFrame* frame, void* user) {
  if (!user || !frame) return;
  static_cast<QKCoreProcess*>(user)->deliver(frame);
}

void QKCoreProcess::deliver(const OutputFrame* frame) {
  const int32_t need = mAttr->mNearFrameSamples;
  if (need <= 0 || need > qk::kMaxBlockSamples || !frame->data) return;
  const float* data = frame->data;
  if (need > mCurrentInfo.outputSamples) {
    // The output node holds fewer samples than the near stream needs (its
    // channel count or frame differs from the near format): deliver what
    // it has and silence for the rest rather than read past its frame.
    if (!mShortOutputLogged) {
      log_error("output frame holds %d samples, near stream needs %d; missing part is silence",
                mCurrentInfo.outputSamples, need);
      mShortOutputLogged = true;
    }
    const size_t have = static_cast<size_t>(std::max(mCurrentInfo.outputSamples, 0));
    std::copy(data, data + have, mOutFix.begin());
    std::fill(mOutFix.begin() + static_cast<std::ptrdiff_t>(have),
              mOutFix.begin() + need, 0.0f);
    data = mOutFix.data();
  }
  if (mDumpOut && mAttr->mNearChannels > 0)
    std::fwrite(data, sizeof(float), static_cast<size_t>(need / mAttr->mNearChannels), mDumpOut);
  if (mOutputWriter) mOutputWriter(data, qk::kFloatUnit, static_cast<size_t>(need));
}

/*
 * Turns a pipeline document into a checked module pipeline and runs audio frames through it. A
 * reset hashes the text, finds or builds the pipeline and posts a switch entry; the frame side
 * applies entries between steps and copies the pipeline's formats into the shared attributes,
 * which size the next reads. A step reads near and far samples into fixed buffers and hands them
 * to the module host, whose output returns through a callback to the output writer. The last
 * request, a pending count and the active pointer together keep a cached pipeline from being
 * released too early.
 */
#include "QKCoreProcess.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "log.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

// The clock is monotonic, so a difference of two readings cannot go negative when the system time
// is adjusted.
double nowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The object's address is part of the file name, which keeps the dumps of instances alive at the
// same time apart.
FILE* openFrameDump(const char* name, const void* self) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s_%p.pcm", qk::kMarkerFolder, name, self);
  FILE* f = platform::open_nofollow(platform::native_path(path), "wb");
  log_debug("create dump file[%p] [path=%s]", static_cast<void*>(f), path);
  return f;
}

// A node's frame in milliseconds, as its document entry gave it.
int frameMs(const NodeFormat& f) { return f.samplerate >= 1000 ? f.frame_size / (f.samplerate / 1000) : 0; }

}  // namespace

// Head and tail start on the same empty entry, so post never has to handle an empty list. mTail is
// declared before mHead, which is what lets the second initializer read it.
QKCoreProcess::QKCoreProcess(QKCommAttribute* attr)
    : mAttr(attr),
      mTail(new Mail),
      mHead(mTail),
      mTimer("process", qk::markerExists((std::string(qk::kMarkerFolder) + "/elapse_process").c_str())) {
  // With a null attribute the frame buffers stay empty, and postReset, canStep and step each
  // refuse to do anything.
  if (!attr) {
    log_error("QKCoreProcess init error!QKCommAttribute must not nullptr!!!!");
    return;
  }
  mNearFrame.assign(qk::kMaxBlockSamples, 0.0f);
  mFarFrame.assign(qk::kMaxBlockSamples, 0.0f);
  mOutFix.assign(qk::kMaxBlockSamples, 0.0f);
  // The input struct keeps raw pointers into these vectors, so they must not be resized after this
  // point.
  mFrameInput.near = mNearFrame.data();
  mFrameInput.far = mFarFrame.data();
  if (qk::markerExists((std::string(qk::kMarkerFolder) + "/dump_process").c_str())) {
    mDumpInNear = openFrameDump("process_in_near", this);
    mDumpInFar = openFrameDump("process_in_far", this);
    mDumpOut = openFrameDump("process_out", this);
  }
}

QKCoreProcess::~QKCoreProcess() {
  // The frame side is gone (a task joins its worker first).
  for (auto& p : mCache) module_manager_release(p->manager);
  mCache.clear();
  mCurrent = nullptr;
  // Starting at the placeholder also frees entries that were posted but not applied. Applied ones
  // sit on the two reuse lists, which are freed next.
  for (Mail* m = mHead; m;) {
    Mail* next = m->next.load();
    delete m;
    m = next;
  }
  for (Mail* list : {mReturned.exchange(nullptr), mSpare}) {
    while (list) {
      Mail* next = list->freeNext;
      delete list;
      list = next;
    }
  }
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
  // Bytes are read as unsigned: a signed char above 127 would sign-extend and disturb the upper
  // bits of the hash. An empty text returns the starting value.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h ^= *p;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// --- control side ------------------------------------------------------------

void QKCoreProcess::inspect(Pipeline& p) {
  ModuleManager* m = p.manager;
  const IoDesc* io = module_manager_get_io_desc(m);
  NodeFormat in{}, out{};
  const bool nodes = module_manager_get_node_formats(m, &in, &out) == 1;
  const char* unloaded = module_manager_get_unloaded_module(m);
  Info& info = p.info;
  info = Info{};
  info.sampleRate = io ? io->samplerate : 0;
  info.bytesPerSample = io && io->data_type == 1 ? 4 : 2;
  // Products of document numbers, in 64 bits so nothing wraps.
  const int64_t frame = io ? int64_t(io->samplerate / 1000) * io->ori_frame_ms : 0;
  // For example, 48000 Hz with ori_frame_ms 10 gives a frame of 480 samples; 8 microphones then
  // make 3840 near samples, exactly the limit.
  const int64_t nearSamples = io ? frame * io->mic_num : 0;
  const int64_t farSamples = io ? frame * io->ref_num : 0;
  const int64_t inNear = int64_t(in.mic_num) * in.frame_size;
  const int64_t inFar = int64_t(in.ref_num) * in.frame_size;
  const int64_t kMax = qk::kMaxBlockSamples;
  // The first failing check supplies the message. The order matters: later branches read io and
  // divide up frame sizes on the strength of the earlier ones, so the null test has to stay first.
  char why[256] = "";
  if (!m || !io) {
    std::snprintf(why, sizeof why, "no memory for the pipeline");
  } else if (!nodes) {
    if (io->samplerate == 0 && io->mic_num == 0 && io->ori_frame_ms == 0)
      std::snprintf(why, sizeof why, "the pipeline document could not be built");
    else
      std::snprintf(why, sizeof why, "the pipeline has no input or no output node");
  } else if (unloaded) {
    std::snprintf(why, sizeof why, "module %s could not be loaded", unloaded);
  } else if (io->samplerate <= 0 || io->samplerate > kMaxSampleRate) {
    std::snprintf(why, sizeof why, "sample rate %d Hz is not supported", io->samplerate);
  } else if (io->mic_num < 1 || io->ref_num < 0) {
    std::snprintf(why, sizeof why, "channel counts mic_num %d, ref_num %d are not supported",
                  io->mic_num, io->ref_num);
  } else if (frame <= 0) {
    std::snprintf(why, sizeof why, "a frame of %lld samples (ori_frame_ms %d) is not supported",
                  static_cast<long long>(frame), io->ori_frame_ms);
  } else if (in.frame_size != frame) {
    // Each step hands the input node one frame of ori_frame_ms: a node that
    // stores frames of another length splits or pads the channels.
    std::snprintf(why, sizeof why,
                  "ori_frame_ms %d does not match the input node's module_frame_ms %d; allowed: ori_frame_ms %d",
                  io->ori_frame_ms, frameMs(in), frameMs(in));
  } else if (out.frame_size != frame) {
    // Each step must deliver one frame of ori_frame_ms to the near stream.
    std::snprintf(why, sizeof why, "output's module_frame_ms %d does not match ori_frame_ms %d; allowed: %d",
                  frameMs(out), io->ori_frame_ms, io->ori_frame_ms);
  } else if (io->data_type != 1) {
    std::snprintf(why, sizeof why, "data_type i16 is not supported, the task moves float samples");
  } else if (nearSamples > kMax || farSamples > kMax || inNear > kMax || inFar > kMax) {
    std::snprintf(why, sizeof why, "frames of %lld samples exceed the %d the frame buffers hold",
                  static_cast<long long>(std::max({nearSamples, farSamples, inNear, inFar})),
                  qk::kMaxBlockSamples);
  } else {
    // Only this branch marks the pipeline usable. A rejected one keeps its zero frame counts,
    // which canStep and frameStep treat as nothing to run.
    info.usable = true;
    info.frameSize = static_cast<int32_t>(frame);
    info.nearFrameSamples = static_cast<int32_t>(nearSamples);
    info.farFrameSamples = static_cast<int32_t>(farSamples);
    // An output size that differs from the near size is accepted here, because deliver fills a
    // short frame up with silence.
    info.outputSamples = static_cast<int32_t>(
        std::clamp<int64_t>(int64_t(out.mic_num) * out.frame_size, 0, kMax));
  }
  p.failure = why;
}

// A pipeline that fails inspection is cached and returned as well, so the switch to it still
// reaches the frame side, which then knows that its current pipeline cannot run.
QKCoreProcess::Pipeline* QKCoreProcess::build(uint64_t hash, const char* text) {
  auto p = std::make_unique<Pipeline>();
  p->hash = hash;
  p->manager = module_manager_create(text, 0);
  // Registered before the frame side can ever see the pipeline.
  module_manager_register_output_frame_callback(p->manager, &QKCoreProcess::onOutputFrame, this);
  inspect(*p);
  mCache.push_back(std::move(p));
  // The cache holds owning pointers, so this address survives growth of the vector and removal of
  // its neighbours. Mail entries, mRequested and mActive rely on that.
  return mCache.back().get();
}

// Releases least recently used pipelines beyond the bound. A pipeline the
// frame side still runs, or is about to switch to, stays until it no longer
// does; the next reset trims again.
void QKCoreProcess::trimCache() {
  // pending first, then the active pipeline: the frame side makes a
  // pipeline active before it counts the switch as applied.
  auto inUse = [&](const Pipeline* p) {
    return p == mRequested || p->pending.load() != 0 || p == mActive.load();
  };
  auto release = [&](std::vector<std::unique_ptr<Pipeline>>::iterator it, const char* why) {
    log_debug("release pipeline %p, hash = %u (%s)", static_cast<void*>((*it)->manager),
              static_cast<unsigned>((*it)->hash), why);
    module_manager_release((*it)->manager);
    return mCache.erase(it);
  };
  // Stale pipelines go whatever the cache size. erase returns the following position, so the loop
  // advances by itself only when nothing was released.
  for (auto it = mCache.begin(); it != mCache.end();)
    it = (*it)->stale && !inUse(it->get()) ? release(it, "replaced") : it + 1;
  // With five pipelines whose lastUse runs from 1 to 5, where 1 is still active and 5 was just
  // requested, the one with 2 is released.
  while (mCache.size() > kCachedPipelines) {
    auto victim = mCache.end();
    for (auto it = mCache.begin(); it != mCache.end(); ++it) {
      if (inUse(it->get())) continue;
      if (victim == mCache.end() || (*it)->lastUse < (*victim)->lastUse) victim = it;
    }
    if (victim == mCache.end()) return;
    release(victim, "least recently used");
  }
}

QKCoreProcess::Mail* QKCoreProcess::takeMail() {
  // The whole returned list is taken in one exchange and no single entry is ever popped from it,
  // so the frame side's compare-and-swap cannot be misled by an entry that left and came back.
  // Acquire pairs with the release of that push.
  if (!mSpare) mSpare = mReturned.exchange(nullptr, std::memory_order_acquire);
  Mail* m = mSpare;
  if (m)
    mSpare = m->freeNext;
  else
    m = new Mail;
  // next must be null before the entry is posted, since the frame side stops at a null next. The
  // old text stays in place because postParameter assigns its own, and a switch does not read it.
  m->freeNext = nullptr;
  m->pipeline = nullptr;
  m->clean = false;
  m->marks = {};
  m->next.store(nullptr, std::memory_order_relaxed);
  return m;
}

void QKCoreProcess::post(Mail* m) {
  // This store publishes the entry, so every field must be filled in before it; the frame side's
  // acquire load then sees them complete. The old tail is still valid here, because the frame side
  // hands an entry back only after finding its successor.
  mTail->next.store(m, std::memory_order_release);
  mTail = m;
}

bool QKCoreProcess::postReset(const char* pipelineJson, const QueueMarks& marks) {
  if (!pipelineJson || !mAttr) return false;
  const uint64_t hash = hashPipeline(pipelineJson);
  // The lock spans lookup, build and post, so that the order of entries in the mailbox agrees with
  // mRequested when several threads reset. The frame side does not take this mutex, so a slow
  // build does not hold up a frame.
  std::lock_guard<std::mutex> lock(mControlMutex);
  Pipeline* p = nullptr;
  for (auto& c : mCache)
    if (c->hash == hash && !c->stale) p = c.get();
  if (p && !p->info.usable) {
    // Marking it stale hides it from later lookups, so the replacement can be cached under the
    // same hash.
    p->stale = true;
    p = nullptr;
  }
  const bool isNew = p == nullptr;
  log_debug("pipeline:%p, hash = %u , new pipe :%d , %s  ", static_cast<const void*>(pipelineJson),
            static_cast<unsigned>(hash), isNew ? 1 : 0, pipelineJson);
  if (isNew) p = build(hash, pipelineJson);
  if (!p->info.usable) log_error("pipeline cannot run: %s", p->failure.c_str());
  p->lastUse = ++mUseClock;
  mRequested = p;
  mRequestedState = p->info.usable ? State::kReady : State::kFailed;
  Mail* m = takeMail();
  m->kind = Mail::kSwitch;
  m->pipeline = p;
  // Only a newly built pipeline has the cleaner run; switching back to a cached one does not.
  m->clean = isNew;
  m->marks = marks;
  // Both counters rise before the entry becomes visible. Posted first, the switch could be applied
  // and counted down before it was counted up, and trimCache or deliver would read a wrong number.
  p->pending.fetch_add(1);
  if (isNew) mPendingCleans.fetch_add(1);
  post(m);
  // Trimming comes last, when mRequested and pending already protect the pipeline just asked for.
  trimCache();
  return isNew;
}

bool QKCoreProcess::postReset(const char* pipelineJson) { return postReset(pipelineJson, QueueMarks{}); }

void QKCoreProcess::postParameter(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(mControlMutex);
  log_debug("module [%p] set parameter: %s",
            static_cast<void*>(mRequested ? mRequested->manager : nullptr), text);
  Mail* m = takeMail();
  m->kind = Mail::kParameter;
  // The text is copied into the entry, so the caller's buffer need not outlive the call.
  m->text.assign(text);
  post(m);
}

size_t QKCoreProcess::pipelineCount() const {
  std::lock_guard<std::mutex> lock(mControlMutex);
  return mCache.size();
}

// --- frame side --------------------------------------------------------------

void QKCoreProcess::apply(Mail& m) {
  if (m.kind == Mail::kParameter) {
    module_manager_update_param(mCurrent, m.text.c_str(), 0);
    return;
  }
  Pipeline* p = m.pipeline;
  mCurrent = p->manager;
  mCurrentInfo = p->info;
  mHasCurrent = true;
  mShortOutputLogged = false;
  // These fields decide how much the next frameStep reads and delivers, so they change together,
  // between frames.
  mAttr->mTargetSampleRate = p->info.sampleRate;
  mAttr->mTargetFrameSize = p->info.frameSize;
  mAttr->mNearFrameSamples = p->info.nearFrameSamples;
  mAttr->mFarFrameSamples = p->info.farFrameSamples;
  mAttr->mTargetBytesPerSample = p->info.bytesPerSample;
  // The cleaner runs before the count drops, so deliver goes on withholding output until the
  // cleaning is done.
  if (m.clean && mCleaner) mCleaner(m.marks);
  if (m.clean) mPendingCleans.fetch_sub(1);
  // In the opposite order there would be a moment when neither pending nor mActive showed the
  // pipeline as used, and trimCache could release it while it was becoming current.
  mActive.store(p);
  p->pending.fetch_sub(1);
}

void QKCoreProcess::applyPending() {
  for (Mail* next = mHead->next.load(std::memory_order_acquire); next;
       next = mHead->next.load(std::memory_order_acquire)) {
    apply(*next);
    // The applied entry becomes the placeholder; the previous one goes back
    // to the control side for reuse.
    Mail* done = mHead;
    // The applied entry cannot be handed back yet, because its next pointer is where the following
    // post links in.
    mHead = next;
    Mail* top = mReturned.load(std::memory_order_relaxed);
    // A failed exchange reloads top, so freeNext has to be set again on each attempt.
    do {
      done->freeNext = top;
    } while (!mReturned.compare_exchange_weak(top, done, std::memory_order_release,
                                              std::memory_order_relaxed));
  }
}

bool QKCoreProcess::canStep() const {
  if (!mAttr) return false;
  // Without a pipeline a step still drains the near queue (nothing comes
  // out); with one, it must be able to run.
  if (mHasCurrent && !mCurrentInfo.usable) return false;
  // The default attributes, 320 near and 0 far samples, pass this test, so steps are possible
  // before the first reset.
  return mAttr->mNearFrameSamples > 0 && mAttr->mNearFrameSamples <= qk::kMaxBlockSamples &&
         mAttr->mFarFrameSamples >= 0 && mAttr->mFarFrameSamples <= qk::kMaxBlockSamples;
}

bool QKCoreProcess::step(bool mayWait) {
  // The input flag is not cleared once markInput has set it; a queue that runs empty later shows
  // up as a reader returning nothing in frameStep.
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
  // Tops up the frame if the attributes now ask for more than the first read did: with 160 samples
  // read and 320 wanted, it requests 160 more and places them behind the first.
  if (count < mAttr->mNearFrameSamples || static_cast<int32_t>(unit) < mAttr->mTargetBytesPerSample) {
    const int32_t want = mAttr->mNearFrameSamples;
    int got2 = 0;
    if (want > got && want <= qk::kMaxBlockSamples)
      got2 = mNearReader(mNearFrame.data() + got, static_cast<size_t>(mAttr->mTargetBytesPerSample),
                         static_cast<size_t>(want - got));
    if (got + got2 != want) {
      log_warn("continue obtain data ,but not enough! require len = %d, but only get len =%d,just by pass",
               want, got + got2);
      // No frame runs, but near audio has left the queue, so the step still counts as having
      // consumed input.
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
  // The result is not returned here; it arrives in deliver through the callback that build
  // registered.
  if (!mHasCurrent || mCurrentInfo.usable) module_manager_process_frame(mCurrent, &mFrameInput);
  log_info("[%p] Get result data time: [%f] ms", static_cast<void*>(this), nowMs() - start);
  return true;
}

void QKCoreProcess::onOutputFrame(const OutputFrame* frame, void* user) {
  if (!user || !frame) return;
  // user is the this pointer that build passed at registration, so the process must outlive its
  // pipelines; the destructor releases them itself.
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
      // One message per switch instead of one per frame; apply clears the flag.
      mShortOutputLogged = true;
    }
    const size_t have = static_cast<size_t>(std::max(mCurrentInfo.outputSamples, 0));
    // With 320 samples needed and 160 held, 160 are copied and 160 zeros follow. The range check
    // on need at the top keeps both steps inside mOutFix.
    std::copy(data, data + have, mOutFix.begin());
    std::fill(mOutFix.begin() + static_cast<std::ptrdiff_t>(have),
              mOutFix.begin() + need, 0.0f);
    data = mOutFix.data();
  }
  if (mDumpOut && mAttr->mNearChannels > 0)
    std::fwrite(data, sizeof(float), static_cast<size_t>(need / mAttr->mNearChannels), mDumpOut);
  // The test comes after the dump, so a withheld frame still appears in an open dump file.
  if (mPendingCleans.load(std::memory_order_acquire) > 0) return;
  if (mOutputWriter) mOutputWriter(data, qk::kFloatUnit, static_cast<size_t>(need));
}

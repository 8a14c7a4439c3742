// The per-buffer entry points of the default engine, on the audio engine's
// real-time thread: channel mapping and gains of the near input, the echo
// reference queue and delay line, the pipeline call and the way back to the
// device's layout, and the render level the modules ask for.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "ChannelMap.h"
#include "DefaultAudioProcessEngine.h"
#include "EngineHooks.h"
#include "LogPrint.h"
#include "MicGain.h"
#include "VoxpipeApi.h"
#include "WfcChannelCopy.h"
#include "platform/ipc.h"

namespace micfx {

namespace {
bool is_mix_model(int32_t type) { return type == 32 || type == 37 || type == 117 || type == 118; }

// Clip protection: buffers in a row with a sample above max_value before
// the tuning gain comes in, and the call period that resets it.
constexpr uint32_t kClipBuffers = 10;
constexpr uint32_t kTuningPeriod = 3000;
// Age of the last near write after which a reference block is dropped.
constexpr int64_t kReferMaxAgeMs = 100;
// Frames the speaker-count detector takes per call (10 ms at 48 kHz).
constexpr uint32_t kDetectorFrames = 480;
// The reference timeline's rate: the own loopback is taken at 48 kHz only.
constexpr uint64_t kTimelineRate = 48000;

// A clock time in 100-ns units as a 48 kHz frame, to the nearest frame
// (48000 / 10^7 = 3 / 625, which keeps the product small).
uint64_t ClockFrame(uint64_t time) { return (time * 3 + 312) / 625; }
}  // namespace

void DefaultAudioProcessEngine::UpdateModeCache() {
  m_curSlot = PipelineNumber(m_sevCurrState.mode);
  ModeAttr attr;
  m_curKnown = m_modelSet && m_modelSet->GetModeAttr(m_sevCurrState.mode, attr);
  m_curIsSync = m_curKnown && attr.issync;
  m_curModelType = m_curKnown ? attr.selected.candidate.model_type : 0;
  m_curWanted = WantedChannelCount();
}

void DefaultAudioProcessEngine::AdjustGain(float* samples, float gainA, float gainB,
                                           uint32_t count) {
  if (!samples) {
    LogPrint("staticLog", 4, 0, "InputFrames or OutputFrames is null");
    return;
  }
  const float gain = std::pow(10.0f, (gainA + gainB) / 20.0f);
  if (gain == 1.0f) return;
  LogPrint("staticLog", 8, 0, "AdjustGain: micGain = %f", double(gain));
  for (uint32_t i = 0; i < count; ++i) samples[i] *= gain;
}

bool DefaultAudioProcessEngine::ValidChannelMap() {
  if (!m_channelMapChecked) {
    m_channelMapChecked = true;
    const auto& map = m_config.channel;
    m_channelMapUsable = !map.empty() && map.size() <= 4 && map.size() == m_iInitInputChannels;
    if (m_channelMapUsable) {
      for (int32_t c : map)
        if (c < 1 || c > int32_t(m_iInitInputChannels)) m_channelMapUsable = false;
      if (!m_channelMapUsable)
        LogPrint(m_logTag.c_str(), 4, 0, "channel map ignored: an entry is not a channel 1..%ud",
                 uint32_t(m_iInitInputChannels));
    }
  }
  return m_channelMapUsable;
}

void DefaultAudioProcessEngine::ClipProtection(float* samples, uint32_t count) {
  if (!m_config.smc_aec || m_config.gain_tuning == 0) return;
  ++m_callCount;
  // The samples are still in the device's layout here.
  const uint32_t channels = m_iInitInputChannels ? m_iInitInputChannels : 1;
  const uint32_t watch = channels >= 2 ? 1 : 0;
  bool clipping = false;
  for (uint32_t i = watch; i < count; i += channels)
    if (std::fabs(samples[i]) > m_config.max_value) {
      clipping = true;
      break;
    }
  m_clipCount = clipping ? m_clipCount + 1 : 0;
  if (m_clipCount >= kClipBuffers) m_tuningGainDb = m_config.gain_tuning;
  if (m_callCount % kTuningPeriod == 0) {
    m_tuningGainDb = 0;
    m_callCount = 0;
  }
  if (m_tuningGainDb != 0) {
    LogPrint(m_logTag.c_str(), 8, 0, "Gain tuning: %d", m_tuningGainDb);
    const float g = std::pow(10.0f, float(m_tuningGainDb) / 20.0f);
    for (uint32_t i = 0; i < count; ++i) samples[i] *= g;
  }
}

void DefaultAudioProcessEngine::AsyncWriteNearInput(float* samples, uint32_t* count) {
  if (!samples || !count) return;
  const char* tag = m_logTag.c_str();
  // 1., 2.
  if (m_selfMonitor) m_selfMonitor->UpdataTime(m_apoid, ClassId());
  LogPrint(tag, 9, 0, "[%s] [%p] AsyncWriteNearInput, m_sevCurrState = [%s], *frameCount = [%d]...",
           m_role.c_str(), static_cast<void*>(this), m_sevCurrState.mode.c_str(), int(*count));
  // 3.
  if (*count > kMaxSamples) {
    LogPrint(tag, 4, 0, "The input data size is too large to be processed");
    return;
  }
  const uint32_t n = *count;
  const uint32_t init = m_iInitInputChannels ? m_iInitInputChannels : 1;
  // Where this block lies on the clock: its time stamp, or right after the
  // block before when the audio engine gave none.
  m_nearPosition = m_nearTimeValid ? ClockFrame(m_nearTime) : m_nearCounted;
  m_nearCounted = m_nearPosition + (m_sampleRate ? uint64_t(n / init) * kTimelineRate / m_sampleRate : 0);
  // 4. Channel map, only when every entry names a channel of the input.
  if (ValidChannelMap()) {
    TransChannel(m_config.channel, samples, n);
    LogPrint(tag, 8, 0, "TransChannel finished...");
  }
  // 5. Gain by connection type.
  const float level = m_captureMasterLevelDb;
  const MicGain gain = EndpointMicGain(m_config, m_deviceType, level);
  if (m_deviceType == "unknown") {
    LogPrint(tag, 8, 0, "captureMasterLevelDB  =  %f   Config::default_gain = %f ", double(level),
             double(m_config.default_gain));
  } else if (m_deviceType == "3.5mm" || m_deviceType == "usb") {
    LogPrint(tag, 8, 0, "headset_gain  =  %f  Config::default_gain = %f ",
             double(m_deviceType == "3.5mm" ? m_config.headset_gain : m_config.usb_gain),
             double(m_config.default_gain));
    if (m_deviceType == "3.5mm" && m_config.rtk_gain)
      LogPrint(tag, 8, 0, "rtk_gain  =  %f  Config::default_gain = %f ", double(gain.db),
               double(m_config.default_gain));
  }
  if (gain.applies && gain.db != 0.0f) AdjustGain(samples, gain.db, 0.0f, n);
  // 6.
  LogPrint(tag, 8, 0, "AdjustGain finished...");
  const bool dumping = m_role == "MASTER" || m_config.multi_instance;
  if (dumping && m_dump) m_dump->Write(0, samples, int32_t(n), m_config.dumps, m_config.dumps);
  // 7.
  ClipProtection(samples, n);
  // 8. The detector takes 480 frames; a shorter buffer is completed with zeros.
  if (m_speakerDetector) {
    float* det = m_workBuffer.data();
    const uint32_t ch = init;
    const uint32_t frames = n / ch;
    const uint32_t second = ch >= 2 ? 1 : 0;
    for (uint32_t f = 0; f < kDetectorFrames; ++f) {
      det[f] = f < frames ? samples[f * ch] : 0.0f;
      det[kDetectorFrames + f] = f < frames ? samples[f * ch + second] : 0.0f;
    }
    m_speakerDetector->Process(det, int32_t(2 * kDetectorFrames));
  }
  // 9.
  m_bypass = UpdataMode();
  LogPrint(tag, 8, 0, "m_iInitInputChannels [%d]", int(m_iInitInputChannels));
  if (m_deviceCapture && !m_secondEndpointId.empty()) m_deviceCapture->Wake();

  m_nearLayout = NearLayout::Copy;
  m_nearMappedChannels = 0;
  VoxpipeApi& api = Voxpipe();
  auto passThrough = [&] {
    void* task = m_pipelineSlots[size_t(m_curSlot)].task;
    if (task && api.clean_buffer) api.clean_buffer(task, 10);
    std::memcpy(m_nearBuffer.data(), samples, n * sizeof(float));
    if (m_config.wfc_cam && m_inputChannels == 4) {
      LogPrint(tag, 8, 0, "AsyncWriteNearInput: m_wfc_activate = %d", m_wfc_activate ? 1 : 0);
      WfcChannelCopy(m_nearBuffer.data(), int(n / 4), 4, m_wfc_activate);
    }
    LogPrint(tag, 8, 0, "AsyncWriteNearInput: By Pass...");
  };
  // 10. The loopback thread is woken all the same, so that it keeps up
  // with the clock while nothing takes its packets.
  if (m_bypass) {
    passThrough();
    PublishNearAndWake();
    return;
  }
  // 11.
  SwitchMode();
  const uint32_t wanted = m_curWanted;
  const bool headsetMono =
      m_iInitInputChannels < 2 && (m_deviceType == "bt" || m_deviceType == "usb");
  if ((m_inputChannels == 3 || m_inputChannels == 4) && wanted != 0) {
    const uint32_t frames = n / m_inputChannels;
    // A mapping that would not fit the near buffer is not made: the buffer
    // passes unprocessed.
    if (size_t(wanted) * frames > kMaxSamples) {
      m_bypass = true;
      passThrough();
      return;
    }
    int32_t strategy;
    if (m_config.wfc_cam) {
      strategy = m_wfc_activate ? 0 : 3;
      LogPrint(tag, 8, 0, "m_convertStrategy = %d,  m_wfc_activate = %d", strategy,
               m_wfc_activate ? 1 : 0);
    } else if (m_config.enable_doa_3d) {
      strategy = 0;
      LogPrint(tag, 8, 0, "DOA 3D case m_convertStrategy is 0");
    } else {
      strategy = m_inputChannels == 3 ? 0 : (m_modelSet ? m_modelSet->m_convertStrategy : 1);
    }
    m_convertStrategy = strategy;
    LogPrint(tag, 8, 0, "m_convertStrategy = %d", strategy);
    ConvertChannels(samples, m_inputChannels, m_nearBuffer.data(), wanted, frames, strategy);
    *count = wanted * frames;
    m_nearLayout = NearLayout::Mapped;
    m_nearMappedChannels = wanted;
  } else if (headsetMono) {
    if (size_t(n) * 2 > kMaxSamples) {
      m_bypass = true;
      passThrough();
      return;
    }
    for (uint32_t i = 0; i < n; ++i) m_nearBuffer[2 * i] = m_nearBuffer[2 * i + 1] = samples[i];
    *count = 2 * n;
    m_nearLayout = NearLayout::Doubled;
    LogPrint(tag, 9, 0, "AsyncWriteNearInput, Device type [%s], *frameCount = %d",
             m_deviceType.c_str(), int(*count));
  } else if (m_config.spacial_rev && m_sevCurrState.mode == "special" &&
             (m_iInitInputChannels == 2 || m_iInitInputChannels == 4)) {
    uint32_t i = 0;
    for (; i + 1 < n; i += 2) {
      m_nearBuffer[i] = samples[i + 1];
      m_nearBuffer[i + 1] = samples[i];
    }
    if (i < n) m_nearBuffer[i] = samples[i];
  } else {
    std::memcpy(m_nearBuffer.data(), samples, n * sizeof(float));
  }
  // 12.
  PublishNearAndWake();
  // 13.
  if (m_curIsSync) LogPrint(tag, 8, 0, "Need to use sync write data");
}

void DefaultAudioProcessEngine::PublishNearAndWake() {
  m_lastNearWrite.store(m_services.perfCounter ? m_services.perfCounter() : 0, std::memory_order_relaxed);
  m_farRenderLevel.store(m_renderMasterLevel, std::memory_order_relaxed);
  m_farNearEnd.store(m_nearCounted, std::memory_order_relaxed);
  m_farGate.store(FarGateNow(), std::memory_order_release);
  if (m_loopbackCapture) m_loopbackCapture->Wake();
}

uint32_t DefaultAudioProcessEngine::FarGateNow() const {
  uint32_t gate = 0;
  if (!m_bypass && m_pipelineSlots[size_t(m_curSlot)].isRefer && m_initialised && m_sevCurrState.aec_status)
    gate |= kFarAccept;
  if ((m_role == "MASTER" || m_config.multi_instance) && m_dump) gate |= kFarDump;
  if (m_curIsSync) gate |= kFarSync;
  return gate;
}

void DefaultAudioProcessEngine::AsyncWriteFarInput(float* samples, uint32_t* count) {
  const char* tag = m_logTag.c_str();
  LogPrint(tag, 9, 0, "AsyncWriteFarInput...");
  if (!samples || !count) return;
  // With a loopback capture the far input comes from its thread, which
  // goes by what the last near block published; without one it comes
  // from the auxiliary input on the real-time thread, which reads the
  // state as it is.
  const uint32_t gate = m_loopbackCapture ? m_farGate.load(std::memory_order_acquire) : FarGateNow();
  if (!(gate & kFarAccept)) {
    LogPrint(tag, 8, 0, "AsyncWriteFarInput: By Pass...");
    m_referActive = false;
    return;
  }
  m_referActive = true;
  const int64_t freq = m_perfFrequency > 0 ? m_perfFrequency : 1;
  const int64_t now = m_services.perfCounter ? m_services.perfCounter() : 0;
  if ((now - m_lastNearWrite.load(std::memory_order_relaxed)) * 1000 / freq > kReferMaxAgeMs) {
    LogPrint(tag, 8, 0, "AsyncWriteFarInput: write far input pass...");
    return;
  }
  if (gate & kFarDump) m_dump->Write(1, samples, int32_t(*count), m_config.dumps, m_config.dumps);
  if (!(gate & kFarSync)) return;
  if (!m_task) {
    LogPrint(tag, 4, 0, "AsyncWriteFarInput: qktask_sync is empty.");
    return;
  }
  if (!m_sync_referQueue) return;
  SetVolume();
  m_sync_referQueue->Enqueue(samples, int32_t(std::min<uint32_t>(*count, INT32_MAX)));
  if (m_referEvent) m_referEvent->set();
}

void DefaultAudioProcessEngine::AsyncWriteFarPacket(float* samples, uint32_t* count, uint64_t time) {
  if (!m_loopbackTimeline) {
    AsyncWriteFarInput(samples, count);
    return;
  }
  const char* tag = m_logTag.c_str();
  LogPrint(tag, 9, 0, "AsyncWriteFarInput...");
  if (!samples || !count) return;
  // Every packet goes on the timeline: whether a block takes its reference
  // is decided on the real-time thread, by the state of that block.
  const uint32_t gate = m_farGate.load(std::memory_order_acquire);
  if (!(gate & kFarAccept)) LogPrint(tag, 8, 0, "AsyncWriteFarInput: By Pass...");
  const uint64_t position = ClockFrame(time);
  // The age rule on the clock: a packet more than 100 ms past the last near
  // block is not kept (before the first one there is nothing to go by).
  const uint64_t nearEnd = m_farNearEnd.load(std::memory_order_relaxed);
  if (nearEnd != kNoNearBlock && position > nearEnd + kReferMaxAgeMs * kTimelineRate / 1000) {
    LogPrint(tag, 8, 0, "AsyncWriteFarInput: write far input pass...");
    return;
  }
  if ((gate & kFarAccept) && (gate & kFarDump))
    m_dump->Write(1, samples, int32_t(*count), m_config.dumps, m_config.dumps);
  const ReferenceTimeline::WriteResult r = m_loopbackTimeline->Write(samples, *count / 2, position);
  if (r.padded) {
    m_referPadded += r.padded;
    LogPrint(tag, 5, 0, "AsyncWriteFarInput: %ud loopback frames before %ud missing, silence in their place (%ud in all)",
             r.padded, uint32_t(position), uint32_t(m_referPadded));
  }
  if (r.dropped) {
    m_referDropped += r.dropped;
    LogPrint(tag, 5, 0, "AsyncWriteFarInput: %ud loopback frames from %ud dropped (%ud in all)", r.dropped,
             uint32_t(position), uint32_t(m_referDropped));
  }
}

void DefaultAudioProcessEngine::TakeTimelineReference(uint64_t position) {
  const uint32_t r = m_referBlockSize;
  const uint32_t gate = FarGateNow();
  m_referActive = (gate & kFarAccept) != 0;
  if (!(gate & kFarAccept) || !(gate & kFarSync)) {
    std::fill_n(m_referBuffer.begin(), r, 0.0f);
    return;
  }
  if (m_loopbackTimeline->Read(position, m_referBuffer.data(), r / 2)) {
    SetVolume();
    return;
  }
  // The stream holds the block's packets by now (its next block was
  // recorded after them), but the thread this block woke has not run yet:
  // on a loaded machine a late real-time thread catches up several buffers
  // before it. The packets up to the block's end are taken here instead, in
  // their places; later ones wait in the stream, so that the timeline's
  // room ahead of this block is not spent on them.
  if (m_loopbackCapture) {
    m_loopbackCapture->DrainNow(this, (position + r / 2) * 625 / 3);
    if (m_loopbackTimeline->Read(position, m_referBuffer.data(), r / 2)) {
      SetVolume();
      return;
    }
  }
  ++m_referMissing;
  LogPrint(m_logTag.c_str(), 5, 0,
           "AsyncReadOutput: no loopback reference at %ud, silence in its place (%ud blocks in all)",
           uint32_t(position), uint32_t(m_referMissing));
}

void DefaultAudioProcessEngine::SyncWriteInput(float* samples, uint32_t* count) {
  if (!samples || !count || !m_deviceCapture || m_secondEndpointId.empty()) return;
  LogPrint("config", 7, 0, "DefaultAudioProcessEngine::SyncWriteInput");
  if (m_sync_MixInPutQueue)
    m_sync_MixInPutQueue->Enqueue(samples, int32_t(std::min<uint32_t>(*count, INT32_MAX)));
}

void DefaultAudioProcessEngine::SetVolume() {
  const float s = m_loopbackCapture ? m_farRenderLevel.load(std::memory_order_relaxed) : m_renderMasterLevel;
  if (s == m_lastRenderScalar || s < 0.0f || s > 100.0f) {
    LogPrint(m_logTag.c_str(), 9, 0, "SetVolume: renderMasterLevelScalar = [%f], exit.", double(s));
    return;
  }
  LogPrint(m_logTag.c_str(), 9, 0, "SetVolume: prev = [%f], curr = [%f]", double(m_lastRenderScalar),
           double(s));
  m_lastRenderScalar = s;
  // The modules are updated on the real-time thread, between two runs.
  m_pendingVolume.store(int32_t(s), std::memory_order_release);
}

void DefaultAudioProcessEngine::SendPendingVolume() {
  const int32_t volume = m_pendingVolume.exchange(-1, std::memory_order_acq_rel);
  if (volume < 0) return;
  const std::string text = BuildAecVolumeParam(volume);
  void* task = m_pipelineSlots[size_t(m_curSlot)].task;
  if (Voxpipe().set_module_parameter) Voxpipe().set_module_parameter(task, text.c_str());
  LogPrint(m_logTag.c_str(), 9, 0, "Set Volume : %s", text.c_str());
}

void DefaultAudioProcessEngine::AsyncReadOutput(float* samples, uint32_t* count) {
  if (!samples || !count) return;
  const char* tag = m_logTag.c_str();
  LogPrint(tag, 9, 0, "AsyncReadOutput, *frameCount = [%d]", int(*count));
  // 2.
  if (*count > kMaxSamples) {
    LogPrint(tag, 4, 0, "The output data size is too large to be outputed");
    return;
  }
  uint32_t n = *count;
  const bool dumping = m_role == "MASTER" || m_config.multi_instance;
  // 3.
  if (m_bypass) {
    m_held.valid = false;
    if (m_loopbackTimeline) m_loopbackTimeline->Follow(m_nearPosition);
    LogPrint(tag, 8, 0, "AsyncReadOutput: By Pass...");
    std::memcpy(samples, m_nearBuffer.data(), n * sizeof(float));
    if (dumping && m_dump) m_dump->Write(2, samples, int32_t(n), m_config.dumps, m_config.dumps);
    return;
  }
  VoxpipeApi& api = Voxpipe();
  void* task = m_pipelineSlots[size_t(m_curSlot)].task;
  const uint32_t r = m_referBlockSize;
  auto takeReference = [&](const char* shortLine) {
    if (!m_sync_referQueue || m_sync_referQueue->Dequeue(m_referBuffer.data(), int32_t(r)) <
                                  int32_t(r)) {
      if (shortLine) LogPrint(tag, 8, 0, "%s", shortLine);
      std::fill_n(m_referBuffer.begin(), r, 0.0f);
    }
  };
  // The adapter's 10 ms blocks of one buffer through the task, block k with
  // the reference refer(k) leaves in m_referBuffer. The adapter moves the
  // blocks to the front of source; a buffer it cannot take goes out as it
  // came.
  auto throughAdapter = [&](float* source, auto&& refer) {
    int32_t m = int32_t(n);
    if (!m_dataIn_adapter->PutInput(source, m)) {
      std::memcpy(m_outputBuffer.data(), source, n * sizeof(float));
      return;
    }
    const int32_t block = m_dataIn_adapter->Block();
    const int32_t u = block > 0 ? m / block : 0;
    LogPrint(tag, 8, 0, "m_dataIn_adapter: len = %d, cnt = %d", m, u);
    for (int32_t k = 0; k < u; ++k) {
      refer(k);
      if (api.audio_process_float)
        api.audio_process_float(task, source + size_t(k) * size_t(block), size_t(block), m_referBuffer.data(), r,
                                m_workBuffer.data());
      m_dataIn_adapter->PutOutput(m_workBuffer.data(), block);
    }
    m_dataIn_adapter->GetOutput(m_outputBuffer.data(), int32_t(n));
  };
  if (!task) {
    // 4.
    LogPrint(tag, 4, 0, "qktask is empty.");
    m_held.valid = false;
    if (m_loopbackTimeline) m_loopbackTimeline->Follow(m_nearPosition);
    std::memcpy(m_outputBuffer.data(), m_nearBuffer.data(), n * sizeof(float));
  } else if (m_dataIn_adapter && m_loopbackTimeline) {
    // 5., one call later: the buffer held since the last call goes through
    // the adapter now, each of its 10 ms blocks with the reference of that
    // block's own time, which the loopback thread took after the buffer woke
    // it; this buffer waits in its place. The first buffer of a run (or
    // after a change of layout) goes out as silence.
    SendPendingVolume();
    if (!m_held.Fits(n, m_nearLayout, m_nearMappedChannels)) {
      std::fill_n(m_outputBuffer.begin(), n, 0.0f);
    } else {
      // The adapter's blocks start this many frames before the held buffer.
      const uint64_t queued = uint64_t(m_dataIn_adapter->InputFill()) / 2;
      const uint64_t back = m_sampleRate ? queued * kTimelineRate / m_sampleRate : 0;
      const uint64_t at = m_held.position > back ? m_held.position - back : 0;
      throughAdapter(m_heldNear.data(),
                     [&](int32_t k) { TakeTimelineReference(at + uint64_t(k) * (kTimelineRate / 100)); });
    }
    std::memcpy(m_heldNear.data(), m_nearBuffer.data(), n * sizeof(float));
    m_held = {true, n, m_nearPosition, m_nearLayout, m_nearMappedChannels};
  } else if (m_dataIn_adapter) {
    // 5.
    SendPendingVolume();
    throughAdapter(m_nearBuffer.data(), [&](int32_t) { takeReference("m_sync_referQueue is null"); });
  } else {
    // 6.
    SendPendingVolume();
    const bool timeline = m_loopbackTimeline != nullptr;
    if (!timeline) takeReference(nullptr);
    const float* nearInput = m_nearBuffer.data();
    const bool mixing = is_mix_model(m_curModelType) && m_deviceCapture && !m_secondEndpointId.empty();
    if (mixing) {
      const int32_t ch = m_secondFormat.channels > 0 ? m_secondFormat.channels : 1;
      int32_t secondLen = m_secondFormat.samples10ms;
      const size_t capacity = m_secondBuffer.size();
      // A block that would not fit the second-endpoint buffer is zeros.
      if (secondLen <= 0 || size_t(secondLen) > capacity ||
          !m_sync_MixInPutQueue ||
          m_sync_MixInPutQueue->Dequeue(m_secondBuffer.data(), secondLen) < secondLen) {
        LogPrint(tag, 8, 0, "m_sync_MixInPutQueue->dequeue:m_Internal_len [%d]", secondLen);
        std::fill(m_secondBuffer.begin(), m_secondBuffer.end(), 0.0f);
      }
      if (m_secondConverter && secondLen > 0 && size_t(secondLen) <= capacity) {
        const int32_t outLen = ch * int32_t(m_sampleRate / 100);
        if (outLen > 0 && size_t(outLen) <= capacity) {
          try {
            m_secondConverter->Convert(m_secondBuffer.data(), secondLen, m_workBuffer.data(),
                                       outLen, 0);
            std::memcpy(m_secondBuffer.data(), m_workBuffer.data(), size_t(outLen) * sizeof(float));
            secondLen = outLen;
          } catch (const std::exception& e) {
            LogPrint(tag, 4, 0, "sample rate convert falied, msg: [%s]", e.what());
          } catch (...) {
            LogPrint(tag, 4, 0, "sample rate convert falied, msg: [%s]", "Unknown exception");
          }
        } else {
          std::fill(m_secondBuffer.begin(), m_secondBuffer.end(), 0.0f);
        }
      }
      const size_t mixLen = size_t(m_sampleRate / 100) * m_inputChannels;
      // The pipeline reads n samples of the mix block: one that would not
      // fit the mix buffer is zeros.
      if (mixLen > m_mixBuffer.size() || n > m_mixBuffer.size()) {
        std::fill(m_mixBuffer.begin(), m_mixBuffer.end(), 0.0f);
        std::fill_n(m_workBuffer.begin(), n, 0.0f);
        nearInput = m_workBuffer.data();
      } else {
        for (size_t k = 0; k < mixLen / 2; ++k) {
          const size_t at = k * size_t(ch);
          m_mixBuffer[2 * k] = m_nearBuffer[2 * k];
          m_mixBuffer[2 * k + 1] = at < capacity ? m_secondBuffer[at] : 0.0f;
        }
        if (dumping && m_dump) m_dump->Write(3, m_mixBuffer.data(), int32_t(mixLen), 2, m_config.dumps);
        nearInput = m_mixBuffer.data();
      }
    }
    if (timeline) {
      // The block held since the last call is processed now, with the
      // reference of its own time, which the loopback thread took after
      // that block woke it; this block waits in its place. The first block
      // of a run (or after a change of layout) goes out as silence.
      if (m_held.Fits(n, m_nearLayout, m_nearMappedChannels)) {
        TakeTimelineReference(m_held.position);
        if (!mixing && m_delayBuffer) m_delayBuffer->Process(m_referBuffer.data(), m_referBuffer.data(), r);
        if (api.audio_process_float)
          api.audio_process_float(task, m_heldNear.data(), n, m_referBuffer.data(), r, m_outputBuffer.data());
      } else {
        std::fill_n(m_outputBuffer.begin(), n, 0.0f);
      }
      std::memcpy(m_heldNear.data(), nearInput, n * sizeof(float));
      m_held = {true, n, m_nearPosition, m_nearLayout, m_nearMappedChannels};
    } else {
      if (!mixing && m_delayBuffer) m_delayBuffer->Process(m_referBuffer.data(), m_referBuffer.data(), r);
      if (api.audio_process_float)
        api.audio_process_float(task, nearInput, n, m_referBuffer.data(), r, m_outputBuffer.data());
    }
    LogPrint(tag, 8, 0,
             "AsyncReadOutput: this APO is default device,Sync write data to the queue,*frameCount = %d",
             int(n));
  }
  // 7. Back to the device layout, as the near input was laid out.
  const float* res = m_outputBuffer.data();
  if (m_nearLayout == NearLayout::Mapped) {
    const uint32_t w = m_nearMappedChannels;
    const uint32_t inCh = m_inputChannels;
    const uint32_t frames = w ? n / w : 0;
    for (uint32_t f = 0; f < frames && size_t(f + 1) * inCh <= kMaxSamples; ++f) {
      const float* in = res + size_t(f) * w;
      float* out = samples + size_t(f) * inCh;
      out[0] = in[0];
      out[1] = in[1];
      if (inCh == 3) out[2] = w == 2 ? in[0] : in[2];
      if (inCh == 4) {
        out[2] = in[0];
        out[3] = in[1];
      }
    }
    *count = frames * inCh;
  } else if (m_nearLayout == NearLayout::Doubled) {
    n /= 2;
    for (uint32_t i = 0; i < n; ++i) samples[i] = res[2 * i];
    *count = n;
    LogPrint(tag, 9, 0, "AsyncReadOutput, Device type: [%s], *frameCount: [%d]",
             m_deviceType.c_str(), int(n));
  } else {
    std::memcpy(samples, res, n * sizeof(float));
  }
  // 8.
  if (dumping && m_dump) m_dump->Write(2, samples, int32_t(*count), m_config.dumps, m_config.dumps);
  // 9.
  RenderLevelFeedback();
}

void DefaultAudioProcessEngine::RenderLevelFeedback() {
  if (!m_config.enable_noise_gain) return;
  const std::string& mode = m_sevCurrState.mode;
  if (mode != "shared" && mode != "private") return;
  const char* tag = m_logTag.c_str();
  const float v = m_renderVolumeValue;
  LogPrint(tag, 9, 0, "render_value = %.2f", double(v));
  if (!m_renderVolume) {
    LogPrint(tag, 4, 0, "pEndpointVolume is null");
    return;
  }
  if (m_stopAlgVolume && *m_stopAlgVolume) return;
  const float target = std::clamp(m_renderStartDb + v, m_renderMinDb, m_renderMaxDb);
  float current = 0.0f;
  if (!m_renderVolume->GetMasterLevelDb(current)) return;
  const float lastSet = m_algRenderLevel ? *m_algRenderLevel : m_renderStartDb;
  if (current != lastSet) {
    if (m_stopAlgVolume) *m_stopAlgVolume = true;
    LogPrint(tag, 5, 0, "stop set render level by algorithm...");
  } else if (std::fabs(target - current) > 1.0f) {
    m_renderVolume->SetMasterLevelDb(target);
    if (m_algRenderLevel) *m_algRenderLevel = target;
    LogPrint(tag, 5, 0, "set level: %.4f dB", double(target));
  } else {
    LogPrint(tag, 8, 0, "ignore gain set: %.2f dB", double(target));
  }
}

bool DefaultAudioProcessEngine::UpdataMode() {
  const int32_t result = PollServiceState();
  if (result < 0) {
    LogPrint(m_logTag.c_str(), 9, 0, "UpdataMode < 0");
    return true;
  }
  const bool rateOk = m_sampleRate == 16000 || m_sampleRate == 44100 || m_sampleRate == 48000;
  const bool run = m_pipelineSlots[size_t(m_curSlot)].task && rateOk && DisplayState().load() != 0 &&
                   (m_sevCurrState.mode != "environmental" || m_nodes.eq) && m_modelSet;
  if (!run)
    LogPrint(m_logTag.c_str(), 9, 0,
             "UpdataMode: m_sevCurrState.mode = %s, m_mode_mapto_pipeline[m_sevCurrState.mode] = %d",
             m_sevCurrState.mode.c_str(), m_curSlot);
  return !run;
}

}  // namespace micfx

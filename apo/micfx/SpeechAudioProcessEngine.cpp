/*
 * Describes a speech pipeline as a text document, gives it to a processing task and moves audio
 * through it by way of three queues. The near write lays the caller's samples out for the pipeline
 * and queues them, the far write queues the reference, and the output step does the processing and
 * returns results in the caller's layout. InitEngine must come first, because it creates the
 * queues. A near write must precede its output step, since it leaves behind the layout, and
 * sometimes a changed sample count, that the output step turns back.
 */
#include "SpeechAudioProcessEngine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "AddressRegistry.h"
#include "ChannelMap.h"
#include "DefaultAudioProcessEngine.h"
#include "LogPrint.h"
#include "PipelineDescription.h"
#include "PipelineModules.h"
#include "RegMonitors.h"
#include "VoxpipeApi.h"
#include "platform/ipc.h"

namespace micfx {

namespace {
bool SupportedRate(uint32_t rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}
// The task's delay line, in ms.
constexpr int kTaskDelayMs = 30;
// Reference samples above which a waiting output step is woken.
constexpr int32_t kReferWake = 960;
// The one buffer size whose output step waits for its reference.
constexpr uint32_t kWaitingCount = 1024;
constexpr int kReferWaitMs = 5;
}  // namespace

std::atomic<uint32_t>& SpeechAudioProcessEngine::PostureCounter() {
  static std::atomic<uint32_t> counter{0};
  return counter;
}

SpeechAudioProcessEngine::SpeechAudioProcessEngine(std::string logTag, std::string captureId,
                                                   bool constructFlag)
    : AudioProcessEngine(std::move(logTag), std::move(captureId), constructFlag),
      m_services(GetEngineServices()),
      m_modelSet(std::make_unique<CModelSetSpeech>(m_config, m_services.client)) {}

SpeechAudioProcessEngine::~SpeechAudioProcessEngine() {
  // Stopped first, because AskService runs on the worker and uses members of this object.
  // ReleaseEngine then ends the task before the record its module looks up is withdrawn and freed.
  m_service.Stop();
  ReleaseEngine();
  // The module looks the record up by address: it leaves the table first.
  if (m_doaHeld) ReleaseAddress(reinterpret_cast<uint64_t>(m_doa.get()));
  m_doaHeld = false;
  m_doa.reset();
}

std::string SpeechAudioProcessEngine::SpeechParam(const std::string& moduleName) {
  nlohmann::json inner;
  // The module gets the record's address as a plain number, so m_doa must not be replaced while a
  // task may still use this document. Without a record the number is 0.
  inner["DOA_STRU"] = uint64_t(reinterpret_cast<uintptr_t>(m_doa.get()));
  ModeAttr attr;
  if (m_modelSet && m_modelSet->GetModeAttr("speech", attr))
    inner["model_path"] = attr.selected.model_path;
  nlohmann::json param;
  param[moduleName] = inner;
  return param.dump();
}

int SpeechAudioProcessEngine::InitEngine(uint32_t inputChannels, uint32_t referChannels,
                                         uint32_t sampleRate, uint32_t initRecordSize,
                                         uint32_t maxFrameCount, int32_t isAsync) {
  const char* tag = m_logTag.c_str();
  // 1.
  LogPrint(tag, 9, 0, "InitEngine...");
  m_inputChannels = m_iInitInputChannels = inputChannels;
  m_referChannels = referChannels;
  m_sampleRate = sampleRate;
  m_initRecordSize = initRecordSize;
  m_maxFrameCount = maxFrameCount;
  m_isAsync = isAsync;
  // 2.
  if (m_config.enable_doa_3d) {
    m_doaMonitor = CDoaRegMonitor::GetInstance();
    // Kept over a repeated InitEngine, so an address already given out stays valid.
    if (!m_doa) m_doa = std::make_unique<DoaStru>(DoaStru{0, 0.0f, 0.0f, 0.0f});
  }
  // 3.
  if (m_modelSet) m_modelSet->InitModelMap(m_capture_id, {}, {});
  // 4.
  if (m_callbacks[1]) m_callbacks[1](&m_dumpSwitch);
  if (m_services.makeDump) m_dump = m_services.makeDump(m_dumpSwitch != 0, "speech");
  // 5.
  m_referEvent = platform::ipc::Event::create(false, false);
  if (ServiceClient* client = m_services.client.get()) {
    std::string type;
    if (client->GetDeviceType(m_capture_id, type) >= 0) m_deviceType = type;
  }
  if (m_doa && m_services.client && !m_service.Running() &&
      !m_service.Start([this](const SpeechQuery& q, SpeechAnswer& a) { AskService(q, a); }))
    LogPrint(tag, 4, 0, "cannot start the service worker: no posture or angle reaches the service");
  // 6.
  LogPrint(tag, 9, 0, "qorvak_new_qktask++++++");
  if (!m_task) m_task = m_taskManager.GetTask();
  // 7.
  const bool four = inputChannels == 4 && m_config.speech_4mic;
  // Four microphones need both a four-channel input and the option; any other input, mono
  // included, runs as two.
  m_mics = four ? 4 : 2;
  m_pipelineRate = sampleRate == 16000 ? 16000 : 48000;
  // A 16000 Hz pipeline takes the stream's own 10 ms buffers; the others
  // take 480-frame blocks, which the task brings to 48000 Hz.
  m_blockFrames = m_pipelineRate / 100;
  // 8.
  m_nearQueue = std::make_unique<BufferQueue>(int32_t(m_mics));
  m_nearQueue->SetName("Input");
  m_referQueue = std::make_unique<BufferQueue>(2);
  m_referQueue->SetName("Refer");
  m_resultQueue = std::make_unique<BufferQueue>(int32_t(m_mics));
  m_resultQueue->SetName("Output");
  // 9. Buffers of another size are smoothed into whole blocks by one block
  // of zeros ahead of the results: the caller gets one block of silent
  // frames (a x 480 samples in its own layout at 48000 Hz), then every
  // result once. Less would let the results run short, more would only add
  // latency.
  if (maxFrameCount != m_blockFrames) {
    // For stereo buffers of 512 frames (1024 samples) at 48000 Hz, the queue starts with 960
    // zeros. The first call processes one block of 960, keeps 64 near samples and leaves 960 + 960
    // - 1024 = 896 results. While reads match writes, the near remainder and the results left add
    // up to 960 after each call. On call 15 the near queue holds 1920, so two blocks run and the
    // cycle starts again.
    const uint32_t zeros = m_mics * m_blockFrames;
    std::fill_n(m_workBuffer.begin(), zeros, 0.0f);
    m_resultQueue->Enqueue(m_workBuffer.data(), int32_t(zeros));
    LogPrint(tag, 5, 0, "frame block size != %ud", inputChannels * m_blockFrames);
  }
  // 10. The record is in the address table before its number is written.
  if (m_doa && !m_doaHeld) {
    HoldAddress(reinterpret_cast<uint64_t>(m_doa.get()), sizeof(DoaStru), QK_ADDR_DOA_RECORD);
    m_doaHeld = true;
  }
  common_param cp{int32_t(m_pipelineRate), int32_t(m_mics), int32_t(referChannels), 0, 10, 1, 1};
  io_desc io{1, "", "", ""};
  ModulePtr speech = four ? ModulePtr(std::make_shared<Speech4MicModule>())
                          : ModulePtr(std::make_shared<Speech2MicModule>());
  speech->SetParam(SpeechParam(speech->GetModuleName()));
  PipelineDescription d;
  d.SetCommonParam(&cp).SetIoDesc(&io);
  d.AddModule(std::make_shared<InputModule>()).AddModule(speech).AddModule(
      std::make_shared<OutputModule>());
  // The file's parameters are merged before the document is written, so they are part of the text
  // the task receives.
  if (m_config.config_file_loaded) {
    const std::string path = FindConfigFile(m_config.config_dir, "QOR_CG_*");
    if (!path.empty()) d.LoadMergeParams(path);
  }
  m_document = WritePipelineDescription(d);
  // 11.
  LogPrint(tag, 9, 0, "Generate speech pipline %s", m_document.c_str());
  VoxpipeApi& api = Voxpipe();
  // The task and each API entry are tested before use. Without a task the engine still runs: the
  // output step passes the near samples through.
  if (m_task) {
    if (api.reset_pipeline) api.reset_pipeline(m_task, m_document.c_str());
    if (api.set_channels) api.set_channels(m_task, int(m_mics));
    if (api.set_far_channels) api.set_far_channels(m_task, int(referChannels));
  }
  LogPrint(tag, 7, 0, "qorvak set channel = %ud", m_mics);
  // 12.
  const uint32_t taskRate = SupportedRate(sampleRate) ? sampleRate : 48000;
  if (m_task) {
    if (api.set_samplerate) api.set_samplerate(m_task, int(taskRate));
    if (api.set_far_samplerate) api.set_far_samplerate(m_task, int(taskRate));
  }
  if (SupportedRate(sampleRate))
    LogPrint(tag, 7, 0, "qorvak set samplerate = %ud", sampleRate);
  else
    LogPrint(tag, 5, 0, "qorvak set default samplerate = { 48000 }");
  // 13.
  if (m_task && api.set_delay_ms) api.set_delay_ms(m_task, kTaskDelayMs);
  // 14. Without the 80-byte block the audio engine gives no reference: the
  // output step reads it from a loopback capture, one packet per call.
  if (initRecordSize != 80 && !m_loopbackCapture && m_services.makeLoopback) {
    m_loopbackCapture = m_services.makeLoopback();
    if (m_loopbackCapture) {
      if (m_loopbackCapture->Init() < 0)
        LogPrint(tag, 4, 0, "Failed to initialize speech capture client from sound card.");
      m_loopbackCapture->Start();
    }
  }
  // 15.
  LogPrint(tag, 9, 0, "AudioProcessEngine with para...");
  // 16.
  if (m_config.wfc_cam && !m_cameraReader) {
    LogPrint(tag, 9, 0, "start read reg thread...");
    m_cameraReader = std::make_unique<CameraStreamReader>(m_logTag, &m_cameraActive);
    m_cameraReader->Start();
  }
  return 0;
}

// On the worker. A failed posture request gives -1 for both angles.
void SpeechAudioProcessEngine::AskService(const SpeechQuery& q, SpeechAnswer& a) {
  ServiceClient* client = m_services.client.get();
  // The call takes a 32-bit integer, so the float's bit pattern is sent, not a rounded value: 1.0f
  // goes out as 0x3F800000.
  if (q.angle && client) client->SetRMS(std::bit_cast<uint32_t>(q.theta), q.rtt ? "RTTheta" : "Theta");
  if (!q.posture) return;
  a.posture = true;
  if (!client || client->GetPosture(a.phi, a.theta) < 0) a.phi = a.theta = -1.0f;
  // Negative angles are turned by a full circle, -90 to 270 for example, while -1 is left alone
  // because it marks a missing posture.
  if (a.phi < -1.0f) a.phi += 360.0f;
}

void SpeechAudioProcessEngine::TakeServiceAnswer() {
  const SpeechAnswer* a = m_service.Answer();
  if (!a) return;
  if (a->posture) {
    DoaStore(m_doa->phi_screen, a->phi);
    DoaStore(m_doa->theta_screen, a->theta);
    LogPrint(m_logTag.c_str(), 8, 0, "Get posture from server: phi_screen = [%f], theta_screen = [%f]",
             double(a->phi), double(a->theta));
  }
  // Given back last: a points at the worker's answer and is not read after this.
  m_service.Taken();
}

void SpeechAudioProcessEngine::Posture() {
  DoaStru& rec = *m_doa;
  DoaStore(rec.enable, uint8_t(1));
  const bool rtt = m_doaMonitor && m_doaMonitor->m_rtt_opened.load(std::memory_order_relaxed) != 0;
  const bool wake = m_doaMonitor && m_doaMonitor->m_wake_opened.load(std::memory_order_relaxed) != 0;
  if (!rtt && !wake) {
    // -1 in both fields means that no posture is known; ReportAngle tests for this pair before it
    // uses an angle.
    DoaStore(rec.phi_screen, -1.0f);
    DoaStore(rec.theta_screen, -1.0f);
  }
  // The posture is asked off the audio thread; its answer is taken one
  // buffer later (or when it comes).
  TakeServiceAnswer();
  // fetch_add returns the value before the addition, so the calls that see 0, 10, 20 and so on are
  // the ones that ask. A call counts whichever engine makes it, and even when neither mode is on.
  if (PostureCounter().fetch_add(1, std::memory_order_relaxed) % kPosturePeriod == 0) {
    if (rtt || wake) {
      m_pending.Edit().posture = true;
    } else {
      LogPrint(m_logTag.c_str(), 8, 0, "Get posture from server: phi_screen = [%f], theta_screen = [%f]",
               -1.0, -1.0);
    }
  }
  m_pending.Flush(m_service);
}

bool SpeechAudioProcessEngine::Oversized(uint32_t count) const {
  // A mono buffer is doubled into the near block and wanted twice over from
  // the results: half the limit.
  return count > kMaxSamples || (m_iInitInputChannels == 1 && count > kMaxSamples / 2);
}

void SpeechAudioProcessEngine::AsyncWriteNearInput(float* samples, uint32_t* count) {
  if (!samples || !count) return;
  const char* tag = m_logTag.c_str();
  // 1.
  LogPrint(tag, 9, 0, "AsyncWriteNearInput...");
  if (m_doa) Posture();
  // 2.
  if (Oversized(*count)) {
    LogPrint(tag, 4, 0, "The input data size is too large to be processed");
    return;
  }
  const uint32_t n = *count;
  // Zero channels are treated as one, which keeps the division below defined. The count covers all
  // channels: 1920 samples of a four-channel stream are 480 frames.
  const uint32_t a = m_iInitInputChannels ? m_iInitInputChannels : 1;
  const uint32_t frames = n / a;
  // 3.
  if (m_config.channel.size() == a && TransChannel(m_config.channel, samples, n))
    LogPrint(tag, 8, 0, "TransChannel finished...");
  // 4.
  float* nearBlock = m_nearBuffer.data();
  uint32_t nearCount = n;
  if (a == 1) {
    // A mono stream runs in a two-microphone pipeline, so 480 samples become 960.
    for (uint32_t i = 0; i < n; ++i) nearBlock[2 * i] = nearBlock[2 * i + 1] = samples[i];
    nearCount = 2 * n;
    m_layout = Layout::Doubled;
  } else if (a == m_mics) {
    std::memcpy(nearBlock, samples, size_t(n) * sizeof(float));
    m_layout = Layout::Copy;
  } else {
    int32_t strategy;
    if (m_config.wfc_cam)
      strategy = m_cameraActive.load(std::memory_order_relaxed) != 0 ? 0 : 3;
    else
      strategy = m_modelSet ? m_modelSet->m_convertStrategy : 1;
    // A strategy naming a channel the input lacks would leave silence.
    if (!ConvertStrategyServes(a, strategy)) strategy = 0;
    m_convertStrategy = strategy;
    LogPrint(tag, 8, 0, "m_convertStrategy = %d", strategy);
    ConvertChannels(samples, a, nearBlock, 2, frames, strategy);
    // The caller's count is changed as well: 480 frames of four channels come in as 1920 and leave
    // as 960. The output step expects the smaller count and restores 1920 when it spreads the
    // channels again.
    nearCount = 2 * frames;
    *count = nearCount;
    m_layout = Layout::Converted;
  }
  // 5.
  float gainDb = m_config.speech_gain;
  // With a master level of 6 dB and a coefficient of 1.5, the second step adds 3 dB. On an unknown
  // device the level itself is added too, which makes 9 dB on top of speech_gain.
  if (m_config.fake_gain) {
    if (m_deviceType == "unknown") gainDb += m_captureMasterLevelDb;
    if (m_config.coefficient != 1.0f)
      gainDb += m_captureMasterLevelDb * (m_config.coefficient - 1.0f);
  }
  if (gainDb != 0.0f) DefaultAudioProcessEngine::AdjustGain(nearBlock, gainDb, 0.0f, nearCount);
  // 6.
  if (m_dump) m_dump->Write(0, samples, int32_t(frames * a), int32_t(a), 0);
  // 7.
  if (m_isAsync == 0) {
    if (m_nearQueue) m_nearQueue->Enqueue(nearBlock, int32_t(nearCount));
  } else {
    LogPrint(tag, 4, 0, "Need to use async write data");
  }
}

void SpeechAudioProcessEngine::AsyncWriteFarInput(float* samples, uint32_t* count) {
  LogPrint(m_logTag.c_str(), 9, 0, "AsyncWriteFarInput...");
  if (!samples || !count) return;
  if (m_isAsync != 0) {
    LogPrint(m_logTag.c_str(), 4, 0, "Need to use async write data");
    return;
  }
  if (!m_referQueue) return;
  m_referQueue->Enqueue(samples, int32_t(std::min<uint32_t>(*count, kReferBufferSamples)));
  if (m_referQueue->Size() > kReferWake && m_referEvent) m_referEvent->set();
}

void SpeechAudioProcessEngine::AsyncReadOutput(float* samples, uint32_t* count) {
  if (!samples || !count) return;
  const char* tag = m_logTag.c_str();
  // 1.
  LogPrint(tag, 9, 0, "AsyncReadOutput...");
  if (Oversized(*count)) {
    LogPrint(tag, 4, 0, "The input data size is too large to be processed");
    return;
  }
  if (!m_nearQueue || !m_referQueue || !m_resultQueue) return;
  // 2.
  if (m_loopbackCapture) m_loopbackCapture->ReadSpeechPacket(this);
  // 3.
  const uint32_t a = m_iInitInputChannels ? m_iInitInputChannels : 1;
  const uint32_t wanted = a == 1 ? 2 * *count : *count;
  const int32_t block = int32_t(m_mics * m_blockFrames);
  const uint32_t r = std::min<uint32_t>(m_referChannels, 2);
  const int32_t referBlock = int32_t(r * m_blockFrames);
  float* nearBlock = m_nearBuffer.data();
  float* resultBlock = m_workBuffer.data();
  float* referData = m_referBuffer.data();
  VoxpipeApi& api = Voxpipe();
  // 4. Every whole block queued is processed, and its result queued once.
  while (m_nearQueue->Size() >= block) {
    m_nearQueue->Dequeue(nearBlock, block);
    // 1024 samples are 512 stereo frames, or 512 mono samples counted twice. The wait is bounded
    // and its outcome is not tested, because the fill below covers whatever reference is still
    // lacking.
    if (wanted == kWaitingCount && m_referQueue->Size() < block) {
      LogPrint(tag, 9, 0, "wait reference signal...,farFrameNum = %d", int(kWaitingCount));
      if (m_referEvent) m_referEvent->wait(kReferWaitMs);
    }
    const int32_t got = m_referQueue->Dequeue(referData, referBlock);
    // Zeros complete the block, so the task does not see reference samples left in the buffer from
    // an earlier one. A negative result from Dequeue counts as no samples.
    std::fill(referData + std::max(got, 0), referData + referBlock, 0.0f);
    if (m_dump) m_dump->Write(1, referData, referBlock, int32_t(r ? r : 1), 0);
    LogPrint(tag, 9, 0, "write SDK before...");
    if (m_task && api.audio_process_float)
      api.audio_process_float(m_task, nearBlock, size_t(block), referData, size_t(referBlock),
                              resultBlock);
    else
      std::memcpy(resultBlock, nearBlock, size_t(block) * sizeof(float));
    // Called after the task has run, so it reads the angle as this block left it.
    ReportAngle();
    LogPrint(tag, 9, 0, "write SDK finish...");
    m_resultQueue->Enqueue(resultBlock, block);
  }
  // 5. Exactly the samples returned leave the queue; what it lacks is
  // silence.
  LogPrint(tag, 9, 0, "Get result begin...");
  float* out = m_outputBuffer.data();
  const int32_t taken = std::max(m_resultQueue->Dequeue(out, int32_t(wanted)), 0);
  std::fill(out + taken, out + wanted, 0.0f);
  LogPrint(tag, 9, 0, "Get result end...");
  // 6.
  if (m_layout == Layout::Converted && a != 1) {
    const uint32_t frames = *count / 2;
    // Even channels take the first result channel, odd ones the second: with four channels, frame
    // 1 fills samples[4] to samples[7] from out[2], out[3], out[2], out[3]. The caller's buffer
    // must hold frames * a samples, more than the count passed in.
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < a; ++c) samples[f * a + c] = out[2 * f + (c & 1)];
    *count = frames * a;
  } else if (a == 1) {
    for (uint32_t i = 0; i < *count; ++i) samples[i] = out[2 * i];
  } else {
    std::memcpy(samples, out, size_t(*count) * sizeof(float));
  }
  // 7.
  if (m_dump) m_dump->Write(2, samples, int32_t(*count), int32_t(a), 0);
}

void SpeechAudioProcessEngine::ReportAngle() {
  if (!m_doa) return;
  const char* tag = m_logTag.c_str();
  // 1.
  LogPrint(tag, 8, 0, "SetDOAAngle begin...");
  float theta = DoaLoad(m_doa->doa_angle);
  // Makes the angle signed: 270 becomes -90, while 180 stays.
  if (theta > 180.0f) theta -= 360.0f;
  if (DoaLoad(m_doa->phi_screen) == -1.0f && DoaLoad(m_doa->theta_screen) == -1.0f) theta = -1.0f;
  const int32_t rtt = m_doaMonitor ? m_doaMonitor->m_rtt_opened.load() : 0;
  const int32_t wake = m_doaMonitor ? m_doaMonitor->m_wake_opened.load() : 0;
  // 2.
  LogPrint(tag, 8, 0,
           "Set doa angle: angle = [%f], m_doa_reg_monitor->m_rtt_opened = [%d],m_doa_reg_monitor->m_wake_opened = [%d]",
           double(theta), rtt, wake);
  if (!rtt && !wake) return;
  // The comparison is with the last angle reported, not the last one seen, so a slow drift adds
  // up: after 30, an angle of 34 is skipped and 35 goes out.
  if (theta == -1.0f || std::fabs(m_lastAngle - theta) < kAngleStep) return;
  m_lastAngle = theta;
  // 3., 4. The report is sent off the audio thread; one that waits for the
  // worker is replaced by a later one.
  SpeechQuery& q = m_pending.Edit();
  q.angle = true;
  q.rtt = rtt != 0;
  q.theta = theta;
  m_pending.Flush(m_service);
  if (rtt) {
    LogPrint(tag, 8, 0, "Set doa angle: RTTheta = [%f]", double(theta));
  } else {
    LogPrint(tag, 8, 0, "Set doa angle: Theta = [%f]", double(theta));
    // Wake mode ends with this one report; an angle skipped above leaves it on. m_doaMonitor
    // cannot be null here, because wake is read as 0 without it.
    m_doaMonitor->m_wake_opened.store(0);
  }
}

// The destructor runs this again after an explicit release; the null m_task then skips the task
// part. The queues are kept, so a later read passes near blocks through unprocessed.
void SpeechAudioProcessEngine::ReleaseEngine() {
  LogPrint(m_logTag.c_str(), 9, 0, "ReleaseEngine...");
  if (m_task) {
    VoxpipeApi& api = Voxpipe();
    if (api.stop_task) api.stop_task(m_task, true);
    if (api.clean_buffer) api.clean_buffer(m_task, 10);
    m_taskManager.DeleteTask(m_task, true);
    m_task = nullptr;
  }
  if (m_loopbackCapture) m_loopbackCapture->Stop();
  m_loopbackCapture.reset();
  // The watcher's thread writes m_cameraActive, which is declared after m_cameraReader and so
  // destroyed before it. The thread must have ended by then.
  if (m_cameraReader) m_cameraReader->Stop();
  m_referEvent.reset();
}

void SpeechAudioProcessEngine::Notify(int32_t type, int32_t* value) {
  if (!value) return;
  switch (type) {
    case 0: {
      // The output step sizes its reference blocks from m_referChannels, so the clamped value is
      // both stored and told to the task: 6 becomes 2 in both places.
      m_referChannels = uint32_t(std::clamp(*value, 0, 2));
      VoxpipeApi& api = Voxpipe();
      if (m_task && api.set_far_channels) api.set_far_channels(m_task, int(m_referChannels));
      LogPrint(m_logTag.c_str(), 8, 0, "Notify refer channel: [%d]", int(m_referChannels));
      break;
    }
    // The integer carries the bits of a float, so it is reinterpreted, not converted. With
    // fake_gain on, the level enters the gain of later near writes.
    case 1: m_captureMasterLevelDb = std::bit_cast<float>(*value); break;
    case 2: m_renderMasterLevel = std::bit_cast<float>(*value); break;
    default: break;
  }
}

}  // namespace micfx

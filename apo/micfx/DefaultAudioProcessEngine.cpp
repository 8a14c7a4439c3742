/*
 * Brings the default engine up and takes it down, and holds the calls that tie it to the service.
 * InitEngine builds the task, model set, captures and refresh worker in an order where each step
 * uses what earlier ones set, and ReleaseEngine stops the threads before it gives back what they
 * write into. The slot table is the shared state: its documents feed SwitchPipeline, its tasks and
 * channel counts feed SetupChannels, and QuerySpkExtration and SetConfigValue change entries in
 * place. The per-buffer entry points work on the members prepared here, and test for the optional
 * ones that a missing service leaves null.
 */
#include "DefaultAudioProcessEngine.h"
#include "TinyDefaultAudioProcessEngine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "AddressRegistry.h"
#include "EngineHooks.h"
#include "LogPrint.h"
#include "VoxpipeApi.h"
#include "platform/clock.h"
#include "platform/ipc.h"

namespace micfx {

namespace {
constexpr const char* kVisualAudioPath = "SOFTWARE\\WOW6432Node\\QorvakStatus\\VisualAudio";

// Model types that take a second endpoint's sound beside the near input. DataPath.cpp keeps the
// same list and the two must stay equal: InitSecondCapture opens the device by this one,
// AsyncReadOutput mixes by the other.
bool is_mix_model(int32_t type) { return type == 32 || type == 37 || type == 117 || type == 118; }

std::string lower(std::string s) {
  // The cast-free path through unsigned char matters because std::tolower is undefined for
  // negative values, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Documents and the address registry carry pointers as 64-bit numbers; HandOverAddresses and
// InitEngine must both form them this way so that the numbers match.
uint64_t address_of(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

DefaultAudioProcessEngine::DefaultAudioProcessEngine(std::string logTag, std::string captureId,
                                                     bool constructFlag)
    : AudioProcessEngine(std::move(logTag), std::move(captureId), constructFlag),
      m_services(GetEngineServices()) {
  // The two states start unequal, so a comparison of the modes finds a change the first time.
  m_sevCurrState.mode = "shared";
  m_sevPreState.mode = "NULL";
}

// The call is qualified because virtual dispatch no longer reaches a derived class here. An
// earlier ReleaseEngine does no harm: the task is null and the address list empty by then.
DefaultAudioProcessEngine::~DefaultAudioProcessEngine() {
  DefaultAudioProcessEngine::ReleaseEngine();
  ReleaseAddresses();
  // COM objects of the render endpoint go with their holder.
  m_renderVolume.reset();
  SetVisualAudioState(0);
  if (m_services.client) m_services.client->SetRegInfo(kVisualAudioPath, "mouth_state", 0);
}

// Without the voxpipe library the caller gets the tiny engine behind the same base pointer.
std::shared_ptr<AudioProcessEngine> MakeDefaultEngine(const std::string& logTag,
                                                      const std::string& captureId,
                                                      bool voxpipePresent) {
  if (voxpipePresent) return std::make_shared<DefaultAudioProcessEngine>(logTag, captureId, true);
  return std::make_shared<TinyDefaultAudioProcessEngine>(logTag, captureId, true);
}

// Returns 0 on every path: a service that is missing leaves its part out, and later code tests for
// it. The order of the steps counts, for example the channel count is settled before
// SetupChannels, and the captures exist before the refresh worker starts.
int DefaultAudioProcessEngine::InitEngine(uint32_t inputChannels, uint32_t referChannels,
                                          uint32_t sampleRate, uint32_t initRecordSize,
                                          uint32_t maxFrameCount, int32_t isAsync) {
  const char* tag = m_logTag.c_str();
  // 1.
  LogPrint(tag, 9, 0,
           "InitEngine inputChannels = [%ud],referChannels = [%ud],samplerate = [%ud],"
           "maxInputFrameCount = [%ud],isAsync = [%d]",
           inputChannels, referChannels, sampleRate, maxFrameCount, isAsync);
  // AsyncWriteFarInput divides counter differences by this to get the age of the last near block
  // in milliseconds, so it must belong to the same clock as perfCounter.
  m_perfFrequency = m_services.perfFrequency ? m_services.perfFrequency() : platform::perf_frequency();
  BuildEqParam(m_eqDocument);
  // 2.
  m_isAsync = isAsync;
  // m_iInitInputChannels keeps the device's own count, while step 5 may raise m_inputChannels to 2
  // for a one-microphone headset. The data path needs both to double the samples and to fold them
  // back.
  m_inputChannels = m_iInitInputChannels = inputChannels;
  m_referChannels = 2;
  m_sampleRate = sampleRate;
  // 16000 stays as it is; any other rate gives 48000, 44100 included.
  m_processRate = sampleRate == 16000 ? 16000 : 48000;
  m_initRecordSize = initRecordSize;
  m_maxFrameCount = maxFrameCount;
  // 3.
  std::string type;
  if (m_services.client) m_services.client->GetDeviceType(m_capture_id, type);
  // Lower case, because every later test compares with "bt", "usb", "3.5mm" or "unknown". A
  // missing client or an empty answer ends as "unknown".
  m_deviceType = type.empty() ? "unknown" : lower(type);
  LogPrint(tag, 8, 0, "m_iInitInputChannels [%d], endpoint: [%s]", int(m_iInitInputChannels),
           m_deviceType.c_str());
  // 4. 44.1 kHz buffers need not be whole 10 ms blocks.
  if (sampleRate == 44100 && inputChannels == 2)
    m_dataIn_adapter = std::make_shared<CDataAdapter>(44100, 2);
  // 5. Headsets with one microphone run the two-channel pipelines.
  if (m_iInitInputChannels < 2 && (m_deviceType == "bt" || m_deviceType == "usb"))
    m_inputChannels = 2;
  // 6.
  m_delayBuffer = std::make_shared<CDelayBuffer>(48000, 2, 100, uint32_t(m_config.ref_delay));
  // 7.
  if (m_callbacks[1]) m_callbacks[1](&m_dumpSwitch);
  // 8.
  if (m_services.makeDump) m_dump = m_services.makeDump(m_dumpSwitch != 0, m_capture_id + "_" + m_logTag);
  // 9.
  m_modelSet = CreateModelSet();
  // 10.
  CreatePipelineTask();
  // 11.
  LogPrint(tag, 9, 0, "[InitEngine] m_ullMouthPhotoPath: [%ud]",
           uint32_t(m_ullMouthPhotoPath));
  // 12. The addresses are in the registry before any document names them.
  if (m_modelSet) {
    HandOverAddresses();
    AddressParams modules;
    // These conditions mirror HandOverAddresses, so that a module is not given an address the
    // registry does not hold. Change both together.
    if (m_config.enable_hinge) modules["hinge_addr"] = address_of(&m_hingeAngle);
    if (m_config.enable_noise_gain) modules["render_vol_addr"] = address_of(&m_renderVolumeValue);
    modules["apo_callback"] = address_of(reinterpret_cast<const void*>(&Apo_Callback_Func));
    ParamRefs features;
    features["voiceid"] = {"spk_em", address_of(SpkEmbeddingBuffer())};
    // This may be 0, in which case HandOverAddresses registers no image. SetMouthPhotoPath has to
    // run before this step for its address to be both held and named here.
    features["camera"] = {"cam_img_addr", m_ullMouthPhotoPath};
    m_modelSet->InitModelMap(m_capture_id, modules, features);
  }
  // 13.
  if (m_config.enable_noise_gain) InitRenderEndpoint();
  // 14.
  ConstructPipeline();
  // Comes after ConstructPipeline because for a voiceid mode the cached channel count is read from
  // the current slot. The data path uses this cache for each buffer instead of asking the model
  // set.
  UpdateModeCache();
  // 15.
  if (m_deviceType == "unknown") {
    // Made for the "unknown" connection alone; AsyncWriteNearInput feeds the detector whenever the
    // pointer is set.
    if (m_services.makeSpeakerDetection)
      m_speakerDetector = m_services.makeSpeakerDetection(
          int32_t(sampleRate), int32_t(inputChannels), float(m_config.mic_distance) / 1000.0f,
          m_config.sta_time, "");
    if (!m_pipelineSlots[16].pipelineJson.empty() || !m_pipelineSlots[18].pipelineJson.empty()) {
      m_selfMonitor = m_services.selfLearningMonitor;
      if (m_selfMonitor) {
        m_selfMonitor->Init(ClassId(), m_capture_id);
        m_selfMonitor->UpdataTime(m_apoid, ClassId());
        // The monitor's id replaces the one held so far. If it is 0, step 16 falls back to the
        // current time in seconds.
        m_apoid = m_selfMonitor->GetClassId();
      }
    }
  }
  // 16.
  if (m_apoid == 0) m_apoid = uint32_t(std::time(nullptr));
  // 17. The notice gets copies: the engine may be gone before it runs.
  {
    const uint32_t apoId = m_apoid;
    const std::string endpoint = m_capture_id;
    const int32_t modeIndex = m_modeIndex;
    std::shared_ptr<ServiceClient> client = m_services.client;
    // The lambda names locals only, so [=] copies them and no this pointer. Using a member inside
    // it would tie the detached thread to an engine that may be gone.
    StartDetachedThread(tag, "SessionNotifyThread", [=] {
      if (client) client->APOSessionNotification(apoId, 1, endpoint, modeIndex, "");
    });
  }
  // 18.
  SetupChannels();
  // 19., 20.
  if (m_task) {
    VoxpipeApi& api = Voxpipe();
    const bool known = sampleRate == 8000 || sampleRate == 16000 || sampleRate == 32000 ||
                       sampleRate == 44100 || sampleRate == 48000;
    // A rate outside the list is set as 48000: 22050, for instance, becomes 48000, while 44100
    // passes as it is.
    const int rate = known ? int(sampleRate) : 48000;
    if (api.set_samplerate) api.set_samplerate(m_task, rate);
    // The far rate is fixed at 48000 whatever the near rate is, as the loopback timeline runs at
    // 48 kHz.
    if (api.set_far_samplerate) api.set_far_samplerate(m_task, 48000);
    if (known)
      LogPrint(tag, 7, 0, "qorvak set samplerate = %d", rate);
    else
      LogPrint(tag, 5, 0, "qorvak set default samplerate = %d", 48000);
    if (api.set_delay_ms) api.set_delay_ms(m_task, int(NearDelayMs()));
    if (api.clean_buffer) api.clean_buffer(m_task, 10);
  }
  // 21.
  if (initRecordSize != kSysFx3RecordSize && m_services.makeLoopback) {
    m_loopbackCapture = m_services.makeLoopback();
    if (m_loopbackCapture) {
      if (m_loopbackCapture->Init() < 0)
        LogPrint("speech", 4, 0, "Failed to initialize speech capture client from sound card.");
      // Must exist before the thread starts, because AsyncWriteFarPacket chooses between timeline
      // and queue by this pointer. It also makes AsyncReadOutput hold each processed buffer for
      // one call, so that the reference of its own time has arrived.
      m_loopbackTimeline = std::make_unique<ReferenceTimeline>(2);
      m_loopbackCapture->StartThread(this);
    }
  }
  // 22.
  InitSecondCapture();
  // 23.
  if (m_config.multi_instance) {
    // The state is fetched first so that SwitchMode works on the service's answer rather than on
    // the constructor's "shared".
    RefreshServiceState();
    SwitchMode();
  } else {
    // A single instance starts on slot 4; AsyncWriteNearInput calls SwitchMode on buffers that are
    // not bypassed.
    SwitchPipeline(4);
  }
  // Started after the monitor and captures are in place, since the worker's requests read them;
  // ReleaseEngine stops it first for the same reason.
  StartServiceRefresh();
  // 24.
  LogPrint(tag, 9, 0, "AudioProcessEngine with para...");
  // FarGateNow refuses reference sound until this is set, so it stays the last step.
  m_initialised = true;
  return 0;
}

uint32_t DefaultAudioProcessEngine::NearDelayMs() const {
  // Step 21 puts the own loopback on the timeline; this is asked before it
  // runs.
  const bool aligned = m_initRecordSize == kSysFx3RecordSize || m_services.makeLoopback != nullptr;
  // Asks for the factory, not for m_loopbackCapture, which is still null at this point. With
  // another record size and no factory the configured aec_delay_sync goes to the task; otherwise
  // the delay is 0.
  return aligned ? 0 : m_config.aec_delay_sync;
}

// Registers each address with its size and kind, and notes it in m_heldAddresses so that
// ReleaseAddresses gives back exactly what was taken. The memory must outlive that release.
void DefaultAudioProcessEngine::HandOverAddresses() {
  auto hold = [&](const void* p, uint64_t bytes, int32_t kind) {
    HoldAddress(address_of(p), bytes, kind);
    m_heldAddresses.push_back(address_of(p));
  };
  if (m_config.enable_hinge) hold(&m_hingeAngle, sizeof m_hingeAngle, QK_ADDR_FLOATS);
  if (m_config.enable_noise_gain)
    hold(&m_renderVolumeValue, sizeof m_renderVolumeValue, QK_ADDR_FLOATS);
  // A function has no object size, so the size of a pointer is registered for it.
  hold(reinterpret_cast<const void*>(&Apo_Callback_Func), sizeof(void*), QK_ADDR_CALLBACK);
  hold(SpkEmbeddingBuffer(), kSpkEmbeddingFloats * sizeof(float), QK_ADDR_FLOATS);
  if (m_ullMouthPhotoPath)
    hold(reinterpret_cast<const void*>(static_cast<uintptr_t>(m_ullMouthPhotoPath)),
         kMouthImageBytes, QK_ADDR_IMAGE);
}

// Runs from both ReleaseEngine and the destructor; clearing the list makes the second run do
// nothing.
void DefaultAudioProcessEngine::ReleaseAddresses() {
  for (uint64_t a : m_heldAddresses) ReleaseAddress(a);
  m_heldAddresses.clear();
}

void DefaultAudioProcessEngine::InitRenderEndpoint() {
  LogPrint(m_logTag.c_str(), 5, 0, "InitRenderEndpoint...");
  ClearSpkEmbeddingHead();
  if (!m_services.openRenderVolume) return;
  m_renderVolume = m_services.openRenderVolume();
  if (!m_renderVolume) return;
  // A failed query ends the set-up early with the endpoint still open, and the values not yet read
  // keep what they held.
  if (!m_renderVolume->GetVolumeRange(m_renderMinDb, m_renderMaxDb)) return;
  if (!m_renderVolume->GetMasterLevelDb(m_renderStartDb)) return;
  // RenderLevelFeedback treats a level that differs from this value as changed by someone else and
  // sets the stop flag. Seeding it with the current level keeps the first comparison equal.
  if (m_algRenderLevel) *m_algRenderLevel = m_renderStartDb;
}

// Opens a second microphone when the mode belonging to the connection runs a mix model. A usb
// headset takes "wearer" if the model set has it, else "shared_usb"; an "unknown" device leaves
// the mode empty and opens nothing.
void DefaultAudioProcessEngine::InitSecondCapture() {
  std::string mode;
  if (m_deviceType == "usb" || m_deviceType == "3.5mm") {
    ModeAttr probe;
    if (m_modelSet && m_modelSet->GetModeAttr("wearer", probe))
      mode = "wearer";
    else
      mode = m_deviceType == "usb" ? "shared_usb" : "shared_headphone";
  } else if (m_deviceType == "bt") {
    mode = "voiceid_bt";
  }
  if (mode.empty() || !m_modelSet) return;
  ModeAttr attr;
  if (!m_modelSet->GetModeAttr(mode, attr) || !is_mix_model(attr.selected.candidate.model_type))
    return;
  const char* tag = m_logTag.c_str();
  LogPrint(tag, 5, 0, "type is: %s", m_deviceType.c_str());
  if (!m_services.makeDeviceCapture) return;
  m_deviceCapture = m_services.makeDeviceCapture();
  if (!m_deviceCapture) return;
  const int32_t hr = m_deviceCapture->InitCapture();
  m_secondEndpointId = m_deviceCapture->EndpointId();
  if (hr < 0) {
    LogPrint(tag, 4, 0, "Failed to initialize Device capture client from sound card.");
    // Dropping the capture turns mixing off in AsyncReadOutput and enqueuing off in
    // SyncWriteInput, although the endpoint id stays set.
    m_deviceCapture.reset();
    return;
  }
  if (!m_secondEndpointId.empty() && m_secondEndpointId != m_capture_id) {
    LogPrint(tag, 5, 0, "3.5mm/USB StartCapture");
    const int32_t channels = m_deviceCapture->Channels();
    const int32_t rate = m_deviceCapture->SampleRate();
    // The length counts samples of all channels in 10 ms: 2 channels at 44100 give 882.
    m_secondFormat = {channels, channels * rate / 100};
    // Needed only when the rates differ. AsyncReadOutput then turns those 882 samples into 960 for
    // a 48000 stream.
    if (rate != int32_t(m_sampleRate) && m_services.makeConverter)
      m_secondConverter = m_services.makeConverter(m_secondFormat, rate, int32_t(m_sampleRate));
  }
}

void DefaultAudioProcessEngine::CreatePipelineTask() {
  const char* tag = m_logTag.c_str();
  // Without a manager the task, both queues and the event stay null, which the data path checks
  // before use.
  if (!m_pTaskManager) {
    LogPrint(tag, 9, 0, "m_pTaskManager is nullptr");
    return;
  }
  LogPrint(tag, 9, 0, "qorvak_new_qktask++++++");
  m_taskName = (m_logTag + "_" + m_capture_id).substr(0, 255);
  m_task = m_pTaskManager->GetTask();
  // Filled by AsyncWriteFarInput and emptied by AsyncReadOutput when there is no loopback
  // timeline.
  m_sync_referQueue = std::make_shared<BufferQueue>(2);
  m_sync_referQueue->SetName("voip_refer");
  m_referEvent = platform::ipc::Event::create(false, false);
  // Carries the second endpoint's samples from SyncWriteInput to the mixing part of
  // AsyncReadOutput.
  m_sync_MixInPutQueue = std::make_shared<BufferQueue>(2);
  m_sync_MixInPutQueue->SetName("MixInput");
  LogPrint(tag, 9, 0, "qorvak_new_qktask------");
}

// Answers 0 for "no mapping needed", not for "no channels". Four input channels with a two-channel
// model give 2; two input channels with the same model give 0. A mode the model set does not know
// counts as 2.
uint32_t DefaultAudioProcessEngine::WantedChannelCount() {
  if (!m_modelSet) return 0;
  ModeAttr attr;
  int32_t wanted = 2;
  if (m_modelSet->GetModeAttr(m_sevCurrState.mode, attr)) wanted = attr.selected.candidate.channels;
  // Matches "voiceid_bt" as well. The count comes from the slot because QuerySpkExtration can put
  // another model into it.
  if (m_sevCurrState.mode.find("voiceid") != std::string::npos)
    wanted = CurrentSlot().modelSetting.candidate.channels;
  // The sign is tested first, since a negative count cast to unsigned would look like a huge one.
  if (wanted < 0 || uint32_t(wanted) == m_inputChannels) return 0;
  return uint32_t(wanted);
}

void DefaultAudioProcessEngine::SetupChannels() {
  void* task = CurrentSlot().task;
  // A slot without a task has nothing to set up.
  if (!task) return;
  const uint32_t wanted = WantedChannelCount();
  VoxpipeApi& api = Voxpipe();
  // Only inputs wider than two channels are reduced or mapped: 4 channels with 2 wanted set the
  // task to 2, but 2 channels with 4 wanted stay 2.
  const uint32_t n = m_inputChannels > 2 && wanted != 0 ? wanted : m_inputChannels;
  if (api.set_channels) api.set_channels(task, int(n));
  if (api.set_far_channels) api.set_far_channels(task, 2);
  if (n != m_inputChannels)
    LogPrint(m_logTag.c_str(), 5, 0, "the number of channel %ud, force to %d channel",
             uint32_t(m_inputChannels), int(wanted));
  else
    LogPrint(m_logTag.c_str(), 7, 0, "qorvak set input channel = %ud, refer channel = %ud",
             uint32_t(m_inputChannels), 2u);
}

// True means that the slot has a document, even if it has no task to reset. False means a number
// out of range or an empty slot, and for the latter slot 0 is loaded instead.
bool DefaultAudioProcessEngine::SwitchPipeline(int n) {
  const char* tag = m_logTag.c_str();
  LogPrint(tag, 9, 0, "pipeNo = [%d]", n);
  if (n < 0 || n >= kPipelineCount) {
    LogPrint(tag, 5, 0, "SwitchPipeline: pipeNo is wrong!");
    return false;
  }
  VoxpipeApi& api = Voxpipe();
  const PipelineSlot& slot = m_pipelineSlots[size_t(n)];
  // The reset pipeline's modules start from their defaults.
  m_drcSentTask = nullptr;
  // A slot without a task runs no pipeline: its stream passes unchanged,
  // and the task engine is not handed a task that does not exist.
  if (!slot.pipelineJson.empty()) {
    if (slot.task && api.reset_pipeline) api.reset_pipeline(slot.task, slot.pipelineJson.c_str());
    return true;
  }
  const PipelineSlot& empty = m_pipelineSlots[0];
  if (empty.task && api.reset_pipeline) api.reset_pipeline(empty.task, empty.pipelineJson.c_str());
  LogPrint(tag, 5, 0,
           "SwitchPipeline: NS pipeline construct wrong, set empty pipeline,process by pass !");
  return false;
}

// Can run twice, as the destructor calls it again. The order is worker, capture threads,
// addresses, task: each goes before the things it still uses.
void DefaultAudioProcessEngine::ReleaseEngine() {
  const char* tag = m_logTag.c_str();
  // The refresh worker first: its requests read the monitor and captures
  // released below.
  m_refresher.Stop();
  // Then the capture threads: they write into this engine's queues, task
  // and event until they are joined.
  if (m_loopbackCapture) m_loopbackCapture->Stop();
  if (m_deviceCapture) m_deviceCapture->Release();
  // Then the modules' addresses: nothing may resolve them afterwards.
  ReleaseAddresses();
  if (!m_pTaskManager || !m_modelSet) {
    LogPrint(tag, 9, 0, "m_pTaskManager or m_modelSet is nullptr");
    return;
  }
  LogPrint(tag, 9, 0, "ReleaseEngine...");
  if (m_task) {
    VoxpipeApi& api = Voxpipe();
    // Stop and clean both need a live task, so they come before DeleteTask.
    if (api.stop_task) api.stop_task(m_task, true);
    if (api.clean_buffer) api.clean_buffer(m_task, 10);
    m_pTaskManager->DeleteTask(m_task, m_modelSet->m_deleteTaskOnRelease);
    // A second release must not reach the deleted task.
    for (PipelineSlot& slot : m_pipelineSlots)
      if (slot.task == m_task) slot.task = nullptr;
    m_task = nullptr;
  }
  m_referEvent.reset();
  // Once only: the destructor releases again, and an unmatched UnInit
  // would count another engine out of the monitor.
  if (m_selfMonitor) m_selfMonitor->UnInit(ClassId());
  m_selfMonitor.reset();
  m_initialised = false;
}

// Stores the address without touching the registry, which takes it over during InitEngine.
void DefaultAudioProcessEngine::SetMouthPhotoPath(uint64_t address) {
  LogPrint(m_logTag.c_str(), 9, 0, "SetMouthPhotoPath [%ud]; ", uint32_t(address));
  m_ullMouthPhotoPath = address;
}

void DefaultAudioProcessEngine::SetCameraUseStatus(int32_t status) { m_iCameraUseStatus = status; }

void DefaultAudioProcessEngine::SetVisualAudioState(int32_t value) {
  // Slot 18's document stands for support of this feature. ReleaseEngine clears slot tasks but not
  // documents, so the destructor can still write the 0 afterwards.
  if (m_pipelineSlots[18].pipelineJson.empty()) {
    LogPrint(m_logTag.c_str(), 8, 0, "Cameral visual audio is not support");
    return;
  }
  if (m_services.client) m_services.client->SetRegInfo(kVisualAudioPath, "state", uint32_t(value));
}

bool DefaultAudioProcessEngine::QuerySpkExtration() {
  const char* tag = m_logTag.c_str();
  if (!m_services.client) return false;
  std::string functions;
  m_services.client->GetFunctionsByEndpoint(m_capture_id, functions, "apo_uplink");
  // "speaker_extraction" is 18 characters long, so a shorter answer cannot contain it.
  if (functions.size() < 18 || functions.find("speaker_extraction") == std::string::npos)
    return false;
  // Read aside so that a failed request leaves the modules' buffer alone.
  float voiceprint[kSpkEmbeddingFloats] = {};
  int32_t type = 0;
  // Any result other than 0 is a failure, and the previous voiceprint stays in use.
  if (m_services.client->GetSpeakerID(m_capture_id, voiceprint, kSpkEmbeddingFloats, type) != 0) {
    LogPrint(tag, 9, 0, "QuerySpkExtration: query speaker extraction from service failed.");
    return false;
  }
  WriteSpkEmbedding(voiceprint, kSpkEmbeddingFloats);
  // Copies the whole slot, task and settings included: type 1 takes slot 21, any other type slot
  // 22. In other modes slot 5 is left alone although the voiceprint has been written.
  if (m_sevCurrState.mode == "voiceid") m_pipelineSlots[5] = m_pipelineSlots[type == 1 ? 21 : 22];
  LogPrint(tag, 9, 0, "speaker ex type: [%d], param = [%s]", type,
           m_pipelineSlots[5].modelSettingText.c_str());
  const float* v = voiceprint;
  LogPrint(tag, 9, 0,
           "QuerySpkExtration value: %.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f", v[0], v[1],
           v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
  return true;
}

void DefaultAudioProcessEngine::CheckVoiceIdChange() {
  int32_t events[kMaxHookEvents];
  float embedding[kSpkEmbeddingSent];
  size_t count = 0;
  // A module holding the list makes this refresh skip it; the next drains.
  if (!TryDrainHookEvents(events, count, embedding)) return;
  const char* tag = m_logTag.c_str();
  // One embedding comes with the whole list, so several new-embedding events in one drain would
  // all send the same values.
  for (size_t i = 0; i < count; ++i) {
    if (events[i] == kEventNewEmbedding) {
      LogPrint(tag, 8, 0, "change to voiceID, m_apoid = %ud...", uint32_t(m_apoid));
      if (m_services.client) {
        m_services.client->GeneralSet("uplink__user_action", -1, m_capture_id);
        m_services.client->SetSpeakerID(m_capture_id, embedding, m_apoid);
      }
      if (m_selfMonitor) m_selfMonitor->SetRestriedStatus(true);
    } else if (events[i] == kEventLoudSpeaker) {
      LogPrint(tag, 8, 0, "detect speaker loudly...");
      // Copies again, as for the session notice in InitEngine: the thread is detached and may
      // outlast the engine.
      const uint32_t apoId = m_apoid;
      const std::string endpoint = m_capture_id;
      const int32_t modeIndex = m_modeIndex;
      std::shared_ptr<ServiceClient> client = m_services.client;
      StartDetachedThread(tag, "LoudnessNotifyThread", [=] {
        if (client) client->APOSessionNotification(apoId, 1, endpoint, modeIndex, "loudness");
      });
    }
  }
}

// Replaces one value in a slot's stored document, by parsing the text and writing it back. It
// calls no task, so a pipeline sees the new value once it is reset with this text.
void SetConfigValue(DefaultAudioProcessEngine& engine, int number, const std::string& key,
                    int value) {
  const char* section = nullptr;
  switch (number) {
    case 6:
    case 11: section = "post_bt"; break;
    case 10: section = "post_3.5"; break;
    case 14:
    case 15: section = "post_usb"; break;
    default: return;
  }
  std::string& text = engine.m_pipelineSlots[size_t(number)].pipelineJson;
  // With exceptions turned off, bad text gives a discarded value, which the next test catches; the
  // stored text is then unchanged.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    LogPrint(engine.m_logTag.c_str(), 9, 0, "[SetConfigValue] json::parse failed");
    return;
  }
  if (!doc.is_object()) return;
  auto merge = doc.find("merge_params");
  if (merge == doc.end() || !merge->is_object()) return;
  auto sw = merge->find(section);
  // A section switch that is boolean true blocks the change. One that is missing, false or of
  // another type lets it through: for number 14, "post_usb": false allows it.
  if (sw != merge->end() && sw->is_boolean() && sw->get<bool>()) return;
  // Only a key already present is replaced, so no unknown parameter gets into the document.
  if (!merge->contains(key)) return;
  (*merge)[key] = value;
  // The replace handler keeps dump from throwing on invalid UTF-8 by substituting the bad bytes.
  text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace micfx

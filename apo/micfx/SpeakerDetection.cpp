/*
 * Loads the speaker-count library at construction, then turns blocks of samples into counts on the
 * audio path. Process makes no service call itself: it fills a pending query, flushes it to a
 * worker and picks the answer up on a later call, so the switch that permits counting takes effect
 * at least one call after it was asked for. The constructor and destructor do talk to the service
 * directly, before the worker starts and after it has stopped.
 */
#include "SpeakerDetection.h"

#include <cstring>

#include "LogPrint.h"
#include "platform/dynlib.h"

namespace micfx {

namespace {
constexpr const char* kDetectionTag = "Detection";
constexpr int kDetectionLevel = 9;
constexpr const char* kSpkcountLibrary = "qorvak_spkcount.so";
// The fields the caller sets in the library's parameter block.
constexpr size_t kStaTimeOffset = 8;
// A raw byte position, like the one above: the 4-byte time at 8 ends where this field begins.
constexpr size_t kThresholdOffset = 12;
constexpr float kThreshold = 5.0f;
}  // namespace

SpeakerCountDetector::SpeakerCountDetector(int32_t sampleRate, int32_t channels, float distanceM,
                                           int32_t staTime, std::string endpointId,
                                           const std::string& folder,
                                           std::shared_ptr<ServiceClient> client)
    : m_sampleRate(sampleRate),
      m_channels(channels),
      m_distance(distanceM),
      m_staTime(staTime),
      m_endpointId(std::move(endpointId)),
      m_client(std::move(client)) {
  Init(folder);
  if (m_ready && m_init) {
    m_handle = m_init(m_distance);
    if (m_handle) {
      auto* block = static_cast<unsigned char*>(m_handle);
      // Both fields are in the block before m_config is called on the handle.
      std::memcpy(block + kStaTimeOffset, &m_staTime, sizeof m_staTime);
      std::memcpy(block + kThresholdOffset, &kThreshold, sizeof kThreshold);
      if (m_config) m_config(m_handle);
    } else {
      // Nothing to configure or count with: the detector stays silent.
      LogPrint(kDetectionTag, kDetectionLevel, 0, "qorvak_distin_init returned no handle");
      m_ready = false;
    }
  }
  if (m_ready && m_client) {
    // Written before the worker starts, so this 0 cannot overwrite a count.
    m_client->GeneralSet(m_statusName, 0, m_endpointId);
    if (!m_service.Start([this](const DetectionQuery& q, DetectionAnswer& a) { AskService(q, a); }))
      LogPrint(kDetectionTag, kDetectionLevel, 0, "cannot start the service worker: the switch stays off");
  }
}

// On the worker: a failed read leaves the switch as it was.
void SpeakerCountDetector::AskService(const DetectionQuery& q, DetectionAnswer& a) {
  if (q.readSwitch) {
    int32_t open = 0;
    a.switchRead = m_client->GeneralGet(m_switchName, open, m_noEndpoint) == 0;
    a.open = open;
  }
  if (q.report) m_client->GeneralSet(m_statusName, q.count, m_endpointId);
}

void SpeakerCountDetector::Init(const std::string& folder) {
  LogPrint(kDetectionTag, kDetectionLevel, 0, "CSpeakerDetection: Load Path is %s", folder.c_str());
  m_libraryPath = folder + "/" + kSpkcountLibrary;
  m_library = platform::load_library(m_libraryPath);
  if (!m_library) {
    LogPrint(kDetectionTag, kDetectionLevel, 0, "LoadLibraryA failed, dll path = %s", m_libraryPath.c_str());
    return;
  }
  m_init = reinterpret_cast<DistinInitFn>(platform::find_symbol(m_library, "qorvak_distin_init"));
  m_config = reinterpret_cast<DistinConfigFn>(platform::find_symbol(m_library, "qorvak_distin_config"));
  m_reset = reinterpret_cast<DistinResetFn>(platform::find_symbol(m_library, "qorvak_distin_reset"));
  m_free = reinterpret_cast<DistinFreeFn>(platform::find_symbol(m_library, "qorvak_distin_free"));
  m_process = reinterpret_cast<DistinProcessFn>(platform::find_symbol(m_library, "qorvak_distin_process"));
  m_ready = true;
}

SpeakerCountDetector::~SpeakerCountDetector() {
  // With the worker stopped first, no count can follow the -1 written next. The handle is freed
  // while the library is still loaded, because m_free points into its code.
  m_service.Stop();
  if (m_ready && m_client) m_client->GeneralSet(m_statusName, -1, m_endpointId);
  if (m_handle && m_free) m_free(m_handle);
  if (m_library) platform::free_library(m_library);
}

void SpeakerCountDetector::Process(const float* samples, int32_t count) {
  if (!m_ready) {
    LogPrint(kDetectionTag, kDetectionLevel, 0, "Init failed");
    return;
  }
  // The service is asked off the audio thread; the switch's answer is taken
  // one call later (or when it comes).
  if (const DetectionAnswer* a = m_service.Answer()) {
    if (a->switchRead) m_bOpen = a->open;
    m_service.Taken();
  }
  // m_calls is 0 on the first call and again on the 201st and 401st. Until the first answer
  // arrives m_bOpen is 0 and nothing is counted.
  if (m_calls == 0 && m_client) m_pending.Edit().readSwitch = true;
  m_calls = (m_calls + 1) % kSwitchPeriod;
  m_pending.Flush(m_service);
  if (count == kBlockSamples && m_bOpen != 0 && samples) {
    float block[kBlockSamples];
    // m_process takes a non-const pointer, so it works on a copy and the caller's samples stay as
    // they are.
    std::memcpy(block, samples, sizeof block);
    int32_t result = -1;
    if (m_process) m_process(m_handle, block, &result);
    LogPrint(kDetectionTag, kDetectionLevel, 0, "Speaker detection : [%d]", int(result));
    // -1 is the preset for no result: m_current and m_lastReported keep their values.
    if (result == -1) return;
    m_current = result;
    // Only changes are sent: counts of 1, 1, 2 give two reports.
    if (result != m_lastReported) {
      m_lastReported = result;
      if (m_client) {
        // A count waiting for the worker is replaced by this one.
        DetectionQuery& q = m_pending.Edit();
        q.report = true;
        q.count = result;
        m_pending.Flush(m_service);
      }
      LogPrint(kDetectionTag, kDetectionLevel, 0, "speaker detection, num = [%d]", int(result));
    }
    return;
  }
  LogPrint(kDetectionTag, kDetectionLevel, 0, "Speaker detection PASS, m_bOpen=[%d]", int(m_bOpen));
  // Off: the first count after the switch comes back on is reported again.
  if (m_bOpen == 0) m_lastReported = -1;
}

}  // namespace micfx

// IAudioEndpointVolume over platform::machine's endpoint volume, and its
// control-change callbacks over the machine watcher's volume clients.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coreaudio_internal.h"
#include "platform/coreaudio.h"
#include "platform/machine.h"

namespace platform::coreaudio {

namespace pm = platform::machine;

namespace {

// Notification data with room for the channels of one endpoint.
constexpr uint32_t kMaxChannels = 32;
// The array `more` follows the data's own first channel slot, which gives 1 + 31 = 32 floats in a
// row for OnVolumeChanged to fill.
struct VolumeData {
  AUDIO_VOLUME_NOTIFICATION_DATA data;
  float more[kMaxChannels - 1];
};

// Hands one endpoint's changes to a callback; holds a reference to it while
// registered.
class CallbackAdapter final : public pm::VolumeClient {
 public:
  // The clamp keeps the fill loop in OnVolumeChanged inside VolumeData: 0 channels become 1, and
  // 40 become 32.
  CallbackAdapter(std::string id, uint32_t channels, IAudioEndpointVolumeCallback* cb)
      : id_(std::move(id)), channels_(std::clamp<uint32_t>(channels, 1, kMaxChannels)), cb_(cb) {
    cb_->AddRef();
  }
  ~CallbackAdapter() override { cb_->Release(); }
  IAudioEndpointVolumeCallback* callback() const { return cb_; }

  void OnVolumeChanged(const char* id, float scalar, bool mute) override {
    if (id_.size() != std::strlen(id) || ::strcasecmp(id_.c_str(), id) != 0) return;
    VolumeData v{};
    // The setters below drop their event context, so a callback gets GUID_NULL and cannot use it
    // to recognise its own changes.
    v.data.guidEventContext = GUID_NULL;
    v.data.bMuted = mute ? 1 : 0;
    v.data.fMasterVolume = scalar;
    v.data.nChannels = channels_;
    float* channel = v.data.afChannelVolumes;
    // The change carries one scalar for the endpoint, so each channel is reported at the master
    // level.
    for (uint32_t i = 0; i < channels_; ++i) channel[i] = scalar;
    cb_->OnNotify(&v.data);
  }

 private:
  std::string id_;
  uint32_t channels_;
  IAudioEndpointVolumeCallback* cb_;
};

class EndpointVolume final : public com::Unknown<EndpointVolume, IAudioEndpointVolume> {
 public:
  EndpointVolume(std::string id, uint32_t channels) : id_(std::move(id)), channels_(channels) {}
  ~EndpointVolume() override {
    // The adapters are taken out under the lock but unregistered after it is released. They are
    // destroyed, and their callbacks released, only when `left` goes out of scope, after the last
    // one is unregistered.
    std::vector<std::unique_ptr<CallbackAdapter>> left;
    {
      std::lock_guard<std::mutex> g(lock_);
      left.swap(adapters_);
    }
    for (auto& a : left) pm::unregister_volume_notification(a.get());
  }

  HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) override {
    if (!callback) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    // A callback is identified by its pointer and may be registered once per object; a second try
    // is refused.
    for (auto& a : adapters_)
      if (a->callback() == callback) return E_INVALIDARG;
    auto adapter = std::make_unique<CallbackAdapter>(id_, channels_, callback);
    // On failure the adapter is destroyed on return, which gives back the reference it took on the
    // callback.
    if (!pm::register_volume_notification(adapter.get())) return E_FAIL;
    adapters_.push_back(std::move(adapter));
    return S_OK;
  }
  HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) override {
    if (!callback) return E_POINTER;
    // Declared outside the locked block so that the adapter outlives its unregistration, and the
    // callback's Release runs without lock_ held.
    std::unique_ptr<CallbackAdapter> gone;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = std::find_if(adapters_.begin(), adapters_.end(),
                             [&](const auto& a) { return a->callback() == callback; });
      if (it == adapters_.end()) return E_NOTFOUND;
      gone = std::move(*it);
      adapters_.erase(it);
    }
    pm::unregister_volume_notification(gone.get());
    return S_OK;
  }
  HRESULT GetChannelCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = channels_;
    return S_OK;
  }
  HRESULT SetMasterVolumeLevel(float level_db, const GUID*) override {
    return pm::set_master_level_db(id_, level_db) ? S_OK : E_NOTFOUND;
  }
  HRESULT SetMasterVolumeLevelScalar(float level, const GUID*) override {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well.
    if (!(level >= 0.f && level <= 1.f)) return E_INVALIDARG;
    return pm::set_master_scalar(id_, level) ? S_OK : E_NOTFOUND;
  }
  HRESULT GetMasterVolumeLevel(float* level_db) override {
    if (!level_db) return E_POINTER;
    return pm::get_master_level_db(id_, level_db) ? S_OK : E_NOTFOUND;
  }
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    return pm::get_master_scalar(id_, level) ? S_OK : E_NOTFOUND;
  }
  HRESULT GetChannelVolumeLevelScalar(uint32_t channel, float* level) override {
    if (!level) return E_POINTER;
    // The channel is only checked against the count; each valid channel reads the master scalar,
    // in line with what OnVolumeChanged reports.
    if (channel >= channels_) return E_INVALIDARG;
    return pm::get_master_scalar(id_, level) ? S_OK : E_NOTFOUND;
  }
  HRESULT SetMute(BOOL mute, const GUID*) override {
    return pm::set_mute(id_, mute != 0) ? S_OK : E_NOTFOUND;
  }
  HRESULT GetMute(BOOL* mute) override {
    if (!mute) return E_POINTER;
    bool m = false;
    if (!pm::get_mute(id_, &m)) return E_NOTFOUND;
    *mute = m ? 1 : 0;
    return S_OK;
  }
  HRESULT GetVolumeRange(float* min_db, float* max_db, float* step_db) override {
    if (!min_db || !max_db || !step_db) return E_POINTER;
    return pm::get_volume_range(id_, min_db, max_db, step_db) ? S_OK : E_NOTFOUND;
  }

 private:
  const std::string id_;
  // Fixed at creation, so a later change of the endpoint's format does not alter the count of an
  // existing object.
  const uint32_t channels_;
  std::mutex lock_;  // the adapters
  std::vector<std::unique_ptr<CallbackAdapter>> adapters_;
};

}  // namespace

HRESULT make_endpoint_volume(const std::string& endpoint_id, REFIID riid, void** ppv) {
  auto m = pm::current();
  const pm::Endpoint* e = pm::find_endpoint(*m, endpoint_id);
  if (!e) return E_NOTFOUND;
  // An endpoint that exists but has no volume gives E_NOINTERFACE, which callers can tell apart
  // from the E_NOTFOUND of an unknown id.
  if (!e->volume.present) return E_NOINTERFACE;
  StreamFormat f;
  // Two channels are assumed when no stream format can be had for the endpoint.
  const uint32_t channels = endpoint_stream_format(*e, &f) ? f.channels : 2;
  return EndpointVolume::create(nullptr, riid, ppv, e->id, channels);
}

}  // namespace platform::coreaudio

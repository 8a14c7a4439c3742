// The test APOs the audio host's tests activate through com_classes: one
// class per kind of test_apo.h, all built on platform::apo::BaseApo.
#include "test_apo.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/apo.h"
#include "platform/handle.h"
#include "platform/power.h"
#include "platform/wasapi.h"

namespace testapo {
namespace {

APO_REG_PROPERTIES make_reg(Kind k) {
  APO_REG_PROPERTIES r{};
  r.clsid = clsid(k);
  // The four-channel APO lets the channel count differ; the rest keep all.
  r.Flags = k == kFourOut ? APO_FLAG(APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH)
                          : APO_FLAG_DEFAULT;
  const char16_t name[] = u"Qorvak test APO";
  // sizeof counts bytes and includes the terminating zero; a longer name must still fit
  // szFriendlyName.
  std::memcpy(r.szFriendlyName, name, sizeof name);
  r.u32MajorVersion = 1;
  r.u32MinInputConnections = r.u32MaxInputConnections = 1;
  r.u32MinOutputConnections = r.u32MaxOutputConnections = 1;
  r.u32MaxInstances = 0xFFFFFFFF;
  r.u32NumAPOInterfaces = 1;
  r.iidAPOInterfaceList[0] = IAudioProcessingObject::kIid;
  return r;
}

// Hands out a pointer into a static table, so an APO may keep it without owning it. The table is
// filled once, on the first call, whichever thread makes it. A kind's value is its index, so the
// values in kKinds must stay below 16, and a kind absent from kKinds would get a zeroed record.
const APO_REG_PROPERTIES* reg_of(Kind k) {
  static APO_REG_PROPERTIES regs[16];
  static std::once_flag once;
  std::call_once(once, [] {
    for (Kind kind : kKinds) regs[kind] = make_reg(kind);
  });
  return &regs[k];
}

// The property set of the pin request the recorder sends.
constexpr GUID kKsSet = {0xD849C827, 0xB24B, 0x4C3D, {0xA2, 0x6E, 0x33, 0x8F, 0x4F, 0xF0, 0x7E, 0xD5}};

std::string key_text(const PROPERTYKEY& k) {
  return platform::com::to_string(k.fmtid) + "," + std::to_string(k.pid);
}

// Gives texts such as "float32 2ch 48000Hz". The number after the type is the valid bits, not the
// container size, and the rate loses its fraction.
std::string format_text(const UNCOMPRESSEDAUDIOFORMAT& f) {
  const char* type = f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT ? "float"
                     : f.guidFormatType == KSDATAFORMAT_SUBTYPE_PCM      ? "pcm"
                                                                         : "other";
  return std::string(type) + std::to_string(f.dwValidBitsPerSample) + " " + std::to_string(f.dwSamplesPerFrame) +
         "ch " + std::to_string(int(f.fFramesPerSecond)) + "Hz";
}

// Appends one line to the side file; never on the processing path.
void record_line(const std::string& line) {
  static std::mutex lock;
  const char* path = std::getenv(kRecordEnv);
  // An unset or empty variable turns recording off without an error.
  if (!path || !*path) return;
  // Callers of this function take turns, and closing the file per line hands the line over before
  // the next caller opens it.
  std::lock_guard<std::mutex> g(lock);
  std::FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// What the notification recorder hears, each line with the buffers
// processed before it.
class Heard {
 public:
  virtual ~Heard() = default;
  virtual void heard(const std::string& what) = 0;
};

// Forwards volume callbacks to a Heard as text. It holds a plain pointer and no reference, so the
// target must unregister the listener before it goes away; TestApo does that in stop_listening.
class VolumeListener final : public platform::com::Unknown<VolumeListener, IAudioEndpointVolumeCallback> {
 public:
  explicit VolumeListener(Heard* to) : to_(to) {}
  HRESULT OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* d) override {
    char t[96];
    std::snprintf(t, sizeof t, "callback volume %.4f mute %d", d->fMasterVolume, int(d->bMuted));
    to_->heard(t);
    return S_OK;
  }

 private:
  Heard* to_;
};

// The endpoint counterpart of VolumeListener, with the same rule on the target's lifetime. Added
// and removed devices are ignored; state, default-device and property changes become lines.
class EndpointListener final : public platform::com::Unknown<EndpointListener, IMMNotificationClient> {
 public:
  explicit EndpointListener(Heard* to) : to_(to) {}
  HRESULT OnDeviceStateChanged(const char* id, DWORD state) override {
    to_->heard(std::string("client state ") + id + " " + std::to_string(state));
    return S_OK;
  }
  HRESULT OnDeviceAdded(const char* id) override { return S_OK; }
  HRESULT OnDeviceRemoved(const char* id) override { return S_OK; }
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* id) override {
    // id is tested for null because there may be no default endpoint left to name.
    to_->heard("client default " + std::to_string(flow) + " " + std::to_string(role) + " " + (id ? id : "none"));
    return S_OK;
  }
  HRESULT OnPropertyValueChanged(const char* id, const PROPERTYKEY key) override {
    to_->heard(std::string("client property ") + id + " " + key_text(key));
    return S_OK;
  }

 private:
  Heard* to_;
};

// Callback for the power API; context is the Heard pointer that listen passed in. Other messages
// and settings are ignored, as is a display setting with fewer than the 4 bytes read below.
ULONG display_changed(void* context, ULONG type, void* setting) {
  const auto* s = static_cast<const POWERBROADCAST_SETTING*>(setting);
  if (type == PBT_POWERSETTINGCHANGE && s && s->PowerSetting == GUID_CONSOLE_DISPLAY_STATE && s->DataLength >= 4) {
    uint32_t data = 0;
    // Data is a byte array, so the value is copied out rather than read through a cast pointer.
    std::memcpy(&data, s->Data, 4);
    static_cast<Heard*>(context)->heard("display " + std::to_string(data));
  }
  return 0;
}

// Buffers whose flags and frame counts the recorder keeps for its unlock line.
constexpr size_t kMaxKept = 8192;

// Copies its input to its output and departs from that in one way per kind: in the formats it
// accepts, in the samples, or in the frame count and flags it reports. Initialize reads the setup
// block and keeps the device, LockForProcess caches the formats, APOProcess works from those
// cached fields, and UnlockForProcess writes down what was seen. The private Heard base lets the
// volume, endpoint and power callbacks report into the same object.
class TestApo final
    : public platform::apo::BaseApo<TestApo, IAudioSystemEffects3, IAudioProcessingObjectNotifications>,
      private Heard {
 public:
  using Base = platform::apo::BaseApo<TestApo, IAudioSystemEffects3, IAudioProcessingObjectNotifications>;
  explicit TestApo(Kind k) : Base(reg_of(k)), kind_(k) {}
  ~TestApo() override {
    // Callbacks end first, because they hold a plain pointer to this object; only then are the
    // members they could depend on let go.
    stop_listening();
    close_loopback();
    if (device_) device_->Release();
    if (event_) platform::handle::close(event_);
    if (logger_) logger_->Release();
    record("released");
  }

  HRESULT Initialize(uint32_t size, uint8_t* data) override {
    // The base class goes first; when it refuses, nothing is recorded or kept.
    const HRESULT hr = Base::Initialize(size, data);
    if (FAILED(hr)) return hr;
    record("init " + std::to_string(size));
    init_size_ = size;
    IMMDeviceCollection* devices = nullptr;
    IPropertyStore* fx = nullptr;
    IServiceProvider* services = nullptr;
    GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    // The block's size tells which of three layouts data has, and the casts rely on it. The first
    // gives a device collection and a service provider, the second a collection and a property
    // store, the third only a store. Any other size is refused.
    if (size == sizeof(APOInitSystemEffects3)) {
      auto* b = reinterpret_cast<APOInitSystemEffects3*>(data);
      devices = b->pDeviceCollection;
      services = b->pServiceProvider;
      mode = b->AudioProcessingMode;
      record("io " + std::to_string(b->nSoftwareIoDeviceInCollection) + " " +
             std::to_string(b->nSoftwareIoConnectorIndex));
    } else if (size == sizeof(APOInitSystemEffects2)) {
      auto* b = reinterpret_cast<APOInitSystemEffects2*>(data);
      devices = b->pDeviceCollection;
      fx = b->pAPOSystemEffectsProperties;
      mode = b->AudioProcessingMode;
      record("io " + std::to_string(b->nSoftwareIoDeviceInCollection) + " " +
             std::to_string(b->nSoftwareIoConnectorIndex));
    } else if (size == sizeof(APOInitSystemEffects)) {
      fx = reinterpret_cast<APOInitSystemEffects*>(data)->pAPOSystemEffectsProperties;
    } else {
      return E_INVALIDARG;
    }
    record("mode " + platform::com::to_string(mode));
    IMMDevice* last = nullptr;
    uint32_t count = 0;
    // The last item of the collection is taken as the endpoint: with three devices, index 2. A
    // count of zero is ruled out first, since count - 1 would wrap.
    if (devices && SUCCEEDED(devices->GetCount(&count)) && count > 0 &&
        SUCCEEDED(devices->Item(count - 1, &last))) {
      char* id = nullptr;
      if (SUCCEEDED(last->GetId(&id))) {
        record("device " + std::to_string(count) + " " + id);
        device_id_ = id;
        CoTaskMemFree(id);
      }
    }
    // Under the 80-byte block the system-effects store comes from the device.
    IPropertyStore* opened = nullptr;
    if (!fx && last && SUCCEEDED(platform::coreaudio::open_fx_store(last, STGM_READ, &opened))) fx = opened;
    if (fx) record_store(fx);
    if (last && kind_ == kRecorder) record_ks(last);
    // Only a store opened here is released; one that came in the block is borrowed from the
    // caller.
    if (opened) opened->Release();
    if (last && kind_ == kNotified) listen(last, size);
    // device_ takes over the reference that Item returned, so last is not released here. A second
    // Initialize first lets go of the earlier device.
    if (last) {
      if (device_) device_->Release();
      device_ = last;  // kept for the notification registration
    }
    if (services && SUCCEEDED(services->QueryService(SID_AudioProcessingObjectLoggingService,
                                                     IAudioProcessingObjectLoggingService::kIid,
                                                     reinterpret_cast<void**>(&logger_)))) {
      logger_->ApoLog(APO_LOG_LEVEL_INFO, "test APO %u initialised on %s", unsigned(kind_), device_id_.c_str());
      record("logger");
    }
    return S_OK;
  }

  // Records the request, then acts out the kind. kNoSuggestion answers S_FALSE without a
  // counterproposal, kFloatOnly answers PCM with a float format, and other cases go to the base
  // class.
  HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                 IAudioMediaType** supported) override {
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (requested && SUCCEEDED(requested->GetUncompressedAudioFormat(&f))) record("input? " + format_text(f));
    if (kind_ == kNoSuggestion && supported) {
      *supported = nullptr;
      return S_FALSE;
    }
    if (kind_ == kFloatOnly && supported && requested && f.guidFormatType == KSDATAFORMAT_SUBTYPE_PCM) {
      // Rate and channels stay as asked: 16-bit PCM, 2 channels, 48000 Hz comes back as 32-bit
      // float, 2 channels, 48000 Hz. S_FALSE tells the caller that this is a suggestion and not
      // the requested format.
      f.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
      f.dwBytesPerSampleContainer = 4;
      f.dwValidBitsPerSample = 32;
      const HRESULT hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&f, supported);
      return FAILED(hr) ? hr : S_FALSE;
    }
    return Base::IsInputFormatSupported(opposite, requested, supported);
  }

  // kRefuseOutput turns down whatever it is asked and suggests nothing. kFourOut answers another
  // channel count with four, and a request that already has four goes on to the base class.
  HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                  IAudioMediaType** supported) override {
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (requested && SUCCEEDED(requested->GetUncompressedAudioFormat(&f))) record("output? " + format_text(f));
    if (kind_ == kRefuseOutput) {
      if (supported) *supported = nullptr;
      return APOERR_FORMAT_NOT_SUPPORTED;
    }
    if (kind_ == kFourOut && supported && requested && f.dwSamplesPerFrame != 4) {
      f.dwSamplesPerFrame = 4;
      // Four bits set, one for each channel, to agree with dwSamplesPerFrame.
      f.dwChannelMask = 0x33;
      const HRESULT hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&f, supported);
      return FAILED(hr) ? hr : S_FALSE;
    }
    return Base::IsOutputFormatSupported(opposite, requested, supported);
  }

  HRESULT LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t num_outputs,
                         APO_CONNECTION_DESCRIPTOR** outputs) override {
    const HRESULT hr = Base::LockForProcess(num_inputs, inputs, num_outputs, outputs);
    if (FAILED(hr)) {
      record("lock failed");
      return hr;
    }
    // The formats are read once here, so APOProcess needs only plain fields and no calls into the
    // media type objects. Both descriptors are used only after the base class has accepted the
    // lock.
    UNCOMPRESSEDAUDIOFORMAT in{}, out{};
    inputs[0]->pFormat->GetUncompressedAudioFormat(&in);
    outputs[0]->pFormat->GetUncompressedAudioFormat(&out);
    in_channels_ = in.dwSamplesPerFrame;
    out_channels_ = out.dwSamplesPerFrame;
    sample_bytes_ = in.dwBytesPerSampleContainer;
    is_float_ = in.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // Each lock starts a new count, so the unlock line covers one locked stretch.
    kept_ = 0;
    buffers_ = 0;
    record("lock " + format_text(in) + " -> " + format_text(out) + " max " +
           std::to_string(inputs[0]->u32MaxFrameCount) + " thread " + std::to_string(::gettid()));
    if (kind_ == kMinusLoopback) open_loopback();
    return S_OK;
  }

  HRESULT UnlockForProcess() override {
    // The loopback is closed first, and stays closed even if the base class then refuses the
    // unlock.
    close_loopback();
    const HRESULT hr = Base::UnlockForProcess();
    if (FAILED(hr)) {
      record("unlock refused");
      return hr;
    }
    if (kind_ == kRecorder) {
      // Flags as runs ("1x10 2x3"), frame counts as runs too.
      std::string flags, frames;
      // A run ends at the first entry that differs: flags 1, 1, 2 give "1x2 2x1". Only the first
      // kMaxKept buffers are kept, so after 10000 buffers the run lengths add up to 8192 while the
      // buffers figure says 10000.
      for (size_t i = 0; i < kept_;) {
        size_t j = i;
        while (j < kept_ && flags_[j] == flags_[i]) ++j;
        flags += (flags.empty() ? "" : " ") + std::to_string(flags_[i]) + "x" + std::to_string(j - i);
        i = j;
      }
      for (size_t i = 0; i < kept_;) {
        size_t j = i;
        while (j < kept_ && frames_[j] == frames_[i]) ++j;
        frames += (frames.empty() ? "" : " ") + std::to_string(frames_[i]) + "x" + std::to_string(j - i);
        i = j;
      }
      record("unlock buffers " + std::to_string(buffers_) + " flags " + flags + " frames " + frames);
    } else {
      record("unlock");
    }
    return S_OK;
  }

  // Runs on the processing path, so its own code does not allocate, take a mutex or write to the
  // side file. The samples are copied first and then changed in the output, and the count, frame
  // total and flags follow.
  void APOProcess(uint32_t, APO_CONNECTION_PROPERTY** inputs, uint32_t, APO_CONNECTION_PROPERTY** outputs) override {
    const APO_CONNECTION_PROPERTY& in = *inputs[0];
    APO_CONNECTION_PROPERTY& out = *outputs[0];
    const uint32_t n = in.u32ValidFrameCount;
    // Once the arrays are full, later buffers are still processed and counted but no longer kept.
    if (kept_ < kMaxKept) {
      flags_[kept_] = uint8_t(in.u32BufferFlags);
      frames_[kept_] = n;
      ++kept_;
    }
    ++buffers_;
    const auto* src = reinterpret_cast<const uint8_t*>(in.pBuffer);
    auto* dst = reinterpret_cast<uint8_t*>(out.pBuffer);
    const size_t s = sample_bytes_;
    const uint32_t shared = in_channels_ < out_channels_ ? in_channels_ : out_channels_;
    // In place and with equal channel counts the samples are already where they belong.
    if (src != dst || in_channels_ != out_channels_) {
      // With 2 channels in, 4 out and 4-byte samples, frame 1 is read at byte 8 and written at
      // byte 16: 8 bytes are copied, then 8 are zeroed for channels 2 and 3. With fewer channels
      // out than in, the extra input channels are dropped and nothing is zeroed.
      for (uint32_t i = 0; i < n; ++i) {
        std::memmove(dst + size_t(i) * out_channels_ * s, src + size_t(i) * in_channels_ * s, shared * s);
        std::memset(dst + (size_t(i) * out_channels_ + shared) * s, 0, (out_channels_ - shared) * s);
      }
    }
    if (kind_ == kGain) {
      // Halves 4-byte float samples and samples in 2-byte containers; other sizes pass unchanged.
      // Integer division rounds toward zero, so -3 becomes -1.
      const size_t samples = size_t(n) * out_channels_;
      if (is_float_ && s == 4) {
        auto* f = reinterpret_cast<float*>(dst);
        for (size_t i = 0; i < samples; ++i) f[i] *= 0.5f;
      } else if (s == 2) {
        auto* p = reinterpret_cast<int16_t*>(dst);
        for (size_t i = 0; i < samples; ++i) p[i] = int16_t(p[i] / 2);
      }
    }
    if (kind_ == kMinusLoopback && loopback_ && is_float_ && s == 4) subtract_packet(reinterpret_cast<float*>(dst), n);
    // Publishes the count for heard, which may run on a callback thread; buffers_ itself is a
    // plain field for the processing side.
    processed_.store(buffers_, std::memory_order_release);
    // kShortOutput reports one frame fewer than it got, 479 for 480. The test for n > 0 keeps an
    // empty buffer from wrapping to 4294967295.
    out.u32ValidFrameCount = kind_ == kShortOutput && n > 0 ? n - 1 : n;
    // kFlagsChanged claims silence whatever the samples hold; the other kinds pass the input's
    // flags on.
    out.u32BufferFlags = kind_ == kFlagsChanged ? BUFFER_SILENT : in.u32BufferFlags;
  }

  // Returns a list of one effect in memory from CoTaskMemAlloc, which by COM convention the caller
  // frees. The event is stored even if the allocation then fails.
  HRESULT GetEffectsList(GUID** ids, uint32_t* count, HANDLE event) override {
    if (!ids || !count) return E_POINTER;
    swap_event(event);
    *ids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!*ids) return E_OUTOFMEMORY;
    **ids = kEffectId;
    *count = 1;
    record("effects list");
    return S_OK;
  }
  HRESULT GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, uint32_t* count, HANDLE event) override {
    if (!effects || !count) return E_POINTER;
    // Has to come before the lock below: swap_event takes the same mutex, which is not recursive,
    // so calling it with the lock held would deadlock.
    swap_event(event);
    *effects = static_cast<AUDIO_SYSTEMEFFECT*>(CoTaskMemAlloc(sizeof(AUDIO_SYSTEMEFFECT)));
    if (!*effects) return E_OUTOFMEMORY;
    // state_ may be changed by SetAudioSystemEffectState on another thread while the entry is
    // filled.
    std::lock_guard<std::mutex> lock(effects_lock_);
    **effects = {kEffectId, 1, state_};
    *count = 1;
    record("controllable list");
    return S_OK;
  }
  HRESULT SetAudioSystemEffectState(GUID effect, AUDIO_SYSTEMEFFECT_STATE state) override {
    std::lock_guard<std::mutex> lock(effects_lock_);
    record("effect state " + std::to_string(state));
    // An unknown effect or an unchanged state is accepted with S_OK but not signalled. The request
    // has been recorded by then, so the side file shows it either way.
    if (!(effect == kEffectId) || state == state_) return S_OK;
    state_ = state;
    // Signalled with the lock held, so swap_event cannot close the handle in between.
    if (event_) platform::handle::set_event(event_);
    return S_OK;
  }

  HRESULT GetApoNotificationRegistrationInfo(APO_NOTIFICATION_DESCRIPTOR** descriptors, DWORD* count) override {
    if (!descriptors || !count) return E_POINTER;
    *descriptors = nullptr;
    *count = 0;
    record("notifications asked");
    // The older blocks hear through their own callback and client instead.
    if (kind_ != kNotified || !device_ || init_size_ != sizeof(APOInitSystemEffects3)) return S_OK;
    // The microphone's volume, its system-effects and endpoint properties.
    auto* d = static_cast<APO_NOTIFICATION_DESCRIPTOR*>(CoTaskMemAlloc(3 * sizeof(APO_NOTIFICATION_DESCRIPTOR)));
    if (!d) return E_OUTOFMEMORY;
    // Zeroed so that the fields not set below hold no stray bytes.
    std::memset(d, 0, 3 * sizeof(APO_NOTIFICATION_DESCRIPTOR));
    d[0].type = APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME;
    d[0].audioEndpointVolume.device = device_;
    d[1].type = APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE;
    d[1].audioSystemEffectsPropertyChange.device = device_;
    d[1].audioSystemEffectsPropertyChange.propertyStoreContext = kFxContext;
    d[2].type = APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE;
    d[2].audioEndpointPropertyChange.device = device_;
    // The three descriptors name the same device, and each carries a reference of its own; the one
    // in device_ stays with this object.
    for (int i = 0; i < 3; ++i) device_->AddRef();
    *descriptors = d;
    *count = 3;
    return S_OK;
  }
  // Turns a notification into a line through heard, which adds the buffer count. For a property
  // change the value is read from the store that comes with the notification, so the line shows
  // key and value together.
  void HandleNotification(APO_NOTIFICATION* n) override {
    if (kind_ != kNotified || !n) return;
    char t[160];
    if (n->type == APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME) {
      const AUDIO_VOLUME_NOTIFICATION_DATA* v = n->audioEndpointVolumeChange.volume;
      std::snprintf(t, sizeof t, "notify volume %.4f mute %d channels %u", v->fMasterVolume, int(v->bMuted),
                    v->nChannels);
      heard(t);
    } else if (n->type == APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE) {
      heard("notify endpoint property " + key_text(n->audioEndpointPropertyChange.propertyKey) + " " +
            value_of(n->audioEndpointPropertyChange.propertyStore, n->audioEndpointPropertyChange.propertyKey));
    } else if (n->type == APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE) {
      const auto& c = n->audioSystemEffectsPropertyChange;
      heard("notify fx property " + key_text(c.propertyKey) + " " + value_of(c.propertyStore, c.propertyKey) +
            " context " + platform::com::to_string(c.propertyStoreContext));
    }
  }

 private:
  // Keeps a duplicate, so this object's handle does not depend on the caller's staying open. The
  // duplicate is closed at the next swap or in the destructor.
  void swap_event(HANDLE event) {
    std::lock_guard<std::mutex> lock(effects_lock_);
    if (event_) platform::handle::close(event_);
    event_ = platform::handle::duplicate(event);
  }

  void heard(const std::string& what) override {
    // The acquire load pairs with the release store in APOProcess, as callbacks may arrive on
    // other threads. The count tells a test where in the stream the event fell.
    record_line(what + " after " + std::to_string(processed_.load(std::memory_order_acquire)) + " buffers");
  }

  // Gives "none" when there is no store or the read fails, and "empty" for a value of type
  // VT_EMPTY. Numbers and texts appear as they are, and another type as "vt" with its number.
  static std::string value_of(IPropertyStore* store, const PROPERTYKEY& key) {
    PROPVARIANT v;
    PropVariantInit(&v);
    std::string t = "none";
    if (store && SUCCEEDED(store->GetValue(key, &v))) {
      if (v.vt == VT_UI4) t = std::to_string(v.ulVal);
      else if (v.vt == VT_LPWSTR) t = v.pwszVal ? v.pwszVal : "";
      else if (v.vt == VT_EMPTY) t = "empty";
      else t = "vt" + std::to_string(v.vt);
    }
    PropVariantClear(&v);
    return t;
  }

  // The older blocks get the endpoint-volume callback and the notification
  // client; every block the display's power setting.
  void listen(IMMDevice* device, uint32_t block) {
    // The two registrations are tried independently and their failure is not reported. What was
    // obtained stays in the members, and stop_listening tests each pointer before using it.
    if (block != sizeof(APOInitSystemEffects3)) {
      if (SUCCEEDED(device->Activate(IAudioEndpointVolume::kIid, CLSCTX_INPROC_SERVER, nullptr,
                                     reinterpret_cast<void**>(&volume_))) &&
          SUCCEEDED(VolumeListener::create(nullptr, IAudioEndpointVolumeCallback::kIid,
                                           reinterpret_cast<void**>(&volume_listener_), static_cast<Heard*>(this))))
        volume_->RegisterControlChangeNotify(volume_listener_);
      if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                                     reinterpret_cast<void**>(&enumerator_))) &&
          SUCCEEDED(EndpointListener::create(nullptr, IMMNotificationClient::kIid,
                                             reinterpret_cast<void**>(&endpoint_listener_), static_cast<Heard*>(this))))
        enumerator_->RegisterEndpointNotificationCallback(endpoint_listener_);
    }
    // The context travels as void*, so it has to be cast to Heard* before it goes in:
    // display_changed casts it back to that type, and the Heard part need not lie at the start of
    // the object.
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS p{display_changed, static_cast<Heard*>(this)};
    if (PowerSettingRegisterNotification(&GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK, &p, &power_) != 0)
      power_ = nullptr;
    record("listening");
  }

  // Undoes listen, however far it got. Registrations are cancelled before the interfaces are
  // released, since unregistering needs both the source and the listener. Clearing the pointers
  // makes a second call do nothing.
  void stop_listening() {
    if (power_) PowerSettingUnregisterNotification(power_);
    power_ = nullptr;
    if (enumerator_ && endpoint_listener_) enumerator_->UnregisterEndpointNotificationCallback(endpoint_listener_);
    if (volume_ && volume_listener_) volume_->UnregisterControlChangeNotify(volume_listener_);
    for (IUnknown* u : {static_cast<IUnknown*>(endpoint_listener_), static_cast<IUnknown*>(enumerator_),
                        static_cast<IUnknown*>(volume_listener_), static_cast<IUnknown*>(volume_)})
      if (u) u->Release();
    endpoint_listener_ = nullptr;
    enumerator_ = nullptr;
    volume_listener_ = nullptr;
    volume_ = nullptr;
  }

  // The default render endpoint's loopback, started at lock.
  void open_loopback() {
    // Each step runs only if the one before it succeeded, so hr ends up with the first failure.
    // The enumerator, endpoint and mix format serve the setup alone and are let go here. client_
    // and loopback_ stay until close_loopback, which also clears up after a chain that broke
    // halfway.
    IMMDeviceEnumerator* e = nullptr;
    IMMDevice* render = nullptr;
    WAVEFORMATEX* mix = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                                  reinterpret_cast<void**>(&e));
    if (SUCCEEDED(hr)) hr = e->GetDefaultAudioEndpoint(eRender, eConsole, &render);
    if (SUCCEEDED(hr)) hr = render->Activate(IAudioClient::kIid, CLSCTX_INPROC_SERVER, nullptr, reinterpret_cast<void**>(&client_));
    if (SUCCEEDED(hr)) hr = client_->GetMixFormat(&mix);
    if (SUCCEEDED(hr)) hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, mix, nullptr);
    if (SUCCEEDED(hr)) {
      // Copied because mix is freed below while subtract_packet goes on needing the count.
      loop_channels_ = mix->nChannels;
      hr = client_->GetService(IAudioCaptureClient::kIid, reinterpret_cast<void**>(&loopback_));
    }
    if (SUCCEEDED(hr)) hr = client_->Start();
    CoTaskMemFree(mix);
    if (render) render->Release();
    if (e) e->Release();
    record("loopback " + hex(hr));
    if (FAILED(hr)) close_loopback();
  }

  void close_loopback() {
    // The client is stopped before the interfaces are released. Both pointers are cleared because
    // unlock and the destructor each come here, and the second call must find nothing to do.
    if (client_) client_->Stop();
    if (loopback_) loopback_->Release();
    if (client_) client_->Release();
    loopback_ = nullptr;
    client_ = nullptr;
  }

  // One packet off the output; a missing packet subtracts nothing.
  void subtract_packet(float* out, uint32_t n) {
    uint32_t next = 0;
    if (FAILED(loopback_->GetNextPacketSize(&next)) || next == 0) return;
    BYTE* data = nullptr;
    uint32_t frames = 0;
    DWORD flags = 0;
    if (FAILED(loopback_->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return;
    const auto* ref = reinterpret_cast<const float*>(data);
    // The shorter of packet and buffer sets the range. A packet of 441 frames leaves the last 39
    // of 480 as they are; the tail of a longer packet is given up, because the whole packet is
    // released below.
    const uint32_t m = frames < n ? frames : n;
    // With 4 output channels and 2 in the loopback, the modulo picks 0, 1, 0, 1; the test for zero
    // channels protects that division. The samples of a packet flagged silent are not read.
    if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT) && loop_channels_ > 0)
      for (uint32_t i = 0; i < m; ++i)
        for (uint32_t c = 0; c < out_channels_; ++c) out[i * out_channels_ + c] -= ref[i * loop_channels_ + c % loop_channels_];
    loopback_->ReleaseBuffer(frames);
  }

  void record_store(IPropertyStore* store) {
    DWORD n = 0;
    if (FAILED(store->GetCount(&n))) return;
    for (DWORD i = 0; i < n; ++i) {
      PROPERTYKEY key{};
      PROPVARIANT v;
      PropVariantInit(&v);
      // An entry that cannot be read is skipped, and the rest are still recorded.
      if (FAILED(store->GetAt(i, &key)) || FAILED(store->GetValue(key, &v))) continue;
      std::string text = "fx " + key_text(key) + " ";
      if (v.vt == VT_UI4) {
        text += "ui4 " + std::to_string(v.ulVal);
      } else if (v.vt == VT_LPWSTR) {
        text += std::string("text ") + (v.pwszVal ? v.pwszVal : "");
      } else if (v.vt == (VT_VECTOR | VT_LPWSTR)) {
        text += "list";
        for (ULONG k = 0; k < v.calpwstr.cElems; ++k) text += std::string(" ") + v.calpwstr.pElems[k];
      } else {
        text += "vt " + std::to_string(v.vt);
      }
      record(text);
      PropVariantClear(&v);
    }
  }

  // A pin request of the kind a driver answers, asked as the APOs ask it
  // (the size first, then the data), with a short buffer, and an id the
  // endpoint does not answer.
  void record_ks(IMMDevice* device) {
    IKsControl* ks = nullptr;
    const HRESULT hr = device->Activate(IKsControl::kIid, CLSCTX_INPROC_SERVER, nullptr, reinterpret_cast<void**>(&ks));
    if (FAILED(hr)) {
      record("ks activate " + hex(hr));
      return;
    }
    KSP_PIN pin{};
    pin.Property = {kKsSet, 0, KSPROPERTY_TYPE_GET};
    pin.PinId = 0;
    ULONG size = 0;
    // With no buffer given, the call is expected to put the needed length in size.
    HRESULT r = ks->KsProperty(&pin.Property, sizeof pin, nullptr, 0, &size);
    record("ks size " + hex(r) + " " + std::to_string(size));
    if (SUCCEEDED(r) && size > 0) {
      std::string data(size, '\0');
      ULONG got = 0;
      r = ks->KsProperty(&pin.Property, sizeof pin, data.data(), size, &got);
      std::string text;
      char b[4];
      // Bounded by both counts, so a reported length beyond the buffer does not lead to a read
      // past its end.
      for (ULONG i = 0; i < got && i < size; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
        text += b;
      }
      record("ks data " + hex(r) + " " + text);
      // One byte less than the size just reported, to record how a buffer that is too small is
      // answered.
      r = ks->KsProperty(&pin.Property, sizeof pin, data.data(), size - 1, &got);
      record("ks short " + hex(r) + " " + std::to_string(got));
    }
    pin.Property.Id = 7;
    r = ks->KsProperty(&pin.Property, sizeof pin, nullptr, 0, &size);
    record("ks unknown " + hex(r));
    ks->Release();
  }

  static std::string hex(HRESULT hr) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(hr));
    return t;
  }

  // One line to the side file (recorder only); never on the processing path.
  void record(const std::string& line) {
    // kNotified writes here as well as kRecorder; for the other kinds a call to record has no
    // effect.
    if (kind_ != kRecorder && kind_ != kNotified) return;
    const char* path = std::getenv(kRecordEnv);
    if (!path || !*path) return;
    std::FILE* f = std::fopen(path, "a");
    if (!f) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }

  const Kind kind_;
  std::string device_id_;
  // An owned reference, taken over in Initialize and released in the destructor; null as long as
  // no device was found.
  IMMDevice* device_ = nullptr;
  uint32_t init_size_ = 0;
  // The copy of buffers_ that other threads may read.
  std::atomic<uint64_t> processed_{0};
  IAudioEndpointVolume* volume_ = nullptr;
  IAudioEndpointVolumeCallback* volume_listener_ = nullptr;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMNotificationClient* endpoint_listener_ = nullptr;
  HPOWERNOTIFY power_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* loopback_ = nullptr;
  uint32_t loop_channels_ = 0;
  IAudioProcessingObjectLoggingService* logger_ = nullptr;
  // Guards event_ and state_, which the effect calls share.
  std::mutex effects_lock_;
  HANDLE event_ = nullptr;
  AUDIO_SYSTEMEFFECT_STATE state_ = AUDIO_SYSTEMEFFECT_STATE_ON;
  uint32_t in_channels_ = 0, out_channels_ = 0;
  size_t sample_bytes_ = 4;
  bool is_float_ = true;
  // Fixed arrays inside the object, so keeping an entry on the processing path needs no
  // allocation. Flags are narrowed to 8 bits.
  uint8_t flags_[kMaxKept] = {};
  uint32_t frames_[kMaxKept] = {};
  size_t kept_ = 0;
  uint64_t buffers_ = 0;
};

// The microphone minus its auxiliary input, as an echo canceller that
// takes the reference from the audio engine: 32-bit float, any channel
// count (reference channel c % its count is taken off channel c).
class ReferenceApo final
    : public platform::apo::BaseApo<ReferenceApo, IApoAuxiliaryInputConfiguration, IApoAuxiliaryInputRT,
                                    IApoAcousticEchoCancellation2> {
 public:
  using Base = platform::apo::BaseApo<ReferenceApo, IApoAuxiliaryInputConfiguration, IApoAuxiliaryInputRT,
                                      IApoAcousticEchoCancellation2>;
  using Base::IsInputFormatSupported;
  explicit ReferenceApo(Kind k) : Base(reg_of(k)), kind_(k) {}

  // kMinusPreVolume asks for no special property, the other kind for the loopback taken after the
  // volume. The rest of the class treats both kinds alike.
  HRESULT GetDesiredReferenceStreamProperties(APO_REFERENCE_STREAM_PROPERTIES* props) override {
    if (!props) return E_INVALIDARG;
    *props = kind_ == kMinusPreVolume ? APO_REFERENCE_STREAM_PROPERTIES_NONE
                                      : APO_REFERENCE_STREAM_PROPERTIES_POST_VOLUME_LOOPBACK;
    return S_OK;
  }

  // 32-bit float at 48 kHz; anything else is answered with that rate.
  HRESULT IsInputFormatSupported(IAudioMediaType* requested, IAudioMediaType** supported) override {
    if (!requested || !supported) return E_POINTER;
    UNCOMPRESSEDAUDIOFORMAT f{};
    const HRESULT hr = requested->GetUncompressedAudioFormat(&f);
    if (FAILED(hr)) return hr;
    if (f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && f.dwBytesPerSampleContainer == 4 &&
        f.fFramesPerSecond == 48000.f) {
      // The caller receives the same object as a reference of its own, hence the AddRef.
      requested->AddRef();
      *supported = requested;
      return S_OK;
    }
    // The channel count is left alone: 16-bit PCM at 44100 Hz in stereo is answered with 32-bit
    // float at 48000 Hz in stereo, and S_FALSE marks it as a suggestion.
    f.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    f.dwBytesPerSampleContainer = 4;
    f.dwValidBitsPerSample = 32;
    f.fFramesPerSecond = 48000.f;
    const HRESULT made = CreateAudioMediaTypeFromUncompressedAudioFormat(&f, supported);
    return FAILED(made) ? made : S_FALSE;
  }

  // Takes on the reference connection, which has to happen after Initialize and before the lock.
  // It sets the channel count and the buffer that AcceptInput and APOProcess rely on, then records
  // what was offered.
  HRESULT AddAuxiliaryInput(DWORD, uint32_t size, uint8_t* data, APO_CONNECTION_DESCRIPTOR* connection) override {
    if (IsLocked()) return APOERR_APO_LOCKED;
    if (!IsInitialized()) return APOERR_NOT_INITIALIZED;
    // size and data must agree: either both are empty or both are given.
    if (!connection || !connection->pFormat || (size == 0) != (data == nullptr)) return E_INVALIDARG;
    UNCOMPRESSEDAUDIOFORMAT f{};
    const HRESULT hr = connection->pFormat->GetUncompressedAudioFormat(&f);
    if (FAILED(hr)) return hr;
    if (f.dwSamplesPerFrame > 2) return APOERR_FORMAT_NOT_SUPPORTED;
    ref_channels_ = f.dwSamplesPerFrame;
    // Sized for the largest period, so AcceptInput can copy without allocating: 480 frames of 2
    // channels make 960 floats.
    ref_.assign(size_t(connection->u32MaxFrameCount) * ref_channels_, 0.f);
    std::string line = "aux " + std::to_string(size) + " " + format_text(f) + " max " +
                       std::to_string(connection->u32MaxFrameCount);
    // In a block of this size the properties are read from directly behind the
    // APOInitSystemEffects3 part; memcpy does that without relying on alignment.
    if (size == 88) {
      uint32_t props = 0;
      std::memcpy(&props, data + sizeof(APOInitSystemEffects3), 4);
      line += " properties " + std::to_string(props);
      auto* b = reinterpret_cast<APOInitSystemEffects3*>(data);
      uint32_t count = 0;
      IMMDevice* last = nullptr;
      if (b->pDeviceCollection && SUCCEEDED(b->pDeviceCollection->GetCount(&count)) && count > 0 &&
          SUCCEEDED(b->pDeviceCollection->Item(count - 1, &last))) {
        char* id = nullptr;
        if (SUCCEEDED(last->GetId(&id))) line += " device " + std::to_string(count) + " " + id;
        CoTaskMemFree(id);
        last->Release();
      }
    }
    record_line(line);
    return S_OK;
  }
  HRESULT RemoveAuxiliaryInput(DWORD) override { return S_OK; }

  // Sets the reference aside for the next APOProcess, so it has to be called before it in each
  // period. A second call in the same period replaces the first one's samples.
  void AcceptInput(DWORD, const APO_CONNECTION_PROPERTY* input) override {
    const uint32_t n = input->u32ValidFrameCount;
    // Limits the copy to the room in ref_: with 960 floats and 2 channels, 500 frames would need
    // 1000, so 480 are taken.
    frames_ = n * ref_channels_ <= ref_.size() ? n : uint32_t(ref_.size() / (ref_channels_ ? ref_channels_ : 1));
    std::memcpy(ref_.data(), reinterpret_cast<const float*>(input->pBuffer), size_t(frames_) * ref_channels_ * 4);
    ++accepted_;
  }

  HRESULT LockForProcess(uint32_t ni, APO_CONNECTION_DESCRIPTOR** in, uint32_t no,
                         APO_CONNECTION_DESCRIPTOR** out) override {
    const HRESULT hr = Base::LockForProcess(ni, in, no, out);
    if (FAILED(hr)) return hr;
    UNCOMPRESSEDAUDIOFORMAT f{};
    in[0]->pFormat->GetUncompressedAudioFormat(&f);
    channels_ = f.dwSamplesPerFrame;
    return S_OK;
  }
  HRESULT UnlockForProcess() override {
    // accepted_ is not reset at a lock, so the figure is the total since the object was created.
    record_line("reference periods " + std::to_string(accepted_));
    return Base::UnlockForProcess();
  }

  void APOProcess(uint32_t, APO_CONNECTION_PROPERTY** inputs, uint32_t, APO_CONNECTION_PROPERTY** outputs) override {
    const APO_CONNECTION_PROPERTY& in = *inputs[0];
    APO_CONNECTION_PROPERTY& out = *outputs[0];
    const uint32_t n = in.u32ValidFrameCount;
    const auto* src = reinterpret_cast<const float*>(in.pBuffer);
    auto* dst = reinterpret_cast<float*>(out.pBuffer);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < channels_; ++c) {
        // Frames beyond those AcceptInput delivered subtract 0. With 4 microphone channels and a
        // stereo reference, channels 0 and 2 lose reference channel 0, and channels 1 and 3 lose
        // reference channel 1.
        const float r = i < frames_ && ref_channels_ ? ref_[size_t(i) * ref_channels_ + c % ref_channels_] : 0.f;
        dst[size_t(i) * channels_ + c] = src[size_t(i) * channels_ + c] - r;
      }
    frames_ = 0;  // a period without AcceptInput subtracts nothing
    out.u32ValidFrameCount = n;
    out.u32BufferFlags = in.u32BufferFlags;
  }

 private:
  const Kind kind_;
  std::vector<float> ref_;
  // ref_channels_ belongs to the auxiliary input and channels_ to the microphone stream. frames_
  // is how much of ref_ holds samples for the coming period.
  uint32_t ref_channels_ = 0, channels_ = 0, frames_ = 0;
  uint64_t accepted_ = 0;
};

// One factory type per kind, because CreateInstance receives no class id: the kind has to be part
// of the type. It is passed on to the APO's constructor and decides at compile time which of the
// two APO classes is made.
template <Kind K>
class Factory final : public platform::com::Unknown<Factory<K>, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if constexpr (K == kMinusReference || K == kMinusPreVolume) return ReferenceApo::create(outer, riid, ppv, K);
    return TestApo::create(outer, riid, ppv, K);
  }
  HRESULT LockServer(BOOL lock) override {
    // The count is shared by the whole module, not kept per factory, so each lock has to be
    // matched by an unlock.
    if (lock)
      platform::com::module_locks().fetch_add(1);
    else
      platform::com::module_locks().fetch_sub(1);
    return S_OK;
  }
};

// Returns whether id belongs to kind K, not whether the factory could be made; that result goes to
// hr. The chain in DllGetClassObject therefore stops at the matching kind even when creation
// fails, for example over an unsupported riid.
template <Kind K>
bool serve(REFCLSID id, REFIID riid, void** ppv, HRESULT* hr) {
  if (!(id == clsid(K))) return false;
  *hr = Factory<K>::create(nullptr, riid, ppv);
  return true;
}

// One line per load of the library, so a test sees how often it was loaded.
const bool g_load_recorded = [] {
  // Runs while the library's static objects are initialised, so the variable has to be set before
  // the load. Loading a library that is already in the process does not run it again.
  if (const char* path = std::getenv(kRecordEnv); path && *path) {
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fputs("library loaded\n", f);
      std::fclose(f);
    }
  }
  return true;
}();

}  // namespace
}  // namespace testapo

QK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID id, REFIID riid, void** ppv) {
  using namespace testapo;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Stays the answer when no kind matches. The || chain below tries the kinds in turn and stops at
  // the first that knows the id, so a new kind can be activated only once it is listed there.
  HRESULT hr = CLASS_E_CLASSNOTAVAILABLE;
  (serve<kPass>(id, riid, ppv, &hr) || serve<kGain>(id, riid, ppv, &hr) || serve<kRecorder>(id, riid, ppv, &hr) ||
   serve<kFloatOnly>(id, riid, ppv, &hr) || serve<kRefuseOutput>(id, riid, ppv, &hr) ||
   serve<kFourOut>(id, riid, ppv, &hr) || serve<kNoSuggestion>(id, riid, ppv, &hr) ||
   serve<kShortOutput>(id, riid, ppv, &hr) || serve<kFlagsChanged>(id, riid, ppv, &hr) ||
   serve<kMinusReference>(id, riid, ppv, &hr) || serve<kMinusLoopback>(id, riid, ppv, &hr) ||
   serve<kNotified>(id, riid, ppv, &hr) || serve<kMinusPreVolume>(id, riid, ppv, &hr));
  return hr;
}

QK_COM_EXPORT HRESULT DllCanUnloadNow() { return platform::com::can_unload_now(); }

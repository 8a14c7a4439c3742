#include "apo_host.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "audiohost.h"
#include "input_file.h"
#include "output_file.h"
#include "platform/apo.h"
#include "platform/audio_clock.h"
#include "platform/coreaudio.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/log_writer.h"
#include "platform/ipc.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/wasapi.h"
#include "wav_writer.h"

namespace audiohost::apo {
namespace {

using platform::com::to_string;

// The FxProperties values naming a stream's APO classes: the list of
// ",14" and the single id of ",6".
constexpr GUID kFxClassKeyId = {0xD04E05A6, 0x594B, 0x4FB6, {0xA8, 0x0D, 0x01, 0xAF, 0x5E, 0xED, 0x7D, 0x1D}};
constexpr PROPERTYKEY kFxClassList = {kFxClassKeyId, 14};
constexpr PROPERTYKEY kFxClass = {kFxClassKeyId, 6};

// The id the echo reference is added under.
constexpr DWORD kReferenceInput = 1;

// What AddAuxiliaryInput is given: the initialisation block and the
// reference stream's properties.
struct ReferenceBlock {
  APOInitSystemEffects3 init;
  uint32_t properties;
};
static_assert(sizeof(ReferenceBlock) == 88);

// How long the host waits for a notification an event caused, and for a
// scene's pause file. The next buffer waits on the delivery itself; the
// bound only ends a run whose watcher has stopped, so it is far above what
// a loaded machine takes.
constexpr auto kNotificationWait = std::chrono::seconds(30);
constexpr auto kPauseWait = std::chrono::seconds(60);
// How long the end of a run waits for threads of an APO library that
// outlive its objects (a service notice: at most the 1 s call time-out, more
// on a loaded machine).
constexpr auto kLibraryThreadsWait = std::chrono::seconds(10);

std::string hex(HRESULT hr) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(hr));
  return t;
}

// Owns one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The logging service of the 80-byte block: each line on standard error.
class LoggingService final
    : public platform::com::Unknown<LoggingService, IAudioProcessingObjectLoggingService> {
 public:
  void ApoLog(APO_LOG_LEVEL level, const char* format, ...) override {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "APO LOG %u: %s\n", static_cast<unsigned>(level), text);
  }
};

class ServiceProvider final : public platform::com::Unknown<ServiceProvider, IServiceProvider> {
 public:
  HRESULT QueryService(REFGUID service, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!(service == SID_AudioProcessingObjectLoggingService)) return E_NOINTERFACE;
    return LoggingService::create(nullptr, riid, ppv);
  }
};

uint32_t channelMask(uint32_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 3: return 0x7;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

UNCOMPRESSEDAUDIOFORMAT makeFormat(bool pcm16, uint32_t channels, int rate) {
  UNCOMPRESSEDAUDIOFORMAT f{};
  f.guidFormatType = pcm16 ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  f.dwSamplesPerFrame = channels;
  f.dwBytesPerSampleContainer = pcm16 ? 2 : 4;
  f.dwValidBitsPerSample = pcm16 ? 16 : 32;
  f.fFramesPerSecond = static_cast<float>(rate);
  f.dwChannelMask = channelMask(channels);
  return f;
}

std::string formatText(const UNCOMPRESSEDAUDIOFORMAT& f) {
  const char* type = f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT ? "float"
                     : f.guidFormatType == KSDATAFORMAT_SUBTYPE_PCM      ? "PCM"
                                                                         : "unknown";
  char t[128];
  std::snprintf(t, sizeof t, "%u-bit %s, %u channels, %.0f Hz", f.dwValidBitsPerSample, type, f.dwSamplesPerFrame,
                static_cast<double>(f.fFramesPerSecond));
  return t;
}

// Sample layouts the host converts to and from.
enum class Layout { Float32, Pcm16, Pcm32, Other };
Layout layoutOf(const UNCOMPRESSEDAUDIOFORMAT& f) {
  if (f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && f.dwBytesPerSampleContainer == 4) return Layout::Float32;
  if (f.guidFormatType == KSDATAFORMAT_SUBTYPE_PCM && f.dwBytesPerSampleContainer == 2) return Layout::Pcm16;
  if (f.guidFormatType == KSDATAFORMAT_SUBTYPE_PCM && f.dwBytesPerSampleContainer == 4) return Layout::Pcm32;
  return Layout::Other;
}

void toLayout(const float* in, size_t n, Layout l, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    const double x = std::isnan(in[i]) ? 0.0 : static_cast<double>(in[i]);
    if (l == Layout::Float32) {
      std::memcpy(out + 4 * i, &in[i], 4);
    } else if (l == Layout::Pcm16) {
      const auto s = static_cast<int16_t>(std::lrint(std::clamp(x * 32768.0, -32768.0, 32767.0)));
      std::memcpy(out + 2 * i, &s, 2);
    } else {
      const auto s = static_cast<int32_t>(std::llrint(std::clamp(x * 2147483648.0, -2147483648.0, 2147483647.0)));
      std::memcpy(out + 4 * i, &s, 4);
    }
  }
}

void fromLayout(const uint8_t* in, size_t n, Layout l, float* out) {
  for (size_t i = 0; i < n; ++i) {
    if (l == Layout::Float32) {
      std::memcpy(&out[i], in + 4 * i, 4);
    } else if (l == Layout::Pcm16) {
      int16_t s;
      std::memcpy(&s, in + 2 * i, 2);
      out[i] = static_cast<float>(s / 32768.0);
    } else {
      int32_t s;
      std::memcpy(&s, in + 4 * i, 4);
      out[i] = static_cast<float>(s / 2147483648.0);
    }
  }
}

std::string keyText(const PROPERTYKEY& k) { return to_string(k.fmtid) + "," + std::to_string(k.pid); }

bool sameId(const char* a, const std::string& b) {
  if (!a || std::strlen(a) != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A property value as text, to tell whether a store's value changed.
std::string valueText(const PROPVARIANT& v) {
  std::string t = std::to_string(v.vt) + ":";
  if (v.vt == VT_UI4) {
    t += std::to_string(v.ulVal);
  } else if (v.vt == VT_LPWSTR) {
    t += v.pwszVal ? v.pwszVal : "";
  } else if (v.vt == (VT_VECTOR | VT_LPWSTR)) {
    for (ULONG i = 0; i < v.calpwstr.cElems; ++i) t += std::string(v.calpwstr.pElems[i] ? v.calpwstr.pElems[i] : "") + '\0';
  } else if (v.vt == VT_BLOB) {
    t.append(reinterpret_cast<const char*>(v.blob.pBlobData), v.blob.cbSize);
  }
  return t;
}

std::string emptyValue() {
  PROPVARIANT v;
  PropVariantInit(&v);
  return valueText(v);
}

std::string storeValue(IPropertyStore* store, const PROPERTYKEY& key) {
  PROPVARIANT v;
  PropVariantInit(&v);
  std::string t = SUCCEEDED(store->GetValue(key, &v)) ? valueText(v) : emptyValue();
  PropVariantClear(&v);
  return t;
}

// Every value a store holds, by key text.
std::map<std::string, std::string> storeValues(IPropertyStore* store) {
  std::map<std::string, std::string> out;
  DWORD n = 0;
  if (!store || FAILED(store->GetCount(&n))) return out;
  for (DWORD i = 0; i < n; ++i) {
    PROPERTYKEY k{};
    if (SUCCEEDED(store->GetAt(i, &k))) out[keyText(k)] = storeValue(store, k);
  }
  return out;
}

// One descriptor the APO registered, as the host delivers it. Property
// targets remember the store's values, so that a change is delivered as
// the kind of the store it touched, and only when it touched it.
struct Target {
  APO_NOTIFICATION_TYPE type = APO_NOTIFICATION_TYPE_NONE;
  IMMDevice* device = nullptr;  // the descriptor's reference
  std::string id;
  GUID context{};
  std::map<std::string, std::string> last;
  Ref<IAudioEndpointVolume> volume;
  Ref<IAudioEndpointVolumeCallback> callback;
};

// The store a property target reads: the endpoint's store, or its
// system-effects store opened again (it is read from the registry when
// opened).
HRESULT openStore(const Target& t, IPropertyStore** store) {
  if (t.type == APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE)
    return platform::coreaudio::open_fx_store(t.device, STGM_READ, store);
  return t.device->OpenPropertyStore(STGM_READ, store);
}

// Endpoint and system-effects property changes, from the enumerator's
// notification client. Called on the machine watcher's thread, as the audio
// engine calls HandleNotification on a thread of its own: the APO's
// handling (store reads, activations, allocations) never runs on the
// stream's real-time thread, and the watcher's wait_delivered covers it.
class PropertyNotifier final : public platform::com::Unknown<PropertyNotifier, IMMNotificationClient> {
 public:
  PropertyNotifier(IAudioProcessingObjectNotifications* apo, std::deque<Target>* targets)
      : apo_(apo), targets_(targets) {}
  HRESULT OnDeviceStateChanged(const char*, DWORD) override { return S_OK; }
  HRESULT OnDeviceAdded(const char*) override { return S_OK; }
  HRESULT OnDeviceRemoved(const char*) override { return S_OK; }
  HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, const char*) override { return S_OK; }
  HRESULT OnPropertyValueChanged(const char* id, const PROPERTYKEY key) override {
    const std::string k = keyText(key);
    for (Target& t : *targets_) {
      if (t.type != APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE &&
          t.type != APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE)
        continue;
      if (!sameId(id, t.id)) continue;
      Ref<IPropertyStore> store;
      if (FAILED(openStore(t, store.put()))) continue;
      const std::string now = storeValue(store.get(), key);
      auto it = t.last.find(k);
      const std::string was = it == t.last.end() ? emptyValue() : it->second;
      if (now == was) continue;
      t.last[k] = now;
      APO_NOTIFICATION n{};
      n.type = t.type;
      if (t.type == APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE) {
        n.audioEndpointPropertyChange = {t.device, store.get(), key};
      } else {
        n.audioSystemEffectsPropertyChange = {t.device, t.context, AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE_DEFAULT,
                                              store.get(), key};
      }
      apo_->HandleNotification(&n);
    }
    return S_OK;
  }

 private:
  IAudioProcessingObjectNotifications* apo_;  // the stream's; outlives the registration
  std::deque<Target>* targets_;
};

// Endpoint-volume changes of one registered device, on the watcher's thread.
class VolumeNotifier final : public platform::com::Unknown<VolumeNotifier, IAudioEndpointVolumeCallback> {
 public:
  VolumeNotifier(IAudioProcessingObjectNotifications* apo, IMMDevice* device) : apo_(apo), device_(device) {}
  HRESULT OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* data) override {
    if (!data) return E_POINTER;
    APO_NOTIFICATION n{};
    n.type = APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME;
    n.audioEndpointVolumeChange = {device_, data};
    apo_->HandleNotification(&n);
    return S_OK;
  }

 private:
  IAudioProcessingObjectNotifications* apo_;
  IMMDevice* device_;  // the descriptor's; outlives the registration
};

bool classRegistered(const GUID& id) {
  platform::reg::Key k = platform::reg::kNullKey;
  if (platform::reg::open_key(platform::reg::kClassesRoot, "CLSID\\" + to_string(id) + "\\InprocServer32",
                              platform::reg::kQueryValue, &k) != platform::reg::kSuccess)
    return false;
  platform::reg::close_key(k);
  return true;
}

// One stream: its COM objects, its audio in memory, its counters. Every
// method but the constructor runs on the stream's thread (or the bench's).
struct Stream {
  int index = 0;
  StreamSetup setup;
  std::string micPath;  // resolved
  std::string failure;

  Ref<IMMDeviceEnumerator> enumerator;
  Ref<IMMDevice> device;
  Ref<IPropertyStore> endpointStore, fxStore;
  Ref<IMMDeviceCollection> collection;
  Ref<IServiceProvider> services;
  GUID clsid{};
  Ref<IAudioProcessingObject> apo;
  Ref<IAudioProcessingObjectRT> rt;
  Ref<IAudioProcessingObjectConfiguration> config;
  Ref<IAudioSystemEffects2> effects2;
  Ref<IAudioSystemEffects3> effects3;
  Ref<IAudioProcessingObjectNotifications> notifications;
  APO_NOTIFICATION_DESCRIPTOR* descriptors = nullptr;
  DWORD descriptorCount = 0;
  // The echo reference: the default render endpoint's loopback, handed to
  // the APO's auxiliary input per period.
  Ref<IApoAuxiliaryInputConfiguration> auxConfig;
  Ref<IApoAuxiliaryInputRT> auxRt;
  Ref<IMMDevice> renderDevice;
  Ref<IPropertyStore> renderStore;
  Ref<IMMDeviceCollection> renderCollection;
  Ref<IAudioClient> refClient;
  Ref<IAudioCaptureClient> refCapture;
  Ref<IAudioMediaType> refType;
  bool reference = false;
  bool refPcm16 = false;
  uint32_t refChannels = 0, refRate = 0, refMaxFrames = 0;
  std::vector<float> refFifo;  // loopback frames read ahead, as float
  int64_t refFifoStart = 0;    // render-clock frame of its first frame
  size_t refFifoFrames = 0, refFifoCapacity = 0;
  std::vector<float> refBuffer;  // the period handed to AcceptInput
  APO_CONNECTION_DESCRIPTOR refDesc{};
  APO_CONNECTION_PROPERTY_V2 refProp{};
  std::deque<Target> targets;  // what the watcher's thread reads while registered
  Ref<IMMNotificationClient> propertyClient;
  GUID firstEffect{};
  bool haveEffect = false;

  // The effects event and the thread that logs its signals.
  HANDLE effectsEvent = nullptr;
  std::unique_ptr<platform::ipc::Event> stopWatcher;
  std::thread watcher;
  std::mutex signalLock;
  std::condition_variable signalled;
  uint64_t signalsHandled = 0;

  // Audio.
  int rate = 0;
  int fileChannels = 0;
  int fileFormat = 0;  // libsndfile's
  long long frames = 0;
  uint32_t bufferFrames = 0;
  UNCOMPRESSEDAUDIOFORMAT inFormat{}, outFormat{};
  Ref<IAudioMediaType> inType, outType;
  Layout inLayout = Layout::Float32, outLayout = Layout::Float32;
  size_t inFrameBytes = 0, outFrameBytes = 0;
  std::vector<uint8_t> input, output;      // the whole run
  std::vector<uint8_t> inBuffer, outBuffer;  // one period each
  APO_CONNECTION_DESCRIPTOR inDesc{}, outDesc{};
  // The microphone buffer carries its clock time, as the audio engine's do.
  APO_CONNECTION_PROPERTY_V2 inProp{};
  APO_CONNECTION_PROPERTY outProp{};
  double inSquares = 0;
  long long inNonFinite = 0;
  std::vector<double> processUs;
  long long buffersDone = 0;
  bool locked = false;
  // A buffer whose output broke the host's checks (set on the processing
  // path without allocating; the message is made afterwards).
  long long badBuffer = -1;
  uint32_t badFrames = 0, wantFrames = 0, badFlags = 0, wantFlags = 0;

  ~Stream() { release(); }

  bool fail(const std::string& what) {
    failure = what;
    return false;
  }

  // Makes, initialises and negotiates; reads the input into memory.
  bool open() {
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                                  enumerator.put_void());
    if (FAILED(hr)) return fail("cannot make the device enumerator (" + hex(hr) + ")");
    hr = enumerator->GetDevice(setup.endpoint.c_str(), device.put());
    if (hr == E_NOTFOUND) return fail("unknown endpoint " + setup.endpoint);
    if (FAILED(hr)) return fail("cannot open endpoint " + setup.endpoint + " (" + hex(hr) + ")");
    hr = device->OpenPropertyStore(STGM_READ, endpointStore.put());
    if (FAILED(hr)) return fail("cannot open the property store of " + setup.endpoint + " (" + hex(hr) + ")");
    hr = platform::coreaudio::open_fx_store(device.get(), STGM_READ, fxStore.put());
    if (FAILED(hr)) return fail("cannot open the FxProperties of " + setup.endpoint + " (" + hex(hr) + ")");
    if (!chooseClass()) return false;
    if (!readInput()) return false;

    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IAudioProcessingObject::kIid, apo.put_void());
    if (FAILED(hr)) return fail("cannot create APO " + to_string(clsid) + " (" + hex(hr) + ")");
    if (FAILED(apo->QueryInterface(IAudioProcessingObjectRT::kIid, rt.put_void())) ||
        FAILED(apo->QueryInterface(IAudioProcessingObjectConfiguration::kIid, config.put_void())))
      return fail("APO " + to_string(clsid) + " lacks the processing or configuration interface");
    apo->QueryInterface(IAudioSystemEffects2::kIid, effects2.put_void());
    apo->QueryInterface(IAudioSystemEffects3::kIid, effects3.put_void());
    apo->QueryInterface(IAudioProcessingObjectNotifications::kIid, notifications.put_void());

    if (!initialize()) return false;
    if (!askEffects()) return false;
    if (!negotiate()) return false;
    // Before the registration is asked: the reference device adds to it.
    if (!setupReference()) return false;
    if (notifications) {
      // Kept for the stream's life; delivery comes with the machine events.
      hr = notifications->GetApoNotificationRegistrationInfo(&descriptors, &descriptorCount);
      if (FAILED(hr)) return fail("GetApoNotificationRegistrationInfo failed (" + hex(hr) + ")");
      if (!watchNotifications()) return false;
    }
    return prepareBuffers();
  }

  // Under the 80-byte block, for an APO with the auxiliary-input interfaces
  // and a default render endpoint: the loopback client, the format check and
  // AddAuxiliaryInput. A format the APO does not take as it is, or a refused
  // AddAuxiliaryInput, is reported and the stream runs without reference.
  bool setupReference() {
    if (setup.init != 80) return true;
    if (FAILED(apo->QueryInterface(IApoAuxiliaryInputConfiguration::kIid, auxConfig.put_void())) ||
        FAILED(apo->QueryInterface(IApoAuxiliaryInputRT::kIid, auxRt.put_void()))) {
      dropReference();
      return true;
    }
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, renderDevice.put()))) {
      std::fprintf(stderr, "qorvak_audiohost: stream %d: no default render endpoint; the stream runs without reference\n",
                   index);
      dropReference();
      return true;
    }
    APO_REFERENCE_STREAM_PROPERTIES props = APO_REFERENCE_STREAM_PROPERTIES_POST_VOLUME_LOOPBACK;
    Ref<IApoAcousticEchoCancellation2> aec;
    if (SUCCEEDED(apo->QueryInterface(IApoAcousticEchoCancellation2::kIid, aec.put_void()))) {
      const HRESULT hr = aec->GetDesiredReferenceStreamProperties(&props);
      if (FAILED(hr)) {
        std::fprintf(stderr, "qorvak_audiohost: stream %d: GetDesiredReferenceStreamProperties failed (%s); the reference is taken after volume\n",
                     index, hex(hr).c_str());
        props = APO_REFERENCE_STREAM_PROPERTIES_POST_VOLUME_LOOPBACK;
      }
    }
    const bool postVolume = (props & APO_REFERENCE_STREAM_PROPERTIES_POST_VOLUME_LOOPBACK) != 0;
    auto without = [&](const std::string& why) {
      std::fprintf(stderr, "qorvak_audiohost: stream %d: %s; the stream runs without reference\n", index, why.c_str());
      dropReference();
      return true;
    };
    HRESULT hr = renderDevice->Activate(IAudioClient::kIid, CLSCTX_INPROC_SERVER, nullptr, refClient.put_void());
    if (FAILED(hr)) return without("the render endpoint's audio client cannot be activated (" + hex(hr) + ")");
    WAVEFORMATEX* mix = nullptr;
    hr = refClient->GetMixFormat(&mix);
    if (FAILED(hr) || !mix) return without("the render endpoint has no mix format (" + hex(hr) + ")");
    refChannels = mix->nChannels;
    refRate = mix->nSamplesPerSec;
    refPcm16 = mix->wBitsPerSample == 16;
    hr = refClient->Initialize(AUDCLNT_SHAREMODE_SHARED,
                               AUDCLNT_STREAMFLAGS_LOOPBACK | (postVolume ? 0 : AUDCLNT_STREAMFLAGS_PREVOLUME_LOOPBACK),
                               0, 0, mix, nullptr);
    CoTaskMemFree(mix);
    if (FAILED(hr)) return without("the render endpoint's loopback cannot be opened (" + hex(hr) + ")");
    hr = refClient->GetService(IAudioCaptureClient::kIid, refCapture.put_void());
    if (FAILED(hr)) return without("the loopback has no capture service (" + hex(hr) + ")");
    if (refChannels == 0 || refRate == 0) return without("the render endpoint's mix format has no channels or rate");

    // The render endpoint's format as 32-bit float, offered as it is.
    const UNCOMPRESSEDAUDIOFORMAT f = makeFormat(false, refChannels, static_cast<int>(refRate));
    hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&f, refType.put());
    if (FAILED(hr)) return fail("cannot make the reference media type (" + hex(hr) + ")");
    Ref<IAudioMediaType> suggested;
    hr = auxConfig->IsInputFormatSupported(refType.get(), suggested.put());
    if (hr != S_OK)
      return without("the APO does not take the echo reference format " + formatText(f) + " as it is (" + hex(hr) + ")");

    // One period of the stream at the reference's rate, rounded up.
    refMaxFrames = static_cast<uint32_t>((uint64_t(bufferFrames) * refRate + rate - 1) / rate);
    refBuffer.assign(size_t(refMaxFrames) * refChannels, 0.f);
    // Room for a few periods and the longest packet a script may give.
    refFifoCapacity = std::max<size_t>(4 * size_t(refMaxFrames), refRate);
    refFifo.assign(refFifoCapacity * refChannels, 0.f);
    refDesc = {APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<uintptr_t>(refBuffer.data()), refMaxFrames,
               refType.get(), APO_CONNECTION_PROPERTY_SIGNATURE};

    IMMDevice* one = renderDevice.get();
    hr = platform::coreaudio::make_device_collection(&one, 1, renderCollection.put());
    if (FAILED(hr)) return fail("cannot make the reference device collection (" + hex(hr) + ")");
    hr = renderDevice->OpenPropertyStore(STGM_READ, renderStore.put());
    if (FAILED(hr)) return fail("cannot open the property store of the render endpoint (" + hex(hr) + ")");
    ReferenceBlock block{};
    block.init.APOInit.cbSize = sizeof block;
    block.init.APOInit.clsid = clsid;
    block.init.pAPOEndpointProperties = renderStore.get();
    block.init.pServiceProvider = services.get();
    block.init.pDeviceCollection = renderCollection.get();
    block.init.AudioProcessingMode = setup.mode;
    block.properties = props;
    hr = auxConfig->AddAuxiliaryInput(kReferenceInput, sizeof block, reinterpret_cast<uint8_t*>(&block), &refDesc);
    if (FAILED(hr)) return without("AddAuxiliaryInput refused the echo reference (" + hex(hr) + ")");
    reference = true;
    return true;
  }

  void dropReference() {
    reference = false;
    refCapture.reset();
    refClient.reset();
    refType.reset();
    renderCollection.reset();
    renderStore.reset();
    renderDevice.reset();
    auxRt.reset();
    auxConfig.reset();
  }

  // Reads every loopback packet the clock has made available into the FIFO,
  // each at its place on the render clock. Allocates nothing.
  void drainReference() {
    for (;;) {
      uint32_t next = 0;
      if (FAILED(refCapture->GetNextPacketSize(&next)) || next == 0) return;
      BYTE* data = nullptr;
      uint32_t n = 0;
      DWORD flags = 0;
      uint64_t position = 0, qpc = 0;
      const HRESULT hr = refCapture->GetBuffer(&data, &n, &flags, &position, &qpc);
      if (FAILED(hr) || hr == AUDCLNT_S_BUFFER_EMPTY) return;
      const auto first = static_cast<int64_t>(std::llround(static_cast<double>(qpc) * refRate / 1e7));
      int64_t end = refFifoStart + static_cast<int64_t>(refFifoFrames);
      // A packet that does not follow the last one starts the FIFO over,
      // but a short gap is kept as silence so the frames stay in place.
      if (refFifoFrames == 0 || first < end || first - end > static_cast<int64_t>(refFifoCapacity)) {
        refFifoStart = first;
        refFifoFrames = 0;
      } else if (first > end) {
        appendReference(nullptr, static_cast<size_t>(first - end), false);
      }
      appendReference(data, n, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
      refCapture->ReleaseBuffer(n);
    }
  }

  // Appends n frames (null or silent: zeros), dropping the oldest when full.
  void appendReference(const BYTE* data, size_t n, bool silent) {
    if (n > refFifoCapacity) {
      // Only the newest frames fit.
      const size_t skip = n - refFifoCapacity;
      if (data) data += skip * refChannels * (refPcm16 ? 2 : 4);
      refFifoStart += static_cast<int64_t>(refFifoFrames + skip);
      refFifoFrames = 0;
      n = refFifoCapacity;
    }
    if (refFifoFrames + n > refFifoCapacity) {
      const size_t drop = refFifoFrames + n - refFifoCapacity;
      std::memmove(refFifo.data(), refFifo.data() + drop * refChannels, (refFifoFrames - drop) * refChannels * sizeof(float));
      refFifoStart += static_cast<int64_t>(drop);
      refFifoFrames -= drop;
    }
    float* dst = refFifo.data() + refFifoFrames * refChannels;
    const size_t samples = n * refChannels;
    if (!data || silent)
      std::memset(dst, 0, samples * sizeof(float));
    else
      fromLayout(data, samples, refPcm16 ? Layout::Pcm16 : Layout::Float32, dst);
    refFifoFrames += n;
  }

  // The period of the loopback that plays while the buffer of n frames
  // whose first frame is the clock's frame micFirst (at the stream's rate)
  // is recorded, handed to the auxiliary input.
  void acceptReference(int64_t micFirst, uint32_t n) {
    const auto a = static_cast<int64_t>(micFirst * int64_t(refRate) / rate);
    const auto b = static_cast<int64_t>((micFirst + n) * int64_t(refRate) / rate);
    drainReference();
    // In real time the packet of the period's end may complete a moment
    // after the buffer's: wait for it at most two periods.
    if (!platform::audio_clock::fast()) {
      const auto deadline = std::chrono::steady_clock::now() + 2 * std::chrono::nanoseconds(int64_t(n) * 1000000000 / rate);
      while (refFifoStart + static_cast<int64_t>(refFifoFrames) < b && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        drainReference();
      }
    }
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(b - a, refMaxFrames));
    for (uint32_t i = 0; i < count; ++i) {
      const int64_t at = a + i - refFifoStart;
      float* dst = refBuffer.data() + size_t(i) * refChannels;
      if (at >= 0 && at < static_cast<int64_t>(refFifoFrames))
        std::memcpy(dst, refFifo.data() + size_t(at) * refChannels, refChannels * sizeof(float));
      else
        std::memset(dst, 0, refChannels * sizeof(float));
    }
    // What this period used, and anything older, is done with.
    const int64_t used = std::clamp<int64_t>(a + count - refFifoStart, 0, static_cast<int64_t>(refFifoFrames));
    if (used > 0) {
      std::memmove(refFifo.data(), refFifo.data() + size_t(used) * refChannels,
                   (refFifoFrames - size_t(used)) * refChannels * sizeof(float));
      refFifoStart += used;
      refFifoFrames -= size_t(used);
    }
    refProp.property = {reinterpret_cast<uintptr_t>(refBuffer.data()), count, BUFFER_VALID,
                        APO_CONNECTION_PROPERTY_V2_SIGNATURE};
    refProp.u64QPCTime = static_cast<uint64_t>(micFirst * 10000000 / rate);
    auxRt->AcceptInput(kReferenceInput, &refProp.property);
  }

  // Registers for the changes the APO's descriptors name. A device whose
  // volume cannot be watched is reported and left out.
  bool watchNotifications() {
    bool properties = false;
    for (DWORD i = 0; i < descriptorCount; ++i) {
      const APO_NOTIFICATION_DESCRIPTOR& d = descriptors[i];
      // Every member of the union starts with the device.
      IMMDevice* dev = d.audioEndpointVolume.device;
      char* text = nullptr;
      if (!dev || FAILED(dev->GetId(&text))) continue;
      Target& t = targets.emplace_back();
      t.type = d.type;
      t.device = dev;
      t.id = text;
      CoTaskMemFree(text);
      if (t.type == APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE)
        t.context = d.audioSystemEffectsPropertyChange.propertyStoreContext;
      if (t.type == APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE ||
          t.type == APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE) {
        Ref<IPropertyStore> store;
        if (SUCCEEDED(openStore(t, store.put()))) t.last = storeValues(store.get());
        properties = true;
      }
    }
    for (Target& t : targets) {
      if (t.type != APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME) continue;
      HRESULT hr = t.device->Activate(IAudioEndpointVolume::kIid, CLSCTX_INPROC_SERVER, nullptr, t.volume.put_void());
      if (SUCCEEDED(hr)) hr = VolumeNotifier::create(nullptr, IAudioEndpointVolumeCallback::kIid, t.callback.put_void(),
                                                     notifications.get(), t.device);
      if (SUCCEEDED(hr)) hr = t.volume->RegisterControlChangeNotify(t.callback.get());
      if (FAILED(hr)) {
        std::fprintf(stderr, "qorvak_audiohost: stream %d: the volume of %s cannot be watched (%s)\n", index,
                     t.id.c_str(), hex(hr).c_str());
        t.callback.reset();
      }
    }
    if (!properties) return true;
    HRESULT hr = PropertyNotifier::create(nullptr, IMMNotificationClient::kIid, propertyClient.put_void(),
                                          notifications.get(), &targets);
    if (SUCCEEDED(hr)) hr = enumerator->RegisterEndpointNotificationCallback(propertyClient.get());
    if (FAILED(hr)) {
      propertyClient.reset();
      return fail("cannot register for property changes (" + hex(hr) + ")");
    }
    return true;
  }

  // After this the watcher calls nothing of the stream's.
  void unwatchNotifications() {
    if (propertyClient) enumerator->UnregisterEndpointNotificationCallback(propertyClient.get());
    propertyClient.reset();
    for (Target& t : targets)
      if (t.callback) t.volume->UnregisterControlChangeNotify(t.callback.get());
    targets.clear();
  }

  bool chooseClass() {
    if (!setup.clsid.empty()) {
      if (!platform::com::parse_guid(setup.clsid, &clsid)) return fail("class id " + setup.clsid + " is not one");
      return true;
    }
    PROPVARIANT v;
    PropVariantInit(&v);
    if (SUCCEEDED(fxStore->GetValue(kFxClassList, &v)) && v.vt == (VT_VECTOR | VT_LPWSTR)) {
      for (ULONG i = 0; i < v.calpwstr.cElems; ++i) {
        GUID g{};
        if (v.calpwstr.pElems[i] && platform::com::parse_guid(v.calpwstr.pElems[i], &g) && classRegistered(g)) {
          clsid = g;
          PropVariantClear(&v);
          return true;
        }
      }
    }
    PropVariantClear(&v);
    if (SUCCEEDED(fxStore->GetValue(kFxClass, &v)) && v.vt == VT_LPWSTR && v.pwszVal &&
        platform::com::parse_guid(v.pwszVal, &clsid)) {
      PropVariantClear(&v);
      return true;
    }
    PropVariantClear(&v);
    return fail("endpoint " + setup.endpoint + " names no APO class in its FxProperties (,14 or ,6) and no --clsid is given");
  }

  bool readInput() {
    SF_INFO info{};
    std::string why;
    const int fd = openRegularInput(micPath, "recording", &why);
    if (fd < 0) return fail(why);
    SNDFILE* f = sf_open_fd(fd, SFM_READ, &info, 1);
    if (!f) return fail("cannot read " + micPath + ": " + sf_strerror(nullptr));
    rate = info.samplerate;
    fileChannels = info.channels;
    fileFormat = info.format;
    if (rate < 1000 || rate > 768000 || fileChannels < 1 || fileChannels > 32) {
      sf_close(f);
      return fail(micPath + ": " + std::to_string(fileChannels) + " channels at " + std::to_string(rate) +
                  " Hz is no stream an endpoint carries");
    }
    std::vector<float> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(fileChannels));
    frames = sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    if (frames < 0) frames = 0;
    samples.resize(static_cast<size_t>(frames) * static_cast<size_t>(fileChannels));
    inSquares = sumSquares(samples.data(), samples.size(), &inNonFinite);
    fileSamples = std::move(samples);
    bufferFrames = setup.frames > 0 ? static_cast<uint32_t>(setup.frames) : static_cast<uint32_t>(rate / 100);
    if (bufferFrames == 0) return fail(micPath + ": a 10 ms buffer at " + std::to_string(rate) + " Hz holds no frame");
    return true;
  }
  std::vector<float> fileSamples;  // until prepareBuffers converts them

  bool initialize() {
    IMMDevice* one = device.get();
    HRESULT hr = platform::coreaudio::make_device_collection(&one, 1, collection.put());
    if (FAILED(hr)) return fail("cannot make the device collection (" + hex(hr) + ")");
    if (setup.init == 80) {
      hr = ServiceProvider::create(nullptr, IServiceProvider::kIid, services.put_void());
      if (FAILED(hr)) return fail("cannot make the service provider (" + hex(hr) + ")");
      APOInitSystemEffects3 b{};
      b.APOInit.cbSize = sizeof b;
      b.APOInit.clsid = clsid;
      b.pAPOEndpointProperties = endpointStore.get();
      b.pServiceProvider = services.get();
      b.pDeviceCollection = collection.get();
      b.AudioProcessingMode = setup.mode;
      hr = apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b));
    } else if (setup.init == 88) {
      APOInitSystemEffects2 b{};
      b.APOInit.cbSize = sizeof b;
      b.APOInit.clsid = clsid;
      b.pAPOEndpointProperties = endpointStore.get();
      b.pAPOSystemEffectsProperties = fxStore.get();
      b.pDeviceCollection = collection.get();
      b.AudioProcessingMode = setup.mode;
      hr = apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b));
    } else {
      APOInitSystemEffects b{};
      b.APOInit.cbSize = sizeof b;
      b.APOInit.clsid = clsid;
      b.pAPOEndpointProperties = endpointStore.get();
      b.pAPOSystemEffectsProperties = fxStore.get();
      b.pDeviceCollection = collection.get();
      hr = apo->Initialize(sizeof b, reinterpret_cast<uint8_t*>(&b));
    }
    if (FAILED(hr)) return fail("Initialize with the " + std::to_string(setup.init) + "-byte block failed (" + hex(hr) + ")");
    return true;
  }

  // Asks both lists with the host's event; false with the reason when the
  // APO fails one.
  bool askLists(bool first, std::string* why) {
    if (effects2) {
      GUID* ids = nullptr;
      uint32_t n = 0;
      const HRESULT hr = effects2->GetEffectsList(&ids, &n, effectsEvent);
      if (FAILED(hr)) {
        *why = "GetEffectsList failed (" + hex(hr) + ")";
        return false;
      }
      if (first && ids && n > 0) {
        firstEffect = ids[0];
        haveEffect = true;
      }
      CoTaskMemFree(ids);
    }
    if (effects3) {
      AUDIO_SYSTEMEFFECT* list = nullptr;
      uint32_t n = 0;
      const HRESULT hr = effects3->GetControllableSystemEffectsList(&list, &n, effectsEvent);
      if (FAILED(hr)) {
        *why = "GetControllableSystemEffectsList failed (" + hex(hr) + ")";
        return false;
      }
      CoTaskMemFree(list);
    }
    return true;
  }

  bool askEffects() {
    if (!effects2 && !effects3) return true;
    // Manual reset: a scene's "effect" event looks at it without taking it.
    effectsEvent = platform::handle::make_event(true);
    stopWatcher = platform::ipc::Event::create(true, false);
    if (!effectsEvent || !stopWatcher) return fail("cannot make the effects event");
    std::string why;
    if (!askLists(true, &why)) return fail(why);
    watcher = std::thread([this] { watch(); });
    return true;
  }

  void watch() {
    platform::ipc::Event* events[] = {platform::handle::event_of(effectsEvent), stopWatcher.get()};
    for (;;) {
      // A signal before the stop is still logged: the effects event comes first.
      const uint32_t r = platform::ipc::wait_any(events, 2, platform::ipc::kInfinite);
      if (r != platform::ipc::kWaitObject0) break;
      events[0]->reset();
      std::fprintf(stderr, "qorvak_audiohost: stream %d: the effects changed; lists asked again\n", index);
      std::string why;
      if (!askLists(false, &why)) std::fprintf(stderr, "qorvak_audiohost: stream %d: %s\n", index, why.c_str());
      {
        std::lock_guard<std::mutex> g(signalLock);
        ++signalsHandled;
      }
      signalled.notify_all();
    }
  }

  bool negotiate() {
    // The file's own sample format when the host hands it as it is (16-bit
    // PCM), else 32-bit float.
    const bool pcm16 = (fileFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    UNCOMPRESSEDAUDIOFORMAT want = makeFormat(pcm16, static_cast<uint32_t>(fileChannels), rate);
    Ref<IAudioMediaType> requested, supported;
    HRESULT hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&want, requested.put());
    if (FAILED(hr)) return fail("cannot make the input media type (" + hex(hr) + ")");
    hr = apo->IsInputFormatSupported(nullptr, requested.get(), supported.put());
    if (!take("input", hr, want, requested, supported, &inFormat, inType, false)) return false;

    UNCOMPRESSEDAUDIOFORMAT wantOut = inFormat;
    Ref<IAudioMediaType> requestedOut, supportedOut;
    hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&wantOut, requestedOut.put());
    if (FAILED(hr)) return fail("cannot make the output media type (" + hex(hr) + ")");
    hr = apo->IsOutputFormatSupported(inType.get(), requestedOut.get(), supportedOut.put());
    return take("output", hr, wantOut, requestedOut, supportedOut, &outFormat, outType, true);
  }

  // The answer of a format check: the requested format (S_OK) or the
  // suggestion (S_FALSE) when it keeps the rate, and the channel count
  // except for the output.
  bool take(const char* side, HRESULT hr, const UNCOMPRESSEDAUDIOFORMAT& want, Ref<IAudioMediaType>& requested,
            Ref<IAudioMediaType>& supported, UNCOMPRESSEDAUDIOFORMAT* got, Ref<IAudioMediaType>& type, bool output) {
    const std::string step = std::string("at the ") + side + " format step";
    if (FAILED(hr)) return fail("the APO refuses the " + std::string(side) + " format " + formatText(want) + " (" + hex(hr) + ")");
    IAudioMediaType* chosen = requested.get();
    if (hr == S_FALSE) {
      if (!supported) return fail("the APO answered S_FALSE without a suggestion " + step);
      chosen = supported.get();
    }
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (FAILED(chosen->GetUncompressedAudioFormat(&f))) return fail("the APO's suggestion " + step + " is no uncompressed format");
    if (f.fFramesPerSecond != want.fFramesPerSecond)
      return fail("the APO asks for " + formatText(f) + " " + step + "; the stream runs at " +
                  std::to_string(rate) + " Hz");
    if (!output && f.dwSamplesPerFrame != want.dwSamplesPerFrame)
      return fail("the APO asks for " + formatText(f) + " " + step + "; the stream has " +
                  std::to_string(want.dwSamplesPerFrame) + " channels");
    if (f.dwSamplesPerFrame == 0 || layoutOf(f) == Layout::Other)
      return fail("the APO asks for " + formatText(f) + " " + step + ", which the host does not convert");
    *got = f;
    chosen->AddRef();
    *type.put() = chosen;
    return true;
  }

  bool prepareBuffers() {
    inLayout = layoutOf(inFormat);
    outLayout = layoutOf(outFormat);
    inFrameBytes = size_t(inFormat.dwSamplesPerFrame) * inFormat.dwBytesPerSampleContainer;
    outFrameBytes = size_t(outFormat.dwSamplesPerFrame) * outFormat.dwBytesPerSampleContainer;
    input.resize(static_cast<size_t>(frames) * inFrameBytes);
    toLayout(fileSamples.data(), fileSamples.size(), inLayout, input.data());
    std::vector<float>().swap(fileSamples);
    output.assign(static_cast<size_t>(frames) * outFrameBytes, 0);
    inBuffer.assign(bufferFrames * inFrameBytes, 0);
    outBuffer.assign(bufferFrames * outFrameBytes, 0);
    processUs.reserve(static_cast<size_t>((frames + bufferFrames - 1) / bufferFrames) + 1);
    inDesc = {APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<uintptr_t>(inBuffer.data()), bufferFrames,
              inType.get(), APO_CONNECTION_PROPERTY_SIGNATURE};
    outDesc = {APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<uintptr_t>(outBuffer.data()), bufferFrames,
               outType.get(), APO_CONNECTION_PROPERTY_SIGNATURE};
    return true;
  }

  long long bufferCount() const { return (frames + bufferFrames - 1) / bufferFrames; }

  bool lock() {
    APO_CONNECTION_DESCRIPTOR* in = &inDesc;
    APO_CONNECTION_DESCRIPTOR* out = &outDesc;
    const HRESULT hr = config->LockForProcess(1, &in, 1, &out);
    if (FAILED(hr)) return fail("LockForProcess failed (" + hex(hr) + ")");
    locked = true;
    if (reference) {
      // The reference runs while the stream does; what was read before an
      // unlock is not handed over again.
      refFifoFrames = 0;
      const HRESULT started = refClient->Start();
      if (FAILED(started)) {
        std::fprintf(stderr, "qorvak_audiohost: stream %d: the loopback does not start (%s); the stream runs without reference\n",
                     index, hex(started).c_str());
        reference = false;
      }
    }
    return true;
  }

  void unlock() {
    if (reference) refClient->Stop();
    const HRESULT hr = config->UnlockForProcess();
    if (FAILED(hr)) std::fprintf(stderr, "qorvak_audiohost: stream %d: UnlockForProcess answered %s\n", index, hex(hr).c_str());
    locked = false;
  }

  // Hands buffer k to the APO (or writes silence while unlocked). Nothing
  // here allocates, waits on a lock or touches a file.
  // clockFrame: the clock's frame (at the stream's rate) of the buffer's first.
  bool process(long long k, uint32_t flags, int64_t clockFrame) {
    const long long first = k * bufferFrames;
    const uint32_t n = static_cast<uint32_t>(std::min<long long>(bufferFrames, frames - first));
    uint8_t* dst = output.data() + static_cast<size_t>(first) * outFrameBytes;
    if (!locked) {
      std::memset(dst, 0, n * outFrameBytes);
      return true;
    }
    if (flags == BUFFER_VALID)
      std::memcpy(inBuffer.data(), input.data() + static_cast<size_t>(first) * inFrameBytes, n * inFrameBytes);
    else
      std::memset(inBuffer.data(), 0, n * inFrameBytes);
    inProp.property = {reinterpret_cast<uintptr_t>(inBuffer.data()), n, APO_BUFFER_FLAGS(flags),
                       APO_CONNECTION_PROPERTY_V2_SIGNATURE};
    inProp.u64QPCTime = static_cast<uint64_t>(clockFrame * 10000000 / rate);
    outProp = {reinterpret_cast<uintptr_t>(outBuffer.data()), 0, BUFFER_INVALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* in = &inProp.property;
    APO_CONNECTION_PROPERTY* out = &outProp;
    if (reference) acceptReference(clockFrame, n);
    const auto start = std::chrono::steady_clock::now();
    rt->APOProcess(1, &in, 1, &out);
    const auto end = std::chrono::steady_clock::now();
    if (processUs.size() < processUs.capacity())
      processUs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    ++buffersDone;
    if (outProp.u32ValidFrameCount != n || outProp.u32BufferFlags != flags) {
      badBuffer = k;
      badFrames = outProp.u32ValidFrameCount;
      wantFrames = n;
      badFlags = outProp.u32BufferFlags;
      wantFlags = flags;
      return false;
    }
    std::memcpy(dst, outBuffer.data(), n * outFrameBytes);
    return true;
  }

  std::string badBufferText() const {
    return "APOProcess returned " + std::to_string(badFrames) + " frames with flags " + std::to_string(badFlags) +
           " for buffer " + std::to_string(badBuffer) + " of " + std::to_string(wantFrames) + " frames with flags " +
           std::to_string(wantFlags);
  }

  // A scene's "effect": the signal it causes is handled before the next buffer.
  bool setEffect(const SceneEvent& e) {
    if (!effects3) return fail("the APO has no IAudioSystemEffects3 for an effect event");
    if (!e.effect_given && !haveEffect) return fail("an effect event names no id and the APO lists no effect");
    const GUID id = e.effect_given ? e.effect : firstEffect;
    uint64_t before;
    {
      std::lock_guard<std::mutex> g(signalLock);
      before = signalsHandled;
    }
    const HRESULT hr = effects3->SetAudioSystemEffectState(id, AUDIO_SYSTEMEFFECT_STATE(e.state));
    if (FAILED(hr)) return fail("SetAudioSystemEffectState failed (" + hex(hr) + ")");
    if (platform::handle::event_of(effectsEvent)->wait(0) != platform::ipc::kWaitObject0) return true;
    std::unique_lock<std::mutex> g(signalLock);
    if (!signalled.wait_for(g, kNotificationWait, [&] { return signalsHandled > before; }))
      return fail("the effects signal was not handled within 30 s");
    return true;
  }

  void release() {
    if (watcher.joinable()) {
      stopWatcher->set();
      watcher.join();
    }
    if (locked) unlock();
    unwatchNotifications();
    for (DWORD i = 0; descriptors && i < descriptorCount; ++i) {
      // Every member of the union starts with the device.
      if (descriptors[i].audioEndpointVolume.device) descriptors[i].audioEndpointVolume.device->Release();
    }
    CoTaskMemFree(descriptors);
    descriptors = nullptr;
    inType.reset();
    outType.reset();
    dropReference();
    notifications.reset();
    effects3.reset();
    effects2.reset();
    config.reset();
    rt.reset();
    apo.reset();
    services.reset();
    collection.reset();
    fxStore.reset();
    endpointStore.reset();
    device.reset();
    enumerator.reset();
    if (effectsEvent) platform::handle::close(effectsEvent);
    effectsEvent = nullptr;
  }

  StreamSummary summary() const {
    StreamSummary s;
    s.endpoint = setup.endpoint;
    s.frames = frames;
    s.buffers = buffersDone;
    std::vector<double> t = processUs;
    std::sort(t.begin(), t.end());
    if (!t.empty()) {
      s.median_us = t[t.size() / 2];
      s.p99_us = t[std::min(t.size() - 1, static_cast<size_t>(std::ceil(0.99 * t.size())) - 1)];
      s.max_us = t.back();
    }
    s.in_dbfs = dbfs(inSquares, frames * fileChannels - inNonFinite);
    return s;
  }
};

int64_t bufferStartNs(const Stream& s, long long k) {
  return s.setup.start_ms * 1000000 + k * static_cast<int64_t>(s.bufferFrames) * 1000000000 / s.rate;
}

// A run of one stream on the virtual clock moves the clock on only once
// every loopback reader (the APO's own capture thread among them) has read
// what the period played, as a reader on a real clock has a period's time
// to: the run's output then does not depend on how threads are scheduled.
// Scenes of several streams move one clock from several threads, where
// one stream's reader may wait on the other stream's buffers: they do not
// wait.
std::atomic<bool> g_waitLoopbackReaders{false};
// A reader that stopped reading without stopping its client holds the run
// this long, once.
constexpr int kLoopbackReaderWaitMs = 5000;

// Real time: waits until the audio clock reaches t. Fast: moves it there,
// once the log lines of what came before are written: in real time each
// buffer leaves the one log writer a period, back to back a writer starved
// by a loaded machine would drop lines a scene reads.
void reach(int64_t t_ns) {
  if (platform::audio_clock::fast()) {
    if (g_waitLoopbackReaders.load(std::memory_order_relaxed))
      platform::wasapi::wait_loopback_readers(kLoopbackReaderWaitMs);
    platform::logw::flush();
    platform::audio_clock::advance_to(t_ns);
    return;
  }
  for (int64_t now = platform::audio_clock::now_ns(); now < t_ns; now = platform::audio_clock::now_ns())
    std::this_thread::sleep_for(std::chrono::nanoseconds(t_ns - now));
}

bool pause(Stream& s, const SceneEvent& e) {
  std::fprintf(stderr, "paused at %.3f s\n", platform::audio_clock::now_ns() / 1e9);
  const std::string path = platform::root() + "/" + e.file;
  const auto deadline = std::chrono::steady_clock::now() + kPauseWait;
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return s.fail("pause: " + e.file + " did not appear in the state root within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Streams of a scene rewrite machine.json one at a time.
std::mutex g_machineEdit;

// Applies a machine event to the file's JSON; false with the reason.
bool editMachine(nlohmann::json& m, const SceneEvent& e, std::string* why) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  if (e.type == "display") {
    m["display"] = e.display;
    return true;
  }
  if (e.type == "default") {
    m["defaults"][e.flow][e.role] = e.endpoint;
    return true;
  }
  nlohmann::json* ep = nullptr;
  if (m.contains("endpoints") && m["endpoints"].is_array())
    for (nlohmann::json& x : m["endpoints"])
      if (x.is_object() && x.contains("id") && x["id"].is_string() && lower(x["id"].get<std::string>()) == lower(e.endpoint))
        ep = &x;
  if (!ep) {
    *why = "machine.json has no endpoint " + e.endpoint;
    return false;
  }
  if (e.type == "state") {
    (*ep)["state"] = e.state;
  } else if (e.type == "mute") {
    (*ep)["volume"]["mute"] = e.mute;
  } else if (e.type == "volume") {
    nlohmann::json& v = (*ep)["volume"];
    const double lo = v.contains("min_db") && v["min_db"].is_number() ? v["min_db"].get<double>() : -96.0;
    const double hi = v.contains("max_db") && v["max_db"].is_number() ? v["max_db"].get<double>() : 0.0;
    double db = e.level;
    if (e.by_scalar) db = e.level <= 0 ? lo : hi + 20 * std::log10(e.level);
    v["level_db"] = std::clamp(db, lo, hi);
    // The level decides the scalar from now on.
    v.erase("scalar");
  } else {
    nlohmann::json& props = (*ep)[e.store == "fx" ? "fx_properties" : "properties"];
    if (!props.is_object()) props = nlohmann::json::object();
    // One entry per key, whatever letter case the file spells it in.
    for (auto it = props.begin(); it != props.end(); ++it)
      if (lower(it.key()) == lower(e.key)) {
        props.erase(it);
        break;
      }
    const nlohmann::json value = nlohmann::json::parse(e.value);
    if (!value.is_null()) props[e.key] = value;
  }
  return true;
}

// A machine event: machine.json rewritten whole, and the next buffer only
// after every notification it caused was delivered.
bool playMachineEvent(Stream& s, const SceneEvent& e) {
  std::lock_guard<std::mutex> g(g_machineEdit);
  const std::string path = platform::root() + "/machine.json";
  const std::string what = e.type + " event at " + std::to_string(e.at_ms) + " ms: ";
  std::string text;
  int err = 0;
  if (platform::read_whole_file(path, true, &text, &err) != platform::ReadResult::kOk)
    return s.fail(what + "cannot read " + path + " (" + std::strerror(err) + ")");
  nlohmann::json m;
  std::string unreadable;
  if (!parseObject(text, path, &m, &unreadable)) return s.fail(what + unreadable);
  std::string why;
  if (!editMachine(m, e, &why)) return s.fail(what + why);
  if (!platform::replace_file(path, m.dump(2), &err))
    return s.fail(what + "cannot rewrite " + path + " (" + std::strerror(err) + ")");
  if (!platform::machine::wait_delivered(static_cast<int>(kNotificationWait.count() * 1000)))
    return s.fail(what + "its notifications were not delivered within 30 s");
  return true;
}

// Holds the audio clock at 0 until every stream that starts at 0 is made,
// initialised and locked, so that they all begin with the clock (a
// loopback started late would miss the start of its period).
class StartGate {
 public:
  explicit StartGate(size_t streams) : waiting_(streams) {}
  void ready() {
    std::lock_guard<std::mutex> g(lock_);
    if (--waiting_ == 0) changed_.notify_all();
  }
  void waitReady() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return waiting_ == 0; });
  }
  void open() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void waitOpen() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  size_t waiting_;
  bool open_ = false;
};

// The stream's whole life on its own thread.
void runStream(Stream& s, const std::vector<SceneEvent>& events, const Hooks& hooks, StartGate& gate) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool atZero = s.setup.start_ms == 0;
  const bool started = atZero && s.open() && s.lock();
  gate.ready();
  gate.waitOpen();
  if (atZero && !started) return;
  if (!atZero) {
    reach(s.setup.start_ms * 1000000);
    if (!s.open() || !s.lock()) return;
  }
  if (hooks.locked) hooks.locked(s.index);
  size_t next = 0;
  uint32_t override = BUFFER_VALID;
  long long overrideLeft = 0;
  const long long count = s.bufferCount();
  for (long long k = 0; k < count; ++k) {
    const int64_t at = bufferStartNs(s, k);
    // Events of this boundary; what a hook sees between lock and unlock
    // stays free of their allocations (only a scene has events).
    while (next < events.size() && events[next].at_ms * 1000000 <= at) {
      const SceneEvent& e = events[next++];
      bool ok = true;
      if (e.type == "lock") {
        if (!s.locked) {
          ok = s.lock();
        } else {
          // The APO's own answer to a second lock is what the event tests.
          APO_CONNECTION_DESCRIPTOR* in = &s.inDesc;
          APO_CONNECTION_DESCRIPTOR* out = &s.outDesc;
          const HRESULT hr = s.config->LockForProcess(1, &in, 1, &out);
          std::fprintf(stderr, "qorvak_audiohost: stream %d: LockForProcess while locked answered %s\n", s.index,
                       hex(hr).c_str());
        }
      } else if (e.type == "unlock") {
        s.unlock();
      } else if (e.type == "silent" || e.type == "invalid") {
        override = e.type == "silent" ? BUFFER_SILENT : BUFFER_INVALID;
        overrideLeft = e.count;
      } else if (e.type == "effect") {
        ok = s.setEffect(e);
      } else if (e.type == "pause") {
        ok = pause(s, e);
      } else {
        ok = playMachineEvent(s, e);
      }
      if (!ok) return;
    }
    reach(at + static_cast<int64_t>(s.bufferFrames) * 1000000000 / s.rate);
    const uint32_t flags = overrideLeft > 0 ? override : BUFFER_VALID;
    if (overrideLeft > 0) --overrideLeft;
    if (!s.process(k, flags, s.setup.start_ms * s.rate / 1000 + k * s.bufferFrames)) {
      if (hooks.unlocking) hooks.unlocking(s.index);
      s.unlock();
      s.fail(s.badBufferText());
      return;
    }
  }
  if (hooks.unlocking && s.locked) hooks.unlocking(s.index);
  if (s.locked) s.unlock();
  s.release();
}

// Whether the stream's output is its input, byte for byte.
bool handedThrough(const Stream& s) {
  if (s.inLayout != s.outLayout || s.inFrameBytes != s.outFrameBytes ||
      s.inFormat.dwSamplesPerFrame != s.outFormat.dwSamplesPerFrame)
    return false;
  const size_t bytes = static_cast<size_t>(s.frames) * s.inFrameBytes;
  return bytes > 0 && s.input.size() >= bytes && s.output.size() >= bytes &&
         std::memcmp(s.input.data(), s.output.data(), bytes) == 0;
}

bool writeOutput(const Stream& s, std::string* error, StreamSummary* summary) {
  std::string target;
  mode_t mode = 0;
  if (!checkOutput(s.setup.out, {{"--mic", s.micPath}}, &target, &mode, error)) return false;
  const size_t samples = static_cast<size_t>(s.frames) * s.outFormat.dwSamplesPerFrame;
  std::vector<float> out(samples);
  fromLayout(s.output.data(), samples, s.outLayout, out.data());
  long long nonFinite = 0;
  summary->out_dbfs = dbfs(sumSquares(out.data(), samples, &nonFinite), static_cast<long long>(samples));
  if (nonFinite > 0) {
    // As the pipeline route: no caller could use such output.
    size_t first = 0;
    while (first < samples && std::isfinite(out[first])) ++first;
    *error = "the APO's output holds " + std::to_string(nonFinite) +
             " non-finite samples (NaN or infinity), the first at frame " +
             std::to_string(first / s.outFormat.dwSamplesPerFrame) + "; " + s.setup.out + " was not written";
    return false;
  }
  OutputFile file;
  const int fd = file.open(target, mode, error);
  if (fd < 0) return false;
  WavWriter w;
  if (!w.open(fd, s.rate, static_cast<int>(s.outFormat.dwSamplesPerFrame), outputFormat(s.fileFormat), error) ||
      !w.write(out.data(), static_cast<size_t>(s.frames), error) || !w.finish(error)) {
    *error = s.setup.out + ": " + *error;
    return false;
  }
  if (!file.commit(w.fd(), error)) return false;
  w.close();
  return true;
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

}  // namespace

bool parseMode(const std::string& text, GUID* mode) {
  static const std::pair<const char*, GUID> kModes[] = {
      {"DEFAULT", AUDIO_SIGNALPROCESSINGMODE_DEFAULT}, {"RAW", AUDIO_SIGNALPROCESSINGMODE_RAW},
      {"COMMUNICATIONS", AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS}, {"SPEECH", AUDIO_SIGNALPROCESSINGMODE_SPEECH},
      {"MEDIA", AUDIO_SIGNALPROCESSINGMODE_MEDIA}, {"MOVIE", AUDIO_SIGNALPROCESSINGMODE_MOVIE},
      {"NOTIFICATION", AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION}};
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [name, id] : kModes)
    if (upper == name) {
      *mode = id;
      return true;
    }
  return platform::com::parse_guid(text, mode);
}

// A scene is a few lines of JSON; a file beyond this is no scene.
constexpr size_t kMaxSceneBytes = 4u << 20;

bool parseScene(const std::string& path, Scene* scene, std::string* error) {
  std::string text;
  if (!readDocument(path, "scene", kMaxSceneBytes, &text, error)) return false;
  nlohmann::json d;
  if (!parseObject(text, "scene " + path, &d, error)) return false;
  const std::string where = "scene " + path + ": ";
  const std::string folder(platform::folder_of(path));
  auto relative = [&](const std::string& p) { return p.empty() || p[0] == '/' ? p : folder + p; };
  auto bad = [&](const std::string& what) {
    *error = where + what;
    return false;
  };
  if (d.contains("fast")) {
    if (!d["fast"].is_boolean()) return bad("\"fast\" is not true or false");
    scene->fast = d["fast"].get<bool>();
  }
  if (!d.contains("streams")) return bad("\"streams\" is missing");
  if (!d["streams"].is_array())
    return bad(std::string("\"streams\" is ") + d["streams"].type_name() + ", not a list of streams");
  if (d["streams"].empty()) return bad("\"streams\" is empty: a scene runs at least one stream");
  for (size_t i = 0; i < d["streams"].size(); ++i) {
    const nlohmann::json& j = d["streams"][i];
    const std::string at = "stream " + std::to_string(i) + ": ";
    if (!j.is_object()) return bad(at + "not an object");
    StreamSetup s;
    auto text = [&](const char* key, std::string* out) {
      if (!j.contains(key)) return true;
      if (!j[key].is_string()) return false;
      *out = j[key].get<std::string>();
      return true;
    };
    std::string mode = "DEFAULT";
    if (!text("endpoint", &s.endpoint) || s.endpoint.empty()) return bad(at + "\"endpoint\" is not an endpoint id");
    if (!text("out", &s.out) || s.out.empty()) return bad(at + "\"out\" is not a file name");
    if (!text("mic", &s.mic)) return bad(at + "\"mic\" is not a file name");
    if (!text("clsid", &s.clsid)) return bad(at + "\"clsid\" is not a class id");
    GUID g{};
    if (!s.clsid.empty() && !platform::com::parse_guid(s.clsid, &g)) return bad(at + "\"clsid\" is not a class id");
    if (!text("mode", &mode) || !parseMode(mode, &s.mode)) return bad(at + "\"mode\" is no signal-processing mode");
    if (j.contains("init")) {
      if (!j["init"].is_number_integer() || (j["init"] != 80 && j["init"] != 88 && j["init"] != 56))
        return bad(at + "\"init\" is not 80, 88 or 56");
      s.init = j["init"].get<int>();
    }
    if (j.contains("frames")) {
      if (!j["frames"].is_number_integer() || j["frames"].get<long long>() < 1 || j["frames"].get<long long>() > 65536)
        return bad(at + "\"frames\" is not a number of frames from 1 to 65536");
      s.frames = j["frames"].get<int>();
    }
    if (j.contains("start")) {
      if (!j["start"].is_number() || !(j["start"].get<double>() >= 0) || j["start"].get<double>() > 3.6e6)
        return bad(at + "\"start\" is not a time in milliseconds from 0 to an hour");
      s.start_ms = static_cast<int64_t>(j["start"].get<double>());
    }
    s.mic = relative(s.mic);
    s.out = relative(s.out);
    scene->streams.push_back(s);
  }
  if (d.contains("events")) {
    if (!d["events"].is_array()) return bad("\"events\" is not a list");
    for (size_t i = 0; i < d["events"].size(); ++i) {
      const nlohmann::json& j = d["events"][i];
      const std::string at = "event " + std::to_string(i) + ": ";
      if (!j.is_object()) return bad(at + "not an object");
      SceneEvent e;
      if (!j.contains("at") || !j["at"].is_number() || !(j["at"].get<double>() >= 0) || j["at"].get<double>() > 3.6e6)
        return bad(at + "\"at\" is not a time in milliseconds from 0 to an hour");
      e.at_ms = static_cast<int64_t>(j["at"].get<double>());
      if (!j.contains("type") || !j["type"].is_string()) return bad(at + "\"type\" is missing");
      e.type = j["type"].get<std::string>();
      if (j.contains("stream")) {
        if (!j["stream"].is_number_integer() || j["stream"].get<long long>() < 0 ||
            j["stream"].get<long long>() >= static_cast<long long>(scene->streams.size()))
          return bad(at + "\"stream\" names no stream of the scene");
        e.stream = j["stream"].get<int>();
      }
      auto text = [&](const char* key, std::string* out) {
        if (!j.contains(key) || !j[key].is_string() || j[key].get<std::string>().empty()) return false;
        *out = j[key].get<std::string>();
        return true;
      };
      const bool needsEndpoint = e.type == "volume" || e.type == "mute" || e.type == "default" ||
                                 e.type == "state" || e.type == "property";
      if (needsEndpoint && !text("endpoint", &e.endpoint)) return bad(at + "\"endpoint\" is not an endpoint id");
      if (e.type == "volume") {
        if (j.contains("scalar") == j.contains("db")) return bad(at + "a volume event gives either \"scalar\" or \"db\"");
        e.by_scalar = j.contains("scalar");
        const nlohmann::json& v = j[e.by_scalar ? "scalar" : "db"];
        if (!v.is_number()) return bad(at + "the volume is not a number");
        e.level = v.get<double>();
        if (e.by_scalar && !(e.level >= 0 && e.level <= 1)) return bad(at + "\"scalar\" is not from 0 to 1");
        if (!e.by_scalar && !std::isfinite(e.level)) return bad(at + "\"db\" is not a level");
      } else if (e.type == "mute") {
        if (!j.contains("mute") || !j["mute"].is_boolean()) return bad(at + "\"mute\" is not true or false");
        e.mute = j["mute"].get<bool>();
      } else if (e.type == "default") {
        if (!text("flow", &e.flow) || (e.flow != "render" && e.flow != "capture"))
          return bad(at + "\"flow\" is not render or capture");
        if (!text("role", &e.role) || (e.role != "console" && e.role != "multimedia" && e.role != "communications"))
          return bad(at + "\"role\" is not console, multimedia or communications");
      } else if (e.type == "display") {
        if (!text("state", &e.display) || (e.display != "on" && e.display != "off" && e.display != "dimmed"))
          return bad(at + "\"state\" of a display event is not on, off or dimmed");
      } else if (e.type == "state") {
        if (!j.contains("state") || !j["state"].is_number_integer() ||
            (j["state"] != 1 && j["state"] != 2 && j["state"] != 4 && j["state"] != 8))
          return bad(at + "\"state\" is not 1, 2, 4 or 8");
        e.state = j["state"].get<uint32_t>();
      } else if (e.type == "property") {
        PROPERTYKEY k{};
        if (!text("store", &e.store) || (e.store != "fx" && e.store != "endpoint"))
          return bad(at + "\"store\" is not fx or endpoint");
        if (!text("key", &e.key) || !platform::coreaudio::parse_property_key(e.key, &k))
          return bad(at + "\"key\" is not a property key \"{fmtid},pid\"");
        if (!j.contains("value")) return bad(at + "\"value\" is missing (null removes the property)");
        e.value = j["value"].dump();
      } else if (e.type == "silent" || e.type == "invalid") {
        if (j.contains("buffers")) {
          if (!j["buffers"].is_number_integer() || j["buffers"].get<long long>() < 1 ||
              j["buffers"].get<long long>() > 1000000)
            return bad(at + "\"buffers\" is not a count of buffers");
          e.count = j["buffers"].get<int>();
        }
      } else if (e.type == "effect") {
        if (j.contains("id")) {
          if (!j["id"].is_string() || !platform::com::parse_guid(j["id"].get<std::string>(), &e.effect))
            return bad(at + "\"id\" is not an effect id");
          e.effect_given = true;
        }
        if (!j.contains("state") || !j["state"].is_number_integer() || (j["state"] != 0 && j["state"] != 1))
          return bad(at + "\"state\" is not 0 or 1");
        e.state = j["state"].get<uint32_t>();
      } else if (e.type == "pause") {
        if (!j.contains("file") || !j["file"].is_string() || !plainName(j["file"].get<std::string>()))
          return bad(at + "\"file\" of a pause must be a plain file name (no folder part) in the state root");
        e.file = j["file"].get<std::string>();
      } else if (e.type != "lock" && e.type != "unlock") {
        return bad(at + "unknown event type \"" + e.type + "\"");
      }
      scene->events.push_back(e);
    }
  }
  return true;
}

bool runScene(const Scene& scene, const Hooks& hooks, std::vector<StreamSummary>* summaries, std::string* error) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const auto machine = platform::machine::current();
  const size_t n = scene.streams.size();
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::vector<SceneEvent>> events(n);
  auto named = [&](size_t i, const std::string& what) {
    return n > 1 ? "stream " + std::to_string(i) + " (" + scene.streams[i].endpoint + "): " + what : what;
  };
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Stream>();
    s->index = static_cast<int>(i);
    s->setup = scene.streams[i];
    s->micPath = s->setup.mic;
    if (s->micPath.empty()) {
      const platform::machine::Endpoint* e = platform::machine::find_endpoint(*machine, s->setup.endpoint);
      if (!e) {
        *error = named(i, "unknown endpoint " + s->setup.endpoint);
        return false;
      }
      if (e->wav.empty()) {
        *error = named(i, "endpoint " + s->setup.endpoint + " names no wav and no --mic is given");
        return false;
      }
      s->micPath = e->wav;
    }
    // The file rules before anything runs: no output names an input or
    // another stream's output.
    std::string target;
    mode_t mode = 0;
    if (!checkOutput(s->setup.out, {{"--mic", s->micPath}}, &target, &mode, error)) {
      *error = named(i, *error);
      return false;
    }
    for (size_t k = 0; k < i; ++k)
      if (scene.streams[k].out == s->setup.out) {
        *error = "streams " + std::to_string(k) + " and " + std::to_string(i) + " write the same file " + s->setup.out;
        return false;
      }
    streams.push_back(std::move(s));
  }
  for (const SceneEvent& e : scene.events) events[static_cast<size_t>(e.stream)].push_back(e);
  for (auto& list : events)
    std::stable_sort(list.begin(), list.end(), [](const SceneEvent& a, const SceneEvent& b) { return a.at_ms < b.at_ms; });

  const size_t librariesBefore = platform::com::loaded_library_count();
  g_waitLoopbackReaders = n == 1;
  // Held at 0 while the streams that start at 0 are made; then it runs.
  platform::audio_clock::start(true);
  StartGate gate(n);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] { runStream(*streams[i], events[i], hooks, gate); });
  gate.waitReady();
  platform::audio_clock::start(scene.fast);
  gate.open();
  for (std::thread& t : threads) t.join();

  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i)
    if (!streams[i]->failure.empty()) {
      *error = named(i, streams[i]->failure);
      ok = false;
    }
  std::vector<StreamSummary> out;
  bool unchangedWithoutService = false;
  for (size_t i = 0; i < n && ok; ++i) {
    StreamSummary s = streams[i]->summary();
    if (!writeOutput(*streams[i], error, &s)) {
      *error = named(i, *error);
      ok = false;
    }
    unchangedWithoutService = unchangedWithoutService || handedThrough(*streams[i]);
    out.push_back(s);
  }
  // An APO that takes its mode and configuration from the service has
  // nothing to process without it; its engine's own lines do not say why.
  if (ok && unchangedWithoutService && !platform::rpc::server_answers()) {
    const std::string at = platform::rpc::endpoint_path();
    std::fprintf(stderr,
                 "qorvak_audiohost: warning: the APO handed its input on unchanged; the service QorvakKeeper is not "
                 "running (nothing answers at %s), and an APO that takes its mode and configuration from it "
                 "processes nothing without it\n",
                 at.empty() ? "its socket: there is no runtime folder" : at.c_str());
  }
  streams.clear();  // every object released
  // Every stream thread has joined and returned from its last Release: an
  // idle library may go at once. A library whose own threads still run (a
  // service notice under way) answers S_FALSE until they end: wait for
  // them a while.
  CoFreeUnusedLibrariesEx(0, 0);
  for (const auto end = std::chrono::steady_clock::now() + kLibraryThreadsWait;
       platform::com::loaded_library_count() > librariesBefore && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CoFreeUnusedLibrariesEx(0, 0);
  }
  const size_t left = platform::com::loaded_library_count();
  if (left > librariesBefore)
    std::fprintf(stderr, "qorvak_audiohost: %zu APO libraries stay loaded (DllCanUnloadNow answered S_FALSE)\n",
                 left - librariesBefore);
  else if (ok)
    std::fprintf(stderr, "qorvak_audiohost: the APO libraries were unloaded\n");
  if (ok) *summaries = std::move(out);
  return ok;
}

std::string formatSummary(const StreamSummary& s) {
  char line[512];
  std::snprintf(line, sizeof line,
                "endpoint=%s frames=%lld buffers=%lld apo_us median=%.2f p99=%.2f max=%.2f in=%s out=%s",
                s.endpoint.c_str(), s.frames, s.buffers, s.median_us, s.p99_us, s.max_us, levelText(s.in_dbfs).c_str(),
                levelText(s.out_dbfs).c_str());
  return line;
}

struct BenchStream::Impl {
  Stream stream;
  long long next = 0;
  int64_t periods = 0;
};

BenchStream::BenchStream() : impl_(new Impl) {}
BenchStream::~BenchStream() { delete impl_; }

bool BenchStream::open(const StreamSetup& setup, std::string* error) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  impl_->stream.setup = setup;
  impl_->stream.micPath = setup.mic;
  if (!impl_->stream.open()) {
    *error = impl_->stream.failure;
    return false;
  }
  return true;
}

bool BenchStream::lock(std::string* error) {
  if (impl_->stream.lock()) return true;
  *error = impl_->stream.failure;
  return false;
}

bool BenchStream::process(std::string* error) {
  Stream& s = impl_->stream;
  if (impl_->next >= s.bufferCount()) impl_->next = 0;
  s.processUs.clear();
  // The clock moves a period per call, so that the loopback holds the
  // period a reference is taken from.
  const int64_t first = impl_->periods++ * s.bufferFrames;
  if (platform::audio_clock::fast()) platform::wasapi::wait_loopback_readers(kLoopbackReaderWaitMs);
  platform::audio_clock::advance_to((first + s.bufferFrames) * 1000000000 / s.rate);
  if (s.process(impl_->next++, BUFFER_VALID, first)) return true;
  *error = s.badBufferText();
  return false;
}

void BenchStream::unlock() { impl_->stream.unlock(); }

}  // namespace audiohost::apo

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
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "audiohost.h"
#include "output_file.h"
#include "platform/apo.h"
#include "platform/audio_clock.h"
#include "platform/coreaudio.h"
#include "platform/handle.h"
#include "platform/ipc.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "wav_writer.h"

namespace audiohost::apo {
namespace {

using platform::com::to_string;

// The FxProperties values naming a stream's APO classes: the list of
// ",14" and the single id of ",6".
constexpr GUID kFxClassKeyId = {0xD04E05A6, 0x594B, 0x4FB6, {0xA8, 0x0D, 0x01, 0xAF, 0x5E, 0xED, 0x7D, 0x1D}};
constexpr PROPERTYKEY kFxClassList = {kFxClassKeyId, 14};
constexpr PROPERTYKEY kFxClass = {kFxClassKeyId, 6};

// How long the host waits for a notification an event caused, and for a
// scene's pause file.
constexpr auto kNotificationWait = std::chrono::seconds(1);
constexpr auto kPauseWait = std::chrono::seconds(60);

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
  APO_CONNECTION_PROPERTY inProp{}, outProp{};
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
    if (notifications) {
      // Kept for the stream's life; delivery comes with the machine events.
      hr = notifications->GetApoNotificationRegistrationInfo(&descriptors, &descriptorCount);
      if (FAILED(hr)) return fail("GetApoNotificationRegistrationInfo failed (" + hex(hr) + ")");
    }
    return prepareBuffers();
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
    SNDFILE* f = sf_open(micPath.c_str(), SFM_READ, &info);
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
    return true;
  }

  void unlock() {
    const HRESULT hr = config->UnlockForProcess();
    if (FAILED(hr)) std::fprintf(stderr, "qorvak_audiohost: stream %d: UnlockForProcess answered %s\n", index, hex(hr).c_str());
    locked = false;
  }

  // Hands buffer k to the APO (or writes silence while unlocked). Nothing
  // here allocates, waits on a lock or touches a file.
  bool process(long long k, uint32_t flags) {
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
    inProp = {reinterpret_cast<uintptr_t>(inBuffer.data()), n, APO_BUFFER_FLAGS(flags), APO_CONNECTION_PROPERTY_SIGNATURE};
    outProp = {reinterpret_cast<uintptr_t>(outBuffer.data()), 0, BUFFER_INVALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* in = &inProp;
    APO_CONNECTION_PROPERTY* out = &outProp;
    const auto t0 = std::chrono::steady_clock::now();
    rt->APOProcess(1, &in, 1, &out);
    const auto t1 = std::chrono::steady_clock::now();
    if (processUs.size() < processUs.capacity())
      processUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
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
      return fail("the effects signal was not handled within 1 s");
    return true;
  }

  void release() {
    if (watcher.joinable()) {
      stopWatcher->set();
      watcher.join();
    }
    if (locked) unlock();
    for (DWORD i = 0; descriptors && i < descriptorCount; ++i) {
      // Every member of the union starts with the device.
      if (descriptors[i].audioEndpointVolume.device) descriptors[i].audioEndpointVolume.device->Release();
    }
    CoTaskMemFree(descriptors);
    descriptors = nullptr;
    inType.reset();
    outType.reset();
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

// Real time: waits until the audio clock reaches t. Fast: moves it there.
void reach(int64_t t_ns) {
  if (platform::audio_clock::fast()) {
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

// The stream's whole life on its own thread.
void runStream(Stream& s, const std::vector<SceneEvent>& events, const Hooks& hooks) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  reach(s.setup.start_ms * 1000000);
  if (!s.open() || !s.lock()) return;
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
      }
      if (!ok) return;
    }
    reach(at + static_cast<int64_t>(s.bufferFrames) * 1000000000 / s.rate);
    const uint32_t flags = overrideLeft > 0 ? override : BUFFER_VALID;
    if (overrideLeft > 0) --overrideLeft;
    if (!s.process(k, flags)) {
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

bool writeOutput(const Stream& s, std::string* error, StreamSummary* summary) {
  std::string target;
  mode_t mode = 0;
  if (!checkOutput(s.setup.out, {{"--mic", s.micPath}}, &target, &mode, error)) return false;
  const size_t samples = static_cast<size_t>(s.frames) * s.outFormat.dwSamplesPerFrame;
  std::vector<float> out(samples);
  fromLayout(s.output.data(), samples, s.outLayout, out.data());
  long long nonFinite = 0;
  summary->out_dbfs = dbfs(sumSquares(out.data(), samples, &nonFinite), static_cast<long long>(samples));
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

bool parseScene(const std::string& path, Scene* scene, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream text;
  if (!f || !(text << f.rdbuf())) {
    *error = "cannot read scene " + path;
    return false;
  }
  const nlohmann::json d = nlohmann::json::parse(text.str(), nullptr, false);
  const std::string where = "scene " + path + ": ";
  if (d.is_discarded() || !d.is_object()) {
    *error = where + "not a JSON object";
    return false;
  }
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
  if (!d.contains("streams") || !d["streams"].is_array() || d["streams"].empty())
    return bad("\"streams\" is not a list of streams");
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
      static const char* kMachineEvents[] = {"volume", "mute", "default", "display", "state", "property"};
      if (std::find(std::begin(kMachineEvents), std::end(kMachineEvents), e.type) != std::end(kMachineEvents))
        return bad(at + "machine event \"" + e.type + "\" is not supported by this host yet");
      if (e.type == "silent" || e.type == "invalid") {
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
  platform::audio_clock::start(scene.fast);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] { runStream(*streams[i], events[i], hooks); });
  for (std::thread& t : threads) t.join();

  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i)
    if (!streams[i]->failure.empty()) {
      *error = named(i, streams[i]->failure);
      ok = false;
    }
  std::vector<StreamSummary> out;
  for (size_t i = 0; i < n && ok; ++i) {
    StreamSummary s = streams[i]->summary();
    if (!writeOutput(*streams[i], error, &s)) {
      *error = named(i, *error);
      ok = false;
    }
    out.push_back(s);
  }
  streams.clear();  // every object released
  // Every stream thread has joined and returned from its last Release: an
  // idle library may go at once.
  CoFreeUnusedLibrariesEx(0, 0);
  const size_t left = platform::com::loaded_library_count();
  if (left > librariesBefore)
    std::fprintf(stderr, "qorvak_audiohost: %zu APO libraries stay loaded (DllCanUnloadNow answered S_FALSE)\n",
                 left - librariesBefore);
  else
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
  if (s.process(impl_->next++, BUFFER_VALID)) return true;
  *error = s.badBufferText();
  return false;
}

void BenchStream::unlock() { impl_->stream.unlock(); }

}  // namespace audiohost::apo

// QorvakMicFx: the capture APO's COM classes and the library's exports.
// Both classes have one body; they differ in class id, registration record
// and the instance's first log tag.
#include <cstring>
#include <mutex>

#include "APOAssistant.h"
#include "ApoObjects.h"
#include "EndpointListener.h"
#include "FloatFormat.h"
#include "LogPrint.h"
#include "MicFxIds.h"
#include "platform/apo.h"

namespace micfx {
namespace {

constexpr int kComLevel = 9;

// Frames per second and bits must match; channels are checked by the class
// itself (output follows input).
APO_REG_PROPERTIES MakeRegistration(const CLSID& clsid, const char16_t* name) {
  return apo_common::MakeRegistration(
      clsid, name, APO_FLAG(APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH),
      IQorvakMicFxMFX::kIid);
}

// Built once when the library is loaded; the two structs below hand out their addresses, so the
// objects of one class share one record.
const APO_REG_PROPERTIES g_regHKR = MakeRegistration(CLSID_QorvakMicFxMFX, u"Qorvak MFX APO");
const APO_REG_PROPERTIES g_regHKCR = MakeRegistration(CLSID_QorvakMicFxMFX_HKCR, u"Qorvak MFX HKCR APO");

// HKRClass and HKCRClass are the template arguments that tell the two COM classes apart. A further
// class needs such a struct, an entry in kServedIds, a slot in Module::factories and a branch in
// DllGetClassObject.
struct HKRClass {
  static const APO_REG_PROPERTIES* Registration() { return &g_regHKR; }
  static constexpr const char* kTag = "HKRAPO";
};
struct HKCRClass {
  static const APO_REG_PROPERTIES* Registration() { return &g_regHKCR; }
  static constexpr const char* kTag = "HKCRAPO";
};

using apo_common::IsFloat32;
using apo_common::OfferFloat;

using apocommon::EndpointListener;

// The COM face of one capture APO. Base keeps the initialised and locked states, while assistant_
// does the audio, effects and device work; most methods here only forward to it. What this class
// adds is the order between the two, the state checks, the format rules and the endpoint listener.
template <class Class>
class MicFxApo final
    : public platform::apo::BaseApo<MicFxApo<Class>, IQorvakMicFxMFX, IAudioSystemEffects3, IMMNotificationClient,
                                    IAudioProcessingObjectNotifications, IApoAcousticEchoCancellation2,
                                    IApoAuxiliaryInputConfiguration, IApoAuxiliaryInputRT> {
  using Base =
      platform::apo::BaseApo<MicFxApo<Class>, IQorvakMicFxMFX, IAudioSystemEffects3, IMMNotificationClient,
                             IAudioProcessingObjectNotifications, IApoAcousticEchoCancellation2,
                             IApoAuxiliaryInputConfiguration, IApoAuxiliaryInputRT>;

 public:
  MicFxApo() : Base(Class::Registration()) { assistant_.SetLogTag(Class::kTag); }
  ~MicFxApo() override {
    // No notification reaches this object once the call returns.
    if (listener_ && assistant_.device_enumerator_)
      assistant_.device_enumerator_->UnregisterEndpointNotificationCallback(listener_);
    // Gives back the reference that create returned in Initialize, after the enumerator has been
    // told to stop using the listener.
    if (listener_) listener_->Release();
  }

  // ---- IAudioProcessingObject ----
  HRESULT GetLatency(HNSTIME* latency) override { return assistant_.GetLatency(latency); }

  // The assistant goes first, because the size of the block it accepted decides below how device
  // notifications arrive. Base::Initialize goes last, so a failure in an earlier step returns
  // before the base is reached.
  HRESULT Initialize(uint32_t size, uint8_t* data) override {
    if (this->IsLocked()) return APOERR_APO_LOCKED;
    const HRESULT result = assistant_.Initialize(size, data);
    if (FAILED(result)) return result;
    // Under the 80-byte block device notifications come through
    // HandleNotification; otherwise this object listens to the enumerator.
    if (assistant_.InitBlockSize() != sizeof(APOInitSystemEffects3)) {
      IMMDeviceEnumerator* e = nullptr;
      HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::kIid,
                                    reinterpret_cast<void**>(&e));
      if (FAILED(hr)) return hr;
      // The field owns one reference, so an enumerator already held there is released before the
      // new one takes its place.
      if (assistant_.device_enumerator_) assistant_.device_enumerator_->Release();
      assistant_.device_enumerator_ = e;
      // One listener serves the object for its whole life; a repeated Initialize finds it set and
      // registers no second one.
      if (!listener_) {
        void* l = nullptr;
        hr = EndpointListener::create(nullptr, IMMNotificationClient::kIid, &l,
                                      static_cast<IMMNotificationClient*>(this));
        if (FAILED(hr)) return hr;
        hr = e->RegisterEndpointNotificationCallback(static_cast<IMMNotificationClient*>(l));
        // listener_ is set only after a successful registration. On failure the new object is
        // released here and the destructor finds nothing to unregister.
        if (FAILED(hr)) {
          static_cast<IMMNotificationClient*>(l)->Release();
          return hr;
        }
        listener_ = static_cast<IMMNotificationClient*>(l);
      }
    }
    assistant_.UpdateLevel();
    const HRESULT hr = Base::Initialize(size, data);
    // When both steps succeed the assistant's own code is returned, so a success code other than
    // S_OK still reaches the caller.
    return FAILED(hr) ? hr : result;
  }

  HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                 IAudioMediaType** supported) override {
    // The entry and exit lines pair up only on success: a "++++++" in the log with no "------"
    // after it means that the call returned an error.
    LogPrint(assistant_.LogTag(), kComLevel, 0, "IsInputFormatSupported++++++");
    if (!requested || !supported) return E_POINTER;
    *supported = nullptr;
    // The base check runs first, against the registered flags; OfferFloat then receives its result
    // together with any type it put in supported, and OfferFloat's answer is the one returned.
    const HRESULT hr = OfferFloat(Base::IsInputFormatSupported(opposite, requested, supported), supported);
    if (SUCCEEDED(hr)) LogPrint(assistant_.LogTag(), kComLevel, 0, "IsInputFormatSupported------");
    return hr;
  }

  // The real-time copy writes the input's channels into the output, so the
  // output is offered with the input's channel count only, and as float.
  HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                  IAudioMediaType** supported) override {
    LogPrint(assistant_.LogTag(), kComLevel, 0, "IsOutputFormatSupported++++++");
    if (!requested || !supported) return E_POINTER;
    *supported = nullptr;
    // The channel flag is added for this call only and is absent from the registration, so the
    // input check above does not use it. With a 2-channel input, for example, a 1-channel output
    // is no match.
    const HRESULT hr = OfferFloat(
        platform::apo::default_format_support(this->RegistrationProperties().Flags | APO_FLAG_SAMPLESPERFRAME_MUST_MATCH,
                                              opposite, requested, supported),
        supported);
    if (SUCCEEDED(hr)) LogPrint(assistant_.LogTag(), kComLevel, 0, "IsOutputFormatSupported------");
    return hr;
  }

  // ---- IAudioProcessingObjectRT ----
  void APOProcess(uint32_t num_inputs, APO_CONNECTION_PROPERTY** inputs, uint32_t num_outputs,
                  APO_CONNECTION_PROPERTY** outputs) override {
    // Runs on the real-time thread, so nothing is added around the call: no lock, no log line and
    // no state check.
    assistant_.APOProcess(num_inputs, inputs, num_outputs, outputs);
  }

  // ---- IAudioProcessingObjectConfiguration ----
  HRESULT LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t num_outputs,
                         APO_CONNECTION_DESCRIPTOR** outputs) override {
    // The base locks first, so the assistant sees only connections that the base has accepted.
    HRESULT hr = Base::LockForProcess(num_inputs, inputs, num_outputs, outputs);
    if (FAILED(hr)) return hr;
    hr = assistant_.LockForProcess(num_inputs, inputs, num_outputs, outputs);
    // Undoes the base's lock when the assistant refuses. Otherwise the object would stay locked
    // with no stream, and Initialize and AddAuxiliaryInput would keep answering APOERR_APO_LOCKED.
    if (FAILED(hr)) Base::UnlockForProcess();
    return hr;
  }
  HRESULT UnlockForProcess() override {
    // The reverse of the locking order: the assistant lets go of the stream while the base still
    // counts as locked.
    assistant_.UnlockForProcess();
    return Base::UnlockForProcess();
  }

  // ---- IAudioSystemEffects2/3 ----
  HRESULT GetEffectsList(GUID** ids, uint32_t* count, HANDLE event) override {
    return assistant_.GetEffectsList(ids, count, event);
  }
  HRESULT GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, uint32_t* count, HANDLE event) override {
    return assistant_.GetControllableSystemEffectsList(effects, count, event);
  }
  HRESULT SetAudioSystemEffectState(GUID id, AUDIO_SYSTEMEFFECT_STATE state) override {
    return assistant_.SetAudioSystemEffectState(id, state);
  }

  // ---- IMMNotificationClient ----
  HRESULT OnDeviceStateChanged(const char* id, DWORD state) override {
    // Calls to the methods of this interface come through the listener that Initialize registers,
    // which was created with this object as its target.
    return assistant_.OnDeviceStateChanged(id, state);
  }
  HRESULT OnDeviceAdded(const char* id) override { return assistant_.OnDeviceAdded(id); }
  HRESULT OnDeviceRemoved(const char* id) override { return assistant_.OnDeviceRemoved(id); }
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* id) override {
    return assistant_.OnDefaultDeviceChanged(flow, role, id);
  }
  HRESULT OnPropertyValueChanged(const char* id, const PROPERTYKEY key) override {
    return assistant_.OnPropertyValueChanged(id, key);
  }

  // ---- IAudioProcessingObjectNotifications ----
  HRESULT GetApoNotificationRegistrationInfo(APO_NOTIFICATION_DESCRIPTOR** descriptors, DWORD* count) override {
    return assistant_.GetApoNotificationRegistrationInfo(descriptors, count);
  }
  void HandleNotification(APO_NOTIFICATION* notification) override { assistant_.HandleNotification(notification); }

  // ---- IApoAcousticEchoCancellation2 ----
  HRESULT GetDesiredReferenceStreamProperties(APO_REFERENCE_STREAM_PROPERTIES* props) override {
    return assistant_.GetDesiredReferenceStreamProperties(props);
  }

  // ---- IApoAuxiliaryInputConfiguration / RT ----
  HRESULT AddAuxiliaryInput(DWORD id, uint32_t size, uint8_t* data, APO_CONNECTION_DESCRIPTOR* connection) override {
    // Auxiliary inputs can change only between Initialize and LockForProcess. The lock is tested
    // first, so a locked object answers APOERR_APO_LOCKED.
    if (this->IsLocked()) return APOERR_APO_LOCKED;
    if (!this->IsInitialized()) return APOERR_NOT_INITIALIZED;
    return assistant_.AddAuxiliaryInput(id, size, data, connection);
  }
  HRESULT RemoveAuxiliaryInput(DWORD id) override {
    LogPrint(assistant_.LogTag(), kComLevel, 0, "RemoveAuxiliaryInput++++++");
    if (this->IsLocked()) return APOERR_APO_LOCKED;
    if (!this->IsInitialized()) return APOERR_NOT_INITIALIZED;
    const HRESULT hr = assistant_.RemoveAuxiliaryInput(id);
    LogPrint(assistant_.LogTag(), kComLevel, 0, "RemoveAuxiliaryInput------");
    return hr;
  }
  // The two-argument overload concerns the auxiliary input alone. It goes straight to the
  // assistant, without the base check and OfferFloat step of the three-argument one.
  HRESULT IsInputFormatSupported(IAudioMediaType* requested, IAudioMediaType** supported) override {
    return assistant_.IsInputFormatSupported(requested, supported);
  }
  void AcceptInput(DWORD id, const APO_CONNECTION_PROPERTY* reference) override {
    assistant_.AcceptInput(id, reference);
  }

  // Hands out a plain reference without counting one, so it is valid only while the caller keeps
  // this object alive.
  CAPOAssistant& Assistant() { return assistant_; }

 protected:
  // Checks the pair of formats and stores nothing. Only the first input and first output are read
  // and the counts are ignored, so the caller must pass at least one connection of each.
  HRESULT ValidateAndCacheConnectionInfo(uint32_t, APO_CONNECTION_DESCRIPTOR** inputs, uint32_t,
                                         APO_CONNECTION_DESCRIPTOR** outputs) override {
    std::lock_guard<std::mutex> g(lock_);
    LogPrint(assistant_.LogTag(), kComLevel, 0, "ValidateAndCacheConnectionInfo++++++");
    UNCOMPRESSEDAUDIOFORMAT in{}, out{};
    HRESULT hr = inputs[0]->pFormat->GetUncompressedAudioFormat(&in);
    if (FAILED(hr)) return hr;
    hr = outputs[0]->pFormat->GetUncompressedAudioFormat(&out);
    if (FAILED(hr)) return hr;
    // The real-time copy relies on this: equal channel counts and float on both sides. Two float
    // channels in and two out pass; two in and one out, or 16-bit integer samples on either side,
    // are refused.
    if (in.dwSamplesPerFrame != out.dwSamplesPerFrame || !IsFloat32(in) || !IsFloat32(out))
      return APOERR_FORMAT_NOT_SUPPORTED;
    LogPrint(assistant_.LogTag(), kComLevel, 0, "ValidateAndCacheConnectionInfo------");
    return S_OK;
  }

 private:
  CAPOAssistant assistant_;
  std::mutex lock_;
  // Owns one reference; non-null means that the registration with the enumerator succeeded.
  IMMNotificationClient* listener_ = nullptr;
};

using CQorvakMicFxMFX = MicFxApo<HKRClass>;
using CQorvakMicFxMFX_HKCR = MicFxApo<HKCRClass>;

// Every id the library answers for; the interface ids are on the list but
// serve no class.
constexpr GUID kServedIds[] = {
    CLSID_QorvakMicFxMFX,
    CLSID_QorvakMicFxMFX_HKCR,
    IAudioSystemEffects::kIid,
    IAudioSystemEffects2::kIid,
    IAudioSystemEffects3::kIid,
    IMMNotificationClient::kIid,
    IAudioProcessingObjectConfiguration::kIid,
    IAudioProcessingObjectRT::kIid,
    IAudioProcessingObject::kIid,
    IAudioProcessingObjectNotifications::kIid,
    IApoAcousticEchoCancellation::kIid,
    IApoAuxiliaryInputConfiguration::kIid,
    IApoAuxiliaryInputRT::kIid,
    {0xA19ED8F6, 0x70FD, 0x441D, {0x9E, 0x3E, 0x21, 0xCE, 0x12, 0xBF, 0x62, 0x51}},
};

// The module: its lock guards the factory cache; factories live until the
// library is unloaded.
struct Module {
  // Runs when the function-local static in TheModule is destroyed. Traced for one factory:
  // creation counts 1, the cache takes that back to 0, this adds 1 again, and the final Release
  // brings it to 0 instead of below.
  ~Module() {
    for (IClassFactory*& f : factories)
      if (f) {
        // Balances the count the cache gave back when it took the factory.
        platform::com::module_objects().fetch_add(1);
        f->Release();
        f = nullptr;
      }
  }
  std::mutex lock;
  // Slot 0 holds the factory of CQorvakMicFxMFX and slot 1 that of CQorvakMicFxMFX_HKCR; null
  // until the first request for that class.
  IClassFactory* factories[2] = {nullptr, nullptr};
  bool set_up = true;
};
Module& TheModule() {
  // Constructed on the first call; the language makes that safe when several threads arrive at
  // once.
  static Module m;
  return m;
}

// Returns the factory for T from slot, making it on first use. The slot must be one of
// Module::factories, since the module's lock is what guards it.
template <class T>
HRESULT CachedFactory(IClassFactory** slot, REFIID riid, void** ppv) {
  Module& m = TheModule();
  // Held across the test and the creation, so two threads asking at once cannot both make a
  // factory and leak one.
  std::lock_guard<std::mutex> g(m.lock);
  if (!*slot) {
    void* f = nullptr;
    const HRESULT hr = platform::com::ClassFactory<T>::create(nullptr, IClassFactory::kIid, &f);
    // The slot is still null here, so the next request tries again.
    if (FAILED(hr)) return hr;
    *slot = static_cast<IClassFactory*>(f);
    // The cache's reference does not keep the library loaded.
    platform::com::module_objects().fetch_sub(1);
  }
  // The caller gets a reference of its own while the cache keeps its one. An unsupported riid
  // fails here but leaves the factory cached.
  return (*slot)->QueryInterface(riid, ppv);
}

}  // namespace
}  // namespace micfx

// Looks the id up in kServedIds, then picks the factory slot by class id. *ppv is cleared before
// the look-up, so an id that is refused leaves null behind.
QK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  using namespace micfx;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  bool listed = false;
  for (const GUID& g : kServedIds) listed = listed || g == clsid;
  if (!listed) return CLASS_E_CLASSNOTAVAILABLE;
  Module& m = TheModule();
  if (!m.set_up) return E_UNEXPECTED;
  if (clsid == CLSID_QorvakMicFxMFX) return CachedFactory<CQorvakMicFxMFX>(&m.factories[0], riid, ppv);
  if (clsid == CLSID_QorvakMicFxMFX_HKCR) return CachedFactory<CQorvakMicFxMFX_HKCR>(&m.factories[1], riid, ppv);
  // Reached by the interface ids on the list, which get the same answer as an unknown id.
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Cached factories were taken out of the object count, so they alone do not keep the library
// loaded.
QK_COM_EXPORT HRESULT DllCanUnloadNow() { return platform::com::can_unload_now(); }

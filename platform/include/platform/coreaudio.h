// Core Audio declarations the APO framework and its callers share: property
// keys and values, property stores, endpoint devices and collections, the
// service provider, the volume notification data. Ids of interfaces are the
// stand-in's own; nothing outside this system sees them.
//
// Texts are UTF-8 inside the process: a VT_LPWSTR value and a device id are
// UTF-8 texts in task memory.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/com.h"

using HANDLE = void*;
using VARTYPE = uint16_t;

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
constexpr bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return a.fmtid == b.fmtid && a.pid == b.pid;
}

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_LPWSTR = 31;
inline constexpr VARTYPE VT_BLOB = 65;
inline constexpr VARTYPE VT_VECTOR = 0x1000;

// A property value. Texts (VT_LPWSTR, and each text of VT_VECTOR|VT_LPWSTR)
// and blobs are owned by the value and freed by PropVariantClear.
struct PROPVARIANT {
  VARTYPE vt;
  uint16_t reserved[3];
  union {
    uint32_t ulVal;
    char* pwszVal;
    struct {
      ULONG cElems;
      char** pElems;
    } calpwstr;
    struct {
      ULONG cbSize;
      uint8_t* pBlobData;
    } blob;
  };
};
QK_PLATFORM_API void PropVariantInit(PROPVARIANT* v);
QK_PLATFORM_API HRESULT PropVariantClear(PROPVARIANT* v);

struct IPropertyStore : IUnknown {
  static constexpr IID kIid = {0x77418EAC, 0xBCD9, 0x4145, {0xAF, 0xB1, 0x19, 0xE8, 0x8F, 0x2E, 0x84, 0x06}};
  using Base = IUnknown;
  virtual HRESULT GetCount(DWORD* count) = 0;
  virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;
  // A key the store does not hold answers S_OK with VT_EMPTY.
  virtual HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;
  virtual HRESULT SetValue(const PROPERTYKEY& key, const PROPVARIANT& value) = 0;
  virtual HRESULT Commit() = 0;

 protected:
  ~IPropertyStore() = default;
};

inline constexpr DWORD STGM_READ = 0;
inline constexpr DWORD STGM_READWRITE = 2;

struct IMMDevice : IUnknown {
  static constexpr IID kIid = {0x27742DFD, 0xC4B9, 0x480E, {0xAB, 0x4E, 0xF0, 0x91, 0x2D, 0xB7, 0xFC, 0xC9}};
  using Base = IUnknown;
  // An interface of the device (topology, kernel-streaming control, ...).
  virtual HRESULT Activate(REFIID iid, DWORD clsctx, PROPVARIANT* params, void** ppv) = 0;
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  // The endpoint id, UTF-8 in task memory.
  virtual HRESULT GetId(char** id) = 0;
  virtual HRESULT GetState(DWORD* state) = 0;

 protected:
  ~IMMDevice() = default;
};

struct IMMDeviceCollection : IUnknown {
  static constexpr IID kIid = {0x92DCF4E0, 0xAC34, 0x49F2, {0x9A, 0x43, 0x20, 0xFB, 0xC1, 0xDF, 0xF3, 0x81}};
  using Base = IUnknown;
  virtual HRESULT GetCount(uint32_t* count) = 0;
  virtual HRESULT Item(uint32_t index, IMMDevice** device) = 0;

 protected:
  ~IMMDeviceCollection() = default;
};

struct IServiceProvider : IUnknown {
  static constexpr IID kIid = {0x6EC31F4D, 0xF785, 0x4E29, {0x8F, 0x65, 0x69, 0xF5, 0x3A, 0x32, 0xD0, 0x22}};
  using Base = IUnknown;
  virtual HRESULT QueryService(REFGUID service, REFIID riid, void** ppv) = 0;

 protected:
  ~IServiceProvider() = default;
};

// What an endpoint-volume change carries.
struct AUDIO_VOLUME_NOTIFICATION_DATA {
  GUID guidEventContext;
  BOOL bMuted;
  float fMasterVolume;
  uint32_t nChannels;
  float afChannelVolumes[1];
};

// ---- Endpoint volume ----
// Activated on an endpoint device (IMMDevice::Activate(IAudioEndpointVolume::kIid)).
// Over platform::machine's volume of the endpoint:
// the level in dB within the range, the scalar (10^((level - max)/20), 0 at
// the minimum; a "scalar" member of the file is answered as written) and
// the mute. Sets are the machine's sets (kept in the process until the file
// changes, journaled). A device whose endpoint has no "volume" cannot
// activate it (E_NOINTERFACE); a later read on an endpoint that lost it
// answers E_NOTFOUND.

// Called on the machine watcher's thread, once per change of level or mute
// (a set in this process or an edit of machine.json). The data lives for
// the call only: nChannels values in afChannelVolumes, each the master
// scalar.
struct IAudioEndpointVolumeCallback : IUnknown {
  static constexpr IID kIid = {0x3F1C9B20, 0x5E74, 0x4A8D, {0x9C, 0x21, 0x7B, 0x40, 0xE2, 0x5D, 0x16, 0xA3}};
  using Base = IUnknown;
  virtual HRESULT OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* data) = 0;

 protected:
  ~IAudioEndpointVolumeCallback() = default;
};

struct IAudioEndpointVolume : IUnknown {
  static constexpr IID kIid = {0x8B6A2E41, 0x0C3D, 0x4F95, {0xA1, 0x7E, 0x52, 0xD9, 0x3B, 0x08, 0xC4, 0x6F}};
  using Base = IUnknown;
  // A reference to the callback is held while it is registered; a callback
  // registered already on this object: E_INVALIDARG.
  virtual HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) = 0;
  // After it returns the callback is never called again (a call in progress
  // is waited for), so never from inside OnNotify. E_NOTFOUND when it was
  // not registered on this object.
  virtual HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) = 0;
  // The channels of the endpoint's mix format.
  virtual HRESULT GetChannelCount(uint32_t* count) = 0;
  // The event context is accepted and not passed on.
  virtual HRESULT SetMasterVolumeLevel(float level_db, const GUID* context) = 0;
  // E_INVALIDARG outside 0..1.
  virtual HRESULT SetMasterVolumeLevelScalar(float level, const GUID* context) = 0;
  virtual HRESULT GetMasterVolumeLevel(float* level_db) = 0;
  virtual HRESULT GetMasterVolumeLevelScalar(float* level) = 0;
  // Every channel is at the master scalar; E_INVALIDARG past the count.
  virtual HRESULT GetChannelVolumeLevelScalar(uint32_t channel, float* level) = 0;
  virtual HRESULT SetMute(BOOL mute, const GUID* context) = 0;
  virtual HRESULT GetMute(BOOL* mute) = 0;
  virtual HRESULT GetVolumeRange(float* min_db, float* max_db, float* step_db) = 0;

 protected:
  ~IAudioEndpointVolume() = default;
};

// ---- Enumerator, notifications and the system-effects store ----
// Implemented over platform/machine: machine.json stays the only state.
// Devices hold their id and look the file up when asked: a device whose
// endpoint left the file answers DEVICE_STATE_NOTPRESENT. Its property
// store (OpenPropertyStore) answers platform::machine::endpoint_property of
// the current file (numbers VT_UI4, texts VT_LPWSTR; GetCount/GetAt list
// the keys that have a value). Stores are read-only: SetValue answers
// E_ACCESSDENIED.

enum EDataFlow : int { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : int { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
inline constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

// An id the machine does not hold, or no default endpoint for a flow and role.
inline constexpr HRESULT E_NOTFOUND = HRESULT(0x80070490);

// Called on the machine watcher's thread. Ids are UTF-8; a null id is "no
// device" (a default that went away).
struct IMMNotificationClient : IUnknown {
  static constexpr IID kIid = {0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
  using Base = IUnknown;
  virtual HRESULT OnDeviceStateChanged(const char* id, DWORD new_state) = 0;
  virtual HRESULT OnDeviceAdded(const char* id) = 0;
  virtual HRESULT OnDeviceRemoved(const char* id) = 0;
  virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* id) = 0;
  virtual HRESULT OnPropertyValueChanged(const char* id, const PROPERTYKEY key) = 0;

 protected:
  ~IMMNotificationClient() = default;
};

struct IMMDeviceEnumerator : IUnknown {
  static constexpr IID kIid = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
  using Base = IUnknown;
  // Endpoints of the flow (eAll: both) whose state is in the mask, in file
  // order; E_INVALIDARG for another flow or a mask outside
  // DEVICE_STATEMASK_ALL.
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD state_mask,
                                     IMMDeviceCollection** devices) = 0;
  // E_NOTFOUND when the machine names none.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
  // An endpoint's device, or the device of a kernel-streaming filter an
  // endpoint's "ks_filters" names; E_NOTFOUND for an id the machine does not
  // hold (compared ignoring case).
  virtual HRESULT GetDevice(const char* id, IMMDevice** device) = 0;
  // Registrations are the process's (the machine watcher calls the client
  // on its own thread); a reference to the client is held while it is
  // registered. A client registered already: E_INVALIDARG.
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
  // After it returns the client is never called again (a call in progress
  // is waited for), so never from inside a notification. E_NOTFOUND for a
  // client not registered.
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};

// Made by CoCreateInstance in any process, without a registration.
inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};

// ---- Device topology and kernel-streaming control ----
// An endpoint device's topology (IMMDevice::Activate(IDeviceTopology::kIid))
// has one connector per entry of the endpoint's "ks_filters" (one when the
// member is absent), each connected to a connector on the filter's side.
// Both ends of connector i are parts with local id "connector_ids"[i], else
// i. The filter side's topology object names the filter's device id
// (for an endpoint without "ks_filters", its "parent" device); the
// enumerator's GetDevice gives a device for a filter id whose IKsControl
// reaches the filter (platform::machine::ks_property).

using UINT = uint32_t;

struct IDeviceTopology;

struct IConnector : IUnknown {
  static constexpr IID kIid = {0x78E2F641, 0xE365, 0x4247, {0x84, 0xA8, 0x0F, 0x05, 0x0D, 0x56, 0x9D, 0x58}};
  using Base = IUnknown;
  virtual HRESULT IsConnected(BOOL* connected) = 0;
  // The connector on the other side.
  virtual HRESULT GetConnectedTo(IConnector** other) = 0;

 protected:
  ~IConnector() = default;
};

// Every connector is also a part (QueryInterface between the two).
struct IPart : IUnknown {
  static constexpr IID kIid = {0xFD863569, 0x0BAA, 0x4260, {0xBE, 0xD3, 0x6D, 0x94, 0x48, 0xE2, 0xA3, 0x9F}};
  using Base = IUnknown;
  virtual HRESULT GetLocalId(UINT* id) = 0;
  // The topology of the device this part belongs to.
  virtual HRESULT GetTopologyObject(IDeviceTopology** topology) = 0;
  // A control interface of the part; the stand-in's parts offer none
  // (E_NOINTERFACE).
  virtual HRESULT Activate(DWORD clsctx, REFIID iid, void** ppv) = 0;

 protected:
  ~IPart() = default;
};

struct IDeviceTopology : IUnknown {
  static constexpr IID kIid = {0xD8E5E808, 0xF27A, 0x418D, {0x9E, 0xE5, 0x22, 0xD2, 0xB5, 0x08, 0xDD, 0x39}};
  using Base = IUnknown;
  virtual HRESULT GetConnectorCount(UINT* count) = 0;
  // E_INVALIDARG for an index past the count.
  virtual HRESULT GetConnector(UINT index, IConnector** connector) = 0;
  // The device id (an endpoint's id or a filter's), UTF-8 in task memory;
  // E_NOTFOUND when the topology names none.
  virtual HRESULT GetDeviceId(char** id) = 0;

 protected:
  ~IDeviceTopology() = default;
};

// A kernel-streaming property request: the plain 24-byte header, or with a
// pin (KSP_PIN, 32 bytes).
struct KSPROPERTY {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
struct KSP_PIN {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY) == 24 && sizeof(KSP_PIN) == 32);
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x1;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x2;

// The interleaved-audio property set of a capture pin whose stream carries
// loopback channels beside the microphones; property 1 answers the layout.
inline constexpr GUID KSPROPSETID_InterleavedAudio = {
    0xE9EBE550, 0xD619, 0x4C0A, {0x97, 0x6B, 0x70, 0x62, 0x32, 0x2B, 0x30, 0x06}};
inline constexpr ULONG KSPROPERTY_INTERLEAVEDAUDIO_FORMATINFORMATION = 1;
struct INTERLEAVED_AUDIO_FORMAT_INFORMATION {
  ULONG Size;
  ULONG PrimaryChannelCount;
  ULONG PrimaryChannelStartPosition;
  ULONG PrimaryChannelMask;
  ULONG InterleavedChannelCount;
  ULONG InterleavedChannelStartPosition;
  ULONG InterleavedChannelMask;
};
static_assert(sizeof(INTERLEAVED_AUDIO_FORMAT_INFORMATION) == 28);

// Kernel-streaming control, activated on a device (IMMDevice::Activate).
//
// On an endpoint device a get request is answered from the endpoint's
// "ks_properties": an entry matches on set, id and pin, where a request of
// property_length >= 32 is a KSP_PIN and matches only entries with that
// "pin", and a shorter one (24 bytes at least) matches only entries
// without "pin". With no buffer (null or 0 bytes) it answers S_OK and the
// size in *returned; with a buffer large enough it copies the data (S_OK,
// *returned = size); with a shorter one HRESULT_FROM_WIN32(ERROR_MORE_DATA)
// and the size. Anything else (no match, a set request) is
// HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND) with *returned 0. Every request
// is appended to machine.log as {"endpoint", "flags", "id", "op":
// "ks_property", "pin" (KSP_PIN only), "set"}.
//
// On a filter's device every request goes to platform::machine::ks_property
// (journaled, S_OK, nothing returned).
//
// A request shorter than 24 bytes is E_INVALIDARG; a null property or
// *returned E_POINTER.
struct IKsControl : IUnknown {
  static constexpr IID kIid = {0x58778C19, 0xFDC9, 0x4B42, {0xBE, 0x61, 0xFD, 0xFD, 0x35, 0x3E, 0x09, 0x2F}};
  using Base = IUnknown;
  virtual HRESULT KsProperty(KSPROPERTY* property, ULONG property_length, void* data,
                             ULONG data_length, ULONG* returned) = 0;

 protected:
  ~IKsControl() = default;
};

// ---- Audio sessions ----
// Activated on an endpoint device (IMMDevice::Activate(IAudioSessionManager2::kIid))
// over the "sessions" of platform::machine. Texts (display name, instance
// identifier) are UTF-8 in task memory. Notifications come on the machine
// watcher's thread; a reference to each registered object is held while it
// is registered, and during a call in progress.

enum AudioSessionState : int {
  AudioSessionStateInactive = 0,
  AudioSessionStateActive = 1,
  AudioSessionStateExpired = 2
};
enum AudioSessionDisconnectReason : int {
  DisconnectReasonDeviceRemoval = 0,
  DisconnectReasonServerShutdown = 1,
  DisconnectReasonFormatChanged = 2,
  DisconnectReasonSessionLogoff = 3,
  DisconnectReasonSessionDisconnected = 4,
  DisconnectReasonExclusiveModeOverride = 5
};

struct IAudioSessionEvents : IUnknown {
  static constexpr IID kIid = {0x2C5E7A13, 0x8B4D, 0x4E6F, {0xA1, 0x02, 0x3D, 0x5B, 0x77, 0xC8, 0x19, 0xE4}};
  using Base = IUnknown;
  virtual HRESULT OnDisplayNameChanged(const char* name, const GUID* context) = 0;
  virtual HRESULT OnIconPathChanged(const char* path, const GUID* context) = 0;
  virtual HRESULT OnSimpleVolumeChanged(float volume, BOOL mute, const GUID* context) = 0;
  virtual HRESULT OnChannelVolumeChanged(DWORD count, float volumes[], DWORD channel,
                                         const GUID* context) = 0;
  virtual HRESULT OnGroupingParamChanged(const GUID* grouping, const GUID* context) = 0;
  virtual HRESULT OnStateChanged(AudioSessionState state) = 0;
  virtual HRESULT OnSessionDisconnected(AudioSessionDisconnectReason reason) = 0;

 protected:
  ~IAudioSessionEvents() = default;
};

struct IAudioSessionControl : IUnknown {
  static constexpr IID kIid = {0x4A1D62B7, 0x93E0, 0x4C25, {0x8F, 0x36, 0xB2, 0x0E, 0x61, 0xD4, 0x7A, 0x58}};
  using Base = IUnknown;
  // The session's state now (expired once it left the machine).
  virtual HRESULT GetState(AudioSessionState* state) = 0;
  virtual HRESULT GetDisplayName(char** name) = 0;
  // E_INVALIDARG for an events object registered already on this session.
  virtual HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
  // E_NOTFOUND when it was not registered.
  virtual HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) = 0;

 protected:
  ~IAudioSessionControl() = default;
};

struct IAudioSessionControl2 : IAudioSessionControl {
  static constexpr IID kIid = {0x7E39C0A4, 0x15D2, 0x4B8B, {0x96, 0x4C, 0x0A, 0xF1, 0x2B, 0x83, 0x5E, 0x9D}};
  using Base = IAudioSessionControl;
  virtual HRESULT GetSessionInstanceIdentifier(char** id) = 0;
  virtual HRESULT GetProcessId(DWORD* pid) = 0;

 protected:
  ~IAudioSessionControl2() = default;
};

struct IAudioSessionEnumerator : IUnknown {
  static constexpr IID kIid = {0x5B8C3E21, 0x6A47, 0x4D09, {0xB3, 0x5E, 0x94, 0x1F, 0x28, 0x0C, 0xD6, 0x73}};
  using Base = IUnknown;
  virtual HRESULT GetCount(int* count) = 0;
  // E_INVALIDARG past the count.
  virtual HRESULT GetSession(int index, IAudioSessionControl** session) = 0;

 protected:
  ~IAudioSessionEnumerator() = default;
};

struct IAudioSessionNotification : IUnknown {
  static constexpr IID kIid = {0x1F0A9D6E, 0x2C83, 0x47B1, {0x8E, 0x54, 0xC6, 0x3A, 0x90, 0x7D, 0x4B, 0x12}};
  using Base = IUnknown;
  // The control is the caller's: AddRef it to keep it.
  virtual HRESULT OnSessionCreated(IAudioSessionControl* session) = 0;

 protected:
  ~IAudioSessionNotification() = default;
};

struct IAudioSessionManager2 : IUnknown {
  static constexpr IID kIid = {0x6D94B3F8, 0x0E15, 0x4A62, {0x9B, 0x7C, 0x3E, 0x48, 0xA5, 0x21, 0xF0, 0x8B}};
  using Base = IUnknown;
  // The endpoint's connected sessions now, in file order.
  virtual HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) = 0;
  // New sessions of the endpoint; E_INVALIDARG for one registered already.
  virtual HRESULT RegisterSessionNotification(IAudioSessionNotification* notification) = 0;
  // E_NOTFOUND when it was not registered.
  virtual HRESULT UnregisterSessionNotification(IAudioSessionNotification* notification) = 0;

 protected:
  ~IAudioSessionManager2() = default;
};

namespace platform::coreaudio {

// "{FMTID},PID" (either letter case, the id in decimal) as a property key;
// false for any other text.
QK_PLATFORM_API bool parse_property_key(std::string_view text, PROPERTYKEY* key);

// The system-effects store of an endpoint device made by the enumerator:
// the values of its FxProperties key (DWORD as VT_UI4, text as VT_LPWSTR,
// multi-text as VT_VECTOR|VT_LPWSTR), keyed "{fmtid},pid". Read from the
// registry stand-in when opened; values of other types or names are not
// listed. An endpoint without the key has an empty store; a device whose
// id is not an endpoint's gives E_INVALIDARG.
QK_PLATFORM_API HRESULT open_fx_store(IMMDevice* device, DWORD access, IPropertyStore** store);

// A collection holding the given devices in order (each one referenced).
QK_PLATFORM_API HRESULT make_device_collection(IMMDevice* const* devices, uint32_t count,
                                               IMMDeviceCollection** collection);

}  // namespace platform::coreaudio

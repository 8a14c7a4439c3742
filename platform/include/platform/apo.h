// The audio-processing-object framework as the APOs and the stand-in audio
// engine see it: formats and media types, connections, registration
// properties, the initialisation blocks, the APO interfaces (processing,
// configuration, system effects, notifications, auxiliary input, echo
// cancellation, the logging service), the framework's error codes,
// real-time memory, and a base class with the default behaviour the APOs
// rely on (platform::apo::BaseApo).
//
// Interface ids are the stand-in's own. Texts are UTF-8 inside the process;
// the registration texts are fixed UTF-16 buffers.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/api.h"
#include "platform/com.h"
#include "platform/coreaudio.h"

using HNSTIME = int64_t;

// ---- Formats ----

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Subtypes: the format tag in the first 32 bits of the common base id.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  uint16_t wValidBitsPerSample;
  uint32_t dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)

struct UNCOMPRESSEDAUDIOFORMAT {
  GUID guidFormatType;
  DWORD dwSamplesPerFrame;
  DWORD dwBytesPerSampleContainer;
  DWORD dwValidBitsPerSample;
  float fFramesPerSecond;
  DWORD dwChannelMask;
};

// What IsEqual reports.
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES = 0x2;
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_DATA = 0x4;
inline constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x8;

struct IAudioMediaType : IUnknown {
  static constexpr IID kIid = {0x397FEABA, 0x27BA, 0x47DF, {0x8E, 0xED, 0x6B, 0x4A, 0x28, 0xAE, 0x7A, 0x43}};
  using Base = IUnknown;
  virtual HRESULT IsCompressedFormat(BOOL* compressed) = 0;
  virtual HRESULT IsEqual(IAudioMediaType* other, DWORD* flags) = 0;
  // Valid while the media type lives.
  virtual const WAVEFORMATEX* GetAudioFormat() = 0;
  virtual HRESULT GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) = 0;

 protected:
  ~IAudioMediaType() = default;
};

// A media type of an uncompressed format (an extensible wave format).
QK_PLATFORM_API HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(
    const UNCOMPRESSEDAUDIOFORMAT* format, IAudioMediaType** out);

// ---- Connections ----

enum APO_BUFFER_FLAGS : uint32_t { BUFFER_INVALID = 0, BUFFER_VALID = 1, BUFFER_SILENT = 2 };
enum APO_CONNECTION_BUFFER_TYPE : uint32_t {
  APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0,
  APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1,
  APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2
};

struct APO_CONNECTION_DESCRIPTOR {
  APO_CONNECTION_BUFFER_TYPE Type;
  uintptr_t pBuffer;
  uint32_t u32MaxFrameCount;
  IAudioMediaType* pFormat;
  uint32_t u32Signature;
};

inline constexpr uint32_t APO_CONNECTION_PROPERTY_SIGNATURE = 0x4150434F;     // "APCO"
inline constexpr uint32_t APO_CONNECTION_PROPERTY_V2_SIGNATURE = 0x41504332;  // "APC2"

struct APO_CONNECTION_PROPERTY {
  uintptr_t pBuffer;
  uint32_t u32ValidFrameCount;
  APO_BUFFER_FLAGS u32BufferFlags;
  uint32_t u32Signature;
};
// V2 adds the buffer's time stamp (performance-counter time of its first frame).
struct APO_CONNECTION_PROPERTY_V2 {
  APO_CONNECTION_PROPERTY property;
  uint64_t u64QPCTime;
};

// ---- Registration ----

enum APO_FLAG : uint32_t {
  APO_FLAG_NONE = 0,
  APO_FLAG_INPLACE = 0x1,
  APO_FLAG_SAMPLESPERFRAME_MUST_MATCH = 0x2,
  APO_FLAG_FRAMESPERSECOND_MUST_MATCH = 0x4,
  APO_FLAG_BITSPERSAMPLE_MUST_MATCH = 0x8,
  APO_FLAG_DEFAULT = 0xE
};

struct APO_REG_PROPERTIES {
  CLSID clsid;
  APO_FLAG Flags;
  char16_t szFriendlyName[256];
  char16_t szCopyrightInfo[256];
  uint32_t u32MajorVersion;
  uint32_t u32MinorVersion;
  uint32_t u32MinInputConnections;
  uint32_t u32MaxInputConnections;
  uint32_t u32MinOutputConnections;
  uint32_t u32MaxOutputConnections;
  uint32_t u32MaxInstances;
  uint32_t u32NumAPOInterfaces;
  IID iidAPOInterfaceList[1];  // u32NumAPOInterfaces entries
};

// ---- Initialisation blocks (the APOs dispatch on their size) ----

struct APOInitBaseStruct {
  uint32_t cbSize;
  CLSID clsid;
};

struct APOInitSystemEffects {
  APOInitBaseStruct APOInit;
  IPropertyStore* pAPOEndpointProperties;
  IPropertyStore* pAPOSystemEffectsProperties;
  void* pReserved;
  IMMDeviceCollection* pDeviceCollection;
};

struct APOInitSystemEffects2 {
  APOInitBaseStruct APOInit;
  IPropertyStore* pAPOEndpointProperties;
  IPropertyStore* pAPOSystemEffectsProperties;
  void* pReserved;
  IMMDeviceCollection* pDeviceCollection;
  uint32_t nSoftwareIoDeviceInCollection;
  uint32_t nSoftwareIoConnectorIndex;
  GUID AudioProcessingMode;
  BOOL InitializeForDiscoveryOnly;
};

struct APOInitSystemEffects3 {
  APOInitBaseStruct APOInit;
  IPropertyStore* pAPOEndpointProperties;
  IServiceProvider* pServiceProvider;
  IMMDeviceCollection* pDeviceCollection;
  uint32_t nSoftwareIoDeviceInCollection;
  uint32_t nSoftwareIoConnectorIndex;
  GUID AudioProcessingMode;
  BOOL InitializeForDiscoveryOnly;
};

static_assert(sizeof(APOInitSystemEffects) == 56);
static_assert(sizeof(APOInitSystemEffects2) == 88);
static_assert(sizeof(APOInitSystemEffects3) == 80);

// Signal-processing modes. DEFAULT and RAW carry the ids the service is
// told; the others are the stand-in's own.
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS = {
    0xA6DC1220, 0x51EA, 0x42DB, {0x89, 0x91, 0x30, 0x96, 0x7D, 0x36, 0xAE, 0x70}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_SPEECH = {
    0x243D59AC, 0x78AA, 0x470F, {0xA6, 0x8B, 0x95, 0x03, 0x66, 0x7C, 0x20, 0x9A}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_MEDIA = {
    0x46603274, 0x383C, 0x4859, {0xBE, 0xCA, 0x62, 0x0E, 0x9B, 0x29, 0x3F, 0x0D}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_MOVIE = {
    0x6D51DDF8, 0x2D3E, 0x4722, {0x80, 0x38, 0x5B, 0x07, 0x8A, 0xAB, 0x2A, 0x27}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION = {
    0x5B59CF29, 0x4094, 0x49C8, {0xAD, 0x0A, 0x9A, 0x58, 0x19, 0x09, 0xBB, 0x3E}};

// Effect types a capture APO lists in its effects list.
inline constexpr GUID AUDIO_EFFECT_TYPE_ACOUSTIC_ECHO_CANCELLATION = {
    0x6F64ADBE, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
inline constexpr GUID AUDIO_EFFECT_TYPE_NOISE_SUPPRESSION = {
    0x6F64ADBF, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
inline constexpr GUID AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL = {
    0x6F64ADC0, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};

// ---- Error codes ----

inline constexpr HRESULT APOERR_ALREADY_INITIALIZED = int32_t(0x887D0001);
inline constexpr HRESULT APOERR_NOT_INITIALIZED = int32_t(0x887D0002);
inline constexpr HRESULT APOERR_FORMAT_NOT_SUPPORTED = int32_t(0x887D0003);
inline constexpr HRESULT APOERR_INVALID_APO_CLSID = int32_t(0x887D0004);
inline constexpr HRESULT APOERR_BUFFERS_OVERLAP = int32_t(0x887D0005);
inline constexpr HRESULT APOERR_ALREADY_UNLOCKED = int32_t(0x887D0006);
inline constexpr HRESULT APOERR_NUM_CONNECTIONS_INVALID = int32_t(0x887D0007);
inline constexpr HRESULT APOERR_INVALID_OUTPUT_MAXFRAMECOUNT = int32_t(0x887D0008);
inline constexpr HRESULT APOERR_INVALID_CONNECTION_FORMAT = int32_t(0x887D0009);
inline constexpr HRESULT APOERR_APO_LOCKED = int32_t(0x887D000A);

// ---- The APO interfaces ----

struct IAudioProcessingObject : IUnknown {
  static constexpr IID kIid = {0x2B607028, 0xAF02, 0x48F6, {0xA1, 0x69, 0x92, 0xAA, 0x80, 0x00, 0x9C, 0xC2}};
  using Base = IUnknown;
  virtual HRESULT Reset() = 0;
  virtual HRESULT GetLatency(HNSTIME* latency) = 0;
  // A copy in task memory.
  virtual HRESULT GetRegistrationProperties(APO_REG_PROPERTIES** props) = 0;
  virtual HRESULT Initialize(uint32_t size, uint8_t* data) = 0;
  // S_OK and the format itself, S_FALSE and the nearest supported one, or
  // APOERR_FORMAT_NOT_SUPPORTED. opposite (may be null) is the other side.
  virtual HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                         IAudioMediaType** supported) = 0;
  virtual HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                          IAudioMediaType** supported) = 0;
  virtual HRESULT GetInputChannelCount(uint32_t* count) = 0;

 protected:
  ~IAudioProcessingObject() = default;
};

struct IAudioProcessingObjectRT : IUnknown {
  static constexpr IID kIid = {0x53803E49, 0xD1CE, 0x4DA4, {0xA0, 0x4F, 0x0C, 0x02, 0xBB, 0x69, 0x56, 0xFD}};
  using Base = IUnknown;
  virtual void APOProcess(uint32_t num_inputs, APO_CONNECTION_PROPERTY** inputs,
                          uint32_t num_outputs, APO_CONNECTION_PROPERTY** outputs) = 0;
  virtual uint32_t CalcInputFrames(uint32_t output_frames) = 0;
  virtual uint32_t CalcOutputFrames(uint32_t input_frames) = 0;

 protected:
  ~IAudioProcessingObjectRT() = default;
};

struct IAudioProcessingObjectConfiguration : IUnknown {
  static constexpr IID kIid = {0x115EC301, 0x9E7D, 0x4C99, {0xA0, 0x3A, 0xEC, 0xB3, 0xE7, 0x40, 0xEE, 0xB9}};
  using Base = IUnknown;
  virtual HRESULT LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs,
                                 uint32_t num_outputs, APO_CONNECTION_DESCRIPTOR** outputs) = 0;
  virtual HRESULT UnlockForProcess() = 0;

 protected:
  ~IAudioProcessingObjectConfiguration() = default;
};

enum AUDIO_SYSTEMEFFECT_STATE : uint32_t {
  AUDIO_SYSTEMEFFECT_STATE_OFF = 0,
  AUDIO_SYSTEMEFFECT_STATE_ON = 1
};
struct AUDIO_SYSTEMEFFECT {
  GUID id;
  BOOL canSetState;
  AUDIO_SYSTEMEFFECT_STATE state;
};

struct IAudioSystemEffects : IUnknown {
  static constexpr IID kIid = {0x672C17DB, 0xEF22, 0x4897, {0xB6, 0xF6, 0x20, 0x2E, 0xF0, 0x57, 0x29, 0x9F}};
  using Base = IUnknown;

 protected:
  ~IAudioSystemEffects() = default;
};

struct IAudioSystemEffects2 : IAudioSystemEffects {
  static constexpr IID kIid = {0xD1E8D971, 0xDF26, 0x432B, {0xA6, 0xB7, 0x18, 0x08, 0x18, 0x11, 0x2A, 0x6C}};
  using Base = IAudioSystemEffects;
  // The ids in task memory; event (may be null) is signalled when the list
  // or a state changes.
  virtual HRESULT GetEffectsList(GUID** ids, uint32_t* count, HANDLE event) = 0;

 protected:
  ~IAudioSystemEffects2() = default;
};

struct IAudioSystemEffects3 : IAudioSystemEffects2 {
  static constexpr IID kIid = {0xD0085815, 0xED1E, 0x4770, {0xA5, 0x4E, 0x5A, 0xE1, 0xB2, 0x6F, 0xE7, 0x6E}};
  using Base = IAudioSystemEffects2;
  virtual HRESULT GetControllableSystemEffectsList(AUDIO_SYSTEMEFFECT** effects, uint32_t* count,
                                                   HANDLE event) = 0;
  virtual HRESULT SetAudioSystemEffectState(GUID effect, AUDIO_SYSTEMEFFECT_STATE state) = 0;

 protected:
  ~IAudioSystemEffects3() = default;
};

// ---- APO notifications ----

enum APO_NOTIFICATION_TYPE : uint32_t {
  APO_NOTIFICATION_TYPE_NONE = 0,
  APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME = 1,
  APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE = 2,
  APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE = 3
};

// What an APO registers for; each holds its own reference to the device.
struct APO_NOTIFICATION_DESCRIPTOR {
  APO_NOTIFICATION_TYPE type;
  union {
    struct {
      IMMDevice* device;
    } audioEndpointVolume;
    struct {
      IMMDevice* device;
    } audioEndpointPropertyChange;
    struct {
      IMMDevice* device;
      GUID propertyStoreContext;
    } audioSystemEffectsPropertyChange;
  };
};

enum AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE : uint32_t {
  AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE_DEFAULT = 0,
  AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE_USER = 1,
  AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE_VOLATILE = 2
};

struct APO_NOTIFICATION {
  APO_NOTIFICATION_TYPE type;
  union {
    struct {
      IMMDevice* endpoint;
      AUDIO_VOLUME_NOTIFICATION_DATA* volume;
    } audioEndpointVolumeChange;
    struct {
      IMMDevice* endpoint;
      IPropertyStore* propertyStore;
      PROPERTYKEY propertyKey;
    } audioEndpointPropertyChange;
    struct {
      IMMDevice* endpoint;
      GUID propertyStoreContext;
      AUDIO_SYSTEMEFFECTS_PROPERTYSTORE_TYPE propertyStoreType;
      IPropertyStore* propertyStore;
      PROPERTYKEY propertyKey;
    } audioSystemEffectsPropertyChange;
  };
};

struct IAudioProcessingObjectNotifications : IUnknown {
  static constexpr IID kIid = {0x4BADF873, 0x25DF, 0x4C6C, {0x83, 0x12, 0xE8, 0xFF, 0x13, 0x4D, 0xC4, 0x16}};
  using Base = IUnknown;
  // The descriptors in task memory.
  virtual HRESULT GetApoNotificationRegistrationInfo(APO_NOTIFICATION_DESCRIPTOR** descriptors,
                                                     DWORD* count) = 0;
  virtual void HandleNotification(APO_NOTIFICATION* notification) = 0;

 protected:
  ~IAudioProcessingObjectNotifications() = default;
};

// ---- Auxiliary input and echo cancellation ----

struct IApoAuxiliaryInputConfiguration : IUnknown {
  static constexpr IID kIid = {0x168809CD, 0x082C, 0x400B, {0xAB, 0xA2, 0x43, 0xEC, 0x09, 0xA8, 0x6E, 0x23}};
  using Base = IUnknown;
  virtual HRESULT AddAuxiliaryInput(DWORD input_id, uint32_t size, uint8_t* data,
                                    APO_CONNECTION_DESCRIPTOR* connection) = 0;
  virtual HRESULT RemoveAuxiliaryInput(DWORD input_id) = 0;
  virtual HRESULT IsInputFormatSupported(IAudioMediaType* requested,
                                         IAudioMediaType** supported) = 0;

 protected:
  ~IApoAuxiliaryInputConfiguration() = default;
};

struct IApoAuxiliaryInputRT : IUnknown {
  static constexpr IID kIid = {0x8601FC7A, 0x58B1, 0x4FD1, {0x8F, 0xC3, 0x82, 0xF5, 0x1B, 0x47, 0x92, 0xC2}};
  using Base = IUnknown;
  virtual void AcceptInput(DWORD input_id, const APO_CONNECTION_PROPERTY* input) = 0;

 protected:
  ~IApoAuxiliaryInputRT() = default;
};

enum APO_REFERENCE_STREAM_PROPERTIES : uint32_t {
  APO_REFERENCE_STREAM_PROPERTIES_NONE = 0,
  APO_REFERENCE_STREAM_PROPERTIES_POST_VOLUME_LOOPBACK = 1
};

struct IApoAcousticEchoCancellation : IUnknown {
  static constexpr IID kIid = {0x898BC1F4, 0xACF5, 0x4F8C, {0xA6, 0x46, 0x50, 0x2F, 0x56, 0x29, 0x22, 0x59}};
  using Base = IUnknown;

 protected:
  ~IApoAcousticEchoCancellation() = default;
};

struct IApoAcousticEchoCancellation2 : IApoAcousticEchoCancellation {
  static constexpr IID kIid = {0xA9E9739F, 0x78AD, 0x4687, {0xB2, 0x55, 0x89, 0x64, 0xC1, 0x52, 0x10, 0x63}};
  using Base = IApoAcousticEchoCancellation;
  virtual HRESULT GetDesiredReferenceStreamProperties(APO_REFERENCE_STREAM_PROPERTIES* props) = 0;

 protected:
  ~IApoAcousticEchoCancellation2() = default;
};

// ---- The logging service ----

enum APO_LOG_LEVEL : uint32_t {
  APO_LOG_LEVEL_ALWAYS = 0,
  APO_LOG_LEVEL_CRITICAL = 1,
  APO_LOG_LEVEL_ERROR = 2,
  APO_LOG_LEVEL_WARNING = 3,
  APO_LOG_LEVEL_INFO = 4,
  APO_LOG_LEVEL_VERBOSE = 5
};

inline constexpr GUID SID_AudioProcessingObjectLoggingService = {
    0x8B8008AF, 0x09F9, 0x456E, {0xA1, 0x73, 0xBD, 0xB5, 0x84, 0x99, 0xBC, 0xE7}};

struct IAudioProcessingObjectLoggingService : IUnknown {
  static constexpr IID kIid = {0x698F0107, 0x1745, 0x4708, {0x95, 0xA5, 0xD8, 0x44, 0x78, 0xA6, 0x2A, 0x65}};
  using Base = IUnknown;
  // printf directives of this process's C library.
  virtual void ApoLog(APO_LOG_LEVEL level, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;

 protected:
  ~IAudioProcessingObjectLoggingService() = default;
};

// ---- Real-time memory ----

// Memory an APOProcess may touch without a page fault: 64-byte aligned,
// zeroed, locked in memory where the system allows it.
QK_PLATFORM_API HRESULT AERT_Allocate(size_t size, void** memory);
QK_PLATFORM_API void AERT_Free(void* memory);

namespace platform::apo {

// The default format rules of an APO with these registration flags: the
// requested format when it is uncompressed and agrees with the opposite
// one (may be null) where the flags demand it (S_OK); otherwise the nearest
// format that does, taking those members from the opposite (S_FALSE). A
// compressed or unreadable request is APOERR_FORMAT_NOT_SUPPORTED.
QK_PLATFORM_API HRESULT default_format_support(uint32_t flags, IAudioMediaType* opposite,
                                               IAudioMediaType* requested,
                                               IAudioMediaType** supported);

// The checks of a LockForProcess by the registration properties: counts
// within the registered ranges (APOERR_NUM_CONNECTIONS_INVALID), every
// descriptor with a format (E_POINTER), uncompressed formats that agree
// where the flags demand it (APOERR_INVALID_CONNECTION_FORMAT).
QK_PLATFORM_API HRESULT validate_connections(const APO_REG_PROPERTIES& reg, uint32_t num_inputs,
                                             APO_CONNECTION_DESCRIPTOR** inputs,
                                             uint32_t num_outputs,
                                             APO_CONNECTION_DESCRIPTOR** outputs);

// Size in bytes of a registration record with n interfaces.
constexpr size_t reg_properties_size(uint32_t n) {
  return sizeof(APO_REG_PROPERTIES) + (n > 1 ? n - 1 : 0) * sizeof(IID);
}

// The base of an APO: the three processing interfaces with the framework's
// default behaviour, and the further interfaces More... . Derived gives
// APOProcess and may override what it needs; an override of Initialize,
// LockForProcess or UnlockForProcess calls the base's.
template <class Derived, class... More>
class BaseApo : public com::Unknown<Derived, IAudioProcessingObject, IAudioProcessingObjectRT,
                                    IAudioProcessingObjectConfiguration, More...> {
 public:
  // reg must outlive the object (the library's static record).
  explicit BaseApo(const APO_REG_PROPERTIES* reg) : reg_(reg) {}

  HRESULT Reset() override { return S_OK; }
  HRESULT GetLatency(HNSTIME* latency) override {
    if (!latency) return E_POINTER;
    *latency = 0;
    return S_OK;
  }
  HRESULT GetRegistrationProperties(APO_REG_PROPERTIES** props) override {
    if (!props) return E_POINTER;
    const size_t size = reg_properties_size(reg_->u32NumAPOInterfaces);
    *props = static_cast<APO_REG_PROPERTIES*>(CoTaskMemAlloc(size));
    if (!*props) return E_OUTOFMEMORY;
    __builtin_memcpy(*props, reg_, size);
    return S_OK;
  }
  HRESULT Initialize(uint32_t size, uint8_t* data) override {
    if (locked_) return APOERR_APO_LOCKED;
    if ((size == 0) != (data == nullptr)) return E_INVALIDARG;
    initialized_ = true;
    return S_OK;
  }
  // The auxiliary-input interface has a two-argument method of this name,
  // which an APO that takes it implements itself; callers reach each
  // through its own interface, so hiding it here is meant.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
  HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                 IAudioMediaType** supported) override {
    return default_format_support(reg_->Flags, opposite, requested, supported);
  }
#pragma GCC diagnostic pop
  HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                  IAudioMediaType** supported) override {
    return default_format_support(reg_->Flags, opposite, requested, supported);
  }
  HRESULT GetInputChannelCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = input_channels_;
    return S_OK;
  }

  uint32_t CalcInputFrames(uint32_t output_frames) override { return output_frames; }
  uint32_t CalcOutputFrames(uint32_t input_frames) override { return input_frames; }

  HRESULT LockForProcess(uint32_t num_inputs, APO_CONNECTION_DESCRIPTOR** inputs,
                         uint32_t num_outputs, APO_CONNECTION_DESCRIPTOR** outputs) override {
    if (locked_) return APOERR_APO_LOCKED;
    if (!initialized_) return APOERR_NOT_INITIALIZED;
    HRESULT hr = validate_connections(*reg_, num_inputs, inputs, num_outputs, outputs);
    if (FAILED(hr)) return hr;
    hr = ValidateAndCacheConnectionInfo(num_inputs, inputs, num_outputs, outputs);
    if (FAILED(hr)) return hr;
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (num_inputs > 0 && SUCCEEDED(inputs[0]->pFormat->GetUncompressedAudioFormat(&f)))
      input_channels_ = f.dwSamplesPerFrame;
    locked_ = true;
    return S_OK;
  }
  HRESULT UnlockForProcess() override {
    if (!locked_) return APOERR_ALREADY_UNLOCKED;
    locked_ = false;
    return S_OK;
  }

 protected:
  // Checks the APO's own needs of the connections and keeps what it uses.
  virtual HRESULT ValidateAndCacheConnectionInfo(uint32_t num_inputs,
                                                 APO_CONNECTION_DESCRIPTOR** inputs,
                                                 uint32_t num_outputs,
                                                 APO_CONNECTION_DESCRIPTOR** outputs) {
    return S_OK;
  }
  bool IsInitialized() const { return initialized_; }
  bool IsLocked() const { return locked_; }
  const APO_REG_PROPERTIES& RegistrationProperties() const { return *reg_; }

 private:
  const APO_REG_PROPERTIES* reg_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> locked_{false};
  uint32_t input_channels_ = 0;
};

}  // namespace platform::apo

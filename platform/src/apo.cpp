/*
 * Describes uncompressed audio formats as media type objects, negotiates them between the two
 * sides of a processing object, and hands out locked memory for real-time use. Negotiation and
 * connection checks share one idea: copy into a format the members that the flags tie to the other
 * side, then see whether anything changed. If nothing did, the format fits; if something did, the
 * altered copy is the nearest acceptable proposal.
 */
#include "platform/apo.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

using platform::com::Unknown;

// Every member must match exactly, the floating-point frame rate included; there is no tolerance.
bool same_format(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) {
  return a.guidFormatType == b.guidFormatType && a.dwSamplesPerFrame == b.dwSamplesPerFrame &&
         a.dwBytesPerSampleContainer == b.dwBytesPerSampleContainer &&
         a.dwValidBitsPerSample == b.dwValidBitsPerSample &&
         a.fFramesPerSecond == b.fFramesPerSecond && a.dwChannelMask == b.dwChannelMask;
}

// The members of f the flags tie to the opposite side, taken from it.
UNCOMPRESSEDAUDIOFORMAT tied_to(uint32_t flags, UNCOMPRESSEDAUDIOFORMAT f,
                                const UNCOMPRESSEDAUDIOFORMAT& opposite) {
  // Channel count and mask move together, since a mask taken from another layout would not
  // describe the count.
  if (flags & APO_FLAG_SAMPLESPERFRAME_MUST_MATCH) {
    f.dwSamplesPerFrame = opposite.dwSamplesPerFrame;
    f.dwChannelMask = opposite.dwChannelMask;
  }
  if (flags & APO_FLAG_FRAMESPERSECOND_MUST_MATCH) f.fFramesPerSecond = opposite.fFramesPerSecond;
  if (flags & APO_FLAG_BITSPERSAMPLE_MUST_MATCH) {
    f.guidFormatType = opposite.guidFormatType;
    f.dwBytesPerSampleContainer = opposite.dwBytesPerSampleContainer;
    f.dwValidBitsPerSample = opposite.dwValidBitsPerSample;
  }
  return f;
}

// False for a null type too, which lets callers pass an absent opposite side without a test of
// their own. *f is meaningful only when the result is true.
bool uncompressed_of(IAudioMediaType* t, UNCOMPRESSEDAUDIOFORMAT* f) {
  BOOL compressed = 1;
  return t && SUCCEEDED(t->IsCompressedFormat(&compressed)) && !compressed &&
         SUCCEEDED(t->GetUncompressedAudioFormat(f));
}

// Holds the same format in two shapes, both fixed at construction.
class MediaType final : public Unknown<MediaType, IAudioMediaType> {
 public:
  // The wave header is derived from the format. For 2 channels in 4-byte containers at 48000
  // frames per second, the block is 8 bytes, the byte rate 384000 and the container 32 bits; the
  // valid bits are kept separately and may be fewer.
  explicit MediaType(const UNCOMPRESSEDAUDIOFORMAT& f) : format_(f) {
    const uint16_t channels = uint16_t(f.dwSamplesPerFrame);
    const uint16_t bytes = uint16_t(f.dwBytesPerSampleContainer);
    wave_.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave_.Format.nChannels = channels;
    wave_.Format.nSamplesPerSec = uint32_t(f.fFramesPerSecond);
    wave_.Format.nBlockAlign = uint16_t(channels * bytes);
    wave_.Format.nAvgBytesPerSec = wave_.Format.nSamplesPerSec * wave_.Format.nBlockAlign;
    wave_.Format.wBitsPerSample = uint16_t(bytes * 8);
    wave_.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave_.wValidBitsPerSample = uint16_t(f.dwValidBitsPerSample);
    wave_.dwChannelMask = f.dwChannelMask;
    wave_.SubFormat = f.guidFormatType;
  }
  HRESULT IsCompressedFormat(BOOL* compressed) override {
    if (!compressed) return E_POINTER;
    *compressed = 0;
    return S_OK;
  }
  // The answer lies in *flags, not in the result code: a compressed or unreadable other type gives
  // S_OK with no flag set. Equal format types alone set one flag; the data flags need all members
  // equal.
  HRESULT IsEqual(IAudioMediaType* other, DWORD* flags) override {
    if (!other || !flags) return E_POINTER;
    *flags = 0;
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (!uncompressed_of(other, &f)) return S_OK;
    if (f.guidFormatType == format_.guidFormatType) *flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
    if (same_format(f, format_))
      *flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    return S_OK;
  }
  // The pointer leads into this object, so it is valid only while the caller holds a reference.
  const WAVEFORMATEX* GetAudioFormat() override { return &wave_.Format; }
  HRESULT GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) override {
    if (!format) return E_POINTER;
    *format = format_;
    return S_OK;
  }

 private:
  UNCOMPRESSEDAUDIOFORMAT format_;
  WAVEFORMATEXTENSIBLE wave_{};
};

// Real-time blocks keep their length in front for munlock.
constexpr size_t kAlign = 64;

}  // namespace

HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* format,
                                                        IAudioMediaType** out) {
  if (!format || !out) return E_POINTER;
  return MediaType::create(nullptr, IAudioMediaType::kIid, reinterpret_cast<void**>(out), *format);
}

// Returns zeroed memory aligned to kAlign, with one kAlign-sized header in front. Release it with
// AERT_Free only, because the pointer handed out is not the start of the heap block.
HRESULT AERT_Allocate(size_t size, void** memory) {
  if (!memory) return E_POINTER;
  *memory = nullptr;
  // The upper bound keeps the rounding and the header in the next step from overflowing size_t.
  if (size == 0 || size > SIZE_MAX - 2 * kAlign) return E_INVALIDARG;
  // A size of 100 rounds up to 128 and gains the 64-byte header, 192 in total.
  const size_t total = kAlign + ((size + kAlign - 1) / kAlign) * kAlign;
  void* block = nullptr;
  if (::posix_memalign(&block, kAlign, total) != 0) return E_OUTOFMEMORY;
  std::memset(block, 0, total);
  std::memcpy(block, &total, sizeof total);
  (void)::mlock(block, total);  // best effort: a page fault costs time, not correctness
  *memory = static_cast<uint8_t*>(block) + kAlign;
  return S_OK;
}

void AERT_Free(void* memory) {
  if (!memory) return;
  // Steps back over the header to reach the address that posix_memalign returned and the length
  // that was locked.
  uint8_t* block = static_cast<uint8_t*>(memory) - kAlign;
  size_t total = 0;
  std::memcpy(&total, block, sizeof total);
  (void)::munlock(block, total);
  std::free(block);
}

namespace platform::apo {

// S_OK returns the requested type itself with a new reference; S_FALSE returns a new type as a
// counterproposal. With the frame rate tied, a request for 44100 against an opposite side at 48000
// yields S_FALSE and 48000, the other members as requested.
HRESULT default_format_support(uint32_t flags, IAudioMediaType* opposite,
                               IAudioMediaType* requested, IAudioMediaType** supported) {
  if (!requested || !supported) return E_POINTER;
  *supported = nullptr;
  UNCOMPRESSEDAUDIOFORMAT req{};
  if (!uncompressed_of(requested, &req)) return APOERR_FORMAT_NOT_SUPPORTED;
  UNCOMPRESSEDAUDIOFORMAT opp{};
  // An absent or compressed opposite side ties nothing, so any uncompressed request is accepted.
  if (!uncompressed_of(opposite, &opp) || same_format(tied_to(flags, req, opp), req)) {
    requested->AddRef();
    *supported = requested;
    return S_OK;
  }
  const UNCOMPRESSEDAUDIOFORMAT nearest = tied_to(flags, req, opp);
  const HRESULT hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&nearest, supported);
  return FAILED(hr) ? hr : S_FALSE;
}

// Counts are checked before the arrays are touched, so a null array is accepted only for a count
// of zero.
HRESULT validate_connections(const APO_REG_PROPERTIES& reg, uint32_t num_inputs,
                             APO_CONNECTION_DESCRIPTOR** inputs, uint32_t num_outputs,
                             APO_CONNECTION_DESCRIPTOR** outputs) {
  if (num_inputs < reg.u32MinInputConnections || num_inputs > reg.u32MaxInputConnections ||
      num_outputs < reg.u32MinOutputConnections || num_outputs > reg.u32MaxOutputConnections)
    return APOERR_NUM_CONNECTIONS_INVALID;
  if ((num_inputs && !inputs) || (num_outputs && !outputs)) return E_POINTER;
  UNCOMPRESSEDAUDIOFORMAT first_in{};
  for (uint32_t i = 0; i < num_inputs; ++i) {
    if (!inputs[i] || !inputs[i]->pFormat) return E_POINTER;
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (!uncompressed_of(inputs[i]->pFormat, &f)) return APOERR_INVALID_CONNECTION_FORMAT;
    if (i == 0) first_in = f;
  }
  for (uint32_t i = 0; i < num_outputs; ++i) {
    if (!outputs[i] || !outputs[i]->pFormat) return E_POINTER;
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (!uncompressed_of(outputs[i]->pFormat, &f)) return APOERR_INVALID_CONNECTION_FORMAT;
    // Each output is held against the first input; without inputs there is nothing to tie it to.
    if (num_inputs > 0 && !same_format(tied_to(reg.Flags, f, first_in), f))
      return APOERR_INVALID_CONNECTION_FORMAT;
  }
  return S_OK;
}

}  // namespace platform::apo

// The sample type both APOs process: their real-time paths read and write
// 32-bit float samples, so another type is offered in its float form and
// refused at lock.
#pragma once
#include "platform/apo.h"

namespace apo_common {

inline bool IsFloat32(const UNCOMPRESSEDAUDIOFORMAT& f) {
  return f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && f.dwBytesPerSampleContainer == 4 &&
         f.dwValidBitsPerSample == 32;
}

// Turns a successful format answer into one that offers 32-bit float: a
// format of another sample type is replaced by its float form (S_FALSE).
inline HRESULT OfferFloat(HRESULT hr, IAudioMediaType** supported) {
  if (FAILED(hr) || !*supported) return hr;
  UNCOMPRESSEDAUDIOFORMAT f{};
  if (FAILED((*supported)->GetUncompressedAudioFormat(&f)) || IsFloat32(f)) return hr;
  f.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  f.dwBytesPerSampleContainer = 4;
  f.dwValidBitsPerSample = 32;
  IAudioMediaType* m = nullptr;
  const HRESULT made = CreateAudioMediaTypeFromUncompressedAudioFormat(&f, &m);
  (*supported)->Release();
  *supported = nullptr;
  if (FAILED(made)) return made;
  *supported = m;
  return S_FALSE;
}

}  // namespace apo_common

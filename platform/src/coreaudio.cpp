#include "platform/coreaudio.h"

#include <cstring>

void PropVariantInit(PROPVARIANT* v) {
  if (v) std::memset(v, 0, sizeof *v);
}

HRESULT PropVariantClear(PROPVARIANT* v) {
  if (!v) return E_POINTER;
  if (v->vt == VT_LPWSTR) {
    CoTaskMemFree(v->pwszVal);
  } else if (v->vt == (VT_VECTOR | VT_LPWSTR)) {
    for (ULONG i = 0; i < v->calpwstr.cElems; ++i) CoTaskMemFree(v->calpwstr.pElems[i]);
    CoTaskMemFree(v->calpwstr.pElems);
  } else if (v->vt == VT_BLOB) {
    CoTaskMemFree(v->blob.pBlobData);
  }
  std::memset(v, 0, sizeof *v);
  return S_OK;
}

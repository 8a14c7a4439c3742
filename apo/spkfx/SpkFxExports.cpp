// The library's two exports: the class object of CQorvakSpkFx, kept for the
// library's life, and the unload answer.
#include "ClassObject.h"
#include "QorvakSpkFx.h"

QK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(clsid == spkfx::CLSID_QorvakSpkFx)) return CLASS_E_CLASSNOTAVAILABLE;
  return apocommon::CachedClassObject<spkfx::CQorvakSpkFx>(riid, ppv);
}

QK_COM_EXPORT HRESULT DllCanUnloadNow() { return platform::com::can_unload_now(); }

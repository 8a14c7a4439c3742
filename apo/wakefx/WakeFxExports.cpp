// The library's two exports: the class object of CWakeFxEFX, kept for the
// library's life, and the unload answer.
#include "ClassObject.h"
#include "QorvakWakeFx.h"

QK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(clsid == wakefx::CLSID_WakeFxEFX)) return CLASS_E_CLASSNOTAVAILABLE;
  return apocommon::CachedClassObject<wakefx::CWakeFxEFX>(riid, ppv);
}

QK_COM_EXPORT HRESULT DllCanUnloadNow() { return platform::com::can_unload_now(); }

// The library's two exports: the class object of CWakeFxEFX, kept for the
// library's life, and the unload answer.
#include <mutex>

#include "QorvakWakeFx.h"

namespace wakefx {
namespace {

struct Module {
  ~Module() {
    if (factory) {
      // Balances the count the cache gave back when it took the factory.
      platform::com::module_objects().fetch_add(1);
      factory->Release();
    }
  }
  std::mutex lock;
  IClassFactory* factory = nullptr;
};
Module& TheModule() {
  static Module m;
  return m;
}

}  // namespace
}  // namespace wakefx

QK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  using namespace wakefx;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(clsid == CLSID_WakeFxEFX)) return CLASS_E_CLASSNOTAVAILABLE;
  Module& m = TheModule();
  std::lock_guard<std::mutex> g(m.lock);
  if (!m.factory) {
    void* f = nullptr;
    const HRESULT hr = platform::com::ClassFactory<CWakeFxEFX>::create(nullptr, IClassFactory::kIid, &f);
    if (FAILED(hr)) return hr;
    m.factory = static_cast<IClassFactory*>(f);
    // The cache's reference does not keep the library loaded.
    platform::com::module_objects().fetch_sub(1);
  }
  return m.factory->QueryInterface(riid, ppv);
}

QK_COM_EXPORT HRESULT DllCanUnloadNow() { return platform::com::can_unload_now(); }

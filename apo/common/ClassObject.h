// The class object an APO library hands out: made once and kept for the
// library's life. The cache's own reference does not count towards the
// library's live objects, so the library can still unload.
#pragma once
#include <mutex>

#include "platform/com.h"

namespace apocommon {

template <class T>
HRESULT CachedClassObject(REFIID riid, void** ppv) {
  struct Cache {
    ~Cache() {
      if (factory) {
        // Balances the count given back when the factory was taken.
        platform::com::module_objects().fetch_add(1);
        factory->Release();
      }
    }
    std::mutex lock;
    IClassFactory* factory = nullptr;
  };
  static Cache cache;
  std::lock_guard<std::mutex> g(cache.lock);
  if (!cache.factory) {
    void* f = nullptr;
    const HRESULT hr = platform::com::ClassFactory<T>::create(nullptr, IClassFactory::kIid, &f);
    if (FAILED(hr)) return hr;
    cache.factory = static_cast<IClassFactory*>(f);
    platform::com::module_objects().fetch_sub(1);
  }
  return cache.factory->QueryInterface(riid, ppv);
}

}  // namespace apocommon

// A class library as a driver package installs one: DllGetClassObject for
// one class, DllCanUnloadNow by its own object count.
#include "test_class.h"

namespace {

class TestValue final : public platform::com::Unknown<TestValue, ITestValue> {
 public:
  HRESULT Value(uint32_t* out) override {
    if (!out) return E_POINTER;
    *out = 42;
    return S_OK;
  }
};

}  // namespace

QK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(clsid == CLSID_TestValue)) return CLASS_E_CLASSNOTAVAILABLE;
  return platform::com::get_class_object<TestValue>(riid, ppv);
}

QK_COM_EXPORT HRESULT DllCanUnloadNow() { return platform::com::can_unload_now(); }

// Owns one reference to a COM object for the length of a test scope.
#pragma once

namespace qktest {

template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** out() { return &p; }
  void** out_void() { return reinterpret_cast<void**>(&p); }
};

}  // namespace qktest

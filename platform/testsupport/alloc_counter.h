// Allocation counting for the real-time tests: every form of operator new,
// and malloc, calloc, realloc and the aligned forms (through the sanitizer's
// allocation hooks when a sanitizer owns malloc, else by replacing glibc's
// entry points). It replaces global functions, so exactly one source file
// of a test program includes it.
#pragma once
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/sanitizer.h"

// AddressSanitizer and ThreadSanitizer both own malloc: replacing glibc's
// entry points under them crashes at start.
#if defined(QK_UNDER_ASAN) || defined(QK_UNDER_TSAN)
#define QK_SANITIZER_OWNS_MALLOC 1
// From the sanitizer runtime's allocator interface (GCC ships no header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace qktest {
// Switched on around the code under test; every allocation meanwhile counts.
inline std::atomic<bool> g_counting{false};
inline std::atomic<long> g_allocations{0};
// While one lives, only the thread that made it counts: for code whose own
// background threads may allocate meanwhile.
inline std::atomic<bool> g_one_thread{false};
inline thread_local bool t_counted = false;
struct CountThisThreadOnly {
  CountThisThreadOnly() {
    t_counted = true;
    g_one_thread = true;
  }
  ~CountThisThreadOnly() {
    g_one_thread = false;
    t_counted = false;
  }
  CountThisThreadOnly(const CountThisThreadOnly&) = delete;
  CountThisThreadOnly& operator=(const CountThisThreadOnly&) = delete;
};
}  // namespace qktest

namespace {
using qktest::g_allocations;
using qktest::g_counting;

void count() {
  if (g_counting.load(std::memory_order_relaxed) &&
      (!qktest::g_one_thread.load(std::memory_order_relaxed) || qktest::t_counted))
    g_allocations.fetch_add(1);
}
}  // namespace

#ifdef QK_SANITIZER_OWNS_MALLOC
// The sanitizer owns malloc and calls these hooks for every allocation its
// allocator makes (operator new included).
namespace {
void on_malloc(const volatile void*, size_t) { count(); }
void on_free(const volatile void*) {}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
// glibc's allocator under its own names; ours count and pass on.
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t alignment, size_t n);
void __libc_free(void* p);

void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  count();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  count();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

#ifndef QK_SANITIZER_OWNS_MALLOC
// Every allocation form is replaced, so allocation and release always pair.
// (A sanitizer's own operator new allocates through its allocator, whose
// hooks count it already; clang's runtimes define it in the program, where
// a second definition does not link.)
namespace {
void* counted_alloc(size_t n) {
  count();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* counted_aligned(size_t n, std::align_val_t a) {
  count();
  const size_t al = static_cast<size_t>(a);
  void* p = std::aligned_alloc(al, (n + al - 1) / al * al);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace
void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  count();
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  count();
  return std::malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  count();
  const size_t al = static_cast<size_t>(a);
  return std::aligned_alloc(al, (n + al - 1) / al * al);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  count();
  const size_t al = static_cast<size_t>(a);
  return std::aligned_alloc(al, (n + al - 1) / al * al);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

// File-system call counting for the real-time tests: looks at files (the
// stat family, access), opens (open, fopen and their kin) and writes and
// flushes (write, the stdio output functions, fflush, fsync) that one
// thread makes while a CountFileCalls lives on it, whichever library makes
// them. Other threads (a log writer's) are not counted. It replaces libc's
// entry points by name and hands each call on to the next definition (the
// sanitizer's or libc's), so exactly one source file of a test program
// includes it.
//
// Calls that libc makes inside itself (printf's own write, fopen's own
// open) do not pass through here; their outer call is counted instead.
#pragma once
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qktest {

struct FileCalls {
  long looks = 0;   // stat, lstat, fstatat, access
  long opens = 0;   // open, openat, creat, fopen, freopen, fdopen
  long writes = 0;  // write, writev, pwrite, stdio output, fflush, fsync
  const char* first = nullptr;  // name of the first call counted
  long total() const { return looks + opens + writes; }
};

inline thread_local FileCalls* t_file_calls = nullptr;

// Counts the calls of the thread that makes it, while it lives.
class CountFileCalls {
 public:
  CountFileCalls() { t_file_calls = &calls; }
  ~CountFileCalls() { t_file_calls = nullptr; }
  CountFileCalls(const CountFileCalls&) = delete;
  CountFileCalls& operator=(const CountFileCalls&) = delete;
  FileCalls calls;
};

namespace file_calls_detail {

inline void note(long FileCalls::*kind, const char* name) {
  FileCalls* c = t_file_calls;
  if (!c) return;
  ++(c->*kind);
  if (!c->first) c->first = name;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The mode argument of the open family is there only with O_CREAT or O_TMPFILE.
inline bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace file_calls_detail
}  // namespace qktest

// One counted entry point that hands the call on unchanged.
#define QK_FILE_CALL_AS(kind, ret, name, params, args, spec)                  \
  extern "C" ret name params spec {                                          \
    static auto real = qktest::file_calls_detail::next<ret(*) params>(#name); \
    qktest::file_calls_detail::note(&qktest::FileCalls::kind, #name);        \
    return real args;                                                         \
  }
#define QK_FILE_CALL(kind, ret, name, params, args) QK_FILE_CALL_AS(kind, ret, name, params, args, )
// glibc declares these as not throwing; the definitions must say so too.
#define QK_FILE_CALL_NOTHROW(kind, ret, name, params, args) QK_FILE_CALL_AS(kind, ret, name, params, args, noexcept)

QK_FILE_CALL_NOTHROW(looks, int, stat, (const char* __restrict p, struct stat* __restrict st), (p, st))
QK_FILE_CALL_NOTHROW(looks, int, stat64, (const char* __restrict p, struct stat64* __restrict st), (p, st))
QK_FILE_CALL_NOTHROW(looks, int, lstat, (const char* __restrict p, struct stat* __restrict st), (p, st))
QK_FILE_CALL_NOTHROW(looks, int, lstat64, (const char* __restrict p, struct stat64* __restrict st), (p, st))
QK_FILE_CALL_NOTHROW(looks, int, fstatat, (int d, const char* __restrict p, struct stat* __restrict st, int f),
                     (d, p, st, f))
QK_FILE_CALL_NOTHROW(looks, int, fstatat64, (int d, const char* __restrict p, struct stat64* __restrict st, int f),
                     (d, p, st, f))
QK_FILE_CALL_NOTHROW(looks, int, access, (const char* p, int m), (p, m))

QK_FILE_CALL(opens, int, creat, (const char* p, mode_t m), (p, m))
QK_FILE_CALL(opens, FILE*, fopen, (const char* __restrict p, const char* __restrict m), (p, m))
QK_FILE_CALL(opens, FILE*, fopen64, (const char* __restrict p, const char* __restrict m), (p, m))
QK_FILE_CALL(opens, FILE*, freopen, (const char* __restrict p, const char* __restrict m, FILE* __restrict f),
             (p, m, f))
QK_FILE_CALL_NOTHROW(opens, FILE*, fdopen, (int fd, const char* m), (fd, m))

QK_FILE_CALL(writes, ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
QK_FILE_CALL(writes, ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
QK_FILE_CALL(writes, ssize_t, pwrite, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
QK_FILE_CALL(writes, ssize_t, pwrite64, (int fd, const void* b, size_t n, off64_t o), (fd, b, n, o))
QK_FILE_CALL(writes, size_t, fwrite, (const void* __restrict b, size_t s, size_t n, FILE* __restrict f),
             (b, s, n, f))
QK_FILE_CALL(writes, int, fputs, (const char* __restrict s, FILE* __restrict f), (s, f))
QK_FILE_CALL(writes, int, fputc, (int c, FILE* f), (c, f))
QK_FILE_CALL(writes, int, putc, (int c, FILE* f), (c, f))
QK_FILE_CALL(writes, int, puts, (const char* s), (s))
QK_FILE_CALL(writes, int, putchar, (int c), (c))
QK_FILE_CALL(writes, int, vfprintf, (FILE* __restrict f, const char* __restrict fmt, va_list ap), (f, fmt, ap))
QK_FILE_CALL(writes, int, vprintf, (const char* __restrict fmt, va_list ap), (fmt, ap))
QK_FILE_CALL(writes, int, fflush, (FILE * f), (f))
QK_FILE_CALL(writes, int, fsync, (int fd), (fd))
QK_FILE_CALL(writes, int, fdatasync, (int fd), (fd))

#undef QK_FILE_CALL_NOTHROW
#undef QK_FILE_CALL
#undef QK_FILE_CALL_AS

// The variadic ones. The open family reads its mode argument only when the
// flags ask for one; the printf family goes on to the next vfprintf.
namespace qktest::file_calls_detail {
inline mode_t open_mode(int flags, va_list ap) { return takes_mode(flags) ? va_arg(ap, mode_t) : 0; }
}  // namespace qktest::file_calls_detail

#define QK_FILE_OPEN(name, params, args)                                      \
  extern "C" int name(params, int flags, ...) {                               \
    using Real = int (*)(params, int, ...);                                   \
    static auto real = qktest::file_calls_detail::next<Real>(#name);         \
    qktest::file_calls_detail::note(&qktest::FileCalls::opens, #name);       \
    va_list ap;                                                               \
    va_start(ap, flags);                                                      \
    const mode_t mode = qktest::file_calls_detail::open_mode(flags, ap);      \
    va_end(ap);                                                               \
    return real(args, flags, mode);                                           \
  }
#define QK_FILE_AT_PARAMS int d, const char* p
#define QK_FILE_AT_ARGS d, p
QK_FILE_OPEN(open, const char* p, p)
QK_FILE_OPEN(open64, const char* p, p)
QK_FILE_OPEN(openat, QK_FILE_AT_PARAMS, QK_FILE_AT_ARGS)
QK_FILE_OPEN(openat64, QK_FILE_AT_PARAMS, QK_FILE_AT_ARGS)
#undef QK_FILE_AT_ARGS
#undef QK_FILE_AT_PARAMS
#undef QK_FILE_OPEN

extern "C" int fprintf(FILE* __restrict f, const char* __restrict fmt, ...) {
  using Real = int (*)(FILE*, const char*, va_list);
  static auto real = qktest::file_calls_detail::next<Real>("vfprintf");
  qktest::file_calls_detail::note(&qktest::FileCalls::writes, "fprintf");
  va_list ap;
  va_start(ap, fmt);
  const int r = real(f, fmt, ap);
  va_end(ap);
  return r;
}
extern "C" int printf(const char* __restrict fmt, ...) {
  using Real = int (*)(FILE*, const char*, va_list);
  static auto real = qktest::file_calls_detail::next<Real>("vfprintf");
  qktest::file_calls_detail::note(&qktest::FileCalls::writes, "printf");
  va_list ap;
  va_start(ap, fmt);
  const int r = real(stdout, fmt, ap);
  va_end(ap);
  return r;
}

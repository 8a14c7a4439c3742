// File-work counting for the real-time tests: write, fwrite, fflush, fopen
// and their kin (the printf family, puts, open) made on a thread that has
// switched counting on, and apart from them the looks at the file system
// (stat and its kin, access), and the socket calls a service request makes
// (socket, connect, send, recv and their kin, poll), which count as file
// work. Calls on other threads (the log writer's) pass
// uncounted. It replaces libc's entry points in the test program, so
// exactly one source file of a test program includes it, and the program
// exports them (ENABLE_EXPORTS) so that libraries loaded at run time call
// them too.
#pragma once
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace qktest {
// Switched on around the code under test, on the thread that runs it.
inline thread_local bool t_count_io = false;
inline std::atomic<long> g_io_calls{0};
// The last call counted, for the failure message.
inline std::atomic<const char*> g_io_last{""};
// Looks at a file or folder (counted here, not in g_io_calls): a path that
// polls a folder for a switch must not do it on every frame.
inline std::atomic<long> g_look_calls{0};

class CountIo {
 public:
  CountIo() {
    g_io_calls = 0;
    g_look_calls = 0;
    g_io_last = "";
    t_count_io = true;
  }
  ~CountIo() { t_count_io = false; }
  CountIo(const CountIo&) = delete;
  CountIo& operator=(const CountIo&) = delete;
};
}  // namespace qktest

namespace qk_io_counter {
inline void count(const char* what, std::atomic<long>& calls = qktest::g_io_calls) {
  if (!qktest::t_count_io) return;
  calls.fetch_add(1);
  qktest::g_io_last = what;
}
// libc's own function (or a sanitizer's wrapper of it) behind ours.
template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace qk_io_counter

// Each replacement has a name of its own and libc's name as its symbol, so
// it never meets libc's declarations (or a fortified build's inline forms).
#define QK_IO_FN(ret, name, params)                                                         \
  extern "C" __attribute__((visibility("default"))) ret qk_io_##name params __asm__(#name); \
  extern "C" ret qk_io_##name params
#define QK_IO_REAL(type, name) static const auto real = qk_io_counter::next<type>(#name); \
  qk_io_counter::count(#name)
#define QK_IO_LOOK(type, name) static const auto real = qk_io_counter::next<type>(#name); \
  qk_io_counter::count(#name, qktest::g_look_calls)

QK_IO_FN(ssize_t, write, (int fd, const void* buf, size_t n)) {
  QK_IO_REAL(ssize_t (*)(int, const void*, size_t), write);
  return real(fd, buf, n);
}
QK_IO_FN(ssize_t, writev, (int fd, const struct iovec* v, int n)) {
  QK_IO_REAL(ssize_t (*)(int, const struct iovec*, int), writev);
  return real(fd, v, n);
}
QK_IO_FN(ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t at)) {
  QK_IO_REAL(ssize_t (*)(int, const void*, size_t, off_t), pwrite);
  return real(fd, buf, n, at);
}
QK_IO_FN(size_t, fwrite, (const void* p, size_t size, size_t n, FILE* f)) {
  QK_IO_REAL(size_t (*)(const void*, size_t, size_t, FILE*), fwrite);
  return real(p, size, n, f);
}
QK_IO_FN(int, fflush, (FILE* f)) {
  QK_IO_REAL(int (*)(FILE*), fflush);
  return real(f);
}
QK_IO_FN(FILE*, fopen, (const char* path, const char* mode)) {
  QK_IO_REAL(FILE* (*)(const char*, const char*), fopen);
  return real(path, mode);
}
QK_IO_FN(FILE*, fopen64, (const char* path, const char* mode)) {
  QK_IO_REAL(FILE* (*)(const char*, const char*), fopen64);
  return real(path, mode);
}
QK_IO_FN(FILE*, fdopen, (int fd, const char* mode)) {
  QK_IO_REAL(FILE* (*)(int, const char*), fdopen);
  return real(fd, mode);
}
QK_IO_FN(int, open, (const char* path, int flags, ...)) {
  QK_IO_REAL(int (*)(const char*, int, ...), open);
  va_list ap;
  va_start(ap, flags);
  const int mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
  va_end(ap);
  return real(path, flags, mode);
}
QK_IO_FN(int, open64, (const char* path, int flags, ...)) {
  QK_IO_REAL(int (*)(const char*, int, ...), open64);
  va_list ap;
  va_start(ap, flags);
  const int mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
  va_end(ap);
  return real(path, flags, mode);
}
QK_IO_FN(int, openat, (int dir, const char* path, int flags, ...)) {
  QK_IO_REAL(int (*)(int, const char*, int, ...), openat);
  va_list ap;
  va_start(ap, flags);
  const int mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
  va_end(ap);
  return real(dir, path, flags, mode);
}
QK_IO_FN(int, fputs, (const char* s, FILE* f)) {
  QK_IO_REAL(int (*)(const char*, FILE*), fputs);
  return real(s, f);
}
QK_IO_FN(int, fputc, (int c, FILE* f)) {
  QK_IO_REAL(int (*)(int, FILE*), fputc);
  return real(c, f);
}
QK_IO_FN(int, puts, (const char* s)) {
  QK_IO_REAL(int (*)(const char*), puts);
  return real(s);
}
QK_IO_FN(int, putchar, (int c)) {
  QK_IO_REAL(int (*)(int), putchar);
  return real(c);
}
QK_IO_FN(int, vfprintf, (FILE* f, const char* format, va_list ap)) {
  QK_IO_REAL(int (*)(FILE*, const char*, va_list), vfprintf);
  return real(f, format, ap);
}
QK_IO_FN(int, vprintf, (const char* format, va_list ap)) {
  QK_IO_REAL(int (*)(const char*, va_list), vprintf);
  return real(format, ap);
}
QK_IO_FN(int, __vfprintf_chk, (FILE* f, int flag, const char* format, va_list ap)) {
  QK_IO_REAL(int (*)(FILE*, int, const char*, va_list), __vfprintf_chk);
  return real(f, flag, format, ap);
}
QK_IO_FN(int, __vprintf_chk, (int flag, const char* format, va_list ap)) {
  QK_IO_REAL(int (*)(int, const char*, va_list), __vprintf_chk);
  return real(flag, format, ap);
}
// The variadic forms pass on to libc's va_list forms.
QK_IO_FN(int, fprintf, (FILE* f, const char* format, ...)) {
  QK_IO_REAL(int (*)(FILE*, const char*, va_list), vfprintf);
  va_list ap;
  va_start(ap, format);
  const int n = real(f, format, ap);
  va_end(ap);
  return n;
}
QK_IO_FN(int, printf, (const char* format, ...)) {
  QK_IO_REAL(int (*)(const char*, va_list), vprintf);
  va_list ap;
  va_start(ap, format);
  const int n = real(format, ap);
  va_end(ap);
  return n;
}
QK_IO_FN(int, __fprintf_chk, (FILE* f, int flag, const char* format, ...)) {
  QK_IO_REAL(int (*)(FILE*, int, const char*, va_list), __vfprintf_chk);
  va_list ap;
  va_start(ap, format);
  const int n = real(f, flag, format, ap);
  va_end(ap);
  return n;
}
QK_IO_FN(int, __printf_chk, (int flag, const char* format, ...)) {
  QK_IO_REAL(int (*)(int, const char*, va_list), __vprintf_chk);
  va_list ap;
  va_start(ap, format);
  const int n = real(flag, format, ap);
  va_end(ap);
  return n;
}

QK_IO_FN(int, socket, (int domain, int type, int protocol)) {
  QK_IO_REAL(int (*)(int, int, int), socket);
  return real(domain, type, protocol);
}
QK_IO_FN(int, connect, (int fd, const struct sockaddr* addr, socklen_t len)) {
  QK_IO_REAL(int (*)(int, const struct sockaddr*, socklen_t), connect);
  return real(fd, addr, len);
}
QK_IO_FN(ssize_t, send, (int fd, const void* buf, size_t n, int flags)) {
  QK_IO_REAL(ssize_t (*)(int, const void*, size_t, int), send);
  return real(fd, buf, n, flags);
}
QK_IO_FN(ssize_t, sendto, (int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t len)) {
  QK_IO_REAL(ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t), sendto);
  return real(fd, buf, n, flags, to, len);
}
QK_IO_FN(ssize_t, recv, (int fd, void* buf, size_t n, int flags)) {
  QK_IO_REAL(ssize_t (*)(int, void*, size_t, int), recv);
  return real(fd, buf, n, flags);
}
QK_IO_FN(ssize_t, __recv_chk, (int fd, void* buf, size_t n, size_t size, int flags)) {
  QK_IO_REAL(ssize_t (*)(int, void*, size_t, size_t, int), __recv_chk);
  return real(fd, buf, n, size, flags);
}
QK_IO_FN(ssize_t, recvfrom, (int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len)) {
  QK_IO_REAL(ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*), recvfrom);
  return real(fd, buf, n, flags, from, len);
}
QK_IO_FN(int, poll, (struct pollfd* fds, nfds_t n, int timeout)) {
  QK_IO_REAL(int (*)(struct pollfd*, nfds_t, int), poll);
  return real(fds, n, timeout);
}
QK_IO_FN(int, __poll_chk, (struct pollfd* fds, nfds_t n, int timeout, size_t size)) {
  QK_IO_REAL(int (*)(struct pollfd*, nfds_t, int, size_t), __poll_chk);
  return real(fds, n, timeout, size);
}

QK_IO_FN(int, stat, (const char* path, struct stat* st)) {
  QK_IO_LOOK(int (*)(const char*, struct stat*), stat);
  return real(path, st);
}
QK_IO_FN(int, stat64, (const char* path, struct stat64* st)) {
  QK_IO_LOOK(int (*)(const char*, struct stat64*), stat64);
  return real(path, st);
}
QK_IO_FN(int, lstat, (const char* path, struct stat* st)) {
  QK_IO_LOOK(int (*)(const char*, struct stat*), lstat);
  return real(path, st);
}
QK_IO_FN(int, lstat64, (const char* path, struct stat64* st)) {
  QK_IO_LOOK(int (*)(const char*, struct stat64*), lstat64);
  return real(path, st);
}
QK_IO_FN(int, fstatat, (int dir, const char* path, struct stat* st, int flags)) {
  QK_IO_LOOK(int (*)(int, const char*, struct stat*, int), fstatat);
  return real(dir, path, st, flags);
}
QK_IO_FN(int, fstatat64, (int dir, const char* path, struct stat64* st, int flags)) {
  QK_IO_LOOK(int (*)(int, const char*, struct stat64*, int), fstatat64);
  return real(dir, path, st, flags);
}
QK_IO_FN(int, access, (const char* path, int mode)) {
  QK_IO_LOOK(int (*)(const char*, int), access);
  return real(path, mode);
}

#undef QK_IO_FN
#undef QK_IO_REAL
#undef QK_IO_LOOK

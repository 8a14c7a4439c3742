// Process-wide log. Lines are filtered and formatted on the calling thread
// and handed to one writer thread through a bounded byte ring, so the audio
// threads never wait for a file. ERROR and FATAL lines are written and
// flushed before log_log returns (after everything queued before them), so
// they survive a crash that follows. A full ring drops lines; the next line
// written is preceded by a line saying how many were lost.
//
// Locks: g_write_mu (whoever writes queued lines out) is always taken
// before g_ring.mu (indices, stream choice, drop count); callers of log_log
// below ERROR take only g_ring.mu, for a copy into the ring.
#include "log.h"

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "platform/clock.h"

namespace {

constexpr int kMaxCallbacks = 32;
constexpr size_t kMessageBytes = 4096;  // at most 4095 characters of message
constexpr size_t kPrefixBytes = 512;    // time, ids, level, file and line
constexpr size_t kLineBytes = kPrefixBytes + kMessageBytes;
// About 2 s of lines at DEBUG from several echo pipelines.
constexpr size_t kRingBytes = 512 * 1024;
// The writer naps this long after being woken so the lines of one audio
// block go out in one write.
constexpr long kBatchNapNs = 2 * 1000 * 1000;
// Queued space is handed back to producers at least this often while a
// long backlog is written.
constexpr size_t kReleaseBytes = 64 * 1024;

struct Callback {
  log_LogFn fn;
  void* user;
  int level;
};

struct LogState {
  std::atomic<int> level{LOG_TRACE};
  std::atomic<bool> quiet{false};
  log_LockFn lock = nullptr;
  void* lock_user = nullptr;
  Callback callbacks[kMaxCallbacks] = {};
};

constinit LogState g_log;

// One queued line: its stream, its length and the lines dropped just before it.
struct RecordHeader {
  FILE* fp;
  uint32_t len;
  uint32_t dropped;
};

enum WriterState : int {
  kWriterIdle,     // not started yet: the first queued line starts it
  kWriterRunning,  // lines are queued for the writer thread
  kWriterNone,     // no writer (after unload, in a forked child, or it could
                   // not start): every caller writes its own line at once
};

// Everything here is trivially destructible, so the log keeps working from
// other libraries' static destructors that run after ours.
struct Ring {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  uint64_t head = 0;  // bytes ever queued
  uint64_t tail = 0;  // bytes ever written out; head - tail <= kRingBytes
  uint64_t dropped = 0;
  FILE* fp = nullptr;  // the log file, or none for the standard streams
  bool writer_waiting = false;
  bool stop = false;
  int state = kWriterIdle;
  pthread_t writer{};
};

constinit Ring g_ring;
unsigned char g_ring_bytes[kRingBytes];  // the queued records
constinit pthread_mutex_t g_write_mu = PTHREAD_MUTEX_INITIALIZER;
// Thread that holds g_write_mu and is writing lines out (0 when none): a
// log call made from inside that write (a stream's own write function)
// must not wait for itself.
constinit std::atomic<unsigned long> g_drainer{0};
// Reassembles a line that wraps around the ring's end; guarded by g_write_mu.
char g_wrapped[kLineBytes];

// Process and thread ids cost a system call each (over a microsecond on
// some machines) and every line prints both: keep them. A forked child
// forgets them. Initial-exec: no allocation when a thread first logs.
constinit std::atomic<int> g_pid{0};
__attribute__((tls_model("initial-exec"))) thread_local int t_tid = 0;

int cached_pid() {
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = platform::process_id();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int cached_tid() {
  if (t_tid == 0) t_tid = platform::thread_id();
  return t_tid;
}

const char* const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

const char* file_base(const char* file) {
  if (!file) return "(null)";
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

bool self_is_drainer() {
  return g_drainer.load(std::memory_order_relaxed) == static_cast<unsigned long>(pthread_self());
}

FILE* stream_for(FILE* fp, int level) {
  if (fp) return fp;
  return level >= LOG_ERROR ? stderr : stdout;
}

// "<time> [pid][tid][LEVEL] [file][line] " into out; returns its length.
size_t format_prefix(char* out, int level, const char* base, int line) {
  const platform::LocalTime t = platform::local_now();
  int n = snprintf(out, kPrefixBytes, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%d][%d][%s] [%s][%d] ",
                   t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                   cached_pid(), cached_tid(), log_level_string(level), base,
                   line);
  if (n < 0) return 0;
  return size_t(n) < kPrefixBytes ? size_t(n) : kPrefixBytes - 1;
}

void write_dropped_notice(FILE* out, uint64_t dropped) {
  char line[kPrefixBytes + 96];
  size_t n = format_prefix(line, LOG_WARN, file_base(__FILE__), __LINE__);
  int m = snprintf(line + n, sizeof line - n, "log queue full: %llu lines dropped\n",
                   static_cast<unsigned long long>(dropped));
  if (m > 0) fwrite(line, 1, n + size_t(m), out);
}

void ring_put(uint64_t pos, const void* src, size_t n) {
  const size_t at = size_t(pos % kRingBytes);
  const size_t first = n < kRingBytes - at ? n : kRingBytes - at;
  memcpy(g_ring_bytes + at, src, first);
  memcpy(g_ring_bytes, static_cast<const unsigned char*>(src) + first, n - first);
}

// The n bytes at pos, in place when they do not wrap, else copied to dst.
const void* ring_get(uint64_t pos, void* dst, size_t n) {
  const size_t at = size_t(pos % kRingBytes);
  if (n <= kRingBytes - at) return g_ring_bytes + at;
  const size_t first = kRingBytes - at;
  memcpy(dst, g_ring_bytes + at, first);
  memcpy(static_cast<unsigned char*>(dst) + first, g_ring_bytes, n - first);
  return dst;
}

// Writes out every queued line, flushing each stream it wrote. The caller
// holds g_write_mu. Producers keep queueing meanwhile; the bytes between
// tail and head are theirs no more, so they are read without g_ring.mu.
void drain_locked() {
  g_drainer.store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);
  for (;;) {
    pthread_mutex_lock(&g_ring.mu);
    const uint64_t head = g_ring.head;
    uint64_t tail = g_ring.tail;
    pthread_mutex_unlock(&g_ring.mu);
    if (head == tail) break;

    FILE* last = nullptr;
    uint64_t released = tail;
    while (tail != head) {
      RecordHeader h;
      unsigned char hb[sizeof h];
      memcpy(&h, ring_get(tail, hb, sizeof h), sizeof h);
      const void* text = ring_get(tail + sizeof h, g_wrapped, h.len);
      if (last && last != h.fp) fflush(last);
      last = h.fp;
      if (h.dropped) write_dropped_notice(h.fp, h.dropped);
      fwrite(text, 1, h.len, h.fp);
      tail += sizeof h + h.len;
      if (tail - released >= kReleaseBytes) {
        pthread_mutex_lock(&g_ring.mu);
        g_ring.tail = released = tail;
        pthread_mutex_unlock(&g_ring.mu);
      }
    }
    if (last) fflush(last);
    pthread_mutex_lock(&g_ring.mu);
    g_ring.tail = tail;
    pthread_mutex_unlock(&g_ring.mu);
  }
  g_drainer.store(0, std::memory_order_relaxed);
}

void flush_all() {
  if (self_is_drainer()) return;  // called from inside the write: it is being written
  pthread_mutex_lock(&g_write_mu);
  drain_locked();
  pthread_mutex_unlock(&g_write_mu);
}

void* writer_main(void*) {
  for (;;) {
    pthread_mutex_lock(&g_ring.mu);
    while (g_ring.head == g_ring.tail && !g_ring.stop) {
      g_ring.writer_waiting = true;
      pthread_cond_wait(&g_ring.wake, &g_ring.mu);
    }
    g_ring.writer_waiting = false;
    const bool stop = g_ring.stop;
    const bool empty = g_ring.head == g_ring.tail;
    pthread_mutex_unlock(&g_ring.mu);
    if (stop && empty) break;
    if (!stop) {
      timespec nap{0, kBatchNapNs};
      nanosleep(&nap, nullptr);
    }
    pthread_mutex_lock(&g_write_mu);
    drain_locked();
    pthread_mutex_unlock(&g_write_mu);
  }
  return nullptr;
}

// Called with g_ring.mu held.
void start_writer_locked() {
  // The writer takes no signals: they belong to the application's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(&g_ring.writer, nullptr, writer_main, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_ring.state = rc == 0 ? kWriterRunning : kWriterNone;
}

// Queues one formatted line (ending in '\n'); below ERROR only.
void enqueue(int level, const char* text, size_t len) {
  RecordHeader h{nullptr, uint32_t(len), 0};
  const size_t need = sizeof h + len;
  pthread_mutex_lock(&g_ring.mu);
  h.fp = stream_for(g_ring.fp, level);
  if (kRingBytes - (g_ring.head - g_ring.tail) < need) {
    ++g_ring.dropped;
  } else {
    h.dropped = uint32_t(g_ring.dropped > UINT32_MAX ? UINT32_MAX : g_ring.dropped);
    g_ring.dropped -= h.dropped;
    ring_put(g_ring.head, &h, sizeof h);
    ring_put(g_ring.head + sizeof h, text, len);
    g_ring.head += need;
  }
  if (g_ring.state == kWriterIdle) start_writer_locked();
  const bool wake = g_ring.writer_waiting;
  g_ring.writer_waiting = false;
  const bool direct = g_ring.state == kWriterNone;
  pthread_mutex_unlock(&g_ring.mu);
  if (wake) pthread_cond_signal(&g_ring.wake);
  if (direct) flush_all();
}

// Writes one ERROR or FATAL line now, after everything queued before it.
void write_now(int level, const char* text, size_t len) {
  if (self_is_drainer()) {
    // Logged from inside a write of queued lines: this thread already
    // holds the writer's lock and the earlier lines are under way.
    pthread_mutex_lock(&g_ring.mu);
    FILE* out = stream_for(g_ring.fp, level);
    pthread_mutex_unlock(&g_ring.mu);
    fwrite(text, 1, len, out);
    fflush(out);
    return;
  }
  pthread_mutex_lock(&g_write_mu);
  drain_locked();
  pthread_mutex_lock(&g_ring.mu);
  FILE* out = stream_for(g_ring.fp, level);
  const uint64_t dropped = g_ring.dropped;
  g_ring.dropped = 0;
  pthread_mutex_unlock(&g_ring.mu);
  if (dropped) write_dropped_notice(out, dropped);
  fwrite(text, 1, len, out);
  fflush(out);
  pthread_mutex_unlock(&g_write_mu);
}

// fork: the child gets a copy of the ring but not the writer thread. The
// parent's writer writes the queued lines, so the child forgets them and
// writes its own lines itself (a forked child of a threaded process should
// not start threads).
void before_fork() {
  pthread_mutex_lock(&g_write_mu);
  pthread_mutex_lock(&g_ring.mu);
}
void after_fork_parent() {
  pthread_mutex_unlock(&g_ring.mu);
  pthread_mutex_unlock(&g_write_mu);
}
void after_fork_child() {
  g_pid.store(0, std::memory_order_relaxed);
  t_tid = 0;
  g_ring.tail = g_ring.head;
  g_ring.dropped = 0;
  g_ring.writer_waiting = false;
  g_ring.stop = false;
  g_ring.state = kWriterNone;
  pthread_cond_init(&g_ring.wake, nullptr);
  g_drainer.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_ring.mu);
  pthread_mutex_unlock(&g_write_mu);
}

// Registered at load: registering later could meet a concurrent fork while
// holding our locks.
__attribute__((constructor)) void log_at_load() {
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

// At unload (dlclose or exit) the writer must be gone before its code is:
// it writes what is queued and is joined; later lines are written directly.
__attribute__((destructor)) void log_at_unload() {
  pthread_mutex_lock(&g_ring.mu);
  const bool running = g_ring.state == kWriterRunning;
  g_ring.state = kWriterNone;
  g_ring.stop = true;
  const bool wake = g_ring.writer_waiting;
  g_ring.writer_waiting = false;
  pthread_mutex_unlock(&g_ring.mu);
  if (wake) pthread_cond_signal(&g_ring.wake);
  if (running) pthread_join(g_ring.writer, nullptr);
  flush_all();
}

}  // namespace

QK_API const char* log_level_string(int level) {
  if (level < LOG_TRACE || level > LOG_FATAL) return "UNKNOWN";
  return kLevelNames[level];
}

QK_API void log_set_level(int level) { g_log.level = level; }
QK_API void log_set_quiet(int quiet) { g_log.quiet = quiet != 0; }

QK_API int log_add_fp(FILE* fp, int /*level*/) {
  pthread_mutex_lock(&g_ring.mu);
  g_ring.fp = fp;
  pthread_mutex_unlock(&g_ring.mu);
  // The owner of the stream replaced may close it as soon as we return.
  flush_all();
  return 0;
}

QK_API void log_flush(void) { flush_all(); }

QK_API void log_set_lock(log_LockFn fn, void* user) {
  g_log.lock = fn;
  g_log.lock_user = user;
}

QK_API int log_add_callback(log_LogFn fn, void* user, int level) {
  for (auto& cb : g_log.callbacks) {
    if (!cb.fn) {
      cb = {fn, user, level};
      return 0;
    }
  }
  return -1;
}

QK_API void log_log(int level, const char* file, int line, const char* fmt, ...) {
  if (g_log.quiet.load(std::memory_order_relaxed) ||
      level < g_log.level.load(std::memory_order_relaxed))
    return;
  const char* base = file_base(file);
  log_LockFn lock = g_log.lock;
  void* lock_user = g_log.lock_user;
  if (lock) lock(1, lock_user);

  char text[kLineBytes + 1];
  size_t len = format_prefix(text, level, base, line);
  size_t msg = 0;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(text + len, kMessageBytes, fmt, ap);
    va_end(ap);
    if (m > 0) msg = size_t(m) < kMessageBytes ? size_t(m) : kMessageBytes - 1;
  }
  len += msg;
  text[len++] = '\n';

  if (level >= LOG_ERROR)
    write_now(level, text, len);
  else
    enqueue(level, text, len);
  if (lock) lock(0, lock_user);
}

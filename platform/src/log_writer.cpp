// The process's one log writer: a fixed byte ring of records, each naming
// its stream, and one thread that writes them out in batches.
//
// Locks: g_write_mu (whoever writes queued records out) is always taken
// before g_ring.mu (indices, the stream table, writer state); posters take
// only g_ring.mu, for a copy into the ring.
#include "platform/log_writer.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "platform/clock.h"

namespace platform::logw {
namespace {

// Room for every log at DEBUG and a few debug dumps for about a second.
constexpr size_t kRingBytes = 4 * 1024 * 1024;
// One stream's share of the ring: a stream whose file stalls (or a dump
// that outruns the disk) loses its own records, not the other logs'.
constexpr size_t kStreamBytes = 1024 * 1024;
// Streams with records queued or losses unreported at one time.
constexpr int kStreams = 64;
// The writer naps this long after being woken so the records of one audio
// block go out in one write.
constexpr long kBatchNapNs = 2 * 1000 * 1000;
// Written space is handed back to posters at least this often while a long
// backlog is written.
constexpr size_t kReleaseBytes = 64 * 1024;
// Longest drop notice.
constexpr size_t kNoticeBytes = 1024;

struct RecordHeader {
  FILE* fp;
  DropNotice notice;
  uint32_t len;
  uint32_t dropped;  // records of this stream lost just before this one
};

// A stream with records queued or losses not yet reported. A slot with
// neither is free again.
struct Stream {
  FILE* fp;
  uint64_t queued;  // ring bytes (headers included) not yet written
  uint64_t dropped;
  DropNotice notice;
};

enum WriterState : int {
  kWriterIdle,     // not started yet: the first post starts it
  kWriterRunning,  // records are queued for the writer thread
  kWriterNone,     // no writer (after unload, in a forked child, or it could
                   // not start): every poster writes its own record at once
};

// Everything here is trivially destructible, so posting keeps working from
// other libraries' static destructors that run after ours.
struct Ring {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  uint64_t head = 0;  // bytes ever queued
  uint64_t tail = 0;  // bytes ever written out; head - tail <= kRingBytes
  bool writer_waiting = false;
  bool prompt = false;  // a queued record is written without the batch nap
  bool stop = false;
  int state = kWriterIdle;
  pthread_t writer{};
  Stream streams[kStreams] = {};
};

constinit Ring g_ring;
unsigned char g_ring_bytes[kRingBytes];  // the queued records
constinit pthread_mutex_t g_write_mu = PTHREAD_MUTEX_INITIALIZER;
// Thread that holds g_write_mu and is writing records out (0 when none): a
// post, flush or write_now made from inside that write (a stream's own
// write function) must not wait for itself.
constinit std::atomic<unsigned long> g_drainer{0};
constinit std::atomic<int> g_writer_tid{0};
// Reassembles a record that wraps around the ring's end; guarded by g_write_mu.
unsigned char g_wrapped[kMaxRecordBytes];

bool self_is_drainer() {
  return g_drainer.load(std::memory_order_relaxed) == static_cast<unsigned long>(pthread_self());
}

// The slot of fp, or with create a free one taken for it; under g_ring.mu.
Stream* find_stream(FILE* fp, bool create) {
  Stream* free_slot = nullptr;
  for (Stream& s : g_ring.streams) {
    if (s.fp == fp) return &s;
    if (!free_slot && (!s.fp || (s.queued == 0 && s.dropped == 0))) free_slot = &s;
  }
  if (!create || !free_slot) return nullptr;
  *free_slot = {fp, 0, 0, nullptr};
  return free_slot;
}

void write_notice(FILE* fp, DropNotice notice, uint64_t dropped) {
  if (!notice || !dropped) return;
  char text[kNoticeBytes];
  size_t n = notice(text, sizeof text, dropped);
  if (n > sizeof text) n = sizeof text;
  if (n) fwrite(text, 1, n, fp);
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

// Bytes written per stream since space was last handed back.
struct Written {
  FILE* fp;
  uint64_t bytes;
};

struct WrittenSet {
  Written w[kStreams];
  int n = 0;
  void add(FILE* fp, uint64_t bytes) {
    for (int i = 0; i < n; ++i)
      if (w[i].fp == fp) {
        w[i].bytes += bytes;
        return;
      }
    if (n < kStreams) w[n++] = {fp, bytes};
  }
};

// Hands written space back to the ring and to each stream's share.
void release(uint64_t tail, WrittenSet& done) {
  pthread_mutex_lock(&g_ring.mu);
  g_ring.tail = tail;
  for (int i = 0; i < done.n; ++i)
    if (Stream* s = find_stream(done.w[i].fp, false))
      s->queued = s->queued > done.w[i].bytes ? s->queued - done.w[i].bytes : 0;
  pthread_mutex_unlock(&g_ring.mu);
  done.n = 0;
}

// Writes out every queued record, flushing each stream it wrote. The caller
// holds g_write_mu. Posters keep queueing meanwhile; the bytes between tail
// and head are theirs no more, so they are read without g_ring.mu.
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
    WrittenSet done;
    while (tail != head) {
      RecordHeader h;
      unsigned char hb[sizeof h];
      memcpy(&h, ring_get(tail, hb, sizeof h), sizeof h);
      const void* bytes = ring_get(tail + sizeof h, g_wrapped, h.len);
      if (last && last != h.fp) fflush(last);
      last = h.fp;
      write_notice(h.fp, h.notice, h.dropped);
      if (h.len) fwrite(bytes, 1, h.len, h.fp);
      tail += sizeof h + h.len;
      done.add(h.fp, sizeof h + h.len);
      if (tail - released >= kReleaseBytes) {
        release(tail, done);
        released = tail;
      }
    }
    if (last) fflush(last);
    release(tail, done);
  }
  g_drainer.store(0, std::memory_order_relaxed);
}

void drain() {
  pthread_mutex_lock(&g_write_mu);
  drain_locked();
  pthread_mutex_unlock(&g_write_mu);
}

void* writer_main(void*) {
  g_writer_tid.store(platform::thread_id(), std::memory_order_relaxed);
  for (;;) {
    pthread_mutex_lock(&g_ring.mu);
    while (g_ring.head == g_ring.tail && !g_ring.stop) {
      g_ring.writer_waiting = true;
      pthread_cond_wait(&g_ring.wake, &g_ring.mu);
    }
    g_ring.writer_waiting = false;
    const bool stop = g_ring.stop;
    const bool empty = g_ring.head == g_ring.tail;
    const bool prompt = g_ring.prompt;
    g_ring.prompt = false;
    pthread_mutex_unlock(&g_ring.mu);
    if (stop && empty) break;
    if (!stop && !prompt) {
      timespec nap{0, kBatchNapNs};
      nanosleep(&nap, nullptr);
    }
    drain();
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

// fork: the child gets a copy of the ring but not the writer thread. What
// was queued is written by the parent before the fork, so lines stay in
// the order they were logged across parent and child, and the child starts
// with no stdio buffer to write twice; the child writes its own records
// itself (a forked child of a threaded process should not start threads).
void before_fork() {
  pthread_mutex_lock(&g_write_mu);
  drain_locked();
  pthread_mutex_lock(&g_ring.mu);
}
void after_fork_parent() {
  pthread_mutex_unlock(&g_ring.mu);
  pthread_mutex_unlock(&g_write_mu);
}
void after_fork_child() {
  g_ring.tail = g_ring.head;
  for (Stream& s : g_ring.streams) s = {};
  g_ring.writer_waiting = false;
  g_ring.stop = false;
  g_ring.state = kWriterNone;
  pthread_cond_init(&g_ring.wake, nullptr);
  g_drainer.store(0, std::memory_order_relaxed);
  g_writer_tid.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_ring.mu);
  pthread_mutex_unlock(&g_write_mu);
}

// Registered at load: registering later could meet a concurrent fork while
// holding our locks.
__attribute__((constructor)) void writer_at_load() {
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

// At unload (dlclose or exit) the writer must be gone before its code is:
// it writes what is queued and is joined; later records are written by
// their posters.
__attribute__((destructor)) void writer_at_unload() {
  pthread_mutex_lock(&g_ring.mu);
  const bool running = g_ring.state == kWriterRunning;
  g_ring.state = kWriterNone;
  g_ring.stop = true;
  const bool wake = g_ring.writer_waiting;
  g_ring.writer_waiting = false;
  pthread_mutex_unlock(&g_ring.mu);
  if (wake) pthread_cond_signal(&g_ring.wake);
  if (running) pthread_join(g_ring.writer, nullptr);
  if (!self_is_drainer()) drain();
}

}  // namespace

void start() {
  pthread_mutex_lock(&g_ring.mu);
  if (g_ring.state == kWriterIdle) start_writer_locked();
  pthread_mutex_unlock(&g_ring.mu);
}

namespace {
bool post_record(FILE* fp, const void* bytes, size_t len, DropNotice notice, bool prompt) {
  if (!fp || (len && !bytes)) return false;
  const size_t need = sizeof(RecordHeader) + len;
  bool queued = false;
  pthread_mutex_lock(&g_ring.mu);
  if (Stream* s = find_stream(fp, true)) {
    if (len > kMaxRecordBytes || kRingBytes - (g_ring.head - g_ring.tail) < need ||
        s->queued + need > kStreamBytes) {
      ++s->dropped;
      if (notice) s->notice = notice;
    } else {
      RecordHeader h{fp, notice ? notice : s->notice, uint32_t(len),
                     uint32_t(s->dropped > UINT32_MAX ? UINT32_MAX : s->dropped)};
      s->dropped -= h.dropped;
      s->queued += need;
      ring_put(g_ring.head, &h, sizeof h);
      ring_put(g_ring.head + sizeof h, bytes, len);
      g_ring.head += need;
      queued = true;
    }
  }
  if (queued && prompt) g_ring.prompt = true;
  if (g_ring.state == kWriterIdle) start_writer_locked();
  const bool wake = g_ring.writer_waiting;
  g_ring.writer_waiting = false;
  const bool direct = g_ring.state == kWriterNone;
  pthread_mutex_unlock(&g_ring.mu);
  if (wake) pthread_cond_signal(&g_ring.wake);
  if (direct && !self_is_drainer()) drain();
  return queued;
}
}  // namespace

bool post(FILE* fp, const void* bytes, size_t len, DropNotice notice) {
  return post_record(fp, bytes, len, notice, false);
}

bool post_prompt(FILE* fp, const void* bytes, size_t len, DropNotice notice) {
  return post_record(fp, bytes, len, notice, true);
}

void write_now(FILE* fp, const void* bytes, size_t len, DropNotice notice) {
  if (!fp) return;
  if (self_is_drainer()) {
    // Written from inside a write of queued records: this thread already
    // holds the writer's lock and the earlier records are under way.
    if (len) fwrite(bytes, 1, len, fp);
    fflush(fp);
    return;
  }
  pthread_mutex_lock(&g_write_mu);
  drain_locked();
  pthread_mutex_lock(&g_ring.mu);
  uint64_t dropped = 0;
  if (Stream* s = find_stream(fp, false)) {
    dropped = s->dropped;
    s->dropped = 0;
    if (!notice) notice = s->notice;
  }
  pthread_mutex_unlock(&g_ring.mu);
  write_notice(fp, notice, dropped);
  if (len) fwrite(bytes, 1, len, fp);
  fflush(fp);
  pthread_mutex_unlock(&g_write_mu);
}

void flush() {
  if (self_is_drainer()) return;  // called from inside the write: it is being written
  drain();
}

int close(FILE* fp) {
  if (!fp) return EOF;
  // Everything queued, and the notice of records lost last, go in first.
  write_now(fp, nullptr, 0, nullptr);
  pthread_mutex_lock(&g_ring.mu);
  if (Stream* s = find_stream(fp, false)) *s = {};
  pthread_mutex_unlock(&g_ring.mu);
  return fclose(fp);
}

namespace testing {
int writer_thread_id() { return g_writer_tid.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace platform::logw

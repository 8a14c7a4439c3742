// The process's one log writer. Every library's log (the module host, the
// speech and keyword engines, the inference engine, the service) and every
// debug dump formats its bytes on the calling thread and hands them here;
// one writer thread writes and flushes them. Posting copies into a fixed
// ring under a short lock: no allocation, no system call, no wait for a
// file, so it is safe on an audio thread.
//
// A full ring drops the record, and so does a stream that already has its
// share of the ring (a quarter) queued, so one stalled file or fast dump
// cannot starve the other logs. Drops are counted per stream; the next
// record that reaches that stream is preceded by the stream's notice of how
// many were lost (the notice function formats it on the writer thread).
//
// Lives in qorvak_platform.so so that one writer serves the whole process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/api.h"

namespace platform::logw {

// Formats the notice for `dropped` lost records of one stream into out (at
// most cap bytes, no terminator needed); returns its length. Called on the
// writer thread (or on a thread writing at once), never on the poster's.
using DropNotice = size_t (*)(char* out, size_t cap, uint64_t dropped);

// Largest record one post takes; longer ones are refused (false).
inline constexpr size_t kMaxRecordBytes = 64 * 1024;

// Starts the writer thread unless it runs already (otherwise the first post
// starts it). Libraries that post from audio threads call it when they are
// loaded, so that no audio thread pays for creating the thread.
QK_PLATFORM_API void start();

// Queues len bytes for fp. False when the record was dropped (ring full,
// record too large, fp null). The writer thread starts on the first post.
QK_PLATFORM_API bool post(FILE* fp, const void* bytes, size_t len, DropNotice notice = nullptr);

// As post, and the writer writes and flushes the record without waiting to
// gather more (for ERROR and FATAL lines, which a reader wants soon).
QK_PLATFORM_API bool post_prompt(FILE* fp, const void* bytes, size_t len, DropNotice notice = nullptr);

// Writes the bytes and flushes fp before returning, after everything queued
// before them (for a crash path, where no writer may run again). Called
// from inside the writer's own write (a stream's write function logging),
// it writes at once without waiting for itself.
QK_PLATFORM_API void write_now(FILE* fp, const void* bytes, size_t len, DropNotice notice = nullptr);

// Returns once everything queued before the call is written and flushed.
QK_PLATFORM_API void flush();

// Flushes, then closes fp: the owner's way to close a stream that may have
// records queued. Not for the audio thread.
QK_PLATFORM_API int close(FILE* fp);

namespace testing {
// The thread id (platform::thread_id) of the writer thread, 0 before it runs.
QK_PLATFORM_API int writer_thread_id();
}  // namespace testing

}  // namespace platform::logw

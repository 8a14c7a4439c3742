// A trace log of the APO libraries' own design: one line per call,
// "<date> <time>.<ms> <pid> <tid> <context %08X> (<source>:<line>): ",
// "(TRACE) " for trace lines, the message and "\n". Each library has one,
// named for its file. Lines are composed on the caller's stack and queued
// to the process's log writer, so the audio thread may log too; while the
// log is off a line costs one flag test.
//
// The file is opened (appending, the folder never created) when the log is
// switched on and when Reopen is called from a thread that may block; while
// it is not open, lines go nowhere.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace apotrace {

// Longest line, its closing newline included.
inline constexpr size_t kLineChars = 4096;

class TraceLog {
 public:
  // windows_path: "C:\QorvakTest\<name>.log" (mapped into the state root).
  explicit TraceLog(const char* windows_path) : path_(windows_path) {}
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // On: also opens the file when it is not open yet.
  void SetEnabled(bool on);
  // Opens the file when the log is on and it is not open (a folder made
  // since the log was switched on is found).
  void Reopen();

  // fmt takes printf's directives, with "%S" read as "%s": both are 8-bit
  // text here.
  void Write(const char* source_file, int line, uint32_t context, bool trace, const char* fmt, va_list args);
  void Print(const char* source_file, int line, uint32_t context, bool trace, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));

  // Writes what is queued and closes the file (tests; no other thread logs).
  void CloseForTesting();

 private:
  void Open();

  const char* path_;
  std::atomic<bool> enabled_{false};
  std::atomic<FILE*> file_{nullptr};
  std::mutex open_mu_;  // opening only; never taken by Write
};

}  // namespace apotrace

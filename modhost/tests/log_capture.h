// Sends the process-wide log to a temporary file for one test and gives
// back what was written.
#pragma once
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "log.h"

class LogCapture {
 public:
  explicit LogCapture(int level = LOG_TRACE) {
    fp_ = tmpfile();
    log_set_quiet(0);
    log_set_level(level);
    log_add_fp(fp_, 0);
  }
  ~LogCapture() {
    // The order matters: replacing the stream makes the log finish the lines queued for it, so the
    // file may be closed only afterwards.
    log_add_fp(nullptr, 0);
    log_set_level(LOG_TRACE);
    if (fp_) fclose(fp_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    // log_flush moves queued lines into the stream and fflush empties its buffer; only then does
    // ftell give the full size.
    log_flush();
    fflush(fp_);
    long end = ftell(fp_);
    rewind(fp_);
    out.resize(size_t(end));
    size_t got = fread(out.data(), 1, out.size(), fp_);
    out.resize(got);
    fseek(fp_, 0, SEEK_END);
    return out;
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  void clear() {
    log_flush();
    fflush(fp_);
    // Truncating keeps the old offset, so without rewind the next line would follow a gap of zero
    // bytes.
    if (ftruncate(fileno(fp_), 0) == 0) rewind(fp_);
  }

 private:
  FILE* fp_ = nullptr;
};

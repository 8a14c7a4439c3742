/*
 * Each log call opens the file for append, writes one line stamped with local time, source
 * position, process and thread ids and the low 32 bits of an object address, then closes it. No
 * handle is kept between calls, so a failed open loses that one line and the next call tries
 * again. A separate converter turns wide text into UTF-8.
 */
#include "vid_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/files.h"
#include "platform/paths.h"

namespace qkvid {

std::string log_path() { return platform::native_path("C:\\QorvakTest\\QorvakSpeakerExtractionLib.log"); }

int helper_log_line(const char* file, int line, const void* object, bool trace, const char* fmt, ...) {
  FILE* f = platform::open_nofollow(log_path(), "a");
  // ENOENT stands in when the opener left errno at 0, so a failed open cannot look like success.
  if (f == nullptr) return errno != 0 ? errno : ENOENT;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  std::fprintf(f, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s(%d) %d %d %08X ", lt.tm_year + 1900,
               lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
               static_cast<int>(ts.tv_nsec / 1000000), file, line, static_cast<int>(getpid()),
               static_cast<int>(syscall(SYS_gettid)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(object) & 0xFFFFFFFFu));
  if (trace) std::fputs("(TRACE) ", f);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
  return std::fclose(f);
}

std::string wide_to_utf8(const wchar_t* s) {
  std::string out;
  if (s == nullptr) return out;
  for (; *s != 0; ++s) {
    uint32_t c = static_cast<uint32_t>(*s);
    // Surrogates and values above 0x10FFFF, negative wchar_t included, become U+FFFD (EF BF BD). A
    // valid U+20AC comes out as E2 82 AC.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace qkvid

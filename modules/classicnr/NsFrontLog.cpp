/*
 * Formats a message into a fixed buffer, drops one trailing newline and prints it behind the tag.
 */
#include "NsFrontLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qk::classicnr {

namespace {
constexpr int kLevel = 1;
}

void ns_front_line(const char* text) {
  if (kLevel <= 0) return;
  size_t n = std::strlen(text);
  if (n > 0 && text[n - 1] == '\n') --n;
  std::printf("%s: %.*s\n", kNsFrontTag, static_cast<int>(n), text);
}

void ns_front_printf(const char* format, ...) {
  // vsnprintf cuts longer text to 511 characters plus the terminator.
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ns_front_line(text);
}

}  // namespace qk::classicnr

/*
 * Walks the argument vector letter by letter to fill the three options, and reads number text by
 * hand so that signs and overflow have fixed results. The scan stops at the first argument that is
 * no option, at a lone minus, or just after "--". What was gathered until then is returned; the
 * caller judges whether it is enough.
 */
#include "option_scan.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace hivetool {

uint32_t ReadNumber(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t value = 0;
  bool overflow = false;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + uint64_t(*p - '0');
    // Clamping at each digit keeps the next multiplication far below 64 bits, however long the
    // text is; the flag outlives it.
    if (value > UINT32_MAX) overflow = true, value = UINT32_MAX;
  }
  if (overflow) return UINT32_MAX;
  return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

Options ScanOptions(int argc, char** argv, FILE* err) {
  Options o;
  const char* program = argc > 0 ? argv[0] : "";
  int index = 1;
  int at = 1;  // letter within argv[index]
  while (index < argc) {
    const char* arg = argv[index];
    if (at == 1) {
      if (arg[0] != '-' || arg[1] == '\0') break;
      if (std::strcmp(arg, "--") == 0) {
        ++index;
        break;
      }
    }
    const char letter = arg[at];
    if (letter == ':' || std::strchr("knv", letter) == nullptr) {
      std::fprintf(err, "%s: illegal option -- %c\n", program, letter);
      // at moves first, so "-:v" reports the colon and then still reads v.
      if (arg[++at] == '\0') ++index, at = 1;
      continue;
    }
    const char* value = nullptr;
    if (arg[at + 1] != '\0') {
      value = arg + at + 1;
      ++index;
    } else if (++index < argc) {
      value = argv[index++];
    } else {
      std::fprintf(err, "%s: option requires an argument -- %c\n", program, letter);
    }
    at = 1;
    if (!value) continue;
    if (letter == 'k') o.key = value;
    if (letter == 'n') o.name = value;
    if (letter == 'v') o.number = ReadNumber(value);
  }
  return o;
}

}  // namespace hivetool

// The registry utility's command line: the options -k, -n and -v, each with
// an argument attached or following, scanned as the classic single-letter
// option scanner scans "k:n:v:".
#pragma once
#include <cstdint>
#include <string>

namespace hivetool {

// The number that marks "not given"; it can never be written.
constexpr uint32_t kNoNumber = 65535;

struct Options {
  std::string key;
  std::string name;
  uint32_t number = kNoNumber;
};

// Scans argv[1..]; messages about unknown letters and missing arguments go
// to err, prefixed by argv[0]. Parsing goes on after each.
Options ScanOptions(int argc, char** argv, FILE* err);

// Decimal text read as a 32-bit unsigned long: leading white space and a
// sign allowed, no digits read as 0, beyond the range (and any negative
// value whose magnitude is beyond it) as 4294967295; a minus sign negates
// modulo 2^32.
uint32_t ReadNumber(const char* text);

}  // namespace hivetool

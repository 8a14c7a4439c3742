// qorvak_hivetool: sets one DWORD value of an existing key, for the service
// in the user's session ("-k <key path> -n <value name> -v <number>"), and
// says how it went on standard output: "success", "fail" or "bad param".
// The service reads only the word; the exit code tells a person or a
// script the same: 0 success, 1 fail, 2 bad param (with the usage on
// standard error). --help prints the usage.
#include <cstdio>
#include <cstring>

#include "RegistryHelper.h"
#include "option_scan.h"
#include "user_session.h"

namespace {

constexpr const char* kLogSwitchKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qorvak";
constexpr const char* kLogSwitchValue = "EnableLog";

constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;

void usage(FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s -k KEY -n NAME -v NUMBER\n"
               "Sets the DWORD value NAME of the existing registry key KEY (HKEY_LOCAL_MACHINE\\..., and the\n"
               "other roots) to NUMBER (0 to 4294967295, but 65535) and prints success, fail or bad param.\n"
               "Exit code 0: success; 1: fail; 2: bad param.\n",
               program);
}

void report(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
  HELPER_LOG("%s", word);
}

}  // namespace

int main(int argc, char** argv) {
  helper::MarkNotDumpable();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    usage(stdout, argv[0]);
    return 0;
  }
  helper::UseHelperLog(helper::Program::kRegistryUtility);
  const hivetool::Options o = hivetool::ScanOptions(argc, argv, stderr);
  helper::SetLogEnabled(RegistryHelper::valueExists(kLogSwitchKey, kLogSwitchValue) &&
                        RegistryHelper::readDWORDValue(kLogSwitchKey, kLogSwitchValue) == 1);
  if (o.key.empty() || o.name.empty() || o.number == hivetool::kNoNumber) {
    report("bad param");
    usage(stderr, argv[0]);
    return kBadCommandLine;
  }
  if (!RegistryHelper::writeDWORDValue(o.key, o.name, o.number)) {
    report("fail");
    return kFailed;
  }
  report("success");
  return 0;
}

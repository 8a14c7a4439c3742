// qorvak_hivetool: sets one DWORD value of an existing key, for the service
// in the user's session ("-k <key path> -n <value name> -v <number>"), and
// says how it went on standard output: "success", "fail" or "bad param".
// The exit code is always 0; the service reads only the word.
#include <cstdio>

#include "RegistryHelper.h"
#include "option_scan.h"
#include "user_session.h"

namespace {

constexpr const char* kLogSwitchKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qorvak";
constexpr const char* kLogSwitchValue = "EnableLog";

void report(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
  HELPER_LOG("%s", word);
}

}  // namespace

int main(int argc, char** argv) {
  helper::MarkNotDumpable();
  helper::UseHelperLog(helper::Program::kRegistryUtility);
  const hivetool::Options o = hivetool::ScanOptions(argc, argv, stderr);
  helper::SetLogEnabled(RegistryHelper::valueExists(kLogSwitchKey, kLogSwitchValue) &&
                        RegistryHelper::readDWORDValue(kLogSwitchKey, kLogSwitchValue) == 1);
  if (o.key.empty() || o.name.empty() || o.number == hivetool::kNoNumber) {
    report("bad param");
    return 0;
  }
  report(RegistryHelper::writeDWORDValue(o.key, o.name, o.number) ? "success" : "fail");
  return 0;
}

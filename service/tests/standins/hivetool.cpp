// Test stand-in of qorvak_hivetool: "-k <key path> -n <value name> -v
// <number>" writes the number as a DWORD into the registry stand-in and
// prints "success" ("fail" when the key cannot be made, "bad param" for an
// empty key or name or the value 65535). Records its arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RegistryHelper.h"
#include "platform/registry.h"
#include "standin_log.h"

int main(int argc, char** argv) {
  std::string key, name, value, args;
  for (int i = 1; i < argc; ++i) {
    args += std::string(i > 1 ? " " : "") + argv[i];
    const std::string a = argv[i];
    if (i + 1 < argc && (a == "-k" || a == "-n" || a == "-v")) {
      (a == "-k" ? key : a == "-n" ? name : value) = argv[++i];
      args += std::string(" ") + argv[i];
    }
  }
  standin::log_line("qorvak_hivetool", "args=" + args);
  const unsigned long number = std::strtoul(value.c_str(), nullptr, 10);
  if (key.empty() || name.empty() || number == 65535) {
    std::printf("bad param\n");
    return 1;
  }
  platform::reg::Key root = platform::reg::kNullKey;
  const std::string sub = RegistryHelper::splitKey(key, &root);
  platform::reg::Key k = platform::reg::kNullKey;
  if (sub.empty() ||
      platform::reg::create_key(root, sub, platform::reg::kAllAccess, &k) != platform::reg::kSuccess) {
    std::printf("fail\n");
    return 1;
  }
  const uint32_t dword = uint32_t(number);
  const bool ok = platform::reg::set_value(k, name, platform::reg::kDword, &dword, sizeof dword) ==
                  platform::reg::kSuccess;
  platform::reg::close_key(k);
  std::printf(ok ? "success\n" : "fail\n");
  return ok ? 0 : 1;
}

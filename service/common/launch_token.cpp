/*
 * Reads the notifier's launch token from the registry, falling back to the default when the key,
 * the value, its type or its text is unusable.
 */
#include "common/launch_token.h"

#include "platform/registry.h"

std::string NotifierLaunchToken() {
  namespace reg = platform::reg;
  reg::Key key = reg::kNullKey;
  if (reg::open_key(reg::kLocalMachine, "SOFTWARE\\WOW6432Node\\Qorvak", reg::kQueryValue,
                    &key) != reg::kSuccess)
    return kDefaultNotifierLaunchToken;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const bool ok = reg::get_value(key, "NotifierLaunchToken", &type, &data) == reg::kSuccess &&
                  type == reg::kSz;
  // Closed before ok is tested, so both outcomes release the key.
  reg::close_key(key);
  if (!ok) return kDefaultNotifierLaunchToken;
  std::string text = reg::text_from_wide_bytes(data.data(), data.size());
  return text.empty() ? std::string(kDefaultNotifierLaunchToken) : text;
}

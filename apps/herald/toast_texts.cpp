/*
 * Chooses notifier texts by language, reads when Windows setup was completed, and decides from
 * that time and a stored counter whether an informational toast may appear. If the setup time
 * cannot be obtained, the toast is allowed. Asking does not count: the limit takes hold only if
 * CountShownToast is called for toasts shown. Failure codes pass through a per-thread last error.
 */
#include "toast_texts.h"

#include <cstring>
#include <mutex>

#include "RegistryHelper/RegistryHelper.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/toast.h"
#include "user_session.h"

namespace herald {

namespace reg = platform::reg;

namespace {
thread_local uint32_t t_last_error = 0;
}  // namespace

uint32_t LastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }

std::vector<uint16_t> CandidateLanguages(const std::vector<std::string>& names) {
  std::vector<uint16_t> out;
  for (const std::string& name : names) {
    const uint32_t lcid = platform::toast::locale_name_to_lcid(name);
    // An unknown name is skipped; otherwise it would add 0, the neutral table, ahead of the user's
    // later languages.
    if (lcid == 0) continue;
    out.push_back(uint16_t(lcid));
    // The low ten bits hold the primary language. Canadian French, 3084 (0x0C0C), gives 0x0C |
    // 0x400 = 1036, so it finds the French table.
    out.push_back(uint16_t((lcid & 0x3FF) | 0x400));
  }
  return out;
}

std::string LoadLocalizedText(int id) {
  // Built once: the user's languages do not change under a running notifier.
  static const std::vector<uint16_t> candidates =
      CandidateLanguages(platform::toast::preferred_ui_languages());
  return LookUpText(candidates, id);
}

// An empty text counts as missing, so a gap in one language falls through to the next.
std::string LookUpText(const std::vector<uint16_t>& candidates, int id) {
  for (const uint16_t language : candidates) {
    std::string text = ResourceText(language, id);
    if (!text.empty()) return text;
  }
  // The loader's own choice, then the plain load: both the neutral table.
  std::string text = ResourceText(kLangNeutral, id);
  if (!text.empty()) return text;
  const auto& english = BuiltInEnglish();
  const auto it = english.find(id);
  return it == english.end() ? std::string() : it->second;
}

bool GetOobeCompleteTime(int64_t* filetime) {
  if (!filetime) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  reg::Key key = reg::kNullKey;
  const reg::Status opened =
      reg::open_key(reg::kLocalMachine, kOobeKey, reg::kQueryValue | reg::kWow64_64Key, &key);
  if (opened != reg::kSuccess) {
    SetLastError(uint32_t(opened));
    return false;
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  const reg::Status read = reg::get_value(key, "OOBECompleteTimestamp", &type, &data);
  reg::close_key(key);
  if (read == reg::kFileNotFound) return false;  // the last error stays as it was
  if (read != reg::kSuccess) {
    SetLastError(uint32_t(read));
    return false;
  }
  // Eight bytes are taken as a FILETIME under either registry type.
  if ((type == reg::kQword || type == reg::kBinary) && data.size() == 8) {
    int64_t value = 0;
    std::memcpy(&value, data.data(), 8);
    *filetime = value;
    return true;
  }
  // Sixteen bytes are taken as a SYSTEMTIME, eight 16-bit fields in order, and converted.
  if (type == reg::kBinary && data.size() == 16) {
    uint16_t w[8];
    std::memcpy(w, data.data(), 16);
    const platform::SystemTime st{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
    if (platform::system_time_to_filetime(st, filetime)) return true;
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  SetLastError(kErrorInvalidData);
  return false;
}

// Refuses only when at least five toasts are counted and setup is under 30 days old: on day 10 a
// count of 4 passes and 5 does not, while on day 31 both pass.
bool ShouldShowToast() {
  int64_t setup = 0;
  if (!GetOobeCompleteTime(&setup)) {
    HELPER_LOG("Failed to evaluate 30-day window %d", int(LastError()));
    return true;
  }
  const int64_t now = platform::system_time_as_filetime();
  // A setup time in the future would give a negative age, which would pass as within the 30 days.
  if (now < setup) {
    SetLastError(kErrorInvalidTime);
    HELPER_LOG("Failed to evaluate 30-day window %d", int(LastError()));
    return true;
  }
  const bool within30 = now - setup < kThirtyDays;
  HELPER_LOG("within30: %d", int(within30));
  if (RegistryHelper::valueExists(kToastCounterPath, "count")) {
    const uint32_t count = RegistryHelper::readDWORDValue(kToastCounterPath, "count");
    HELPER_LOG("toast count: %d", int(count));
    if (count < 5u || !within30) return true;
    HELPER_LOG("already toast 5 times within 30 days");
    return false;
  }
  // Without a counter, only its key is created, not the value. A failure is logged and does not
  // hold back the toast.
  reg::Key root = reg::kNullKey;
  const std::string sub = RegistryHelper::splitKey(kToastCounterPath, &root);
  reg::Key key = reg::kNullKey;
  const reg::Status created =
      reg::create_key(root, sub, reg::kSetValue | reg::kWow64_64Key, &key, nullptr);
  if (created == reg::kSuccess)
    reg::close_key(key);
  else
    HELPER_LOG("Error while creating to registry %s:%d", kToastCounterPath, int(created));
  HELPER_LOG("toast count: %d", 0);
  return true;
}

// A missing counter is taken as 0, so the first call stores 1.
void CountShownToast() {
  const uint32_t count = RegistryHelper::valueExists(kToastCounterPath, "count")
                             ? RegistryHelper::readDWORDValue(kToastCounterPath, "count")
                             : 0;
  RegistryHelper::writeDWORDValue(kToastCounterPath, "count", count + 1);
}

}  // namespace herald

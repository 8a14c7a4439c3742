// The notifier's texts in the user's language, the setup completion time
// and the rate rule of the informational toasts.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace herald {

// Resource languages of the compiled string tables (0: language-neutral).
inline constexpr uint16_t kLangNeutral = 0;
inline constexpr uint16_t kLangEnglishUs = 1033;
inline constexpr uint16_t kLangFrench = 1036;
inline constexpr uint16_t kLangJapanese = 1041;
inline constexpr uint16_t kLangChineseSimplified = 2052;
inline constexpr uint16_t kLangChineseTraditional = 1028;

// The text of an id in exactly that resource language ("" when the
// language or the id is not there); language 0 and the plain load read the
// neutral table.
std::string ResourceText(uint16_t language, int id);
// The built-in English copy.
const std::map<int, std::string>& BuiltInEnglish();

// Candidate languages for the user's preferred interface languages: per
// known name the locale id, then its primary language with the default
// sub-language.
std::vector<uint16_t> CandidateLanguages(const std::vector<std::string>& names);

// The first non-empty text of the id among the candidate languages, else
// the neutral table's, else the built-in English copy's, else "".
std::string LookUpText(const std::vector<uint16_t>& candidates, int id);
// The text of an id in the user's language (UTF-8); "" when the id exists
// nowhere.
std::string LoadLocalizedText(int id);

// The thread's last error, as the registry and time steps leave it.
uint32_t LastError();
void SetLastError(uint32_t error);
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorInvalidTime = 1901;

inline constexpr const char* kOobeKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OOBE\\OOBECompleteTimestamp";
inline constexpr const char* kToastCounterPath = "HKEY_CURRENT_USER\\SOFTWARE\\QorvakToast";
// 30 days in 100 ns units.
inline constexpr int64_t kThirtyDays = 25920000000000;

// The setup completion time as a FILETIME.
bool GetOobeCompleteTime(int64_t* filetime);
// Whether an informational toast may be shown now.
bool ShouldShowToast();
// Counts one more informational toast shown (the count the rate rule reads).
void CountShownToast();

}  // namespace herald

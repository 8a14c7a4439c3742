/*
 * Finds the logged-on user's folder and the configuration folder, converts text to code page 1252,
 * and maps device types and function names to numbers or yes/no answers. The folder searches hand
 * Windows patterns to the platform layer, and FindConfigDirectory tests each candidate through
 * FindFirstMatchingFile. The name lookups are plain scans of small tables, where the position of a
 * device name is also its number.
 */
#include "common/helpers.h"

#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cwctype>

#include "logging/logging.h"
#include "platform/paths.h"
#include "platform/session.h"

#ifndef QK_SERVICE_BUILD_TAG
#define QK_SERVICE_BUILD_TAG "qorvak-unknown"
#endif

namespace {

constexpr const char* kServiceVersion = "1.0.1.1152.6d98101";
constexpr const char* kSystemFolder = "C:\\Windows\\System32\\";

// Each byte becomes one wide character of the same value, with no decoding. The cast keeps bytes
// from 0x80 up from turning negative where char is signed.
std::wstring widen_bytes(const char* text) {
  std::wstring out;
  for (const char* p = text; *p; ++p) out += wchar_t(static_cast<unsigned char>(*p));
  return out;
}

}  // namespace

// The order matters: StringToDeviceType returns the index, and DeviceTypeToString repeats the same
// four texts in its switch, so the two must change together.
const std::vector<std::string> DeviceTypeNames = {"internal", "3.5mm", "bluetooth", "usb"};

std::vector<AppRule> DefaultCommunicationApps = {
    {"teams.exe", "voice", true},      {"msteams.exe", "voice", true},
    {"qq.exe", "voice", true},         {"wechat.exe", "voice", true},
    {"skype.exe", "voice", true},      {"skypehost.exe", "voice", true},
    {"lync.exe", "voice", true},       {"viber.exe", "voice", true},
    {"skype4life.exe", "voice", true}, {"skypeapp.exe", "voice", true},
    {"bluejeans.exe", "voice", true},  {"lwaplugin.exe", "voice", true},
    {"dingtalk.exe", "voice", true},   {"tblive.exe", "voice", true},
    {"zoom.exe", "voice", false},      {"wemeetapp.exe", "voice", false},
    {"yy.exe", "voice", false},        {"mcmeet.exe", "voice", true},
    {"welink.exe", "voice", true},
};

const std::map<std::string, int32_t> UplinkModeTable = {
    {"environmental", 0}, {"shared", 1}, {"private", 2}, {"special", 3}, {"voiceid", 4},
};

std::string CONFIG_DIR = "C:\\Windows\\System32\\QorvakConfig\\";

std::string QORVAK::GetCurrentUserAppDataPath() {
  static constexpr const char* kTag = "QORVAK::GetCurrentUserAppDataPath";
  const uint32_t session = platform::active_console_session_id();
  SVC_LOGW(LS_INFO, kTag, L"Active console session ID: %u", session);
  std::string name;
  int error = 0;
  if (!platform::session_user_name(session, &name, &error)) {
    SVC_LOGW(LS_ERROR, kTag, L"WTSQuerySessionInformationW failed, session_id=%u, error=%u",
             session, unsigned(error));
    return {};
  }
  const std::wstring wide = base::utf8_to_wide(name);
  // Byte count of the name as the session query returns it: UTF-16 with
  // its terminating NUL.
  int units = 1;
  // A character beyond U+FFFF needs a surrogate pair, hence two units. "Ann" gives 1 + 3 = 4
  // units, 8 bytes.
  for (wchar_t c : wide) units += c > 0xFFFF ? 2 : 1;
  const int bytes = units * 2;
  SVC_LOGW(LS_INFO, kTag, L"user name '%s', len %d", wide.c_str(), bytes);
  // An empty name still counts its NUL, 2 bytes, and a single character already makes 4, so less
  // than 3 means no name.
  if (bytes < 3) {
    SVC_LOGW(LS_WARNING, kTag,
             L"No active user session found. Service likely started before user login. "
             L"Consider delayed loading or registering for session change notifications.");
    return {};
  }
  bool blank = true;
  for (wchar_t c : wide) blank = blank && std::iswspace(wint_t(c));
  if (blank) {
    SVC_LOGW(LS_WARNING, kTag, L"User name contains only whitespace. No active user session.");
    return {};
  }
  std::string path = platform::user_local_appdata(name);
  SVC_LOGW(LS_INFO, kTag, L"Constructed path: %s", base::utf8_to_wide(path).c_str());
  return path;
}

std::string Utf8ToAnsi(std::string text) {
  std::wstring wide = base::utf8_to_wide(text);
  // iconv works by length and would convert a NUL like any other character, so the text is cut
  // here.
  if (size_t nul = wide.find(L'\0'); nul != std::wstring::npos) wide.resize(nul);
  std::string out;
  iconv_t cd = ::iconv_open("CP1252", "WCHAR_T");
  if (cd == iconv_t(-1)) return out;
  out.reserve(wide.size());
  char* in = reinterpret_cast<char*>(wide.data());
  size_t in_left = wide.size() * sizeof(wchar_t);
  char buf[256];
  // Each pass converts as much as buf holds. A full buffer (E2BIG) just goes round again, because
  // iconv has already moved in and in_left past what it converted.
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, size_t(o - buf));
    // iconv stops in front of the character it cannot convert. Without stepping over it by hand,
    // the next pass would stop at the same place for ever.
    if (r == size_t(-1) && errno == EILSEQ) {
      // Not in the code page: its default character.
      out += '?';
      in += sizeof(wchar_t);
      in_left -= sizeof(wchar_t);
    } else if (r == size_t(-1) && errno != E2BIG) {
      // Another error ends the loop, and what was converted so far is returned.
      break;
    }
  }
  ::iconv_close(cd);
  return out;
}

// "hdmi" goes one way only: 4 gives "hdmi", but StringToDeviceType("hdmi") gives -1.
std::string DeviceTypeToString(QORVAK::DeviceType type) {
  switch (int32_t(type)) {
    case 0: return "internal";
    case 1: return "3.5mm";
    case 2: return "bluetooth";
    case 3: return "usb";
    case 4: return "hdmi";
    default: return {};
  }
}

// The comparison is exact, so "USB" gives -1.
int32_t StringToDeviceType(std::string text) {
  for (size_t i = 0; i < DeviceTypeNames.size(); ++i)
    if (DeviceTypeNames[i] == text) return int32_t(i);
  return -1;
}

std::wstring GetServiceVersion() { return widen_bytes(kServiceVersion); }
std::wstring GetBuildTag() { return widen_bytes(QK_SERVICE_BUILD_TAG); }

bool SetContains(const std::set<std::string>& set, const std::string& text) {
  return set.count(text) != 0;
}

std::string FindFirstMatchingFile(std::string pattern) {
  const auto hits = platform::find_files(pattern);
  return hits.empty() ? std::string() : std::string(platform::base_name(hits.front()));
}

std::string FindConfigDirectory() {
  for (const std::string& hit : platform::find_files(std::string(kSystemFolder) + "Q*Config")) {
    struct stat st;
    // The pattern can match plain files too, and only a folder can hold the configuration.
    if (::stat(hit.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The hit serves as a path for stat; the result is put together anew from the system folder
    // and the bare name, so that it has the Windows form.
    const std::string folder = kSystemFolder + std::string(platform::base_name(hit));
    if (!FindFirstMatchingFile(folder + "\\QOR_CG_*").empty()) return folder + "\\";
  }
  return {};
}

bool HasVoiceFunction(const std::set<std::string>& functions) {
  for (const char* f : {"uplink", "speaker_extraction", "wearer", "distance_aware"})
    if (functions.count(f)) return true;
  return false;
}

bool IsDeviceTypeName(const std::string& text) {
  for (const auto& n : DeviceTypeNames)
    if (n == text) return true;
  return false;
}

bool IsFunctionSettingName(const std::string& text) {
  // Built once, on the first call; the language makes that initialization safe between threads.
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> p;
    for (const char* f : {"downlink", "uplink", "speaker_extraction", "special",
                          "auto_speaker_extraction", "wearer", "distance_aware"})
      p.push_back(std::string(f) + "__");
    return p;
  }();
  // "uplink__mode" passes, while "uplink" and "uplink_mode" do not. The match starts at the first
  // character, so "auto_speaker_extraction" needs its own entry beside "speaker_extraction".
  for (const auto& p : prefixes)
    if (text.compare(0, p.size(), p) == 0) return true;
  return false;
}

/*
 * Converts wide text to UTF-8, reporting bad input through an error code, and answers whether a
 * named mutex exists and which system build is running. Both try_wide_to_utf8 overloads share the
 * convert template, which checks each unit, writes it with append_utf8 and reports failures in
 * windows_system_category.
 */
#include "common/utilities.h"

#include <vector>

#include "RegistryHelper.h"
#include "logging/logging.h"
#include "platform/ipc.h"

namespace {

class SystemCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override {
    switch (code) {
      case 0:
        return "The operation completed successfully.";
      case kErrorNoUnicodeTranslation:
        return "No mapping for the Unicode character exists in the target multi-byte code page.";
      default:
        return "Unknown error " + std::to_string(code);
    }
  }
};

// Expects a code point that convert has already checked. The lead byte carries the top bits and
// each further byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Both wide forms: surrogate pairs are joined, a lone surrogate fails.
template <typename Unit>
bool convert(const Unit* text, size_t length, std::string& out, std::error_code& error) {
  error.assign(0, windows_system_category());
  if (!text || length == 0) {
    out.clear();
    return true;
  }
  // Built aside and moved into out only at the end, so that a failure halfway leaves the caller's
  // text as it was.
  std::string result;
  try {
    result.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      uint32_t cp = uint32_t(text[i]);
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && uint32_t(text[i + 1]) >= 0xDC00 &&
          uint32_t(text[i + 1]) <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
        // extra step of i then skips the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
        ++i;
      } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        // Reached by a low half with no high one before it, and by a high half followed by
        // something else or by the end of the text.
        error.assign(kErrorNoUnicodeTranslation, windows_system_category());
        return false;
      }
      append_utf8(result, cp);
    }
  } catch (const std::bad_alloc&) {
    error.assign(8, windows_system_category());  // not enough memory
    return false;
  }
  out = std::move(result);
  return true;
}

}  // namespace

const std::error_category& windows_system_category() {
  // Error categories compare by address, so the whole program has to share this one object.
  static const SystemCategory category;
  return category;
}

bool try_wide_to_utf8(const char16_t* text, size_t length, std::string& out,
                      std::error_code& error) {
  return convert(text, length, out, error);
}

bool try_wide_to_utf8(const wchar_t* text, size_t length, std::string& out,
                      std::error_code& error) {
  return convert(text, length, out, error);
}

void is_named_mutex_exist(const std::wstring& name, bool& exists) {
  exists = platform::ipc::Mutex::open_named(base::wide_to_utf8(name)) != nullptr;
}

std::wstring GetWindowsBuildInfo() {
  static constexpr const char* kKey =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const std::string text = RegistryHelper::readValue(kKey, "BuildBranch") + "," +
                           RegistryHelper::readValue(kKey, "CurrentBuildNumber") + "," +
                           RegistryHelper::readValue(kKey, "DisplayVersion");
  return base::utf8_to_wide(text);
}

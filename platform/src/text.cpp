/*
 * Converts text between UTF-8 and UTF-16, from CP1252 to UTF-8, and folds UTF-8 text to upper
 * case. Input that is UTF-8 is read through next_code_point, which turns malformed bytes into
 * U+FFFD instead of failing, and code points are written back through append_utf8. CP1252 input
 * goes through iconv instead. The only state kept between calls is the locale that fold_case uses.
 */
#include "platform/text.h"

#include <cerrno>
#include <iconv.h>
#include <locale.h>
#include <wctype.h>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i; malformed bytes give U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int extra;
  char32_t cp;
  if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return kReplacement;
    auto c = static_cast<unsigned char>(s[i]);
    // The byte that breaks a sequence is not consumed, so it is decoded afresh: E2 41 gives U+FFFD
    // and then 'A'.
    if ((c & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  // Smallest code point allowed for each count of extra bytes. C0 80 decodes to 0, which is below
  // 0x80, so this overlong form becomes U+FFFD.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Made on first use and kept for the life of the process. It is null if the locale cannot be made,
// and fold_case then changes ASCII letters only.
locale_t utf8_locale() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600, which gives the pair D83D DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // Skips the low half just used; a half without its partner takes the next branch and becomes
      // U+FFFD.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
      ++i;
      continue;
    }
    char32_t cp = next_code_point(s, i);
    if (loc) cp = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc));
    append_utf8(out, cp);
  }
  return out;
}

std::string ansi_to_utf8(std::string_view s) {
  if (s.empty()) return {};
  iconv_t cd = ::iconv_open("UTF-8", "CP1252");
  // A converter that cannot be opened gives an empty string, the same result as empty input.
  if (cd == iconv_t(-1)) return {};
  std::string out;
  std::string in_copy(s);
  char* in = in_copy.data();
  size_t in_left = in_copy.size();
  char buf[512];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, size_t(o - buf));
    // E2BIG only means that buf is full: the loop goes on with the input iconv has left.
    if (r == size_t(-1) && errno != E2BIG) {
      // Bytes the code page leaves undefined become U+FFFD, as the system
      // conversion does.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace platform

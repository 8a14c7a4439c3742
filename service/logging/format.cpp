#include "logging/format.h"

#include <sys/types.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "logging/logging.h"

namespace base::detail {
namespace {

// Width and precision beyond this are taken as this: messages are cut far
// below it anyway, and it bounds the scratch a conversion needs.
constexpr int kMaxField = 1 << 20;

// Length prefixes as parsed. "I64" and "q" count as kLL and a bare "I" as kZ, while "I32" stays
// kNone, a plain int.
enum class Len { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kLD, kW };

// Ch is the element type of the format. For wchar_t, out receives characters; for char, it
// receives one byte per element, so the text in it is still encoded.
template <class Ch>
struct Formatter {
  static constexpr bool kWide = sizeof(Ch) == sizeof(wchar_t);
  std::wstring& out;

  // Taking the byte as unsigned keeps values from 0x80 up from becoming negative wide characters.
  void byte(unsigned char b) { out += wchar_t(b); }

  void narrow_text(const char* s, size_t n, std::wstring& to) {
    if constexpr (kWide) {
      to += utf8_to_wide(std::string(s, n));
    } else {
      for (size_t i = 0; i < n; ++i) to += wchar_t(static_cast<unsigned char>(s[i]));
    }
  }
  void wide_text(const wchar_t* s, size_t n, std::wstring& to) {
    if constexpr (kWide) {
      to.append(s, n);
    } else {
      for (unsigned char b : wide_to_utf8(std::wstring(s, n))) to += wchar_t(b);
    }
  }

  // The fill is spaces even under the 0 flag. Width counts elements of piece, which are bytes in
  // the narrow form: an é from a wide argument takes two there, so a width of 4 adds two spaces.
  void pad(const std::wstring& piece, int width, bool left) {
    const size_t fill = width > 0 && size_t(width) > piece.size() ? size_t(width) - piece.size() : 0;
    if (!left) out.append(fill, L' ');
    out += piece;
    if (left) out.append(fill, L' ');
  }

  // One numeric conversion through the C library, which knows the locale.
  template <class T>
  void number(const std::string& spec, int width, int prec, T value) {
    // Room for width and precision plus 512 for the rest: the largest double printed with %f has
    // 309 digits before the point. Without a positive width or precision the stack buffer is
    // enough.
    const size_t size = size_t(width > 0 ? width : 0) + size_t(prec > 0 ? prec : 0) + 512;
    if constexpr (kWide) {
      wchar_t wspec[64];
      size_t k = 0;
      for (; k < spec.size() && k + 1 < std::size(wspec); ++k) wspec[k] = wchar_t(spec[k]);
      wspec[k] = 0;
      wchar_t small[512];
      std::wstring big;
      wchar_t* buf = small;
      if (size > std::size(small)) {
        big.resize(size);
        buf = big.data();
      }
      const int n = std::swprintf(buf, size, wspec, value);
      if (n > 0) out.append(buf, size_t(n));
    } else {
      char small[512];
      std::string big;
      char* buf = small;
      if (size > sizeof small) {
        big.resize(size);
        buf = big.data();
      }
      const int n = std::snprintf(buf, size, spec.c_str(), value);
      // snprintf returns the length it wanted to write, which can exceed the buffer, so the copy
      // is bounded by size as well.
      for (int i = 0; i < n && size_t(i) < size; ++i) byte(static_cast<unsigned char>(buf[i]));
    }
  }

  // strchr also finds the terminating NUL of set. Without the test for 0, the end of the format
  // would pass as a flag and the parser would run beyond it.
  static bool is(Ch c, const char* set) { return c != 0 && std::strchr(set, char(c)) != nullptr; }

  // Digits past the limit are still consumed but no longer added, so v cannot overflow:
  // 99999999999 stops growing at 9999999 and returns kMaxField.
  static int field(const Ch*& f) {
    long v = 0;
    while (*f >= '0' && *f <= '9') {
      if (v < kMaxField) v = v * 10 + long(*f - '0');
      ++f;
    }
    return int(v < kMaxField ? v : kMaxField);
  }

  // Uses up ap, so the caller must not read further arguments from it afterwards.
  void run(const Ch* f, va_list ap) {
    while (*f) {
      if (*f != '%') {
        if constexpr (kWide)
          out += *f;
        else
          byte(static_cast<unsigned char>(*f));
        ++f;
        continue;
      }
      const Ch* start = f++;
      if (*f == '%') {
        out += L'%';
        ++f;
        continue;
      }
      std::string flags;
      bool left = false;
      while (is(*f, "-+ #0'")) {
        if (*f == '-') left = true;
        flags += char(*f++);
      }
      int width = -1;
      if (*f == '*') {
        ++f;
        width = va_arg(ap, int);
        // As in C, a negative width means left alignment with its absolute value. INT32_MIN has no
        // positive counterpart in an int, so it goes straight to the limit.
        if (width < 0) {
          left = true;
          flags += '-';
          width = width == INT32_MIN ? kMaxField : -width;
        }
        if (width > kMaxField) width = kMaxField;
      } else if (*f >= '0' && *f <= '9') {
        width = field(f);
      }
      int prec = -1;
      if (*f == '.') {
        ++f;
        if (*f == '*') {
          ++f;
          prec = va_arg(ap, int);
          // A negative precision argument counts as none given.
          if (prec < 0) prec = -1;
          if (prec > kMaxField) prec = kMaxField;
        } else {
          prec = field(f);
        }
      }
      Len len = Len::kNone;
      if (*f == 'h') {
        ++f;
        len = Len::kH;
        if (*f == 'h') ++f, len = Len::kHH;
      } else if (*f == 'l') {
        ++f;
        len = Len::kL;
        if (*f == 'l') ++f, len = Len::kLL;
      } else if (*f == 'q') {
        ++f, len = Len::kLL;
      } else if (*f == 'L') {
        ++f, len = Len::kLD;
      } else if (*f == 'j') {
        ++f, len = Len::kJ;
      } else if (*f == 'z') {
        ++f, len = Len::kZ;
      } else if (*f == 't') {
        ++f, len = Len::kT;
      } else if (*f == 'w') {
        ++f, len = Len::kW;
      } else if (*f == 'I') {
        if (f[1] == '6' && f[2] == '4') {
          f += 3, len = Len::kLL;
        } else if (f[1] == '3' && f[2] == '2') {
          f += 3;
        } else {
          ++f, len = Len::kZ;
        }
      }
      const Ch conv = *f;
      // The format ended inside a conversion: nothing is printed for it.
      if (conv == 0) break;
      ++f;

      std::string spec = "%" + flags;
      if (width >= 0) spec += std::to_string(width);
      if (prec >= 0) spec += "." + std::to_string(prec);

      switch (char(conv)) {
        case 'd':
        case 'i': {
          // The argument is fetched in its promoted type, cut to the named length, then widened,
          // so one "lld" prints them all. %hhd with 300 gives 44.
          long long v;
          switch (len) {
            case Len::kHH: v = static_cast<signed char>(va_arg(ap, int)); break;
            case Len::kH: v = static_cast<short>(va_arg(ap, int)); break;
            case Len::kL: v = va_arg(ap, long); break;
            case Len::kLL: v = va_arg(ap, long long); break;
            case Len::kJ: v = va_arg(ap, intmax_t); break;
            case Len::kZ: v = va_arg(ap, ssize_t); break;
            case Len::kT: v = va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, int); break;
          }
          number(spec + "lld", width, prec, v);
          break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
          // Fetched as unsigned before widening, so %x of an int -1 prints eight f, not sixteen.
          unsigned long long v;
          switch (len) {
            case Len::kHH: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            case Len::kH: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case Len::kL: v = va_arg(ap, unsigned long); break;
            case Len::kLL: v = va_arg(ap, unsigned long long); break;
            case Len::kJ: v = va_arg(ap, uintmax_t); break;
            case Len::kZ: v = va_arg(ap, size_t); break;
            case Len::kT: v = static_cast<unsigned long long>(va_arg(ap, ptrdiff_t)); break;
            default: v = va_arg(ap, unsigned); break;
          }
          number(spec + "ll" + char(conv), width, prec, v);
          break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
          if (len == Len::kLD)
            number(spec + "L" + char(conv), width, prec, va_arg(ap, long double));
          else
            number(spec + char(conv), width, prec, va_arg(ap, double));
          break;
        case 'c':
        case 'C':
        case 's':
        case 'S': {
          const bool text = conv == 's' || conv == 'S';
          // An explicit h, l or w decides. Otherwise the lower-case letter means the format's own
          // kind of text and the capital the other: %s is wide in a wide format and narrow in a
          // narrow one, %S the reverse.
          bool wide;
          if (len == Len::kH || len == Len::kHH)
            wide = false;
          else if (len == Len::kL || len == Len::kW)
            wide = true;
          else
            wide = kWide ? (conv == 's' || conv == 'c') : (conv == 'S' || conv == 'C');
          std::wstring piece;
          if (!text && wide) {
            const wchar_t c = wchar_t(va_arg(ap, wint_t));
            wide_text(&c, 1, piece);
          } else if (!text) {
            piece += wchar_t(static_cast<unsigned char>(va_arg(ap, int)));
          } else if (wide) {
            const wchar_t* s = va_arg(ap, const wchar_t*);
            if (!s) s = L"(null)";
            // Precision counts units of the argument, before wide_text converts them.
            size_t n = 0;
            while (s[n] && (prec < 0 || n < size_t(prec))) ++n;
            wide_text(s, n, piece);
          } else {
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            size_t n = 0;
            while (s[n] && (prec < 0 || n < size_t(prec))) ++n;
            narrow_text(s, n, piece);
          }
          pad(piece, width, left);
          break;
        }
        // Sixteen upper-case digits without "0x", where the C library's own %p may look different:
        // 0x7FFE prints as 0000000000007FFE.
        case 'p': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(va_arg(ap, void*)));
          std::wstring piece;
          narrow_text(buf, std::strlen(buf), piece);
          pad(piece, width, left);
          break;
        }
        // The pointer is still taken from the list, so that the following conversions find their
        // own arguments.
        case 'n':
          // Never writes through an argument.
          (void)va_arg(ap, void*);
          break;
        // No value is taken for an unknown letter, so "%5y" comes out unchanged.
        default:
          // Not a conversion: printed as written.
          for (const Ch* p = start; p < f; ++p) {
            if constexpr (kWide)
              out += *p;
            else
              byte(static_cast<unsigned char>(*p));
          }
          break;
      }
    }
  }
};

}  // namespace

// The result is appended; what out already holds stays in front of it.
void format_windows(const wchar_t* format, va_list ap, std::wstring& out) {
  Formatter<wchar_t>{out}.run(format, ap);
}

void format_windows(const char* format, va_list ap, std::wstring& out) {
  Formatter<char>{out}.run(format, ap);
}

}  // namespace base::detail

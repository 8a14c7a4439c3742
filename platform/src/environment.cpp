/*
 * Looks up environment variables, ignoring letter case when the exact name is missing, and expands
 * %NAME% references in text through the same lookup.
 */
#include "platform/environment.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace platform {

std::string get_environment(std::string_view name, bool* found) {
  if (found) *found = false;
  if (name.empty() || name.find('=') != std::string_view::npos) return {};
  std::string n(name);
  if (const char* v = std::getenv(n.c_str())) {
    if (found) *found = true;
    return v;
  }
  // An exact match has already won above; here the first entry equal but for case is taken. Equal
  // name lengths are required, so PATH does not match PATHEXT.
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || static_cast<size_t>(eq - *e) != n.size()) continue;
    if (::strncasecmp(*e, n.c_str(), n.size()) == 0) {
      if (found) *found = true;
      return eq + 1;
    }
  }
  return {};
}

std::string expand_environment_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    bool found = false;
    std::string value = get_environment(text.substr(open + 1, close - open - 1), &found);
    // An unknown name keeps its percent signs: "%%" stays as it is, since an empty name is never
    // found. Inserted values are not scanned again.
    if (found)
      out += value;
    else
      out.append(text.substr(open, close - open + 1));
    i = close + 1;
  }
  return out;
}

}  // namespace platform

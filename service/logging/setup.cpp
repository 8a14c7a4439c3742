#include <clocale>
#include <locale>

#include "logging/logging.h"

bool SetUpServiceLogging(bool to_file) {
  // The user's default locale for streams and the C runtime; a locale the
  // system does not know (a bad LANG) must not stop the service.
  try {
    std::locale::global(std::locale(""));
  } catch (const std::exception&) {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
  }
  LoggingSettings settings;
  settings.min_log_level = LS_VERBOSE;
  if (to_file) {
    settings.destinations = LOG_TO_FILE;
    settings.log_dir = L"C:\\QorvakTest";
  } else {
    settings.destinations = LOG_TO_MEMORY;
  }
  return InitLogging(settings);
}

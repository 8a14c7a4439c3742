/*
 * Changes environment variables and puts back, at destruction, the state each had before the
 * object first touched it.
 */
#include "test_env.h"

#include <algorithm>
#include <cstdlib>

namespace qktest {

void ScopedEnv::remember(const std::string& name) {
  // Only the first touch is recorded, so setting a variable twice still restores what stood before
  // the first set.
  for (const auto& s : saved_)
    if (s.first == name) return;
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

}  // namespace qktest

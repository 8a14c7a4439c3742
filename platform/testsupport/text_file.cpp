/*
 * Reads and writes whole files in binary mode, and copies the regular files of QK_MODELS_DIR into
 * the configuration folder below a state root.
 */
#include "text_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qktest {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
}

bool install_models(const std::string& root) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(root) / "C/Windows/System32/QorvakConfig";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  bool ok = false;
  for (const auto& entry : fs::directory_iterator(QK_MODELS_DIR, ec)) {
    if (!entry.is_regular_file()) continue;
    if (!fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing, ec))
      return false;
    ok = true;
  }
  // ok is still false when the folder could not be opened or held no regular file, so having
  // copied nothing counts as failure.
  return ok && !ec;
}

}  // namespace qktest

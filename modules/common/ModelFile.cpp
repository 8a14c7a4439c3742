#include "ModelFile.h"

#include <climits>
#include <cstdio>

#include "log.h"
#include "platform/paths.h"

namespace qk::common {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Length of an open file; -1 when it has none that fits 32 bits.
long file_length(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(f);
  if (size < 0 || size > long(INT32_MAX) || std::fseek(f, 0, SEEK_SET) != 0) return -1;
  return size;
}

}  // namespace

ModelImage read_model_file(const std::string& path) {
  ModelImage image;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(platform::native_path(path).c_str(), "rb"));
  const long size = f ? file_length(f.get()) : -1;
  if (size < 0) {
    log_error("cannot open model file : %s!\n", path.c_str());
    return image;
  }
  // aligned_alloc wants a whole number of alignment units.
  const size_t block = (size_t(size) + kModelImageAlign) / kModelImageAlign * kModelImageAlign;
  image.data.reset(static_cast<uint8_t*>(std::aligned_alloc(kModelImageAlign, block)));
  if (!image.data) {
    log_error("model realloc memory failed!");
    return image;
  }
  if (std::fread(image.data.get(), 1, size_t(size), f.get()) != size_t(size)) {
    // A file that cannot be read whole (a folder, a read error) is as
    // unusable as one that cannot be opened.
    log_error("cannot open model file : %s!\n", path.c_str());
    image.data.reset();
    return image;
  }
  image.size = size_t(size);
  return image;
}

}  // namespace qk::common

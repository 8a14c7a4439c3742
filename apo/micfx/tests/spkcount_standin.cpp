// A stand-in of the speaker-count library for the detector's tests: the
// counts it answers are scripted, and it records what the caller did.
//   QK_SPKCOUNT_SCRIPT  counts, comma-separated, one per process call (-1
//                       after the last);
//   QK_SPKCOUNT_LOG     file that receives one line per call;
//   QK_SPKCOUNT_NULL    when set, init returns no parameter block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Block {
  int32_t magic;
  int32_t reserved;
  int32_t staTime;    // offset 8, set by the caller
  float threshold;    // offset 12, set by the caller
  size_t next;        // script position
  std::vector<int32_t>* script;
};
static_assert(offsetof(Block, staTime) == 8 && offsetof(Block, threshold) == 12);

void record(const char* fmt, double a = 0, double b = 0) {
  const char* path = std::getenv("QK_SPKCOUNT_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, fmt, a, b);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* qorvak_distin_init(float distance) {
  record("init %.3f", distance);
  if (std::getenv("QK_SPKCOUNT_NULL")) return nullptr;
  auto* b = new Block{0x51534b43, 0, -1, -1.0f, 0, new std::vector<int32_t>};
  if (const char* s = std::getenv("QK_SPKCOUNT_SCRIPT")) {
    std::string text = s;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(',', at);
      if (end == std::string::npos) end = text.size();
      b->script->push_back(std::atoi(text.substr(at, end - at).c_str()));
      at = end + 1;
    }
  }
  return b;
}

__attribute__((visibility("default"))) int qorvak_distin_config(void* handle) {
  auto* b = static_cast<Block*>(handle);
  record("config %.0f %.1f", b->staTime, b->threshold);
  return 0;
}

__attribute__((visibility("default"))) void qorvak_distin_reset(void*) { record("reset"); }

__attribute__((visibility("default"))) void qorvak_distin_free(void* handle) {
  auto* b = static_cast<Block*>(handle);
  record("free");
  delete b->script;
  delete b;
}

// Answers the next scripted count; the block's first sample of each plane
// is recorded so that a test can tell which audio arrived.
__attribute__((visibility("default"))) void qorvak_distin_process(void* handle, float* block,
                                                                 int32_t* result) {
  auto* b = static_cast<Block*>(handle);
  record("process %.6f %.6f", block[0], block[480]);
  if (b->next < b->script->size()) *result = (*b->script)[b->next++];
}

}

// A stand-in task engine that records what the keyword-spotting APO asks of
// it, one line per call, in $QORVAK_ROOT/voxpipe_record.txt, and passes the
// near block through. Built a second time without qorvak_set_far_channels
// (QK_LACK_FAR_CHANNELS): the APO's binding must fail on it.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define QK_STANDIN extern "C" __attribute__((visibility("default")))

namespace {

int g_task;

void Record(const std::string& line) {
  const char* root = std::getenv("QORVAK_ROOT");
  if (!root) return;
  if (FILE* f = std::fopen((std::string(root) + "/voxpipe_record.txt").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

QK_STANDIN void* qorvak_new_qktask(const char* key, int async) {
  Record(std::string("new_qktask ") + (key ? key : "(null)") + " " + std::to_string(async));
  return &g_task;
}
QK_STANDIN void qorvak_reset_pipeline(void*, const char* text) { Record(std::string("reset_pipeline ") + text); }
QK_STANDIN void qorvak_set_samplerate(void*, int rate) { Record("set_samplerate " + std::to_string(rate)); }
QK_STANDIN void qorvak_set_channels(void*, int channels) { Record("set_channels " + std::to_string(channels)); }
#ifndef QK_LACK_FAR_CHANNELS
QK_STANDIN void qorvak_set_far_channels(void*, int channels) {
  Record("set_far_channels " + std::to_string(channels));
}
#endif
QK_STANDIN void qorvak_set_far_samplerate(void*, int rate) { Record("set_far_samplerate " + std::to_string(rate)); }
QK_STANDIN int qorvak_audio_process_float(void*, const float* near, size_t count, const float*, size_t far_count,
                                          float* out) {
  Record("process " + std::to_string(count) + " " + std::to_string(far_count));
  std::memcpy(out, near, count * sizeof(float));
  return int(count);
}

// A stand-in for the four-microphone keyword engine, for tests only: it
// records the calls and the record it was configured with, and writes the
// mean of the four microphones (planar layout) as its output.
#include <cstdlib>
#include <cstring>

#include "standin_calls.h"

using qk::wake4::Wake4Aiot;

namespace {
StandinCalls g_calls;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) Wake4Aiot* qorvak_aiot_init() {
  ++g_calls.init;
  auto* a = static_cast<Wake4Aiot*>(std::calloc(1, sizeof(Wake4Aiot)));
  if (a) a->state = std::malloc(16);
  return a;
}
__attribute__((visibility("default"))) void qorvak_aiot_config(Wake4Aiot* a) {
  ++g_calls.config;
  g_calls.configured = *a;
}
__attribute__((visibility("default"))) int qorvak_aiot_test(Wake4Aiot*, const float* in, int len, float* out,
                                                            int layout, int count) {
  ++g_calls.test;
  g_calls.last_len = len;
  g_calls.last_layout = layout;
  g_calls.last_count = count;
  std::memcpy(g_calls.last_in, in, sizeof g_calls.last_in);
  for (int i = 0; i < 160; ++i) out[i] = 0.25f * (in[i] + in[160 + i] + in[320 + i] + in[480 + i]);
  return 1;
}
__attribute__((visibility("default"))) void qorvak_aiot_free(Wake4Aiot* a) {
  ++g_calls.free;
  if (!a) return;
  std::free(a->state);
  std::free(a);
}
// The record of calls, for the tests.
__attribute__((visibility("default"))) const void* standin_calls() { return &g_calls; }
}

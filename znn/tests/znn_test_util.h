// Helpers of the runtime tests: graphs built from writer images, with the
// runtime's standard-output messages captured.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zm2_writer.h"
#include "znn/graph.h"
#include "znn/znn.h"

namespace zm2test {

inline constexpr uint16_t kOpCopy = 105;

inline void start_capture() { testing::internal::CaptureStdout(); }
inline std::string stop_capture() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// A graph that owns its image; creation messages are kept in `log`.
class TestGraph {
 public:
  explicit TestGraph(std::vector<uint8_t> image) : image_(std::move(image)) {
    start_capture();
    g_ = znn_create(image_.data(), image_.size());
    log = stop_capture();
  }
  ~TestGraph() {
    if (g_) {
      start_capture();
      znn_release(g_);
      stop_capture();
    }
  }
  TestGraph(const TestGraph&) = delete;
  TestGraph& operator=(const TestGraph&) = delete;

  znn_graph* get() const { return g_; }
  znn_graph_ctx& ctx() const { return g_->ctx; }
  uint16_t state() const { return g_->ctx.state; }

  // One frame; its messages are kept in `run_log`.
  uint16_t run() {
    start_capture();
    uint16_t r = znn_run(g_);
    run_log = stop_capture();
    return r;
  }

  template <typename T>
  const T* output(int index) const {
    return static_cast<const T*>(get_graph_output_ptr(g_, index));
  }

  std::string log;
  std::string run_log;

 private:
  std::vector<uint8_t> image_;
  znn_graph* g_ = nullptr;
};

inline std::vector<uint8_t> s16_bytes(const std::vector<int16_t>& v) { return bytes_of(v); }

}  // namespace zm2test

// Helpers of the runtime's tests: run a written network, set a setting.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ir_writer.h"

namespace irtest {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

inline void fill(ovrt::Tensor t, const std::vector<float>& v) {
  ASSERT_EQ(t.get_size(), v.size());
  std::copy(v.begin(), v.end(), t.data<float>());
}

inline std::vector<float> values(const ovrt::Tensor& t) {
  return std::vector<float>(t.data<float>(), t.data<float>() + t.get_size());
}

// Reads the written network, feeds its inputs in order, runs one infer and
// gives every output.
inline std::vector<std::vector<float>> run_once(const IrWriter& w, const std::vector<std::vector<float>>& inputs) {
  ovrt::Core core;
  auto compiled = core.compile_model(core.read_model(w.xml(), w.weights_tensor()), "CPU");
  auto req = compiled.create_infer_request();
  for (size_t i = 0; i < inputs.size(); ++i) fill(req.get_input_tensor(i), inputs[i]);
  req.infer();
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < compiled.outputs().size(); ++i) out.push_back(values(req.get_output_tensor(i)));
  return out;
}

inline void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

}  // namespace irtest

// libFuzzer target of the IR reader: the input is IR text, a NUL byte, then
// the weights. Any outcome but a model or an ovrt::Exception is a finding;
// models small enough are also compiled and run once.
#include <cstring>
#include <string>

#include "ovrt/ovrt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* sep = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const uint8_t* end = sep ? sep : data + size;
  std::string xml(reinterpret_cast<const char*>(data), size_t(end - data));
  size_t wn = sep ? size - size_t(sep + 1 - data) : 0;
  ovrt::Tensor weights(ovrt::element::u8, {wn});
  if (wn) std::memcpy(weights.data(), sep + 1, wn);
  static ovrt::Core core;
  try {
    auto model = core.read_model(xml, weights);
    size_t total = 0;
    for (auto& p : model->inputs()) total += p.get_shape().empty() ? 1 : ovrt::shape_size(p.get_shape());
    for (auto& p : model->outputs()) total += p.get_shape().empty() ? 1 : ovrt::shape_size(p.get_shape());
    if (total <= 4096 && xml.size() <= 8192) {
      auto req = core.compile_model(model, "CPU").create_infer_request();
      req.infer();
      req.infer();
    }
  } catch (const ovrt::Exception&) {
  }
  return 0;
}

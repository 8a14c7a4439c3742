// Node descriptor of one pipeline module: its name, how many outputs of
// the node before it it consumes, what it outputs and the parameter text
// that becomes its "param" object.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace micfx {

class BaseModule {
 public:
  virtual ~BaseModule() = default;

  virtual std::string GetModuleName() const = 0;
  virtual int GetFrameMs() const { return 10; }
  virtual bool NeedLoad() const { return true; }
  virtual bool NeedCallback() const { return false; }
  virtual std::string GetParam() const { return m_param; }
  virtual std::vector<std::string> GetDepends() const { return m_depends; }
  // Outputs of the previous node taken when no dependency was set.
  virtual int GetInputNum() const { return 1; }
  virtual std::vector<std::string> GetOutputs() const = 0;

  BaseModule& AddDepend(const std::string& depend) {
    m_depends.push_back(depend);
    return *this;
  }
  void SetParam(const std::string& param) { m_param = param; }

 private:
  std::vector<std::string> m_depends;
  std::string m_param;
};

using ModulePtr = std::shared_ptr<BaseModule>;

}  // namespace micfx

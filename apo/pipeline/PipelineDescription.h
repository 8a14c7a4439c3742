// One processing chain: its nodes in run order and the records every
// pipeline document carries; WritePipelineDescription turns it into the
// document.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "BaseModule.h"

namespace micfx {

struct common_param {
  int32_t samplerate = 0;
  int32_t mic_num = 0;
  int32_t ref_num = 0;
  int32_t out_num = 0;  // not written into the document
  int32_t ori_frame_ms = 0;
  int32_t fb_scale_factor = 0;
  int32_t fb_item_scale_factor = 0;
};

struct io_desc {
  int32_t data_type = 1;  // 0 "i16", 1 "f32"
  std::string mic_input_file;
  std::string ref_input_file;
  std::string output_file;
};

// Takes the writer's one line (a node list it cannot satisfy); each APO
// library points it at its own log.
using WriterLogSink = void (*)(const char* line);

// The sink of descriptions that have none of their own (none: dropped).
void SetWriterLogSink(WriterLogSink sink);

// The records and nodes are the caller's and must outlive every write.
class PipelineDescription {
 public:
  PipelineDescription& SetLogSink(WriterLogSink sink) {
    m_logSink = sink;
    return *this;
  }
  PipelineDescription& SetIoDesc(const io_desc* desc) {
    m_ioDesc = desc;
    return *this;
  }
  PipelineDescription& SetCommonParam(const common_param* param) {
    m_commonParam = param;
    return *this;
  }
  PipelineDescription& AddModule(const ModulePtr& node) {
    m_modules.push_back(node);
    return *this;
  }
  // Reads the whole file into merge_params; a file that cannot be opened
  // (or is not a regular file) leaves it unchanged.
  bool LoadMergeParams(const std::string& path);

  const io_desc* IoDesc() const { return m_ioDesc; }
  const common_param* CommonParam() const { return m_commonParam; }
  const std::vector<ModulePtr>& Modules() const { return m_modules; }
  WriterLogSink LogSink() const { return m_logSink; }

  std::string merge_params;

 private:
  const io_desc* m_ioDesc = nullptr;
  const common_param* m_commonParam = nullptr;
  std::vector<ModulePtr> m_modules;
  WriterLogSink m_logSink = nullptr;
};

// The pipeline document of the description, or the empty text when a
// record is missing, the node list is empty or a node needs more implicit
// dependencies than the node before it offers.
std::string WritePipelineDescription(const PipelineDescription& desc);

}  // namespace micfx

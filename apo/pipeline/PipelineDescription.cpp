/*
 * Writes a chain of module nodes as one JSON text, streaming the pieces in a fixed order: common
 * parameters, file description, optional merge text, then one entry per node. Where a node names
 * no dependencies, its inputs come from the outputs of the node before it, so list order is part
 * of the result. Merge text and node parameters go in as they are and must already be JSON.
 */
#include "PipelineDescription.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace micfx {

bool PipelineDescription::LoadMergeParams(const std::string& path) {
  // A folder opens on Linux but not on Windows; both count as no file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  // An empty file still counts as loaded: merge_params becomes empty, and the writer then leaves
  // the key out.
  text << in.rdbuf();
  merge_params = text.str();
  return true;
}

namespace {

// Atomic so that the sink can be set while another thread writes a description; the release store
// pairs with the acquire load in the writer.
std::atomic<WriterLogSink> g_sink{nullptr};

// Items are not escaped, so port and dependency names must hold no quote or backslash.
void write_quoted_list(std::ostringstream& out, const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out << ',';
    out << '"' << items[i] << '"';
  }
}

// File names may hold backslashes or quotes: written as JSON strings.
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

void SetWriterLogSink(WriterLogSink sink) { g_sink.store(sink, std::memory_order_release); }

std::string WritePipelineDescription(const PipelineDescription& desc) {
  const common_param* cp = desc.CommonParam();
  const io_desc* io = desc.IoDesc();
  const auto& modules = desc.Modules();
  if (!cp || !io || modules.empty()) {
    std::printf("error!!!comm_param=%p,io_desc:%p,modules is null\n",
                static_cast<const void*>(cp), static_cast<const void*>(io));
    return {};
  }
  std::ostringstream out;
  out << "{" << "\"common_param\":" << "{";
  out << "\"samplerate\" : " << cp->samplerate << ",";
  out << "\"mic_num\" : " << cp->mic_num << ",";
  out << "\"ref_num\" : " << cp->ref_num << ",";
  out << "\"ori_frame_ms\" : " << cp->ori_frame_ms << ",";
  out << "\"fb_item_scale_factor\" : " << cp->fb_item_scale_factor << ",";
  out << "\"fb_scale_factor\" : " << cp->fb_scale_factor << "},";
  out << "\"io_desc\" :" << "{";
  out << "\"mic_input_file\" : " << json_string(io->mic_input_file) << ",";
  out << "\"ref_input_file\" : " << json_string(io->ref_input_file) << ",";
  out << "\"output_file\" : " << json_string(io->output_file) << ",";
  out << "\"data_type\" : \"" << (io->data_type == 0 ? "i16" : "f32") << "\"},";
  if (!desc.merge_params.empty()) out << "\"merge_params\" :" << desc.merge_params << ",";
  out << "\"modules_params\" : " << "[";
  for (size_t n = 0; n < modules.size(); ++n) {
    const BaseModule& node = *modules[n];
    out << "{" << "\"depend\" : " << "[";
    const std::vector<std::string> depends = node.GetDepends();
    if (!depends.empty()) {
      write_quoted_list(out, depends);
    } else if (n == 0) {
      // The first node has nothing before it, so its list holds one empty name instead of being
      // empty.
      out << "\"\"";
    } else {
      // A prefix is taken: after VoipAECModule, which offers three outputs, a node wanting one
      // gets only output_linear and a node wanting three gets them all.
      const std::vector<std::string> offered = modules[n - 1]->GetOutputs();
      const int wanted = node.GetInputNum();
      // The sign is tested before the cast, as a negative count would turn into a huge size_t. A
      // node wanting 4 after one offering 2 ends the whole write with the empty text.
      if (wanted < 0 || size_t(wanted) > offered.size()) {
        const WriterLogSink sink = desc.LogSink() ? desc.LogSink() : g_sink.load(std::memory_order_acquire);
        if (sink) {
          char line[512];
          std::snprintf(line, sizeof line, "[WritePipelineDescription] %s needs %d inputs, %s offers %d",
                        node.GetModuleName().c_str(), wanted, modules[n - 1]->GetModuleName().c_str(),
                        int(offered.size()));
          sink(line);
        }
        return {};
      }
      write_quoted_list(out, {offered.begin(), offered.begin() + wanted});
    }
    out << "]," << "\"output\" : " << "[";
    const std::vector<std::string> outputs = node.GetOutputs();
    if (outputs.empty())
      out << "\"\"";
    else
      write_quoted_list(out, outputs);
    out << "],";
    out << "\"module_name\" : \"" << node.GetModuleName() << "\",";
    out << "\"module_frame_ms\" : " << node.GetFrameMs() << ",";
    out << "\"needLoad\" : " << (node.NeedLoad() ? "true" : "false") << ",";
    out << "\"needCallback\" : " << (node.NeedCallback() ? "true" : "false") << ",";
    const std::string param = node.GetParam();
    out << "\"param\" : " << (param.empty() ? "{}" : param);
    out << "}";
    if (n + 1 < modules.size()) out << ",";
  }
  out << "]" << "}";
  return out.str();
}

}  // namespace micfx

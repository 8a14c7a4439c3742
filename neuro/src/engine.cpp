/*
 * Runs single frames through an engine's network and manages the state that the network carries
 * between them. For a usable frame, process_frame lets the strategy write the input tensors, runs
 * the request and lets the strategy read the outputs. Missing buffers, an engine that is not
 * ready, warm-up and a failed inference give the neutral output instead. The mode table supplies
 * warm-up length and mask use. Nothing here locks an engine, so frames, resets and embedding
 * changes on one engine must not overlap.
 */
#include "engine.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "mode_table.h"
#include "neuro_log.h"
#include "platform/clock.h"

namespace neuro {

std::atomic<int> g_disable_nn{0};

namespace {

// Variable states of the request; none when the engine never got one.
std::vector<ovrt::VariableState> query_states(Engine& e) {
  if (!e.compiled_model) return {};
  try {
    return e.infer_request.query_state();
  } catch (const std::exception&) {
    // A failed query counts as having no states, so the resets that loop over the result do
    // nothing instead of throwing.
    return {};
  }
}

void reset_all_states(Engine& e) {
  for (auto& s : query_states(e)) s.reset();
}

int warmup_frames(int mode) {
  const ModeEntry* m = find_mode(mode);
  return m ? m->warmup_frames : 0;
}

// A strategy that may write a mask needs a mask buffer.
bool mask_needed(const Engine& e) {
  const ModeEntry* m = find_mode(e.algorithm_mode);
  if (!m) return false;
  switch (m->mask) {
    case MaskUse::Never: return false;
    case MaskUse::Always: return true;
    case MaskUse::UnlessTeams: return e.test_mode != "teams";
  }
  return false;
}

}  // namespace

qorvak_vpu_inference_engine::qorvak_vpu_inference_engine() {
  switch_log_on_by_folders();
  write_log(kEngineUnit, __LINE__, this, true, "new qorvak_vpu_inference_engine");
}

qorvak_vpu_inference_engine::~qorvak_vpu_inference_engine() {
  write_log(kEngineUnit, __LINE__, this, true, "delete qorvak_vpu_inference_engine");
  // The strategy may hold tensors of the request; it goes first.
  current_algorithm_strategy.reset();
}

void fill_neutral_output(float* mask_out, int* out_flag, int* out_kind) {
  if (mask_out)
    for (int i = 0; i < kMaskBins; ++i) mask_out[i] = 1.0f;
  if (out_flag) *out_flag = 0;
  if (out_kind) *out_kind = 1;
}

void process_frame(Engine& e, float* mask_out, float* spec_out, const float* in, int channels,
                   int channel_stride, int* out_flag, int* out_kind) {
  bool missing = !in || !spec_out || (!mask_out && mask_needed(e));
  if (!in || !mask_out || !spec_out) std::fputs("input or output data is null.\n", stderr);
  if (!e.current_algorithm_strategy) {
    write_log(kEngineUnit, __LINE__, &e, false, "current_algorithm_strategy is null pointer!");
    *out_flag = 0;
    *out_kind = 1;
    return;
  }
  // The strategy would read or write through a missing buffer.
  if (missing || !e.ready) {
    fill_neutral_output(mask_out, out_flag, out_kind);
    return;
  }
  Strategy& s = *e.current_algorithm_strategy;
  s.fill_inputs(&e, in, channels, channel_stride);
  // Warm-up frames fill the inputs but skip inference. With warmup_frames 2 (mode 6), the calls
  // that find frame_count at 0 and 1 return the neutral output and the third one runs the network.
  if (e.frame_count < uint32_t(warmup_frames(e.algorithm_mode))) {
    fill_neutral_output(mask_out, out_flag, out_kind);
    ++e.frame_count;
    return;
  }
  // Counted before inference, so a frame whose inference fails advances the count too.
  ++e.frame_count;
  // With inference switched off, read_outputs still runs, on whatever the output tensors hold.
  if (g_disable_nn.load(std::memory_order_relaxed) == 0) {
    try {
      e.infer_request.infer();
      e.infer_request.wait();
      if (e.enable_pc) print_performance_report(e, e.infer_request);
    } catch (const std::exception& ex) {
      write_log(kEngineUnit, __LINE__, &e, true, "infer request failed [ %s ]", ex.what());
      fill_neutral_output(mask_out, out_flag, out_kind);
      return;
    }
  }
  s.read_outputs(&e, mask_out, spec_out, in, out_flag, out_kind);
}

int reset_engine(Engine& e) {
  reset_all_states(e);
  return write_log(kEngineUnit, __LINE__, &e, true, "executable network reset");
}

void set_speaker_embedding(Engine& e, const float* embedding) {
  if (!embedding) {
    write_log(kEngineUnit, __LINE__, &e, false, "speaker voice id pointer is nullptr!");
    return;
  }
  Strategy* s = e.current_algorithm_strategy.get();
  switch (e.algorithm_mode) {
    case 5:
    case 8:
      if (auto* se = dynamic_cast<SpeakerExtractionStrategy*>(s)) se->set_embedding(embedding);
      break;
    case 15:
      // Copies kEmbeddingFloats floats, so the caller's buffer must hold at least 512 of them.
      std::memcpy(e.speaker_embedding, embedding, sizeof e.speaker_embedding);
      break;
    case 35:
    case 39:
    case 42:
    case 44:
      if (s) s->copy_embedding(embedding);
      break;
    default:
      break;
  }
  // State built up with the previous voice must not carry over. Modes that ignore the embedding
  // are reset as well.
  reset_all_states(e);
}

void reset_filter_states(Engine& e, const std::set<std::string>& names) {
  for (auto& s : query_states(e)) {
    std::string lower = s.get_name();
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Only the state's name is lowered: a state "Mem_A" matches the entry "mem_a", while an entry
    // "Mem_A" matches nothing.
    if (names.empty() || names.count(lower)) {
      s.reset();
      write_log(kEngineUnit, __LINE__, &e, false, "filter state name = %s", s.get_name().c_str());
    }
  }
  write_log(kEngineUnit, __LINE__, &e, false, "reset memory");
}

}  // namespace neuro

/*
 * Maps each algorithm mode to its strategy and installs that strategy in an engine. build_strategy
 * looks up the row, prefers a factory registered for the mode over the row's own, loads the
 * parameter file if the row asks for one and finally checks the strategy against the network's
 * ports. A step that fails clears the engine's ready flag, so process_frame never runs the network
 * for it. The frame code uses the same rows for warm-up and mask rules, so a change to a row
 * affects both loading and processing.
 */
#include "mode_table.h"

#include <exception>
#include <map>

#include "bandwidth_extension/bandwidth_extension_ns.h"
#include "deep_aec/deep_echo_cancellation.h"
#include "engine.h"
#include "neuro_log.h"
#include "headphone_reuse/headphone_reuse.h"
#include "noise_suppression/lstm/convolution.h"
#include "noise_suppression/single_mic_crnn.h"
#include "noise_suppression/tcnn/tcnn_factories.h"
#include "smart_audio_curtain/multi_beam_audio_curtain.h"
#include "speaker_extraction/speaker_extraction_factories.h"
#include "strategy/noise_reduction_cnn_lstm_strategy.h"
#include "strategy/spatial_audio_strategy.h"
#include "strategy/speech_dereverberation.h"
#include "vvad/vvad_noise_suppression.h"

namespace neuro {
namespace {

using PF = ParamFile;
using MU = MaskUse;

// mode, class, takes engine, targets, frames, parameter file, warm-up, mask, factory
const ModeEntry kModes[] = {
    {1, "SingleMicConvolution", false, 0, 0, PF::None, 0, MU::UnlessTeams, new_single_mic_convolution},
    {2, "DualMicConvolution", false, 0, 0, PF::Convolution, 0, MU::UnlessTeams, new_dual_mic_convolution},
    {3, "SingleMicNoDelayConvolution", false, 0, 0, PF::None, 0, MU::Never, new_single_mic_no_delay_convolution},
    {4, "SingleMicConvolution", false, 0, 0, PF::None, 0, MU::UnlessTeams, new_single_mic_convolution},
    {5, "DualSpeakerExtraction", false, 0, 0, PF::SpeakerExtraction, 1, MU::Never, se::make_dual_speaker_extraction},
    {6, "DualMicCNNLSTMNoiseReduction", false, 0, 0, PF::None, 2, MU::Never, new_dual_mic_cnn_lstm},
    {7, "FourMicCNNLSTMNoiseReduction", false, 0, 0, PF::None, 2, MU::Never, new_four_mic_cnn_lstm},
    {8, "FourMicSpeakerExtraction", false, 0, 0, PF::SpeakerExtraction, 1, MU::Never, se::make_four_mic_speaker_extraction},
    {9, "SpeechDereverberation", false, 0, 0, PF::None, 0, MU::Never, new_speech_dereverberation},
    {10, "SingleMicCNNLSTMNoiseReduction", false, 0, 0, PF::None, 2, MU::Never, new_single_mic_cnn_lstm},
    {11, "DeepEchoCancellation", false, 0, 0, PF::EchoCancellation, 0, MU::Never, new_deep_echo_cancellation},
    {12, "SingleDualMicTCNNNoiseReduction", true, 0, 0, PF::None, 2, MU::Never, tcnn::make_single_dual_mic},
    {13, "SingleDualMicTCNNNoiseReduction", true, 0, 0, PF::None, 2, MU::Never, tcnn::make_single_dual_mic},
    {14, "SingleDualMicTCNNNoiseReduction", true, 0, 0, PF::None, 2, MU::Never, tcnn::make_single_dual_mic},
    {15, "DualSpeakerExtractionV2", false, 0, 0, PF::None, 0, MU::Never, se::make_dual_speaker_extraction_v2},
    {16, "SpatialAudio3D4MicNN", false, 0, 0, PF::None, 0, MU::Never, new_spatial_audio_3d_4mic},
    {17, "BandWidthExtensionNS", false, 0, 0, PF::None, 0, MU::Never, new_bandwidth_extension_ns},
    {18, "FourMic3DTCNNNoiseReduction", false, 0, 0, PF::None, 0, MU::Never, tcnn::make_four_mic_3d},
    {19, "SpatialAudio2MicNN", true, 0, 0, PF::None, 0, MU::Never, new_spatial_audio_2mic},
    {20, "FourMic3D60DegTCNNNoiseReduction", true, 0, 0, PF::None, 0, MU::Never, tcnn::make_four_mic_3d_60deg},
    {21, "FourMic3D60DegTCNNNoiseReduction", true, 0, 0, PF::None, 0, MU::Never, tcnn::make_four_mic_3d_60deg},
    {22, "MultipleTargetSpeakerEmbedding", false, 1, 750, PF::None, 0, MU::Never, se::make_multiple_target_embedding},
    {23, "SingleMicTCNNNoiseReduction", false, 0, 0, PF::None, 0, MU::Never, tcnn::make_single_mic},
    {24, "FourMic3DVirtualVoiceZoneTCNNNoiseReduction", true, 0, 0, PF::None, 0, MU::Never, tcnn::make_four_mic_3d_virtual_voice_zone},
    {25, "HeadphoneReusePCmicNoiseIsolation", false, 0, 0, PF::None, 0, MU::Never, new_headphone_reuse_pcmic},
    {26, "VVADVideoNoiseSuppression", false, 0, 0, PF::None, 0, MU::Never, new_vvad_video_noise_suppression},
    {27, "VVADAudioNoiseSuppression", false, 0, 0, PF::None, 0, MU::Never, new_vvad_audio_noise_suppression},
    {28, "ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction", true, 0, 0, PF::None, 0, MU::Never, tcnn::make_three_mic_3d_virtual_voice_zone},
    {29, "MultiBeamAudioCurtain", true, 0, 0, PF::None, 0, MU::Never, new_multi_beam_audio_curtain},
    {30, "DualMic20DegTCNNNoiseReduction", true, 0, 0, PF::None, 2, MU::Never, tcnn::make_dual_mic_20deg},
    {31, "FourMicFixedDistanceVoicePickup", false, 0, 0, PF::None, 0, MU::Never, new_four_mic_fixed_distance_voice_pickup},
    {32, "HeadphoneReuse2StageNoiseIsolation", false, 0, 0, PF::None, 0, MU::Never, new_headphone_reuse_2stage},
    {33, "HeadphoneReuse2StageNoiseIsolation", false, 0, 0, PF::None, 0, MU::Never, new_headphone_reuse_2stage},
    {34, "SpeakerEmbeddingV5", false, 0, 0, PF::None, 0, MU::Never, se::make_speaker_embedding_v5},
    {35, "SingleMicSpeakerExtractionV4", false, 0, 0, PF::None, 0, MU::Never, se::make_single_mic_v4},
    {36, "SingleMic48KNoiseReduction", false, 0, 0, PF::None, 0, MU::Never, tcnn::make_single_mic_48k},
    {37, "HeadphoneReuseNoiseAlignVoiceIsolation", false, 0, 0, PF::None, 0, MU::Never, new_headphone_reuse_noise_align},
    {38, "SpeakerEmbeddingV6", false, 0, 0, PF::None, 0, MU::Never, se::make_speaker_embedding_v6},
    {39, "SingleMicSpeakerExtractionV5", false, 0, 0, PF::None, 0, MU::Never, se::make_single_mic_v5},
    {40, "SingleMicSpeakerExtractionV5Sub", false, 0, 0, PF::None, 0, MU::Never, se::make_single_mic_v5_sub},
    {41, "MultipleTargetSpeakerEmbedding", false, 1, 0, PF::None, 0, MU::Never, se::make_multiple_target_embedding},
    {42, "MultipleTargetSpeakerExtraction", false, 1, 0, PF::None, 0, MU::Never, se::make_multiple_target_extraction},
    {43, "MultipleTargetSpeakerEmbedding", false, 3, 0, PF::None, 0, MU::Never, se::make_multiple_target_embedding},
    {44, "MultipleTargetSpeakerExtraction", false, 3, 0, PF::None, 0, MU::Never, se::make_multiple_target_extraction},
    {45, "SingleTarget2StageSpeakerExtraction", true, 0, 0, PF::None, 0, MU::Never, se::make_single_target_2stage},
    {46, "ThreeTarget2StageSpeakerExtraction", true, 0, 0, PF::None, 0, MU::Never, se::make_three_target_2stage},
    {47, "FourMicOrlaMonitorNoiseReduction", false, 0, 0, PF::None, 0, MU::Never, tcnn::make_four_mic_orla_monitor},
    {48, "AudioVADNoiseSuppression", false, 0, 0, PF::None, 0, MU::Never, new_audio_vad_noise_suppression},
    {49, "SingleTarget3D4Mic2StageSpeakerExtraction", true, 0, 0, PF::None, 0, MU::Never, se::make_single_target_3d4mic_2stage},
    {50, "SingleMicCRNNNoiseReduction", false, 0, 0, PF::None, 0, MU::Never, new_single_mic_crnn},
    {51, "SingleMicICCRNNoiseReduction", false, 0, 0, PF::None, 0, MU::Never, new_single_mic_iccrn},
};
// Checks only the number of rows. find_mode indexes by position, so rows must also stay in mode
// order without gaps, and a new row needs both this count and the limit in find_mode raised.
static_assert(sizeof kModes / sizeof kModes[0] == 51);

// A static inside the function is built on first use, so factories can be registered even while
// other globals are still being initialised. The map has no lock: registering or clearing must not
// overlap with a load on another thread.
std::map<int, TestStrategyFactory>& registered() {
  static std::map<int, TestStrategyFactory> m;
  return m;
}

// Stands in for a class that is not part of this build: every frame gets
// the neutral output.
class UnavailableStrategy final : public Strategy {
 public:
  // Writes no inputs. If the engine is ready, process_frame still runs the network on each frame
  // after warm-up, and only the result is replaced below.
  void fill_inputs(Engine*, const float*, int, int) override {}
  void read_outputs(Engine*, float* mask_out, float*, const float*, int* out_flag, int* out_kind) override {
    fill_neutral_output(mask_out, out_flag, out_kind);
  }
};

// The parameter-file call of the row; -1 when the strategy has no such call.
int load_params(const ModeEntry& m, Strategy& s, const std::string& model_path, const char*& message) {
  // build_strategy treats only 0 as a failure, so -1 lets the load go on. message is set before
  // the call but is used only when the result is 0.
  switch (m.params) {
    case PF::None: return -1;
    case PF::Convolution:
      message = "Failed to load dual mic params.";
      // The cast fails for a registered strategy of another class or for UnavailableStrategy. That
      // counts as having nothing to load, not as an error.
      if (auto* c = dynamic_cast<ConvolutionStrategy*>(&s)) return c->load_params(model_path);
      return -1;
    case PF::SpeakerExtraction:
      message = "Failed to load speaker extraction params.";
      if (auto* c = dynamic_cast<SpeakerExtractionStrategy*>(&s)) return c->load_params(model_path);
      return -1;
    case PF::EchoCancellation:
      message = "Failed to load echo cancellation params.";
      if (auto* c = dynamic_cast<DeepEchoCancellationStrategy*>(&s)) return c->load_params(model_path);
      return -1;
  }
  return -1;
}

}  // namespace

const ModeEntry* find_mode(int mode) {
  // One unsigned comparison rejects both ends: mode 0 wraps to the largest value and negative
  // modes stay far above 50, while mode 51 gives 50 and passes and mode 52 gives 51 and fails.
  if (unsigned(mode) - 1u > 50u) return nullptr;
  return &kModes[mode - 1];
}

// A second registration for the same mode replaces the first. An entry for a mode outside the
// table has no effect, since build_strategy looks up the row first. Engines that already have a
// strategy keep it.
void register_strategy(int mode, TestStrategyFactory factory) { registered()[mode] = std::move(factory); }

void clear_registered_strategies() { registered().clear(); }

void build_strategy(Engine& e) {
  const ModeEntry* m = find_mode(e.algorithm_mode);
  if (!m) {
    write_log(kEngineUnit, __LINE__, &e, false, "algorithm_mode is not exist, please double check!");
    write_log(kEngineUnit, __LINE__, &e, true, "===========Inference engine init success==============");
    // Leaves the engine without a strategy, so process_frame takes its null-strategy branch for
    // every frame.
    return;
  }
  auto it = registered().find(m->mode);
  // A strategy that cannot be built (out of memory, a network it cannot
  // read) must not end the host process: the engine stays not ready.
  try {
    // A registered factory wins even when the row has one of its own, and it receives only the
    // engine, not the row.
    if (it != registered().end()) {
      e.current_algorithm_strategy = it->second(&e);
    } else if (m->factory) {
      // The row is passed along because several modes share one factory. Modes 42 and 44, for
      // example, differ only in their target count, 1 and 3.
      e.current_algorithm_strategy = m->factory(&e, *m);
    }
  } catch (const std::exception& ex) {
    write_log(kEngineUnit, __LINE__, &e, true, "strategy [ %s ] of algorithm_mode [ %d ] cannot be built [ %s ]",
              m->class_name, m->mode, ex.what());
    e.current_algorithm_strategy = std::make_unique<UnavailableStrategy>();
    e.ready = false;
    return;
  }
  // Reached with a null pointer when the row has no factory, or when the factory returned null
  // without throwing. Unlike the exception case, this leaves ready as it was.
  if (!e.current_algorithm_strategy) {
    write_log(kEngineUnit, __LINE__, &e, false,
              "strategy [ %s ] of algorithm_mode [ %d ] is not in this build, frames get the neutral output",
              m->class_name, m->mode);
    e.current_algorithm_strategy = std::make_unique<UnavailableStrategy>();
  }
  const char* message = "";
  // Runs even if the network failed to load, since it needs only the strategy and the model path.
  // Mode 2 with a strategy that is not a ConvolutionStrategy gets -1 and carries on.
  if (load_params(*m, *e.current_algorithm_strategy, e.model_path, message) == 0) {
    e.ready = false;
    write_log(kEngineUnit, __LINE__, &e, false, "%s", message);
    return;
  }
  // Copies into and out of ports have fixed sizes: a network that does not
  // fit its strategy must never reach a frame.
  if (e.ready) {
    std::string error;
    // The last step that can clear ready. The reason that bind_ports puts in error goes to the
    // log, and the strategy stays installed but gets no frames.
    if (!e.current_algorithm_strategy->bind_ports(e, error)) {
      e.ready = false;
      write_log(kEngineUnit, __LINE__, &e, false, "port check failed: %s", error.c_str());
      return;
    }
  }
  write_log(kEngineUnit, __LINE__, &e, true, "===========Inference engine init success==============");
}

}  // namespace neuro

/*
 * Runs a second network on the main network's spectra together with the two-channel view of two
 * frames earlier. pre_process keeps the view history, and post_process joins its oldest entry with
 * spec_out, runs the second engine and synthesises the result. With one target the refined
 * spectrum goes back into spec_out for the base strategy; otherwise four separate spectra become
 * four output channels, which are also offered to the demo files.
 */
#include <sys/stat.h>

#include <cstring>

#include "PostStrategies.h"
#include "QKGNA.h"
#include "log.h"
#include "platform/paths.h"
#include "qorvak_neuro.h"

namespace qk::accelnr {

namespace {
constexpr int kPairFloats = 2 * kViewLen;
constexpr int kTargetBlocks = 4;

bool file_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(platform::native_path(path).c_str(), &st) == 0;
}
}  // namespace

MultipleTargetSpeakerExtractionStrategy::MultipleTargetSpeakerExtractionStrategy(
    QKGNA& m, const std::shared_ptr<QKGNAItem>& item, int t)
    : targets(t),
      view_history(size_t(3 * kPairFloats), 0.0f),
      stage2_in(size_t(kPairFloats + kTargetBlocks * kViewLen), 0.0f),
      stage2_out(size_t(kEngineSpecFloats), 0.0f),
      target_files({"Target1.pcm", "Target2.pcm", "Target3.pcm", "Interference_speaker.pcm"}) {
  std::string path;
  int mode = 45;
  if (targets == 1) {
    // The digit goes four characters before the extension: a file name abcdef.vpu becomes
    // ab2cdef.vpu. A name with fewer than four characters before .vpu gives an empty path, which
    // file_exists reports as absent.
    path = insert_before_first(item->model_path, ".vpu", 4, "2");
    if (path.empty())
      log_error("[%s] model path [ %s ] names no stage-2 model: running without it", m.name(),
                item->model_path.c_str());
    log_info("model_2nd_path = [%s]", path.c_str());
    second_model = file_exists(path);
  } else {
    mode = 46;
    const std::string folder = model_folder(item->model_path);
    const std::string name =
        find_model_file(join_model_path(folder, "QOR_SE_3T_V5_M2*" + model_extension(folder)));
    second_model = !name.empty();
    path = join_model_path(folder, name);
    target_files.look();
  }
  if (second_model) {
    stage2_item = make_extra_item(path, mode);
    item->linked_item = stage2_item;
    extra_link = stage2_item;
  }
}

MultipleTargetSpeakerExtractionStrategy::~MultipleTargetSpeakerExtractionStrategy() { free_extra_item(stage2_item); }

void MultipleTargetSpeakerExtractionStrategy::look_at_files() {
  if (targets != 1) target_files.look();
}

void MultipleTargetSpeakerExtractionStrategy::pre_process(QKGNA& m) {
  // Three entries of 644 floats, oldest first: the upper two move down and the newest view fills
  // the last. The oldest entry is therefore silence during the first two frames.
  std::memmove(view_history.data(), view_history.data() + kPairFloats, sizeof(float) * 2 * kPairFloats);
  copy_view_channels(m, view_history.data() + 2 * kPairFloats, 2);
}

void MultipleTargetSpeakerExtractionStrategy::post_process(QKGNA& m, int frame_delay, int use_mask) {
  const int blocks = targets == 1 ? 1 : kTargetBlocks;
  std::memcpy(stage2_in.data(), view_history.data(), sizeof(float) * kPairFloats);
  // The spectra follow the 644 view floats: one block of 322 for a single target, four blocks
  // (1288 floats) otherwise.
  std::memcpy(stage2_in.data() + kPairFloats, m.spec_out.data(), sizeof(float) * size_t(blocks) * kViewLen);
  void* engine = stage2_item ? stage2_item->engine : nullptr;
  int flag = 0, kind = 1;
  if (targets == 1) {
    if (second_model) {
      qorvak_inference_engine_process(engine, 0, m.mask.data(), stage2_out.data(), stage2_in.data(), m.mic_num,
                                      kViewLen, &flag, &kind);
      // Without a second model this copy is skipped, and the base strategy works on the main
      // network's own spectrum.
      std::memcpy(m.spec_out.data(), stage2_out.data(), sizeof(float) * kViewLen);
    }
    Strategy::post_process(m, frame_delay, use_mask);
    return;
  }
  qorvak_inference_engine_process(engine, 0, m.mask.data(), stage2_out.data(), stage2_in.data(), m.mic_num,
                                  kViewLen, &flag, &kind);
  // Writes four channels whatever mic_num is, so stfts and out_block must both hold at least four.
  // Channel order matches the file names given in the constructor, with the interference speaker
  // last.
  for (int i = 0; i < kTargetBlocks; ++i) {
    std::memcpy(m.work_spec.data(), stage2_out.data() + size_t(i) * kViewLen, sizeof(float) * kViewLen);
    clear_bins_from(m, kViewBins);
    synthesise_channel(m, i, use_mask);
  }
  target_files.frame(m.out_block.data(), m.frame_size, m.samplerate);
}

}  // namespace qk::accelnr

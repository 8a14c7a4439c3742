/*
 * Turns network spectra into time-domain output, with one strategy per model type and helpers they
 * share. A strategy's pre_process may redirect model_in and model_out to its own buffers before
 * inference; its post_process then fills work_spec, clears the bins the network did not supply and
 * calls synthesise_channel for each output channel. work_spec is one scratch buffer shared by all
 * channels, so it is refilled for each different spectrum. Strategies with a helper network hold
 * it as an extra item and release its engine in their destructor.
 */
#include "PostStrategies.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QKGNA.h"
#include "log.h"
#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "qorvak_fft.h"
#include "qorvak_neuro.h"

namespace qk::accelnr {

namespace {

constexpr const char* kDemoFolder = "C:\\QorvakDemo";

// Start of the file-name component: after the last separator.
size_t name_start(const std::string& path) {
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? 0 : at + 1;
}

}  // namespace

// The search starts at the file name, so a folder containing the marker cannot match: for marker M
// and text 2, a/M/xMy becomes a/M/xM2y. An empty result means the marker was not found.
std::string insert_after_first(const std::string& path, const std::string& marker, const std::string& text) {
  const size_t from = name_start(path);
  const size_t at = path.find(marker, from);
  if (at == std::string::npos) return {};
  std::string out = path;
  out.insert(at + marker.size(), text);
  return out;
}

std::string insert_before_first(const std::string& path, const std::string& marker, int back,
                                const std::string& text) {
  const size_t from = name_start(path);
  // Example with marker .vpu, back 4 and text 2: in m/abcdef.vpu the name starts at 2 and the
  // marker is at 8, so the text goes in at 4 and gives m/ab2cdef.vpu. In m/abc.vpu the marker is
  // at 5, below 2 + 4, and the result is empty.
  const size_t at = path.find(marker, from);
  // The insertion point must lie inside the file name.
  if (at == std::string::npos || at < from + size_t(back)) return {};
  std::string out = path;
  out.insert(at - size_t(back), text);
  return out;
}

std::string remove_last_char(const std::string& path, char c) {
  const size_t from = name_start(path);
  // Finds the last match in the whole path, then rejects it if it lies in the folder part: for 2,
  // v2/a2b2.bin becomes v2/a2b.bin, while v2/ab.bin gives an empty string.
  const size_t at = path.find_last_of(c);
  if (at == std::string::npos || at < from) return {};
  std::string out = path;
  out.erase(at, 1);
  return out;
}

// Always returns an item; an empty path only leaves its engine null, so callers test the engine
// and not the pointer.
std::shared_ptr<QKGNAItem> make_extra_item(const std::string& path, int mode) {
  auto item = std::make_shared<QKGNAItem>();
  item->model_path = path;
  item->model_type = mode;
  if (!path.empty()) item->engine = new_gna_inference_engine(path.c_str(), mode);
  return item;
}

void free_extra_item(const std::shared_ptr<QKGNAItem>& item) {
  if (!item || !item->engine) return;
  free_gna_inference_engine(item->engine);
  // The item is shared through linked_item and similar links, so clearing the handle lets other
  // holders see null instead of a freed engine, and makes a second call do nothing.
  item->engine = nullptr;
}

void synthesise_channel(QKGNA& m, int c, int use_mask) {
  const int F = m.frame_size;
  float* out = m.out_block.data() + size_t(c) * size_t(F);
  qorvak_frequency_to_time(m.stfts[size_t(c)], m.work_spec.data(), m.spec_len, out, nullptr);
  const float divisor = m.view_divisor();
  // Only use_mask 2 rescales, by the whole-number ratio to 16 kHz: 48000 gives 3, 44100 gives 2,
  // and rates below 32000 give 1 and skip the loop.
  if (use_mask == 2 && divisor != 1.0f)
    for (int i = 0; i < F; ++i) out[i] *= divisor;
}

void copy_channel_zero(QKGNA& m) {
  const size_t F = size_t(m.frame_size);
  float* out = m.out_block.data();
  for (int c = 1; c < m.mic_num; ++c) std::memcpy(out + size_t(c) * F, out, sizeof(float) * F);
}

// dst must hold channels * 322 floats. Microphones that do not exist become silence: asking for
// four with two present copies 644 floats and zeroes the next 644.
void copy_view_channels(const QKGNA& m, float* dst, int channels) {
  const int have = std::min(channels, m.mic_num);
  std::memcpy(dst, m.view16k.data(), sizeof(float) * size_t(have) * kViewLen);
  std::fill(dst + size_t(have) * kViewLen, dst + size_t(channels) * kViewLen, 0.0f);
}

void clear_bins_from(QKGNA& m, int from) {
  float* w = m.work_spec.data();
  // A bin takes two floats: from 161 with a frame size of 480, floats 322 to 959 are zeroed. At a
  // frame size of 160 the loop does not run.
  for (int k = from; k < m.frame_size; ++k) w[2 * k] = w[2 * k + 1] = 0.0f;
}

DemoFiles::DemoFiles(std::initializer_list<const char*> names) : folder_(platform::native_path(kDemoFolder)) {
  for (const char* name : names)
    if (count_ < kMaxFiles) paths_[count_++] = folder_ + "/" + name;
}

DemoFiles::~DemoFiles() {
  for (FILE*& f : files_)
    if (f) platform::logw::close(f), f = nullptr;
}

// The folder's existence is the switch for writing. If it disappears, frame stops posting but open
// handles are kept, and a later look resumes with them; files that failed to open are tried again
// each time, with only the first refusal logged.
void DemoFiles::look() {
  samples_since_look_ = 0;
  if (count_ == 0) return;
  struct stat st {};
  present_ = ::stat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!present_) return;
  for (int i = 0; i < count_; ++i) {
    if (files_[i]) continue;
    files_[i] = platform::open_nofollow(paths_[i], "wb");
    if (!files_[i] && !refusal_logged_) {
      refusal_logged_ = true;
      log_warn("[qorvak_accelnr] demo file %s not opened (errno %d)", paths_[i].c_str(), errno);
    }
  }
}

void DemoFiles::frame(const float* blocks, int frame_size, int samplerate) {
  samples_since_look_ += frame_size;
  // Looks about once per second of audio: at 48 kHz with 480-sample frames, every 100th call.
  if (samples_since_look_ >= (samplerate > 0 ? samplerate : 48000)) look();
  if (!present_) return;
  const size_t bytes = sizeof(float) * size_t(frame_size);
  for (int i = 0; i < count_; ++i)
    if (files_[i]) platform::logw::post(files_[i], blocks + size_t(i) * size_t(frame_size), bytes);
}

// Types 16 and 19: one channel per microphone from the network's spectra.
void SpatialAudioPostStrategy::synthesise(QKGNA& m, int channels, int frame_delay, int use_mask) {
  const int row = m.delayed_row(frame_delay);
  const float exponent = m.cur_item ? m.cur_item->model_mask : 1.0f;
  float* work = m.work_spec.data();
  for (int c = 0; c < channels; ++c) {
    std::memcpy(work, m.spec_out.data() + size_t(c) * kViewLen, sizeof(float) * kViewLen);
    // Bins above the view are none of this channel's.
    clear_bins_from(m, kViewBins);
    // The same delayed row of gains is applied to each channel, which keeps the level relations
    // between the channels as the network set them.
    m.apply_mask(work, m.history_row(m.ratio_history, row, size_t(m.spec_len)), 0, exponent);
    synthesise_channel(m, c, use_mask);
  }
}

void SpatialAudioPostStrategy::post_process(QKGNA& m, int frame_delay, int use_mask) {
  synthesise(m, m.mic_num, frame_delay, use_mask);
}

MultiBeamAudioCurtainPostStrategy::MultiBeamAudioCurtainPostStrategy()
    : beams_({"Beam1.pcm", "Beam2.pcm", "Beam3.pcm"}) {
  beams_.look();
}

void MultiBeamAudioCurtainPostStrategy::post_process(QKGNA& m, int frame_delay, int use_mask) {
  // One channel more than there are microphones, at most three: two microphones give three beams,
  // and four also give three.
  synthesise(m, std::min(m.mic_num + 1, 3), frame_delay, use_mask);
  // out_block holds at least three channels while this type is in the model list.
  beams_.frame(m.out_block.data(), m.frame_size, m.samplerate);
}

// Type 17: the network's wide-band spectrum (320 bins) to channel 0.
void BandwidthExtensionPostStrategy::post_process(QKGNA& m, int, int use_mask) {
  float* work = m.work_spec.data();
  std::memcpy(work, m.spec_out.data(), sizeof(float) * 640);
  clear_bins_from(m, 321);
  synthesise_channel(m, 0, use_mask);
  copy_channel_zero(m);
}

// Type 36: the network's full-rate spectrum, the same for every channel.
void NS48KStrategy::post_process(QKGNA& m, int frame_delay, int use_mask) {
  // For other use_mask values out_block is left as it was.
  if (use_mask != 2) return;
  const int row = m.delayed_row(frame_delay);
  const float exponent = m.cur_item ? m.cur_item->model_mask : 1.0f;
  const size_t S = size_t(m.spec_len);
  for (int c = 0; c < m.mic_num; ++c) {
    // Copied anew for each channel because apply_mask changes the spectrum in place; a single copy
    // would apply the gains again for every further channel.
    std::memcpy(m.work_spec.data(), m.spec_out.data(), sizeof(float) * S);
    m.apply_mask(m.work_spec.data(), m.history_row(m.ratio_history, row, S), 0, exponent);
    // Already full rate: no rescaling.
    synthesise_channel(m, c, 0);
  }
}

// Type 39: an anchor network refreshes the speaker embedding from the main
// network's adaptive history whenever the main network asks for it.
SpeakerExtractionV5Strategy::SpeakerExtractionV5Strategy(QKGNA&, const std::shared_ptr<QKGNAItem>& it)
    : item(it),
      main_in(size_t(kViewLen + kEmbedding), 0.0f),
      main_out(size_t(kViewLen + kHistory + 1), 0.0f),
      anchor_in(size_t(kEmbedding + kHistory), 0.0f),
      anchor_out(size_t(kEmbedding), 0.0f) {
  const std::string folder = model_folder(item->model_path);
  const std::string name = find_model_file(join_model_path(folder, "QOR_SE_SM_M2_V5*"));
  anchor_item = make_extra_item(join_model_path(folder, name), 40);
  item->linked_item = anchor_item;
  extra_link = anchor_item;
}

SpeakerExtractionV5Strategy::~SpeakerExtractionV5Strategy() { free_extra_item(anchor_item); }

void SpeakerExtractionV5Strategy::pre_process(QKGNA& m) {
  std::memcpy(main_in.data(), m.view16k.data(), sizeof(float) * kViewLen);
  // The embedding comes from the last anchor run and is all zeros until the first one. A refresh
  // in post_process therefore reaches the main network one frame later.
  std::memcpy(main_in.data() + kViewLen, anchor_out.data(), sizeof(float) * kEmbedding);
  m.model_in = main_in.data();
  m.model_out = main_out.data();
}

void SpeakerExtractionV5Strategy::post_process(QKGNA& m, int frame_delay, int use_mask) {
  // main_out holds 322 spectrum floats, then the history, then this request value. The cast
  // truncates, so 1.0 up to just below 2.0 asks for a refresh and 0.99 does not.
  if (int(main_out[size_t(kViewLen + kHistory)]) == 1) {
    // spk_em is an address, so the caller's embedding must stay valid for as long as it is
    // registered here.
    const float* em = reinterpret_cast<const float*>(item->spk_em);
    // Without a registered embedding the anchor network gets silence.
    if (em)
      std::memcpy(anchor_in.data(), em, sizeof(float) * kEmbedding);
    else
      std::fill(anchor_in.begin(), anchor_in.begin() + kEmbedding, 0.0f);
    std::memcpy(anchor_in.data() + kEmbedding, main_out.data() + kViewLen, sizeof(float) * kHistory);
    qorvak_inference_engine_process(anchor_item->engine, 0, m.mask.data(), anchor_out.data(), anchor_in.data(),
                                    m.mic_num, kViewLen, &frame_delay, &use_mask);
  }
  std::memcpy(m.spec_out.data(), main_out.data(), sizeof(float) * kViewLen);
  std::memcpy(m.work_spec.data(), m.spec_out.data(), sizeof(float) * kViewLen);
  clear_bins_from(m, kViewBins);
  synthesise_channel(m, 0, use_mask);
  copy_channel_zero(m);
}

// Type 49: a first-stage extraction whose result joins the oldest view frame
// as the main network's input.
MultipleTarget3D4MicSpeakerExtractionStrategy::MultipleTarget3D4MicSpeakerExtractionStrategy(
    QKGNA& m, const std::shared_ptr<QKGNAItem>& item)
    : first_out(size_t(kEngineSpecFloats), 0.0f),
      view_history(size_t(3 * 4 * kViewLen), 0.0f),
      main_in(size_t(4 * kViewLen + kViewLen), 0.0f) {
  // The first-stage name is the main model's without its last 2. If there is none, the path is
  // empty and the item gets no engine, which is why the embedding is set only after testing the
  // engine.
  const std::string path = remove_last_char(item->model_path, '2');
  if (path.empty())
    log_error("[%s] model path [ %s ] names no first-stage model: running without it", m.name(),
              item->model_path.c_str());
  first_item = make_extra_item(path, 42);
  if (first_item->engine && item->spk_em)
    qorvak_set_spk_em(first_item->engine, reinterpret_cast<const float*>(item->spk_em));
  item->linked_item = first_item;
  extra_link = first_item;
}

MultipleTarget3D4MicSpeakerExtractionStrategy::~MultipleTarget3D4MicSpeakerExtractionStrategy() {
  free_extra_item(first_item);
}

void MultipleTarget3D4MicSpeakerExtractionStrategy::pre_process(QKGNA& m) {
  int flag = 0, kind = 2;
  qorvak_inference_engine_process(first_item->engine, 0, m.mask.data(), first_out.data(), m.view16k.data(),
                                  m.mic_num, kViewLen, &flag, &kind);
  const size_t row = size_t(4 * kViewLen);
  std::memmove(view_history.data(), view_history.data() + row, sizeof(float) * 2 * row);
  copy_view_channels(m, view_history.data() + 2 * row, 4);
  // Row 0 is the view of two frames ago, silent for the first two frames. It fills 1288 floats,
  // and the current first-stage spectrum follows as the last 322.
  std::memcpy(main_in.data(), view_history.data(), sizeof(float) * row);
  std::memcpy(main_in.data() + row, first_out.data(), sizeof(float) * kViewLen);
  m.model_in = main_in.data();
}

}  // namespace qk::accelnr

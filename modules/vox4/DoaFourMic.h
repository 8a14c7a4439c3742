// Direction of arrival of the talker from four microphones: two at fixed
// places on the base, two on the screen whose positions follow the screen's
// posture. Steered response power over 121 directions (0..360 degrees in
// steps of 3) from smoothed cross-spectra against microphone 0, stored while
// the processed output is active and combined at intervals or after pauses.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

struct StftState;

namespace qk::vox4 {

using cfloat = std::complex<float>;

constexpr int kDoaMics = 4;
constexpr int kDoaFrame = 480;
constexpr int kDoaFft = 960;
constexpr int kDoaBins = 161;        // 0..8000 Hz in 50 Hz steps
constexpr int kDoaMaxBinArg = 257;   // largest bin count rot_doa_run accepts
constexpr int kDoaDirections = 121;  // 0, 3, ..., 360 degrees
constexpr int kDoaHistory = 80;
constexpr int kDoaMaxRows = 1000;
constexpr int kDoaDecideRows = 100;
constexpr int kDoaConsistentRows = 300;
constexpr size_t kDoaArenaBytes = 1024000;

// Bump allocator over one zeroed block. A 32-byte header sits at the first
// 64-byte boundary; requests follow it in order, each at its own alignment.
// The first request that does not fit makes every later one fail too.
class DoaArena {
 public:
  DoaArena() = default;
  ~DoaArena();
  DoaArena(const DoaArena&) = delete;
  DoaArena& operator=(const DoaArena&) = delete;

  // Allocates and zeroes `bytes`; false when memory is short.
  bool init(size_t bytes);
  // Zeroed storage for `size` bytes at a multiple of `align` (a power of
  // two), or null (with the overflow message) when it does not fit.
  void* alloc(size_t size, size_t align);
  size_t used() const;       // bytes taken from the block, header included
  size_t remaining() const;  // bytes after the last request
  bool failed() const { return failed_; }

 private:
  unsigned char* block_ = nullptr;
  size_t bytes_ = 0;
  unsigned char* ptr_ = nullptr;  // next free byte
  unsigned char* top_ = nullptr;  // end of the block
  bool failed_ = false;
};

// What one frame hands to the search: the spectra and the posture.
struct DoaContext {
  cfloat* mic_spec = nullptr;  // kDoaMics x kDoaBins
  cfloat* out_spec = nullptr;  // kDoaBins
  float phi_screen = -1.0f;
  float theta_screen = -1.0f;
  int bins = kDoaBins;
};

// The search state; all tables are sized once by doa_state_create.
struct DoaState {
  float phi_g = -1, theta_g = -1;  // posture the geometry was built from
  float phi_s = -1, theta_s = -1;  // posture being watched for stability
  int stable_count = 0;
  float px[kDoaMics] = {}, py[kDoaMics] = {};
  std::vector<cfloat> steering;  // [direction][mic][bin]
  float mask[kDoaMics][kDoaBins] = {};
  cfloat G[kDoaMics][kDoaBins] = {};
  cfloat P[kDoaMics][kDoaBins] = {};
  uint8_t history[kDoaHistory] = {};  // [0] the oldest
  int interval_frames = 300;
  int hold = 0;
  int accumulated = 0;  // rows stored, 0..kDoaMaxRows
  // Stored rows in a ring: the oldest at row_first, `accumulated` of them.
  std::vector<float> rows;    // kDoaMaxRows x kDoaDirections
  std::vector<float> totals;  // kDoaMaxRows
  std::vector<int> peaks;     // each row's first largest index
  int row_first = 0;
  float last_angle = -1.0f;
  int early_min = 80;
  uint64_t rebuilds = 0;  // steering tables actually built
  float smooth[kDoaDirections] = {};
};

// Zeroed state with its tables, reset; null when memory is short.
DoaState* doa_state_create();
void doa_state_free(DoaState* st);
void doa_state_reset(DoaState* st);

void update_mic_geometry(DoaState* st, float phi_deg, float theta_deg);
void build_steering(DoaState* st);
void build_pair_masks(DoaState* st);
void update_cross_spectra(DoaState* st, const cfloat* mic_spec, int bins);
// Steered response of the current cross-spectra, one value per direction.
void srp_frame(const DoaState* st, int bins, float* row);
// Weighted combination of the most recent n stored rows (oldest first).
void srp_smooth(DoaState* st, int n, float* out);
int count_consistent_frames(const DoaState* st, int d);
bool doa_accept(const DoaState* st, int d);
// Stored row k (0 = oldest) of the ring.
const float* doa_row(const DoaState* st, int k);
float doa_row_total(const DoaState* st, int k);
// Adds one row (dropping the oldest when the ring is full).
void doa_store_row(DoaState* st, const float* row, float total);

// One frame of the search; the direction in degrees or -1.
float rot_doa_run(DoaState* st, const cfloat* mic_spec, const cfloat* out_spec, int bins, float phi, float theta,
                  float interval_s);

class CDOAFourMicObj {
 public:
  CDOAFourMicObj();  // creates the five STFTs
  ~CDOAFourMicObj();
  CDOAFourMicObj(const CDOAFourMicObj&) = delete;
  CDOAFourMicObj& operator=(const CDOAFourMicObj&) = delete;

  // Arena, context and search state; false when memory is short or the
  // arena overflowed (every estimate then returns -1).
  bool init();
  // mics: 4 x 480 planar, out: 480 samples, both in -1..1.
  float estimate(const float* mics, const float* out, float phi_screen, float theta_screen, float interval_s);

  const DoaState* state() const { return state_; }

 private:
  float doa_frame(float interval_s);

  StftState* stft_[kDoaMics + 1] = {};
  DoaArena arena_;
  DoaContext* ctx_ = nullptr;
  DoaState* state_ = nullptr;
  float spec_[kDoaFft + 2] = {};
};

}  // namespace qk::vox4

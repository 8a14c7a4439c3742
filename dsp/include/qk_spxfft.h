// Real transform between N samples and N/2 + 1 complex bins (interleaved
// real, imaginary), on top of qk_packedfft: the forward transform is the
// plain unscaled DFT, the inverse is scaled by 1/N and reads the spectrum
// as conjugate-symmetric (the imaginary parts of bins 0 and N/2 are
// ignored). The engine wrappers around it only choose how bad bins are
// reported.
#pragma once

namespace qk::spxfft {

struct Plan;

// Called once per maximal run [first, end) of bins holding a NaN or an
// infinity. user is the pointer given with the callback.
using BadBinsFn = void (*)(void* user, int first, int end);

struct Report {
  BadBinsFn fn = nullptr;
  void* user = nullptr;
};

// Plan for length n (even, 2 or more); null for an unusable length or
// when memory runs out. The plan holds the working memory of its calls:
// one call at a time per plan; nothing is allocated per call.
Plan* create(int n);
void destroy(Plan* plan);  // null is ignored
int size(const Plan* plan);

// out[0 .. n/2] = sum over t of in[t] e^(-2 pi i k t / n); the imaginary
// parts of bins 0 and n/2 are 0. Bad bins of the result are reported and
// left as computed. Returns the number of bad bins.
int forward(Plan* plan, const float* in, float* out, Report report = {});

// out[0 .. n) = inverse of the half spectrum in[0 .. n/2], divided by n.
// Bad bins are reported and then read as zero, so one broken bin cannot
// spread over the whole frame. Returns the number of bad bins.
int inverse(Plan* plan, const float* in, float* out, Report report = {});

// Reports the bad bins of bins complex values without changing them.
// Returns how many there are.
int scan(const float* spec, int bins, Report report);

}  // namespace qk::spxfft

/*
 * Wraps the real FFT library so that each transform also reports its bad bins, in a style picked
 * by whether the setup holds a print function. A transform pairs a callback with a user pointer
 * and hands both to the library together with the plan; the callbacks take bad bins as half-open
 * runs. The two checks scan a spectrum through the same callbacks without transforming it. A setup
 * must be created before and destroyed after the transforms that read its plan.
 */
#include "SpxFft.h"

#include <cstdio>
#include <new>

#include "log.h"

namespace qk::common {

namespace {

struct PrintRuns {
  SpxPrintFn print;
  const char* message;
};

void print_runs(void* user, int first, int end) {
  const auto* p = static_cast<const PrintRuns*>(user);
  // The run is unrolled into one message per bin: a run of 3 to 6 prints three times.
  for (int k = first; k < end; ++k) p->print(p->message);
}

void log_runs(void* user, int first, int end) {
  log_debug("%s fft error [ %d , %d)", static_cast<const char*>(user), first, end);
}

}  // namespace

SpxSetup* spx_setup_create(int n, int max_size, SpxPrintFn print) {
  if (n < 2 || n % 2 != 0 || n > max_size) {
    log_error("spx fft setup: size %d is not supported (even, at most %d)", n, max_size);
    return nullptr;
  }
  auto* s = new (std::nothrow) SpxSetup;
  if (!s) return nullptr;
  s->plan = qk::spxfft::create(n);
  // A setup without a plan is never handed out; the half-built one is freed first.
  if (!s->plan) {
    delete s;
    return nullptr;
  }
  s->n = n;
  s->print = print;
  return s;
}

void spx_setup_destroy(SpxSetup* setup) {
  if (!setup) return;
  qk::spxfft::destroy(setup->plan);
  delete setup;
}

int report_nan_runs(const char* label, const float* spectrum, int count) {
  return qk::spxfft::scan(spectrum, count, {log_runs, const_cast<char*>(label)});
}

int check_spectrum(const SpxSetup* setup, const float* spectrum, const char* label) {
  // With no print function the label goes unused and the bad bins are only counted.
  if (!setup->print) return qk::spxfft::scan(spectrum, setup->n / 2 + 1, {});
  char message[256];
  std::snprintf(message, sizeof message, "ifft error: %s", label);
  PrintRuns p{setup->print, message};
  return qk::spxfft::scan(spectrum, setup->n / 2 + 1, {print_runs, &p});
}

namespace {

// The report of the setup's variant.
qk::spxfft::Report forward_report(const SpxSetup* setup, PrintRuns& p) {
  if (setup->print) {
    // The report points at p, so p must live in the caller until the transform returns.
    p = {setup->print, "fft error"};
    return {print_runs, &p};
  }
  return {log_runs, const_cast<char*>("Qorvak_spxfft_float")};
}

qk::spxfft::Report inverse_report(const SpxSetup* setup, PrintRuns& p) {
  if (setup->print) {
    p = {setup->print, "ifft error: "};
    return {print_runs, &p};
  }
  return {log_runs, const_cast<char*>("Qorvak_spxIfft_float")};
}

}  // namespace

}  // namespace qk::common

void Qorvak_spxfft_float(qk::common::SpxSetup* setup, const float* in, float* out) {
  qk::common::PrintRuns p{};
  qk::spxfft::forward(setup->plan, in, out, qk::common::forward_report(setup, p));
}

void Qorvak_spxIfft_float(qk::common::SpxSetup* setup, const float* in, float* out) {
  qk::common::PrintRuns p{};
  qk::spxfft::inverse(setup->plan, in, out, qk::common::inverse_report(setup, p));
}

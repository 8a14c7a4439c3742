#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "apo_host.h"
#include "audiohost.h"

namespace {

// Standard output carries the run's summary only. The task engine and its
// modules print to standard output as they load and set up (version lines
// before the debug log is open, arena sizes, delay estimates), so the
// original stream is kept aside for the summary and descriptor 1 points
// at /dev/null. This runs from the executable's pre-initialisers, before
// the shared libraries' own initialisers write anything.
int g_summaryFd = -1;

void setAsideStdout(int, char**, char**) {
  g_summaryFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (g_summaryFd >= 0 && null >= 0) ::dup2(null, 1);
  if (null > 2) ::close(null);
}

__attribute__((section(".preinit_array"), used)) void (*const g_setAsideStdout)(int, char**,
                                                                                 char**) = setAsideStdout;

// Writes to the real standard output.
bool writeStdout(const std::string& text) {
  if (g_summaryFd < 0) return std::fputs(text.c_str(), stdout) >= 0;
  return ::write(g_summaryFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The APO modes: one stream of the command line, or a scene.
int runApo(const audiohost::Options& opt) {
  namespace apo = audiohost::apo;
  apo::Scene scene;
  std::string error;
  if (!opt.scene.empty()) {
    if (!apo::parseScene(opt.scene, &scene, &error)) {
      std::fprintf(stderr, "qorvak_audiohost: %s\n", error.c_str());
      return 1;
    }
    if (opt.fast) scene.fast = true;
  } else {
    apo::StreamSetup s;
    s.endpoint = opt.endpoint;
    apo::parseMode(opt.mode, &s.mode);
    s.init = opt.init;
    s.frames = opt.frames;
    s.mic = opt.mic;
    s.out = opt.out;
    s.clsid = opt.clsid;
    scene.fast = opt.fast;
    scene.streams.push_back(s);
  }
  std::vector<apo::StreamSummary> summaries;
  if (!apo::runScene(scene, {}, &summaries, &error)) {
    std::fprintf(stderr, "qorvak_audiohost: %s\n", error.c_str());
    return 1;
  }
  std::string text;
  for (const apo::StreamSummary& s : summaries) text += apo::formatSummary(s) + "\n";
  return writeStdout(text) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  audiohost::Options opt;
  std::string error;
  if (!audiohost::parseArgs(argc, argv, &opt, &error)) {
    std::fprintf(stderr, "qorvak_audiohost: %s\n", error.c_str());
    std::fputs(audiohost::usage().c_str(), stderr);
    return 2;
  }
  if (opt.help) return writeStdout(audiohost::usage()) ? 0 : 1;
  if (opt.apo || !opt.scene.empty()) return runApo(opt);
  audiohost::Summary summary;
  const bool ok = audiohost::run(opt, &summary, &error);
  for (const std::string& w : summary.warnings) std::fprintf(stderr, "qorvak_audiohost: warning: %s\n", w.c_str());
  if (!ok) {
    std::fprintf(stderr, "qorvak_audiohost: %s\n", error.c_str());
    return 1;
  }
  return writeStdout(audiohost::formatSummary(opt, summary) + "\n") ? 0 : 1;
}

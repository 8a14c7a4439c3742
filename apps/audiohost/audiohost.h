// Drives one pipeline task as the audio engine would drive a capture
// effect: formats from the recordings, blocks of a fixed length, output
// collected block by block.
#pragma once
#include <string>
#include <vector>

#include "wav_writer.h"

namespace audiohost {

struct Options {
  std::string pipeline;  // pipeline document file
  std::string params;    // optional module parameter document, sent before the first block
  std::string mic;       // microphone recording (1 to 4 channels)
  std::string ref;       // optional echo reference (1 or 2 channels)
  std::string out;       // processed microphone audio
  int blockMs = 10;
  bool async = false;
  bool help = false;  // --help or -h: print the usage, run nothing

  // The APO modes (apo_host.h): --apo with one endpoint, or --apo-scene.
  bool apo = false;
  std::string scene;
  std::string endpoint;
  std::string mode = "DEFAULT";
  int init = 80;
  int frames = 0;  // 0: 10 ms of the recording's rate
  std::string clsid;
  bool fast = false;
};

struct Summary {
  long long frames = 0;
  int rate = 0;
  int channels = 0;
  long long blocks = 0;
  double seconds = 0;    // wall time spent in the task
  double rtf = 0;        // seconds / audio duration
  double inDbfs = 0;     // kSilenceDbfs or below: silence
  double outDbfs = 0;
  std::vector<std::string> warnings;  // for stderr; the run still succeeded
  std::vector<std::string> passedThrough;  // modules that said they pass the audio through unprocessed
};

// Levels at or below this are printed as "< -120 dBFS".
constexpr double kSilenceDbfs = -120.0;

// Shared by the pipeline and APO modes.
// Sum of the squares of the finite samples; the others are counted.
double sumSquares(const float* d, size_t n, long long* nonFinite);
// The output keeps the recording's sample format where WAV has it (by its
// libsndfile format); anything else is written as 32-bit float.
SampleFormat outputFormat(int sfFormat);
double dbfs(double sumSquares, long long samples);
std::string levelText(double db);

// The command line's usage, for --help (standard output) and for a bad
// command line (standard error).
std::string usage();

// Parses the command line; false with a message on bad usage.
bool parseArgs(int argc, char** argv, Options* opt, std::string* error);

// Runs the recording through a task. False with a message when a file is
// missing or unreadable, the formats do not fit together, the output would
// replace an input, or the task cannot build or run the pipeline. The
// output file is replaced only when the run succeeds.
bool run(const Options& opt, Summary* summary, std::string* error);

std::string formatSummary(const Options& opt, const Summary& s);

}  // namespace audiohost

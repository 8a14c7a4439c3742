#include <cstdio>

#include "audiohost.h"

int main(int argc, char** argv) {
  audiohost::Options opt;
  std::string error;
  if (!audiohost::parseArgs(argc, argv, &opt, &error)) {
    std::fprintf(stderr, "qorvak_audiohost: %s\n", error.c_str());
    std::fprintf(stderr,
                 "usage: qorvak_audiohost --pipeline DOC.json --mic MIC.wav [--ref REF.wav] "
                 "--out OUT.wav [--block-ms 10] [--async]\n");
    return 2;
  }
  audiohost::Summary summary;
  if (!audiohost::run(opt, &summary, &error)) {
    std::fprintf(stderr, "qorvak_audiohost: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", audiohost::formatSummary(opt, summary).c_str());
  return 0;
}

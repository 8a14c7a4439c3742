// Started by the launch tests. "print TEXT" writes TEXT and a line end to
// standard output; "record FILE ARGS..." writes each argument and the
// user's name on a line of their own into FILE; "sleep MS" sleeps. Named
// QorvakFxProbe it writes its arguments to <root>/probe_args.txt.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  // Copied as the installation probe: records how it was started.
  const char* base = std::strrchr(argv[0], '/');
  if (std::strcmp(base ? base + 1 : argv[0], "QorvakFxProbe") == 0) {
    const char* root = std::getenv("QORVAK_ROOT");
    FILE* f = std::fopen((std::string(root ? root : ".") + "/probe_args.txt").c_str(), "w");
    if (!f) return 1;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "print") == 0) {
    std::printf("%s\n", argv[2]);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "record") == 0) {
    FILE* f = std::fopen(argv[2], "w");
    if (!f) return 1;
    for (int i = 3; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    const char* user = std::getenv("USER");
    std::fprintf(f, "USER=%s\n", user ? user : "");
    std::fclose(f);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) {
    ::usleep(useconds_t(std::atoi(argv[2])) * 1000);
    return 0;
  }
  return 2;
}

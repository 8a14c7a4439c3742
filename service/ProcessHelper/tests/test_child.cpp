// Started by the launch tests. "print TEXT" writes TEXT and a line end to
// standard output; "record FILE ARGS..." writes each argument and the
// user's name on a line of their own into FILE; "sleep MS" sleeps.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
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

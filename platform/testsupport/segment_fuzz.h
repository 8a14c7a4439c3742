// What any account that may write the named objects' segments can do to
// them: write any bytes anywhere in them. Used by the tests that show such
// writes change an object's state and nothing else, both from a forked
// child and from the access probe run as another account.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qktest {

// Counts of what one run wrote.
struct FuzzCounts {
  uint64_t segments = 0;  // segment mappings written into
  uint64_t writes = 0;    // single writes
};

namespace fuzz_detail {

inline void put32(char* base, size_t size, size_t at, uint32_t v) {
  if (at + sizeof v <= size) std::memcpy(base + at, &v, sizeof v);
}
inline void put64(char* base, size_t size, size_t at, uint64_t v) {
  if (at + sizeof v <= size) std::memcpy(base + at, &v, sizeof v);
}

}  // namespace fuzz_detail

// For `ms`, over and over: maps every regular file of the folder and
// writes into it one of three shapes, chosen at random:
// - random bytes at random places, header and state alike;
// - the lock words (the header's at 24, the state's at the second page's
//   start) set to a thread id that does not exist, and the header's kind
//   and size words to random values;
// - a burst rewriting the words after each lock, where a C library's mutex
//   would keep its list links, with random 64-bit values.
// Never truncates: cutting short is a test of its own.
inline FuzzCounts fuzz_segments(const std::string& folder, int ms, uint32_t seed) {
  using Clock = std::chrono::steady_clock;
  using fuzz_detail::put32;
  using fuzz_detail::put64;
  std::mt19937_64 rng(seed);
  FuzzCounts counts;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  // Beyond any pid_max: names no thread.
  constexpr uint32_t kNoThread = 0x3FFFFFF0u;
  while (Clock::now() < end) {
    std::vector<std::string> files;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') files.push_back(folder + "/" + e->d_name);
      ::closedir(d);
    }
    if (files.empty()) {
      ::usleep(1000);
      continue;
    }
    for (const std::string& path : files) {
      const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        continue;
      }
      const size_t size = size_t(st.st_size);
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      if (p == MAP_FAILED) continue;
      char* base = static_cast<char*>(p);
      ++counts.segments;
      switch (rng() % 3) {
        case 0:
          for (int i = 0; i < 64; ++i) {
            base[rng() % size] = char(rng());
            ++counts.writes;
          }
          break;
        case 1:
          put32(base, size, 24, kNoThread);
          put32(base, size, 4096, kNoThread | (rng() & 0x80000000u));
          put32(base, size, 4, uint32_t(rng()));
          put64(base, size, 8, rng());
          counts.writes += 4;
          break;
        default:
          for (int i = 0; i < 200; ++i) {
            for (size_t at : {size_t(32), size_t(40), size_t(4096 + 8), size_t(4096 + 16)})
              put64(base, size, at, rng());
            counts.writes += 4;
          }
          break;
      }
      ::munmap(p, size);
    }
  }
  return counts;
}

}  // namespace qktest

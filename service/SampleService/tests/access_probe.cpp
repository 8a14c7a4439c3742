// What another account can do to the running service, for the access tests
// (started by them as an unprivileged user). One action per run, or several
// separated by "+"; the result of each is one line on standard output.
//   rpc <request>          "status=<RPC status> <answer>"
//   open-rw <path>         "errno=<0 when the file opened for writing>"
//   read <path>            "errno=<0 when the file opened for reading>"
//   idle <count> <hold ms> "open=<connections made>", then holds them
//   truncate <path>        "errno=<0 when the file was cut to nothing>"
//   ptrace <pid>           "errno=<0 when the process could be attached>"
//   reg-set <root> <key> <name> <dword>
//                          "status=<registry status>" (root: HKCR, HKCU, HKLM)
//   reg-get <root> <key> <name>
//                          "status=<registry status> <dword>" (also HKU)
//   plant <folder> <file> <bytes>
//                          makes the folder open to all and in it the file
//                          (mode 0666) holding the bytes of the file named,
//                          takes the lock word that starts its second page,
//                          says "held" and waits to be killed
//   hold <path>            takes that lock word of the segment file as it
//                          is, says "held" and waits to be killed
//   fuzz <folder> <ms> <seed>
//                          "segments=<n>": writes any bytes into every
//                          segment of the folder for that long
//   nest <folder> <depth>  "errno=<0 when made>": the folder open to all,
//                          with folders nested that deep inside it
//   put <path> <bytes> <length>
//                          "errno=<0 when written>": the file, mode 0660
//                          and the group of its folder, holding the first length bytes of the file named
//                          (a folder holding a file where bytes is "-")
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/rpc.h"
#include "segment_fuzz.h"

namespace {

int open_errno(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int connect_endpoint() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = platform::rpc::endpoint_path();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace reg = platform::reg;

bool root_named(const std::string& name, reg::Key* out) {
  if (name == "HKCR") *out = reg::kClassesRoot;
  else if (name == "HKCU") *out = reg::kCurrentUser;
  else if (name == "HKLM") *out = reg::kLocalMachine;
  else if (name == "HKU") *out = reg::kUsers;
  else return false;
  return true;
}

reg::Status set_dword(reg::Key root, const char* key, const char* name, uint32_t value) {
  reg::Key k = reg::kNullKey;
  reg::Status s = reg::create_key(root, key, reg::kAllAccess, &k);
  if (s != reg::kSuccess) return s;
  s = reg::set_value(k, name, reg::kDword, &value, sizeof value);
  reg::close_key(k);
  return s;
}

reg::Status get_dword(reg::Key root, const char* key, const char* name, uint32_t* value) {
  reg::Key k = reg::kNullKey;
  reg::Status s = reg::open_key(root, key, reg::kRead, &k);
  if (s != reg::kSuccess) return s;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  s = reg::get_value(k, name, &type, &data);
  reg::close_key(k);
  if (s == reg::kSuccess && data.size() == sizeof *value) std::memcpy(value, data.data(), sizeof *value);
  return s;
}

// A segment's header page comes before the object's state.
constexpr size_t kPayload = 4096;

// Takes the lock word that starts the second page of a mapped segment (an
// event's state) as any writer of the segment can, by writing its own
// thread id there, says so and keeps it until killed.
int hold_state_lock(void* segment) {
  auto* held = reinterpret_cast<uint32_t*>(static_cast<char*>(segment) + kPayload);
  __atomic_store_n(held, static_cast<uint32_t>(::syscall(SYS_gettid)), __ATOMIC_SEQ_CST);
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// Plants a copy of a segment, as an account that may not make names there
// would have before the folder was shut: open to all, with the state's
// lock held so that whoever adopts it waits on it for ever.
int plant(const char* folder, const char* file, const char* bytes_path) {
  std::vector<char> bytes;
  if (FILE* in = std::fopen(bytes_path, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(in);
  }
  if (bytes.size() < kPayload + sizeof(uint32_t)) return 3;
  ::umask(0);
  if (::mkdir(folder, 0777) != 0 && errno != EEXIST) return 4;
  const std::string path = std::string(folder) + "/" + file;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return 5;
  void* p = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 6;
  return hold_state_lock(p);
}

// Keeps the state lock of a live segment, as any account that may write it
// can.
int hold(const char* path) {
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 5;
  void* p = ::mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 6;
  return hold_state_lock(p);
}

}  // namespace

// One action, argv[1] with its arguments after it.
int act(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string action = argv[1];
  if (action == "rpc") {
    std::vector<char16_t> buffer(platform::rpc::kMaxUnits);
    if (!platform::rpc::encode_bytes(argv[2], buffer.data(), buffer.size())) return 2;
    const auto status = platform::rpc::call(buffer.data(), buffer.size(), 2000);
    const std::string answer =
        status == platform::rpc::kOk ? platform::rpc::decode_bytes(buffer.data()).value_or("") : "";
    std::printf("status=%u %s\n", unsigned(status), answer.c_str());
    return 0;
  }
  if (action == "open-rw" || action == "read") {
    std::printf("errno=%d\n", open_errno(argv[2], action == "read" ? O_RDONLY : O_RDWR));
    return 0;
  }
  if (action == "idle" && argc >= 4) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    const int count = std::atoi(argv[2]);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
      if (const int fd = connect_endpoint(); fd >= 0) fds.push_back(fd);
    std::printf("open=%zu\n", fds.size());
    std::fflush(stdout);
    ::usleep(useconds_t(std::atoi(argv[3])) * 1000);
    for (int fd : fds) ::close(fd);
    return 0;
  }
  if (action == "truncate") {
    std::printf("errno=%d\n", ::truncate(argv[2], 0) == 0 ? 0 : errno);
    return 0;
  }
  if (action == "ptrace") {
    const pid_t pid = std::atoi(argv[2]);
    const bool attached = ::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0;
    const int err = attached ? 0 : errno;
    if (attached) {
      ::waitpid(pid, nullptr, __WALL);
      ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    }
    std::printf("errno=%d\n", err);
    return 0;
  }
  reg::Key root = reg::kNullKey;
  if (action == "reg-set" && argc >= 6 && root_named(argv[2], &root)) {
    const auto value = uint32_t(std::strtoul(argv[5], nullptr, 10));
    std::printf("status=%ld\n", long(set_dword(root, argv[3], argv[4], value)));
    return 0;
  }
  if (action == "reg-get" && argc >= 5 && root_named(argv[2], &root)) {
    uint32_t value = 0;
    const reg::Status s = get_dword(root, argv[3], argv[4], &value);
    std::printf("status=%ld %u\n", long(s), unsigned(value));
    return 0;
  }
  if (action == "plant" && argc >= 5) return plant(argv[2], argv[3], argv[4]);
  if (action == "fuzz" && argc >= 5) {
    const auto n = qktest::fuzz_segments(argv[2], std::atoi(argv[3]),
                                         uint32_t(std::strtoul(argv[4], nullptr, 10)));
    std::printf("segments=%llu\n", static_cast<unsigned long long>(n.segments));
    return 0;
  }
  if (action == "nest" && argc >= 4) {
    ::umask(0);
    std::string path = argv[2];
    int e = ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
    for (int i = 0, depth = std::atoi(argv[3]); e == 0 && i < depth; ++i) {
      path += "/d";
      e = ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
    }
    if (e == 0) e = open_errno((path + "/f").c_str(), O_CREAT | O_WRONLY);
    std::printf("errno=%d\n", e);
    return 0;
  }
  if (action == "put" && argc >= 5) {
    const std::string path = argv[2];
    // Given the group of the folder it lies in, as a member can.
    struct stat folder {};
    const gid_t group = ::stat(path.substr(0, path.rfind('/')).c_str(), &folder) == 0 ? folder.st_gid : gid_t(-1);
    int e = 0;
    if (std::strcmp(argv[3], "-") == 0) {
      e = ::mkdir(path.c_str(), 0770) == 0 && ::chown(path.c_str(), uid_t(-1), group) == 0
              ? open_errno((path + "/f").c_str(), O_CREAT | O_WRONLY)
              : errno;
    } else {
      std::string bytes;
      if (FILE* in = std::fopen(argv[3], "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
        std::fclose(in);
      }
      bytes.resize(std::min(bytes.size(), size_t(std::strtoul(argv[4], nullptr, 10))));
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
      e = fd < 0 ? errno : 0;
      if (fd >= 0) {
        if (::fchown(fd, uid_t(-1), group) != 0 || ::fchmod(fd, 0660) != 0 ||
            ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
          e = errno;
        ::close(fd);
      }
    }
    std::printf("errno=%d\n", e);
    return 0;
  }
  if (action == "hold") return hold(argv[2]);
  return 2;
}

int main(int argc, char** argv) {
  std::vector<char*> one{argv[0]};
  for (int i = 1; i <= argc; ++i) {
    if (i < argc && std::strcmp(argv[i], "+") != 0) {
      one.push_back(argv[i]);
      continue;
    }
    one.push_back(nullptr);
    if (const int rc = act(int(one.size()) - 1, one.data()); rc != 0) return rc;
    one.resize(1);
  }
  return 0;
}

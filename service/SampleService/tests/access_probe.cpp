// What another account can do to the running service, for the access tests
// (started by them as an unprivileged user). One action per run; the result
// is one line on standard output.
//   rpc <request>          "status=<RPC status> <answer>"
//   open-rw <path>         "errno=<0 when the file opened for writing>"
//   read <path>            "errno=<0 when the file opened for reading>"
//   idle <count> <hold ms> "open=<connections made>", then holds them
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rpc.h"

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

}  // namespace

int main(int argc, char** argv) {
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
  return 2;
}

#include "platform/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"

namespace platform::rpc {

namespace {

constexpr char kMagic[4] = {'Q', 'R', 'P', 'C'};
constexpr size_t kRequestHeaderBytes = 4 + 16 + 2 + 2 + 4 + 4;
constexpr size_t kResponseHeaderBytes = 4 + 4 + 4;

thread_local std::optional<Caller> t_caller;

int64_t now_ms() { return monotonic_ns() / 1000000; }

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

enum class Io { kDone, kTimeout, kClosed };

// Reads exactly n bytes from a non-blocking socket before the deadline.
Io read_full(int fd, uint8_t* p, size_t n, int64_t deadline_ms) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
      continue;
    }
    if (r == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kClosed;
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return Io::kTimeout;
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, int(left));
  }
  return Io::kDone;
}

// Writes exactly n bytes; never raises SIGPIPE.
Io write_full(int fd, const uint8_t* p, size_t n, int64_t deadline_ms) {
  size_t put = 0;
  while (put < n) {
    ssize_t r = ::send(fd, p + put, n - put, MSG_NOSIGNAL);
    if (r >= 0) {
      put += size_t(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kClosed;
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return Io::kTimeout;
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, int(left));
  }
  return Io::kDone;
}

bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// True when a server accepts (or is too busy to accept) on the socket.
bool someone_listens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const bool live = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return live;
}

// Discards what the peer sent beyond the frame so closing does not reset
// the connection before the peer has read the answer.
void drain_and_close(int fd) {
  uint8_t sink[512];
  for (int i = 0; i < 64; ++i) {
    ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (r <= 0) break;
  }
  ::close(fd);
}

}  // namespace

const InterfaceId& service_interface() {
  static const InterfaceId id{{0x6f, 0x76, 0x11, 0x70, 0x10, 0x54, 0x43, 0x39, 0xa5, 0x73, 0x06,
                               0x3d, 0xd0, 0x8c, 0x7e, 0x16},
                              4,
                              0};
  return id;
}

std::string endpoint_path() { return runtime_dir() + "/" + kEndpointName; }

std::optional<Caller> current_caller() { return t_caller; }

std::optional<std::string> decode_bytes(const char16_t* text, char16_t* bad_unit) {
  std::string out;
  for (const char16_t* p = text; *p; ++p) {
    const char16_t u = *p;
    if (u > 0xFF && u < 0xFF80) {
      if (bad_unit) *bad_unit = u;
      return std::nullopt;
    }
    out.push_back(char(uint8_t(u)));
  }
  return out;
}

bool encode_bytes(std::string_view text, char16_t* out, size_t capacity) {
  if (text.size() + 1 > capacity) return false;
  for (size_t i = 0; i < text.size(); ++i)
    out[i] = char16_t(int16_t(int8_t(text[i])));  // sign extension
  out[text.size()] = 0;
  return true;
}

// Supplementary groups of the peer as they were when it connected.
static std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

// ---------------------------------------------------------------- server

struct Server::Impl {
  struct Conn {
    int fd;
    Caller caller;
    int64_t accepted_ms;
  };

  std::string path;
  InterfaceId iface;
  Procedure procedure;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  ino_t inode = 0;
  std::thread acceptor;

  std::mutex m;
  std::condition_variable work_cv;   // workers: a connection queued or stopping
  std::condition_variable slot_cv;   // acceptor: a worker became idle
  std::condition_variable done_cv;   // wait(): stopped
  std::deque<Conn> queue;
  std::vector<std::thread> workers;
  size_t idle = 0;
  bool stopping = false;
  bool stopped = false;

  void accept_loop();
  void worker_loop();
  void serve(const Conn& c, std::vector<char16_t>& buf);
};

void Server::Impl::accept_loop() {
  for (;;) {
    {
      // At the concurrency limit, leave further callers in the backlog.
      std::unique_lock lk(m);
      slot_cv.wait(lk, [&] {
        return stopping || workers.size() < kMaxCalls || idle > queue.size();
      });
      if (stopping) return;
    }
    pollfd pfds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[1].revents) return;
    if (!(pfds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors and the like: let calls in progress finish.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) sleep_ms(10);
      continue;
    }
    Conn c{fd, {}, now_ms()};
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      continue;
    }
    c.caller = {cred.uid, cred.gid, cred.pid, peer_groups(fd)};
    std::unique_lock lk(m);
    queue.push_back(c);
    if (idle < queue.size() && workers.size() < kMaxCalls) {
      try {
        workers.emplace_back([this] { worker_loop(); });
      } catch (const std::system_error&) {
        if (workers.empty()) {
          queue.pop_back();
          ::close(fd);
        }
      }
    }
    work_cv.notify_one();
  }
}

void Server::Impl::worker_loop() {
  std::vector<char16_t> buf(kMaxUnits);
  std::unique_lock lk(m);
  for (;;) {
    ++idle;
    slot_cv.notify_one();
    work_cv.wait(lk, [&] { return stopping || !queue.empty(); });
    --idle;
    if (queue.empty()) return;  // stopping
    Conn c = queue.front();
    queue.pop_front();
    lk.unlock();
    serve(c, buf);
    lk.lock();
  }
}

void Server::Impl::serve(const Conn& c, std::vector<char16_t>& buf) {
  const int64_t deadline = c.accepted_ms + kRequestDeadlineMs;
  auto answer = [&](Status status, const char16_t* text, uint32_t units) {
    std::vector<uint8_t> out(kResponseHeaderBytes + size_t(units) * 2);
    std::memcpy(out.data(), kMagic, 4);
    put_u32(out.data() + 4, status);
    put_u32(out.data() + 8, units);
    for (uint32_t i = 0; i < units; ++i) put_u16(out.data() + 12 + 2 * i, text[i]);
    // A peer that stops reading cannot hold the worker longer than a request may take.
    write_full(c.fd, out.data(), out.size(), now_ms() + kRequestDeadlineMs);
    drain_and_close(c.fd);
  };

  uint8_t head[kRequestHeaderBytes];
  if (read_full(c.fd, head, sizeof head, deadline) != Io::kDone) {
    ::close(c.fd);
    return;
  }
  if (std::memcmp(head, kMagic, 4) != 0) return answer(kBadStubData, nullptr, 0);
  if (std::memcmp(head + 4, iface.uuid.data(), 16) != 0 || get_u16(head + 20) != iface.major ||
      get_u16(head + 22) != iface.minor)
    return answer(kUnknownInterface, nullptr, 0);
  if (get_u32(head + 24) != 0) return answer(kProcedureOutOfRange, nullptr, 0);
  const uint32_t n = get_u32(head + 28);
  if (n == 0 || n > kMaxUnits) return answer(kBadStubData, nullptr, 0);

  std::vector<uint8_t> body(size_t(n) * 2);
  if (read_full(c.fd, body.data(), body.size(), deadline) != Io::kDone) {
    ::close(c.fd);  // incomplete within the deadline: dropped
    return;
  }
  size_t len = 0;
  while (len < n && (buf[len] = char16_t(get_u16(body.data() + 2 * len))) != 0) ++len;
  if (len == kMaxUnits) return answer(kBadStubData, nullptr, 0);  // no room for the NUL
  buf[len] = 0;

  t_caller = c.caller;
  bool ran = true;
  try {
    procedure(buf.data());
  } catch (...) {
    ran = false;
  }
  t_caller.reset();
  if (!ran) {
    ::close(c.fd);
    return;
  }
  size_t m_units = 0;
  while (m_units < kMaxUnits && buf[m_units] != 0) ++m_units;
  if (m_units == kMaxUnits) return answer(kBadStubData, nullptr, 0);
  answer(kOk, buf.data(), uint32_t(m_units + 1));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::unique_ptr<Server> Server::start(const std::string& path, const InterfaceId& iface,
                                      Procedure procedure, Status* status) {
  auto fail = [&](Status s) -> std::unique_ptr<Server> {
    if (status) *status = s;
    return nullptr;
  };
  sockaddr_un addr;
  if (!make_address(path, &addr)) return fail(ENAMETOOLONG);
  const std::string folder(folder_of(path));
  if (!folder.empty()) {
    struct stat st{};
    const bool existed = ::stat(folder.c_str(), &st) == 0;
    if (!make_dirs(folder)) return fail(errno ? Status(errno) : Status(EACCES));
    if (!existed) ::chmod(folder.c_str(), 0755);
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket file is ours to replace, and only when nobody answers on it.
    if (!S_ISSOCK(st.st_mode)) return fail(EEXIST);
    if (someone_listens(addr)) return fail(kDuplicateEndpoint);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Status(errno));
  }

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->iface = iface;
  impl->procedure = std::move(procedure);
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd < 0) return fail(Status(errno));
  auto close_all = [&] {
    ::close(impl->listen_fd);
    if (impl->wake[0] >= 0) ::close(impl->wake[0]);
    if (impl->wake[1] >= 0) ::close(impl->wake[1]);
  };
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const Status e = Status(errno);
    close_all();
    return fail(e);
  }
  // Any local user may call; access checks use the caller's identity.
  ::chmod(path.c_str(), 0666);
  if (::lstat(path.c_str(), &st) == 0) impl->inode = st.st_ino;
  if (::listen(impl->listen_fd, SOMAXCONN) != 0 || ::pipe2(impl->wake, O_CLOEXEC) != 0) {
    const Status e = Status(errno);
    close_all();
    ::unlink(path.c_str());
    return fail(e);
  }
  Impl* raw = impl.get();
  try {
    impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  } catch (const std::system_error& e) {
    close_all();
    ::unlink(path.c_str());
    return fail(Status(e.code().value()));
  }
  if (status) *status = kOk;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::wait() {
  std::unique_lock lk(impl_->m);
  impl_->done_cv.wait(lk, [&] { return impl_->stopped; });
}

void Server::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.m);
    if (s.stopping) return;
    s.stopping = true;
  }
  s.slot_cv.notify_all();
  s.work_cv.notify_all();
  const char b = 1;
  (void)!::write(s.wake[1], &b, 1);
  if (s.acceptor.joinable()) s.acceptor.join();
  // Remove the socket only while it is still ours: a newer server may have
  // replaced it.
  struct stat st{};
  if (::lstat(s.path.c_str(), &st) == 0 && st.st_ino == s.inode) ::unlink(s.path.c_str());
  ::close(s.listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(s.m);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  for (const auto& c : s.queue) ::close(c.fd);
  s.queue.clear();
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  {
    std::lock_guard lk(s.m);
    s.stopped = true;
  }
  s.done_cv.notify_all();
}

// ---------------------------------------------------------------- client

bool server_answers(const std::string& path) {
  sockaddr_un addr;
  return make_address(path, &addr) && someone_listens(addr);
}

Status call(char16_t* buffer, size_t capacity, int timeout_ms, const std::string& path,
            const InterfaceId& iface, uint32_t operation) {
  const int64_t deadline = now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
  size_t len = 0;
  while (len < capacity && buffer[len] != 0) ++len;
  // The text and its NUL must fit the procedure's fixed buffer.
  if (len == capacity || len + 1 > kMaxUnits) return kBadStubData;
  const uint32_t n = uint32_t(len + 1);

  sockaddr_un addr;
  if (!make_address(path, &addr)) return kServerUnavailable;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kServerUnavailable;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return kServerUnavailable;
    // Backlog full: the server is busy, try again until the time-out.
    if (now_ms() >= deadline) return kCallTimeout;
    sleep_ms(1);
  }

  std::vector<uint8_t> frame(kRequestHeaderBytes + size_t(n) * 2);
  std::memcpy(frame.data(), kMagic, 4);
  std::memcpy(frame.data() + 4, iface.uuid.data(), 16);
  put_u16(frame.data() + 20, iface.major);
  put_u16(frame.data() + 22, iface.minor);
  put_u32(frame.data() + 24, operation);
  put_u32(frame.data() + 28, n);
  for (uint32_t i = 0; i < n; ++i) put_u16(frame.data() + kRequestHeaderBytes + 2 * i, buffer[i]);
  // A server that refuses the frame early may close before reading it all;
  // its answer is still there to read.
  if (write_full(fd, frame.data(), frame.size(), deadline) == Io::kTimeout) return kCallTimeout;

  uint8_t head[kResponseHeaderBytes];
  Io io = read_full(fd, head, sizeof head, deadline);
  if (io == Io::kTimeout) return kCallTimeout;
  if (io == Io::kClosed || std::memcmp(head, kMagic, 4) != 0) return kBadStubData;
  const Status status = get_u32(head + 4);
  const uint32_t m = get_u32(head + 8);
  if (status != kOk) return status;
  if (m == 0 || m > kMaxUnits) return kBadStubData;
  std::vector<uint8_t> body(size_t(m) * 2);
  io = read_full(fd, body.data(), body.size(), deadline);
  if (io == Io::kTimeout) return kCallTimeout;
  if (io == Io::kClosed) return kBadStubData;
  if (get_u16(body.data() + 2 * (m - 1)) != 0) return kBadStubData;
  if (m > capacity) return kBadStubData;
  for (uint32_t i = 0; i < m; ++i) buffer[i] = char16_t(get_u16(body.data() + 2 * i));
  return kOk;
}

}  // namespace platform::rpc

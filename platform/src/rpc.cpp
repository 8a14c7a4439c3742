#include "platform/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/access.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace platform::rpc {

namespace {

constexpr char kMagic[4] = {'Q', 'R', 'P', 'C'};
constexpr size_t kRequestHeaderBytes = 4 + 16 + 2 + 2 + 4 + 4;
constexpr size_t kResponseHeaderBytes = 4 + 4 + 4;

thread_local std::optional<Caller> t_caller;
thread_local bool t_takes_part = false;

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

std::string endpoint_path() {
  // Without a runtime folder there is no endpoint: the empty path every
  // call and start refuses.
  const std::string folder = runtime_dir();
  return folder.empty() ? std::string() : folder + "/" + kEndpointName;
}

std::optional<Caller> current_caller() { return t_caller; }

bool current_caller_takes_part() { return t_caller && t_takes_part; }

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

namespace {

constexpr uint64_t kListenKey = 0;  // epoll keys; connections count from 2
constexpr uint64_t kWakeKey = 1;

// access::takes_part reads the console user's file and the group database;
// a burst of connections must not pay that for each one. Used by the poll
// thread only.
class ParticipationCache {
 public:
  bool takes_part(const Caller& c) {
    const int64_t now = now_ms();
    Key key{c.uid, c.gid, c.groups};
    auto it = entries_.find(key);
    if (it != entries_.end() && now < it->second.until) return it->second.takes_part;
    if (entries_.size() >= kMaxEntries) entries_.clear();
    const bool yes = access::takes_part(c.uid, c.gid, c.groups);
    entries_[std::move(key)] = {yes, now + kKeepMs};
    return yes;
  }

 private:
  using Key = std::tuple<uid_t, gid_t, std::vector<gid_t>>;
  struct Entry {
    bool takes_part;
    int64_t until;
  };
  static constexpr size_t kMaxEntries = 256;
  static constexpr int64_t kKeepMs = 1000;
  std::map<Key, Entry> entries_;
};

}  // namespace

struct Server::Impl {
  // A connection whose request is still arriving (poll thread only).
  struct Pending {
    int fd;
    Caller caller;
    bool takes_part;
    std::vector<uint8_t> frame;  // bytes so far
  };
  // A whole request, or a frame refused by its header, for a worker.
  struct Job {
    int fd;
    Caller caller;
    bool takes_part;
    Status refusal;              // kOk: run the request
    std::vector<uint8_t> frame;  // the whole frame when run
  };

  std::string path;
  InterfaceId iface;
  Procedure procedure;
  ServerOptions options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  int epoll_fd = -1;
  ino_t inode = 0;
  std::thread poller;

  // Poll thread only.
  std::unordered_map<uint64_t, Pending> pending;  // by key
  // (deadline, key) in accept order, one queue per deadline so that each
  // stays in deadline order: accounts that take part, and the others.
  using Expiry = std::deque<std::pair<int64_t, uint64_t>>;
  Expiry participant_expiry, outsider_expiry;
  uint64_t next_key = 2;
  bool accepting = false;  // the listen socket is in the poll set
  int64_t accept_pause_until = 0;
  ParticipationCache participation;

  std::mutex m;
  std::condition_variable work_cv;  // workers: a request queued or stopping
  std::condition_variable done_cv;  // wait(): stopped
  std::deque<Job> queue;
  std::vector<std::thread> workers;
  std::vector<std::thread> retired;    // idle workers that ended, to be joined
  std::map<uid_t, size_t> outsiders;   // connections in flight per account that does not take part
  size_t idle = 0;
  bool stopping = false;
  bool stopped = false;

  void poll_loop();
  void accept_some();
  void read_some(uint64_t key);
  void drop(std::unordered_map<uint64_t, Pending>::iterator it);
  void answer_late(std::unordered_map<uint64_t, Pending>::iterator it);
  void expire(Expiry& expiry, int64_t now, int& budget);
  void hand_over(std::unordered_map<uint64_t, Pending>::iterator it, Status refusal);
  Status check_header(const uint8_t* head) const;
  void release(uid_t uid, bool takes_part);
  void wake_poller();
  void worker_loop();
  void serve(Job& job, std::vector<char16_t>& buf);
};

void Server::Impl::wake_poller() {
  const char b = 1;
  (void)!::write(wake[1], &b, 1);  // non-blocking: a full pipe wakes it already
}

void Server::Impl::release(uid_t uid, bool takes_part) {
  if (takes_part) return;
  std::lock_guard lk(m);
  auto it = outsiders.find(uid);
  if (it != outsiders.end() && --it->second == 0) outsiders.erase(it);
}

Status Server::Impl::check_header(const uint8_t* head) const {
  if (std::memcmp(head, kMagic, 4) != 0) return kBadStubData;
  if (std::memcmp(head + 4, iface.uuid.data(), 16) != 0 || get_u16(head + 20) != iface.major ||
      get_u16(head + 22) != iface.minor)
    return kUnknownInterface;
  if (get_u32(head + 24) != 0) return kProcedureOutOfRange;
  const uint32_t n = get_u32(head + 28);
  if (n == 0 || n > kMaxUnits) return kBadStubData;
  return kOk;
}

void Server::Impl::poll_loop() {
  epoll_event events[128];
  for (;;) {
    bool room;
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(m);
      if (stopping) break;
      // As many whole requests as workers may run wait at most; further
      // callers stay in the backlog.
      room = queue.size() < kMaxCalls;
      ended.swap(retired);
    }
    for (auto& t : ended) t.join();
    const int64_t now = now_ms();
    const bool want = room && now >= accept_pause_until;
    if (want != accepting) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenKey;
      if (::epoll_ctl(epoll_fd, want ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd, &ev) == 0)
        accepting = want;
    }
    int64_t timeout = -1;
    for (const Expiry* e : {&participant_expiry, &outsider_expiry})
      if (!e->empty()) {
        const int64_t left = std::max<int64_t>(0, e->front().first - now);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
    if (room && !accepting) {
      const int64_t resume = std::max<int64_t>(1, accept_pause_until - now);
      timeout = timeout < 0 ? resume : std::min(timeout, resume);
    }
    const int n = ::epoll_wait(epoll_fd, events, int(std::size(events)), int(timeout));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        char sink[64];
        while (::read(wake[0], sink, sizeof sink) > 0) {
        }
      } else if (key == kListenKey) {
        accept_some();
      } else {
        read_some(key);
      }
    }
    // A request not whole in time never runs: idle connections cost a
    // descriptor for a moment and never a worker. In bounded batches, so
    // that a flood expiring at once cannot hold up new callers.
    const int64_t later = now_ms();
    int budget = 256;
    expire(participant_expiry, later, budget);
    expire(outsider_expiry, later, budget);
  }
  for (auto& [key, p] : pending) ::close(p.fd);
  pending.clear();
}

void Server::Impl::accept_some() {
  // A bounded batch, so that a flood of connections cannot hold up reading.
  for (int i = 0; i < 256; ++i) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors and the like: pause accepting while the
      // connections in progress finish.
      if (errno != EAGAIN && errno != EWOULDBLOCK) accept_pause_until = now_ms() + 10;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      continue;
    }
    Caller caller{cred.uid, cred.gid, cred.pid, peer_groups(fd)};
    const bool part =
        options.takes_part ? options.takes_part(caller) : participation.takes_part(caller);
    if (!part) {
      std::lock_guard lk(m);
      size_t& in_flight = outsiders[caller.uid];
      if (in_flight >= kMaxOutsiderCalls) {
        ::close(fd);
        continue;
      }
      ++in_flight;
    }
    const uint64_t key = next_key++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      release(caller.uid, part);
      continue;
    }
    pending.emplace(key, Pending{fd, std::move(caller), part, {}});
    // From the next whole millisecond: the caller has at least its bound.
    const int64_t accepted = (monotonic_ns() + 999999) / 1000000;
    if (part)
      participant_expiry.emplace_back(accepted + options.participant_request_deadline_ms, key);
    else
      outsider_expiry.emplace_back(accepted + options.request_deadline_ms, key);
  }
}

void Server::Impl::read_some(uint64_t key) {
  auto it = pending.find(key);
  if (it == pending.end()) return;
  Pending& p = it->second;
  uint8_t chunk[16384];
  for (;;) {
    size_t whole = kRequestHeaderBytes;
    if (p.frame.size() >= kRequestHeaderBytes) whole += size_t(get_u32(p.frame.data() + 28)) * 2;
    // Only what the frame still lacks: bytes beyond it are the peer's affair.
    const ssize_t r = ::recv(p.fd, chunk, std::min(sizeof chunk, whole - p.frame.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r <= 0) return drop(it);  // closed or broken before the request was whole
    const bool had_header = p.frame.size() >= kRequestHeaderBytes;
    p.frame.insert(p.frame.end(), chunk, chunk + r);
    if (!had_header && p.frame.size() == kRequestHeaderBytes) {
      const Status refusal = check_header(p.frame.data());
      if (refusal != kOk) return hand_over(it, refusal);
      continue;
    }
    if (had_header && p.frame.size() == whole) return hand_over(it, kOk);
  }
}

void Server::Impl::drop(std::unordered_map<uint64_t, Pending>::iterator it) {
  ::close(it->second.fd);  // leaves the poll set with it
  release(it->second.caller.uid, it->second.takes_part);
  pending.erase(it);
}

void Server::Impl::expire(Expiry& expiry, int64_t now, int& budget) {
  for (; budget > 0 && !expiry.empty() && expiry.front().first <= now; --budget) {
    const uint64_t key = expiry.front().second;
    expiry.pop_front();
    // Bytes may have arrived while this thread was not running: read them
    // before judging the request late.
    if (pending.count(key)) read_some(key);
    auto it = pending.find(key);
    if (it != pending.end()) answer_late(it);
  }
}

// The caller learns that its call timed out rather than finding the
// connection closed, which it could not tell from a broken frame. The
// answer is 12 bytes on a socket nobody has written to: it fits the
// socket's buffer, so the poll thread never waits on it (and gives up
// when it does not fit).
void Server::Impl::answer_late(std::unordered_map<uint64_t, Pending>::iterator it) {
  uint8_t out[kResponseHeaderBytes];
  std::memcpy(out, kMagic, 4);
  put_u32(out + 4, kCallTimeout);
  put_u32(out + 8, 0);
  const int fd = it->second.fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  (void)::send(fd, out, sizeof out, MSG_NOSIGNAL | MSG_DONTWAIT);
  release(it->second.caller.uid, it->second.takes_part);
  pending.erase(it);
  drain_and_close(fd);
}

void Server::Impl::hand_over(std::unordered_map<uint64_t, Pending>::iterator it, Status refusal) {
  Pending& p = it->second;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, p.fd, nullptr);
  Job job{p.fd, std::move(p.caller), p.takes_part, refusal, std::move(p.frame)};
  pending.erase(it);
  bool spawn;
  {
    std::lock_guard lk(m);
    queue.push_back(std::move(job));
    spawn = idle < queue.size() && workers.size() < kMaxCalls;
  }
  work_cv.notify_one();
  if (!spawn) return;
  // Made outside the lock, so that the workers running take requests
  // meanwhile; only this thread adds workers.
  try {
    std::thread worker([this] { worker_loop(); });
    std::lock_guard lk(m);
    workers.push_back(std::move(worker));
  } catch (const std::system_error&) {
    std::unique_lock lk(m);
    if (!workers.empty() || queue.empty()) return;
    // No worker at all: nobody would ever answer it.
    Job lost = std::move(queue.back());
    queue.pop_back();
    lk.unlock();
    ::close(lost.fd);
    release(lost.caller.uid, lost.takes_part);
  }
}

void Server::Impl::worker_loop() {
  std::vector<char16_t> buf(kMaxUnits);
  const auto idle_time = std::chrono::milliseconds(options.idle_worker_ms);
  std::unique_lock lk(m);
  for (;;) {
    ++idle;
    work_cv.wait_for(lk, idle_time, [&] { return stopping || !queue.empty(); });
    --idle;
    if (queue.empty()) {
      if (stopping) return;
      // Idle for the whole wait: the pool shrinks back to one worker.
      if (workers.size() <= 1) continue;
      const auto self = std::this_thread::get_id();
      auto me = std::find_if(workers.begin(), workers.end(),
                             [&](const std::thread& t) { return t.get_id() == self; });
      if (me == workers.end()) continue;
      retired.push_back(std::move(*me));
      workers.erase(me);
      lk.unlock();
      wake_poller();  // joins this thread
      return;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    const bool was_full = queue.size() + 1 == kMaxCalls;
    lk.unlock();
    if (was_full) wake_poller();  // accepting again
    serve(job, buf);
    release(job.caller.uid, job.takes_part);
    lk.lock();
  }
}

void Server::Impl::serve(Job& job, std::vector<char16_t>& buf) {
  const int fd = job.fd;
  auto answer = [&](Status status, const char16_t* text, uint32_t units) {
    std::vector<uint8_t> out(kResponseHeaderBytes + size_t(units) * 2);
    std::memcpy(out.data(), kMagic, 4);
    put_u32(out.data() + 4, status);
    put_u32(out.data() + 8, units);
    for (uint32_t i = 0; i < units; ++i) put_u16(out.data() + 12 + 2 * i, text[i]);
    write_full(fd, out.data(), out.size(), now_ms() + kAnswerDeadlineMs);
    drain_and_close(fd);
  };
  if (job.refusal != kOk) return answer(job.refusal, nullptr, 0);

  const uint32_t n = get_u32(job.frame.data() + 28);
  const uint8_t* body = job.frame.data() + kRequestHeaderBytes;
  size_t len = 0;
  while (len < n && (buf[len] = char16_t(get_u16(body + 2 * len))) != 0) ++len;
  if (len == kMaxUnits) return answer(kBadStubData, nullptr, 0);  // no room for the NUL
  buf[len] = 0;

  Status admitted = kOk;
  bool ran = true;
  try {
    if (options.admit) admitted = options.admit(job.caller, job.takes_part, buf.data());
    if (admitted == kOk) {
      t_caller = job.caller;
      t_takes_part = job.takes_part;
      procedure(buf.data());
    }
  } catch (...) {
    ran = false;
  }
  t_caller.reset();
  t_takes_part = false;
  if (ran && admitted != kOk) return answer(admitted, nullptr, 0);
  if (!ran) {
    ::close(fd);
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
                                      Procedure procedure, Status* status, ServerOptions options) {
  auto fail = [&](Status s) -> std::unique_ptr<Server> {
    if (status) *status = s;
    return nullptr;
  };
  sockaddr_un addr;
  if (!make_address(path, &addr)) return fail(path.empty() ? ENOENT : ENAMETOOLONG);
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
  impl->options = std::move(options);
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd < 0) return fail(Status(errno));
  auto close_all = [&] {
    ::close(impl->listen_fd);
    if (impl->wake[0] >= 0) ::close(impl->wake[0]);
    if (impl->wake[1] >= 0) ::close(impl->wake[1]);
    if (impl->epoll_fd >= 0) ::close(impl->epoll_fd);
  };
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const Status e = Status(errno);
    close_all();
    return fail(e);
  }
  // Any local user may call; access checks use the caller's identity.
  ::chmod(path.c_str(), 0666);
  if (::lstat(path.c_str(), &st) == 0) impl->inode = st.st_ino;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::listen(impl->listen_fd, SOMAXCONN) != 0 ||
      ::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0 ||
      (impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC)) < 0 ||
      ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->wake[0], &ev) != 0) {
    const Status e = Status(errno);
    close_all();
    ::unlink(path.c_str());
    return fail(e);
  }
  Impl* raw = impl.get();
  try {
    impl->poller = std::thread([raw] { raw->poll_loop(); });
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
  s.work_cv.notify_all();
  s.wake_poller();
  if (s.poller.joinable()) s.poller.join();
  // Remove the socket only while it is still ours: a newer server may have
  // replaced it.
  struct stat st{};
  if (::lstat(s.path.c_str(), &st) == 0 && st.st_ino == s.inode) ::unlink(s.path.c_str());
  ::close(s.listen_fd);
  // Workers finish the requests already whole; none retires once stopping.
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(s.m);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  {
    std::lock_guard lk(s.m);
    workers.swap(s.retired);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  for (const auto& job : s.queue) ::close(job.fd);
  s.queue.clear();
  ::close(s.epoll_fd);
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

  // Made before connecting: the server gives a connection a bounded time to
  // deliver its request (100 ms to an account that does not take part).
  std::vector<uint8_t> frame(kRequestHeaderBytes + size_t(n) * 2);
  std::memcpy(frame.data(), kMagic, 4);
  std::memcpy(frame.data() + 4, iface.uuid.data(), 16);
  put_u16(frame.data() + 20, iface.major);
  put_u16(frame.data() + 22, iface.minor);
  put_u32(frame.data() + 24, operation);
  put_u32(frame.data() + 28, n);
  for (uint32_t i = 0; i < n; ++i) put_u16(frame.data() + kRequestHeaderBytes + 2 * i, buffer[i]);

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

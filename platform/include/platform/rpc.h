// Local RPC: one procedure call per connection over a Unix stream socket in
// the runtime folder.
//
// Request frame (little-endian): "QRPC", the 16-byte interface UUID, u16
// major and u16 minor version, u32 operation number, u32 N (1..20480), then
// N UTF-16LE units; the text ends at the first 0 unit. Response frame:
// "QRPC", u32 status, u32 M, then M units (M is 0 unless status is 0; else
// the NUL-terminated text). A non-zero status makes the client call fail
// with that RPC status.
//
// Every connection is read by one poll thread until its request is whole;
// only complete requests take a worker, so connections that send nothing
// cannot hold the pool.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"

namespace platform::rpc {

using Status = uint32_t;
constexpr Status kOk = 0;
constexpr Status kAccessDenied = 5;  // a restricted request from a caller who may not make it
constexpr Status kUnknownInterface = 1717;  // interface UUID or version not served
constexpr Status kServerUnavailable = 1722;  // client only: nothing to connect to
constexpr Status kProcedureOutOfRange = 1745;  // operation other than 0
constexpr Status kBadStubData = 1783;  // malformed frame, or answer longer than the caller's buffer
constexpr Status kCallTimeout = 1818;  // the call's time ran out; a request late at the server too
constexpr Status kDuplicateEndpoint = 1740;  // a live server already owns the socket

// Largest text of a call in UTF-16 units, NUL included: the fixed buffer of
// the one procedure.
constexpr size_t kMaxUnits = 20480;
// Calls served at once; as many more whole requests wait for a worker,
// and further callers wait in the listen backlog.
constexpr size_t kMaxCalls = 1234;
// A request frame must be complete this long after the connection is
// accepted: 100 ms for an account that does not take part (so that idle
// connections of such accounts cost little), the call time-out clients use
// for one that does (a busy machine may hold a caller between its connect
// and its write). A request not whole by then never runs: the connection
// is answered kCallTimeout and closed.
constexpr int kRequestDeadlineMs = 100;
constexpr int kParticipantRequestDeadlineMs = 1000;
// Writing the answer may take at most this long: a peer that stops reading
// cannot hold a worker.
constexpr int kAnswerDeadlineMs = 1000;
// Connections in flight (from accept to close) of one account that does
// not take part; further ones are closed at once.
constexpr size_t kMaxOutsiderCalls = 16;
// A worker above the minimum of one ends after waiting this long for work.
constexpr int kIdleWorkerMs = 10000;

constexpr const char* kEndpointName = "QorvakRpcEndpoint";

struct InterfaceId {
  std::array<uint8_t, 16> uuid;  // RFC 4122 byte order
  uint16_t major = 0;
  uint16_t minor = 0;
};

// The service's interface 6f761170-1054-4339-a573-063dd08c7e16, version 4.0.
QK_PLATFORM_API const InterfaceId& service_interface();

// <runtime folder>/QorvakRpcEndpoint; empty when there is no runtime folder
// (a call then fails with kServerUnavailable).
QK_PLATFORM_API std::string endpoint_path();

// Identity of the peer of the call running on this thread.
struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::vector<gid_t> groups;  // supplementary groups of the peer process
};
// The caller of the procedure running on the calling thread; nothing outside
// a served call.
QK_PLATFORM_API std::optional<Caller> current_caller();
// Whether that caller takes part, as the server decided for its connection
// (ServerOptions::takes_part); false outside a served call.
QK_PLATFORM_API bool current_caller_takes_part();

// The procedure: buffer holds kMaxUnits units, the request text NUL-
// terminated on entry; the procedure leaves its answer there, NUL-terminated.
using Procedure = std::function<void(char16_t* buffer)>;

struct ServerOptions {
  // Whether the peer of a new connection takes part in the system, decided
  // once per connection from its credentials. Unset: access::takes_part,
  // remembered for a second per identity.
  std::function<bool(const Caller&)> takes_part;
  // Asked with each whole request (NUL-terminated units) before the
  // procedure runs; any status but kOk is the call's answer and the
  // procedure does not run. Unset: every request is admitted.
  std::function<Status(const Caller&, bool takes_part, const char16_t* request)> admit;
  // Tests shorten the wait after which a worker above the minimum ends,
  // and lengthen the request deadlines to keep idle connections open.
  int idle_worker_ms = kIdleWorkerMs;
  int request_deadline_ms = kRequestDeadlineMs;  // accounts that do not take part
  int participant_request_deadline_ms = kParticipantRequestDeadlineMs;
};

class QK_PLATFORM_API Server {
 public:
  // Creates the runtime folder (0755) and the socket (0666) at path, replacing
  // a socket file that no live server answers on, and starts accepting.
  // Null with *status set when it cannot: kDuplicateEndpoint when a server
  // answers there, else the errno of the failing step.
  static std::unique_ptr<Server> start(const std::string& path, const InterfaceId& iface,
                                       Procedure procedure, Status* status,
                                       ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks until stop() is called (from another thread).
  void wait();
  // Stops accepting, waits for the calls in progress and removes the socket.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One call: sends the NUL-terminated text in buffer and, when the procedure
// ran, writes the answer (NUL included) into buffer. capacity is the
// buffer's size in UTF-16 units; nothing is written past it, and on any
// failure the buffer is left as it was. The whole call (connect, send,
// receive) is bounded by timeout_ms.
QK_PLATFORM_API Status call(char16_t* buffer, size_t capacity, int timeout_ms,
                            const std::string& path = endpoint_path(),
                            const InterfaceId& iface = service_interface(),
                            uint32_t operation = 0);

// True when a live server owns the socket at path (it accepts, or its
// backlog is full): the case Server::start refuses with kDuplicateEndpoint.
QK_PLATFORM_API bool server_answers(const std::string& path = endpoint_path());

// The system's byte-per-unit text: units 0x00-0xFF and 0xFF80-0xFFFF are
// bytes (their low 8 bits); any other unit makes the text invalid. Reads up
// to the first 0 unit. Empty result with *bad_unit set on failure.
QK_PLATFORM_API std::optional<std::string> decode_bytes(const char16_t* text,
                                                        char16_t* bad_unit = nullptr);
// Widens each byte with sign extension (0x80-0xFF become 0xFF80-0xFFFF) and
// appends a NUL. False, with nothing written, when text.size() + 1 exceeds
// capacity.
QK_PLATFORM_API bool encode_bytes(std::string_view text, char16_t* out, size_t capacity);

}  // namespace platform::rpc

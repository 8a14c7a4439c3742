// The shared-memory channel between the service and its user-session
// programs, the named events, and four small text functions.
//
// The shared state document is one JSON object in the named block
// Global\QorvakSharedMemory (102400 bytes: a NUL-terminated text of 16-bit
// units, one byte of the UTF-8 text per unit), guarded by the named mutex
// Global\QorvakWriteSem. Every writer merges its members into the stored
// document. The service owns the block: it opens one a helper made first
// and removes the name only when it ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc.h"

constexpr const char* kSharedMemoryName = "Global\\QorvakSharedMemory";
constexpr const char* kSharedMemoryMutexName = "Global\\QorvakWriteSem";
constexpr size_t kSharedMemoryBytes = 102400;
// Units of text before the terminator that fit the block.
constexpr size_t kSharedMemoryMaxUnits = kSharedMemoryBytes / 2 - 1;
// Longest wait for the shared mutex: any local process can hold it, and RPC
// handlers (with the APO threads behind them) must not hang on it.
constexpr int kSharedMemoryWaitMs = 500;

// Creates or opens the mutex and the block; its handles replace earlier
// ones (readers on other threads never see them change under them). A
// failure is logged, or, with error, left to the caller with its reason
// (the service logs it once and tries again).
bool InitializeSharedMemory(platform::ipc::Status* error = nullptr);
// Drops the handles (after a failed initialisation).
void ReleaseSharedMemory();
// The stored text (at most kSharedMemoryMaxUnits units); empty when there
// is no block, no document, or the mutex did not come within its wait.
std::u16string ReadFromSharedMemory();
// The stored document as its writers gave it, one byte per unit (the low
// byte); empty as above.
std::string ReadSharedDocument();
// Merges a NUL-terminated byte-per-unit JSON object into the stored
// document. False when nothing was written (no block, mutex not taken, bad
// JSON, a result too long for the block), each logged.
bool WriteToSharedMemory(const char16_t* text);
// Removes the block's name, at the service's end: a helper started later
// finds no stale document.
void RemoveSharedMemoryName();

// Creates the named event (any user may open it) not set, or opens the
// existing one. The handle stays valid until the process ends, so threads
// that set it can never meet a closed handle. Null on failure, with the
// reason in *error.
platform::ipc::Event* create_event(const std::string& name, bool manual_reset,
                                   platform::ipc::Status* error = nullptr);

std::wstring ToLowerW(std::wstring text);
std::wstring ToUpperW(std::wstring text);
std::wstring CommonPrefix(const std::wstring& a, const std::wstring& b);
// The host name when it fits 15 characters, else empty.
std::wstring GetComputerNameString();

// Where the channel's records go: the service log, unless a program binds
// its own sink (the user-session programs write their own log files).
namespace shared_memory_log {

enum Severity { kVerbose = -1, kInfo = 0, kWarning = 1, kError = 2 };

using Sink = void (*)(int severity, const char* file, int line, const char* function,
                      const char* message);

// A null sink restores the service-log one.
void set_sink(Sink sink);

}  // namespace shared_memory_log

namespace shared_state_testing {
// The block's units, for tests that plant raw content.
char16_t* view();
}  // namespace shared_state_testing

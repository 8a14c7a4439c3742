// The near delay line: a byte ring with an inline store.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class ByteRing {
 public:
  // At most 230400 bytes queued: 100 ms of 8 channels at 48 kHz plus more
  // than one further block of the same format.
  static constexpr size_t kCapacity = 230401;

  explicit ByteRing(const char* name) : mName(name) {}

  void clear() { mRead = mWrite = 0; }
  size_t queued() const { return (mWrite + kCapacity - mRead) % kCapacity; }
  size_t freeBytes() const { return kCapacity - 1 - queued(); }
  // Never overwrites unread bytes: a write larger than the free space is
  // refused (false) and logged.
  bool writeIn(const void* data, size_t len);
  // Reads at most *len bytes; *len becomes the count read.
  void readOut(void* dst, size_t* len);
  // Appends len zero bytes (the pre-filled delay).
  bool writeZeros(size_t len);

 private:
  std::string mName;
  size_t mRead = 0;
  size_t mWrite = 0;
  uint8_t mStore[kCapacity];
};

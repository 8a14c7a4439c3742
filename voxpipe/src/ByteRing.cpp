/*
 * Copies bytes into and out of a fixed circular store, splitting a transfer that crosses the end
 * of the array into two copies. The two offsets are the whole position state, and one slot always
 * stays empty so that equal offsets can only mean an empty ring. Nothing here locks, so callers
 * must serialise access themselves.
 */
#include "ByteRing.h"

#include <algorithm>
#include <cstring>

#include "log.h"

bool ByteRing::writeIn(const void* data, size_t len) {
  log_info("[%s]writeIn: len = [%d]", mName.c_str(), static_cast<int>(len));
  if (!data || len == 0) {
    log_error("[%s]writeIn:dataIn is null or len is 0!", mName.c_str());
    return false;
  }
  if (len > freeBytes()) {
    log_error("[%s]writeIn: len = [%d] exceeds free space [%d]", mName.c_str(),
              static_cast<int>(len), static_cast<int>(freeBytes()));
    return false;
  }
  const uint8_t* src = static_cast<const uint8_t*>(data);
  // With mWrite at 230000 and len 1000, first is 401; the other 599 bytes go to the start and
  // mWrite becomes 599.
  size_t first = std::min(len, kCapacity - mWrite);
  std::memcpy(mStore + mWrite, src, first);
  if (len > first) std::memcpy(mStore, src + first, len - first);
  mWrite = (mWrite + len) % kCapacity;
  return true;
}

bool ByteRing::writeZeros(size_t len) {
  if (len > freeBytes()) return false;
  size_t first = std::min(len, kCapacity - mWrite);
  std::memset(mStore + mWrite, 0, first);
  if (len > first) std::memset(mStore, 0, len - first);
  mWrite = (mWrite + len) % kCapacity;
  return true;
}

void ByteRing::readOut(void* dst, size_t* len) {
  log_info("[%s]readOut: len = [%d]", mName.c_str(), len ? static_cast<int>(*len) : 0);
  if (!dst || !len || *len == 0) return;
  const size_t q = queued();
  if (q < *len) {
    *len = q;
    log_info("[%s]the last read...[%d]", mName.c_str(), static_cast<int>(q));
  }
  uint8_t* out = static_cast<uint8_t*>(dst);
  size_t first = std::min(*len, kCapacity - mRead);
  std::memcpy(out, mStore + mRead, first);
  if (*len > first) std::memcpy(out + first, mStore, *len - first);
  mRead = (mRead + *len) % kCapacity;
}

/*
 * Exercises the process-address table: a lookup gives the pointer back only for a registered start
 * address, a length that fits and the matching kind. A refused registration or a second unregister
 * returns false and leaves the table as it was.
 */
#include <gtest/gtest.h>

#include "ProcessAddress.h"
#include "log_capture.h"
#include "registered_buffer.h"

TEST(ProcessAddress, LookupChecksAddressLengthAndKind) {
  RegisteredBuffer buf(16);
  LogCapture log;
  // 16 floats take 64 bytes, so 64 just fits and the 65 below is one too many.
  EXPECT_EQ(qk_addr_lookup(buf.address(), 64, QK_ADDR_FLOATS), buf.data());
  EXPECT_EQ(qk_addr_lookup(buf.address(), 16, QK_ADDR_FLOATS), buf.data());

  struct Case {
    uint64_t addr;
    uint64_t len;
    int32_t kind;
    const char* message;
  };
  const Case refused[] = {
      {buf.address(), 65, QK_ADDR_FLOATS, "64 bytes, 65 needed"},
      {buf.address(), 4, QK_ADDR_CALLBACK, "holds kind 1, not 3"},
      {buf.address() + 4, 4, QK_ADDR_FLOATS, "is not registered"},
      {0, 4, QK_ADDR_FLOATS, "is not registered"},
  };
  for (const Case& c : refused) {
    // Cleared per case, so a message from an earlier refusal cannot satisfy this one.
    log.clear();
    EXPECT_EQ(qk_addr_lookup(c.addr, c.len, c.kind), nullptr) << c.message;
    EXPECT_TRUE(log.has(c.message)) << log.text();
  }
}

TEST(ProcessAddress, RegisterRefusesBadEntriesAndUnregisterForgets) {
  float cell = 0.0f;
  const uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(&cell));
  EXPECT_FALSE(qk_addr_register(0, 4, QK_ADDR_FLOATS));
  EXPECT_FALSE(qk_addr_register(a, 0, QK_ADDR_FLOATS));
  EXPECT_FALSE(qk_addr_register(a, 4, 99));
  ASSERT_TRUE(qk_addr_register(a, 4, QK_ADDR_FLOATS));
  EXPECT_FALSE(qk_addr_register(a, 400, QK_ADDR_FLOATS));  // the first entry stays
  // 8 bytes would fit the refused 400-byte entry but not the first one's 4.
  EXPECT_EQ(qk_addr_lookup(a, 8, QK_ADDR_FLOATS), nullptr);
  EXPECT_TRUE(qk_addr_unregister(a));
  EXPECT_FALSE(qk_addr_unregister(a));
  LogCapture log;
  EXPECT_EQ(qk_addr_lookup(a, 4, QK_ADDR_FLOATS), nullptr);
}

/*
 * Tests an allocator that serves two ends of one 1024-byte block: the heap grows up from the base
 * and the stack grows down from the end, lowering the heap's limit. The fixture fills and
 * initialises a fresh block for each test, and the expected addresses follow from 32-byte
 * alignment. Log output is captured from stdout, since several tests also check its text. The last
 * test needs no arena and checks the log line format alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "znn/arena.h"

namespace {

constexpr int kBlock = 1024;

// Ends the running capture and returns its text. gtest allows one stdout capture at a time, so
// each call must be paired with a CaptureStdout before it.
std::string captured() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

class ArenaTest : public testing::Test {
 protected:
  void SetUp() override {
    // A non-zero fill lets the test of zeroed allocations detect memory that was left untouched.
    std::memset(block_, 0xAB, sizeof(block_));
    testing::internal::CaptureStdout();
    nn_memory_init(&mem_, &arena_, block_, kBlock);
    // Drops whatever initialisation printed and closes the capture, so that a test can start its
    // own.
    captured();
  }
  uint8_t* base() { return block_; }

  // The block itself must be 32-byte aligned, or the first allocation would not start at base().
  alignas(32) uint8_t block_[kBlock];
  nn_arena arena_{};
  nn_mem_handle mem_{};
};

TEST_F(ArenaTest, HeapAllocationsAreAlignedZeroedAndAdvance) {
  testing::internal::CaptureStdout();
  auto* a = static_cast<uint8_t*>(nn_heap_alloc(&mem_, 1));
  auto* b = static_cast<uint8_t*>(nn_heap_alloc(&mem_, 40));
  const std::string out = captured();
  EXPECT_EQ(a, base());
  EXPECT_EQ(b, base() + 32);
  // 32 + 40 = 72: the heap pointer stays at the unaligned end, and rounding up happens at the next
  // allocation.
  EXPECT_EQ(arena_.heap_ptr, base() + 72);
  EXPECT_EQ(mem_.heap_ptr, arena_.heap_ptr);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(mem_.state, 0);
  EXPECT_NE(out.find("HIGH :\tQorvak: heap alloc ok! alloc_ptr = 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("\t:qorvak_memory\t:"), std::string::npos) << out;
}

TEST_F(ArenaTest, StackLowersHeapLimitAndHeapMustEndBelowIt) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(nn_stack_alloc(&mem_, 100), base() + 896);  // 1024 - 100 = 924, rounded down
  EXPECT_EQ(arena_.heap_limit, base() + 896);
  EXPECT_EQ(mem_.stack_ptr, base() + 896);
  EXPECT_EQ(nn_heap_alloc(&mem_, 896), nullptr);  // would end exactly at the limit
  EXPECT_EQ(mem_.state, 0x8800);
  EXPECT_EQ(arena_.heap_ptr, base());
  // One byte less ends below the limit and succeeds, which also shows that the failed request
  // moved nothing.
  EXPECT_EQ(nn_heap_alloc(&mem_, 895), base());
  const std::string out = captured();
  EXPECT_NE(out.find("ERROR:\tQorvak: heap alloc error, heap overflow occurred!"), std::string::npos)
      << out;
  EXPECT_EQ(mem_.state, 0x8800) << "a failure stays until reset";
}

TEST_F(ArenaTest, StackStartMustLieAboveTheHeap) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(nn_heap_alloc(&mem_, 32), base());
  EXPECT_EQ(nn_stack_alloc(&mem_, 992), nullptr);  // aligned start == heap pointer
  EXPECT_EQ(mem_.stack_ptr, base() + kBlock);
  EXPECT_EQ(mem_.state, 0x8800);
  // 1024 - 960 = 64 lies above the heap pointer at 32, so the stack still works after a failure.
  EXPECT_EQ(nn_stack_alloc(&mem_, 960), base() + 64);
  EXPECT_EQ(nn_stack_alloc(&mem_, size_t(1) << 62), nullptr) << "huge sizes must not wrap";
  const std::string out = captured();
  EXPECT_NE(out.find("ERROR:\tQorvak: stack alloc error, stack underflow occurred!"),
            std::string::npos)
      << out;
}

TEST_F(ArenaTest, HugeHeapRequestFailsWithoutWrapping) {
  testing::internal::CaptureStdout();
  // Adding this size to the heap pointer would wrap to a low address and seem to fit.
  EXPECT_EQ(nn_heap_alloc(&mem_, SIZE_MAX - 8), nullptr);
  captured();
  EXPECT_EQ(arena_.heap_ptr, base());
}

TEST_F(ArenaTest, ResetFreesEverythingAndClearsTheState) {
  testing::internal::CaptureStdout();
  nn_heap_alloc(&mem_, 500);
  nn_stack_alloc(&mem_, 400);
  // The first stack block starts at 608 (1024 - 400 = 624, rounded down); another would start at
  // 192, below the heap's end at 500.
  nn_stack_alloc(&mem_, 400);  // fails
  ASSERT_EQ(mem_.state, 0x8800);
  nn_memory_reset(&mem_);
  const std::string out = captured();
  EXPECT_EQ(mem_.state, 0);
  EXPECT_EQ(arena_.heap_ptr, base());
  EXPECT_EQ(arena_.heap_limit, base() + kBlock);
  EXPECT_EQ(mem_.stack_ptr, base() + kBlock);
  EXPECT_NE(out.find("Qorvak: heap & stack reset ok!"), std::string::npos) << out;
  testing::internal::CaptureStdout();
  // 1000 bytes fit only if reset gave back both the heap and the stack space.
  EXPECT_EQ(nn_heap_alloc(&mem_, 1000), base());
  captured();
}

TEST(NnLogTest, FormatsLevelMessageFileAndLine) {
  struct Case {
    int level;
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {NN_LOG_LOW, "qorvak_memory", "LOW  :\tone 2 \t:qorvak_memory\t:7\n"},
      {NN_LOG_MED, "C:\\src\\nn\\qorvak_dnn_fwk", "MED  :\tone 2 \t:qorvak_dnn_fwk\t:7\n"},
      {NN_LOG_HIGH, "src/nn/qorvak_memory", "HIGH :\tone 2 \t:qorvak_memory\t:7\n"},
      {NN_LOG_ERROR, "x", "ERROR:\tone 2 \t:x\t:7\n"},
      {NN_LOG_FATAL, "x", "FATAL:\tone 2 \t:x\t:7\n"},
      {9, "x", "UNDEF:\tone 2 \t:x\t:7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::internal::CaptureStdout();
    // Newlines inside the message come out as spaces, leaving one at the end of the record. The
    // source is cut to the part after its last slash or backslash, and an unknown level such as 9
    // prints UNDEF.
    nn_log(c.level, c.source, 7, "%s\n%d\n", "one", 2);
    EXPECT_EQ(captured(), c.expected);
  }
}

}  // namespace

// The echo reference placed by clock position: what a read finds after
// packets that come in order, in bursts, late, with gaps or overlapping;
// the writer held a ring's length from the reader; a writer thread and a
// reader thread at once. (Its calls allocating nothing: queue_delay_test.)
#include "ReferenceTimeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace micfx {
namespace {

constexpr uint32_t kPacket = 480;
constexpr uint32_t kRing = ReferenceTimeline::kFrames;

// Two-channel frames whose samples name their position (and channel), so a
// read shows where every frame came from.
std::vector<float> ramp(uint64_t position, uint32_t frames) {
  std::vector<float> v(size_t(frames) * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    v[2 * i] = float(position + i);
    v[2 * i + 1] = -float(position + i);
  }
  return v;
}

struct Packet {
  uint64_t position;
  uint32_t frames;
};

TEST(ReferenceTimeline, ReadsByPosition) {
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    uint64_t read;
    bool found;
    // The frames of the read that were padded (silence) rather than
    // delivered, from..to within the read.
    uint32_t silentFrom = 0, silentTo = 0;
    uint32_t padded = 0, dropped = 0;
  };
  const Case cases[] = {
      {"in order", {{1000, 480}, {1480, 480}, {1960, 480}}, 1480, true},
      {"one burst of odd packets", {{1000, 441}, {1441, 519}, {1960, 480}}, 1480, true},
      {"not written yet", {{1000, 480}}, 1480, false},
      {"partly written", {{1000, 480}, {1480, 240}}, 1480, false},
      {"before the first packet", {{1000, 480}, {1480, 480}}, 900, false},
      {"a gap reads as silence", {{1000, 480}, {1720, 480}}, 1480, true, 0, 240, 240},
      {"an overlap keeps what came first", {{1000, 480}, {1240, 480}, {1720, 480}}, 1480, true, 0, 0, 0, 240},
      {"written over a ring later", {{0, kRing}, {kRing, kRing}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceTimeline t;
    uint32_t padded = 0, dropped = 0;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const Packet& p = c.packets[i];
      // A ring's worth written ahead of a reader that has not read yet would
      // be refused: read where the last ring starts once, as a reader
      // keeping up would.
      if (i > 0 && p.position >= kRing) {
        std::vector<float> skip(kPacket * 2);
        t.Read(p.position, skip.data(), kPacket);
      }
      const auto r = t.Write(ramp(p.position, p.frames).data(), p.frames, p.position);
      padded += r.padded;
      dropped += r.dropped;
    }
    EXPECT_EQ(padded, c.padded);
    EXPECT_EQ(dropped, c.dropped);
    std::vector<float> out(kPacket * 2, 7.0f);
    ASSERT_EQ(t.Read(c.read, out.data(), kPacket), c.found);
    const std::vector<float> want = ramp(c.read, kPacket);
    for (uint32_t i = 0; i < kPacket; ++i) {
      const bool silent = !c.found || (i >= c.silentFrom && i < c.silentTo);
      ASSERT_EQ(out[2 * i], silent ? 0.0f : want[2 * i]) << "frame " << i;
      ASSERT_EQ(out[2 * i + 1], silent ? 0.0f : want[2 * i + 1]) << "frame " << i;
    }
  }
}

// The writer never laps the reader: frames a ring past where the reader
// reads are dropped, and once it reads on they are taken again (the gap
// between as silence).
TEST(ReferenceTimeline, TheWriterStaysARingFromTheReader) {
  ReferenceTimeline t;
  std::vector<float> out(kPacket * 2);
  ASSERT_EQ(t.Write(ramp(0, kPacket).data(), kPacket, 0).written, kPacket);
  EXPECT_TRUE(t.Read(0, out.data(), kPacket));
  const auto far = t.Write(ramp(kRing, kPacket).data(), kPacket, kRing);
  EXPECT_EQ(far.written, 0u);
  EXPECT_EQ(far.dropped, kPacket);
  EXPECT_TRUE(t.Read(0, out.data(), kPacket)) << "what the reader reads is intact";
  EXPECT_EQ(out, ramp(0, kPacket));
  EXPECT_FALSE(t.Read(kRing, out.data(), kPacket));
  // The reader is at kRing now: the next packet goes in after silence.
  const auto next = t.Write(ramp(kRing + kPacket, kPacket).data(), kPacket, kRing + kPacket);
  EXPECT_EQ(next.written, kPacket);
  EXPECT_TRUE(t.Read(kRing + kPacket, out.data(), kPacket));
  EXPECT_EQ(out, ramp(kRing + kPacket, kPacket));
}

// The capture thread and the real-time thread at once: every block the
// reader finds holds exactly the frames of its position, whatever the
// writer's bursts.
TEST(ReferenceTimeline, AWriterThreadAndAReaderThread) {
  ReferenceTimeline t;
  constexpr uint64_t kBlocks = 2000;
  std::atomic<uint64_t> readerAt{0};
  std::thread writer([&] {
    uint64_t next = 0;
    uint32_t burst = 1;
    while (next < kBlocks) {
      // Never more than a few blocks ahead of the reader, as the near
      // block's wake keeps it.
      while (next > readerAt.load() + 4) std::this_thread::yield();
      for (uint32_t b = 0; b < burst && next < kBlocks; ++b, ++next)
        t.Write(ramp(next * kPacket, kPacket).data(), kPacket, next * kPacket);
      burst = burst % 3 + 1;
    }
  });
  std::vector<float> out(kPacket * 2);
  uint64_t found = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (uint64_t k = 0; k < kBlocks; ++k) {
    while (t.WrittenEnd() < (k + 1) * kPacket && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (t.Read(k * kPacket, out.data(), kPacket)) {
      ++found;
      ASSERT_EQ(out, ramp(k * kPacket, kPacket)) << "block " << k;
    }
    readerAt = k;
  }
  writer.join();
  EXPECT_EQ(found, kBlocks);
}

}  // namespace
}  // namespace micfx

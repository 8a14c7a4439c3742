/*
 * Checks the log formatter and the path a log line takes to its destination. The first tests call
 * FormatLogText directly. The rest send lines through LogPrint, past the level threshold and the
 * queued writer, into a file under a private root or into a pipe. The log stream and level outlive
 * a single test, so the fixture drops the stream before and after each one and puts the level
 * back. Written lines are read only after a flush, because LogPrint can return before its line is
 * in the file.
 */
#include "LogPrint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogPrintTesting.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;

// No format attribute here: the table holds directives printf reads
// differently.
std::string fmt(const char* f, ...) {
  // The text may fill this array to its last char, so the result is built from the returned length
  // and not from a terminator.
  char out[micfx::kLogLineChars];
  va_list args;
  va_start(args, f);
  size_t n = micfx::FormatLogText(out, sizeof out, f, args);
  va_end(args);
  return std::string(out, n);
}

// The u, x and X come before the letter that ends the directive, so %ud takes both letters and
// leaves no stray d. Without a precision %f drops the fraction but keeps the sign: 2.7 gives 2 and
// -0.5 gives -0.
TEST(ApoLogFormat, DirectivesOfTheApoFormatter) {
  const char* text = nullptr;
  // The upper half is not zero, so the %p rows show that only the low 32 bits are printed, in
  // decimal unless X is given.
  const void* ptr = reinterpret_cast<void*>(uintptr_t(0x12345678ABCDEF01ull));
  struct Case {
    std::string got, expected;
  } cases[] = {
      {fmt("aec delay = %ud", 30), "aec delay = 30"},
      {fmt("%.4f", 0.89999), "0.9000"},
      {fmt("%.2f", 1.999), "2.00"},
      {fmt("%f", -0.5), "-0"},
      {fmt("%f", 2.7), "2"},
      {fmt("%.1f", -2.25), "-2.3"},  // half up on the magnitude
      {fmt("%04d", 45), "0045"},
      {fmt("%4d", 45), "  45"},
      {fmt("%xd", 255), "ff"},
      {fmt("%08Xd", 0xBEEF), "0000BEEF"},
      {fmt("%d", -7), "-7"},
      {fmt("%ud", -1), "18446744073709551615"},  // widened with its sign
      {fmt("%4f", 3.9), "   3"},                  // the width pads the whole part
      {fmt("%p", ptr), std::to_string(0xABCDEF01u)},
      {fmt("%Xp", ptr), "ABCDEF01"},
      {fmt("[%s]", text), "[(null)]"},
      {fmt("%s", "100% sure %d"), "100% sure %d"},  // an argument is never read as a format
      {fmt("%10s|", "ab"), "ab|"},                  // width and precision ignored
      {fmt("% d", 5), " d"},
      {fmt("%q%d", 5), "q5"},  // an unknown directive leaves its argument for the next
      {fmt("100%%"), "100%"},
      {fmt("cut %0"), "cut "},
      {fmt("%d %s %d", 1, "two", 3), "1 two 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(ApoLogFormat, LongTextStopsAtTheBufferEnd) {
  const std::string big(5000, 'a');
  EXPECT_EQ(fmt("%s", big.c_str()).size(), micfx::kLogLineChars);
  // The number comes after the buffer is already full and must add nothing.
  std::string s = fmt("%s%d", big.c_str(), 7);
  EXPECT_EQ(s, std::string(micfx::kLogLineChars, 'a'));
}

// A private root with or without C:\QorvakTest; the log stream is opened
// afresh under it.
class ApoLogFile : public ::testing::Test {
 protected:
  void SetUp() override { release(); }
  // Runs before root_ is destroyed, so the stream is closed while its folder still exists. Level 6
  // is the initial threshold that other tests rely on.
  void TearDown() override {
    release();
    micfx::SetLogLevel(6);
  }
  static void release() {
    // The stream is detached before it is closed, so a later LogPrint cannot pick up a closed one.
    if (FILE* old = micfx::log_testing::exchange_log_stream(nullptr)) platform::logw::close(old);
  }
  std::string folder() const { return platform::native_path("C:\\QorvakTest"); }
  std::string file() const { return platform::native_path("C:/QorvakTest/QorvakMicFx.log"); }
  std::vector<std::string> lines() {
    platform::logw::flush();
    std::string text = qktest::read_file(file());
    std::vector<std::string> out;
    size_t at = 0;
    // For "ab\r\ncd\r\n" end is 2, then 6, and at finishes at 8, the size of the text. Any tail
    // without CR LF leaves at short of the size.
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
      out.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "a line without CR LF";
    return out;
  }
  qktest::ScopedRoot root_;
};

TEST_F(ApoLogFile, LineLayoutThresholdAndErrorText) {
  fs::create_directories(folder());
  micfx::SetLogLevel(9);
  micfx::LogPrint("config", 7, 0, "aec delay = %ud", 30u);
  micfx::LogPrint("open", 4, ENOENT, "no file %s", "x.bin");
  // Threshold 0 silences levels 1 to 9, so none of the quiet lines may appear.
  micfx::SetLogLevel(0);
  for (int level = 1; level <= 9; ++level) micfx::LogPrint("quiet", level, 0, "never");
  micfx::SetLogLevel(6);
  micfx::LogPrint("six", 6, 0, "at the threshold");
  micfx::LogPrint("seven", 7, 0, "above it");

  const auto got = lines();
  // The config, open and six lines: a level equal to the threshold is written, one above it is
  // not.
  ASSERT_EQ(got.size(), 3u);
  // The whole line has to match, which also shows that error code 0 appends nothing after the
  // text.
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{4} \\[info\\]  "
                         "\\[config\\] aec delay = 30")))
      << got[0];
  EXPECT_NE(got[1].find(" [error]  [open] no file x.bin(2: No such file or directory)"),
            std::string::npos)
      << got[1];
  EXPECT_NE(got[2].find(" [notice]  [six] at the threshold"), std::string::npos) << got[2];
}

TEST_F(ApoLogFile, FullLineIsCutToTheLineLengthWithItsNewline) {
  fs::create_directories(folder());
  micfx::SetLogLevel(9);
  const std::string big(5000, 'm');
  micfx::LogPrint("cut", 9, 0, "%s", big.c_str());
  micfx::LogPrint("cut", 9, EINVAL, "%s", big.c_str());  // no room: no error text
  micfx::LogPrint("next", 9, 0, "short");
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  // The limit counts the newline as one char although the file holds CR LF, and lines() has
  // removed both.
  EXPECT_EQ(got[0].size() + 1, micfx::kLogLineChars);  // with its newline
  EXPECT_EQ(got[0].back(), 'm');
  EXPECT_EQ(got[1].size() + 1, micfx::kLogLineChars);
  EXPECT_EQ(got[1].find("Invalid"), std::string::npos);
  EXPECT_NE(got[2].find("[next] short"), std::string::npos);
}

TEST_F(ApoLogFile, EngineLineWithUnsignedDirective) {
  fs::create_directories(folder());
  micfx::SetLogLevel(9);
  micfx::LogPrint("DefaultEngine", 7, 0, "qorvak set input channel = %ud, refer channel = %ud",
                  uint32_t(2), 2u);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("[DefaultEngine] qorvak set input channel = 2, refer channel = 2"),
            std::string::npos)
      << got[0];
}

// Before InitLog sets the level, lines up to the initial threshold 6 are
// written, and the first of them makes the file when the folder exists.
TEST_F(ApoLogFile, LinesBeforeInitLogReachANewFileUpToLevelSix) {
  micfx::log_testing::reset_to_load_state();
  micfx::LogPrint("early", 4, 0, "no folder yet");
  platform::logw::flush();
  // Not even the directory that stands for the drive may appear.
  EXPECT_FALSE(fs::exists(fs::path(root_.path()) / "C"));

  micfx::log_testing::reset_to_load_state();
  fs::create_directories(folder());
  micfx::LogPrint("early", 7, 0, "above the threshold");
  platform::logw::flush();
  EXPECT_FALSE(fs::exists(file())) << "a line that is not written makes no file";
  micfx::LogPrint("early", 4, 0, "before InitLog");
  micfx::LogPrint("early", 6, 0, "at the threshold");
  micfx::LogPrint("early", 7, 0, "above it");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" [error]  [early] before InitLog"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(" [notice]  [early] at the threshold"), std::string::npos) << got[1];
}

TEST_F(ApoLogFile, WithoutTheFolderNothingIsWrittenOrCreated) {
  // The highest level used here, so the threshold cannot be the reason that nothing is written.
  micfx::SetLogLevel(9);
  for (int i = 0; i < 10; ++i) micfx::LogPrint("none", 4, 0, "line %d", i);
  platform::logw::flush();
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(fs::path(root_.path()) / "C"));
}

TEST_F(ApoLogFile, LinesOfEightThreadsArriveWhole) {
  fs::create_directories(folder());
  micfx::SetLogLevel(9);
  // About 560 KB in all: within one stream's share of the writer's ring, so
  // no line is dropped even when the writer gets no time until the end.
  constexpr int kThreads = 8, kLines = 200;
  const std::string pad(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        micfx::LogPrint("mt", 8, 0, "thread %d line %d %s end", t, i, pad.c_str());
    });
  for (auto& th : threads) th.join();
  const auto got = lines();
  ASSERT_EQ(got.size(), size_t(kThreads * kLines));
  // The line number due next from each thread. Threads may interleave freely, but each one's own
  // lines must rise by one.
  std::vector<int> next(kThreads, 0);
  const std::regex whole(".* \\[debug\\]  \\[mt\\] thread (\\d) line (\\d+) p{300} end");
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l.substr(0, 120);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t << " out of order";
  }
}

// Nobody reads the pipe at first, so the writer blocks and the queue
// fills: the lines past it are lost, and the next line after a loss is
// preceded by one that says how many.
TEST_F(ApoLogFile, OverfullQueueReportsTheDroppedCount) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* w = fdopen(fds[1], "w");
  ASSERT_NE(w, nullptr);
  micfx::log_testing::exchange_log_stream(w);
  micfx::SetLogLevel(9);
  constexpr int kSent = 4000;  // about 4 MB: past the pipe and this stream's share
  const std::string pad(1000, 'x');
  // This loop ends only if LogPrint drops lines instead of waiting for room, since the reader
  // starts after it.
  for (int i = 0; i < kSent; ++i) micfx::LogPrint("fill", 8, 0, "seq %d %s", i, pad.c_str());

  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  });
  // Needs the reader running. Once the queue has drained there is room for the last line and the
  // notice before it.
  platform::logw::flush();
  // Brings out the notice for lines lost at the very end, which would otherwise go uncounted.
  micfx::LogPrint("fill", 8, 0, "after");
  micfx::log_testing::exchange_log_stream(nullptr);
  // Closing the write end gives the reader its end of file; without it the join would never
  // return.
  platform::logw::close(w);
  reader.join();
  close(fds[0]);

  int expect = 0, received = 0, dropped = 0;
  bool after = false;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string l = text.substr(at, end - at);
    unsigned n = 0;
    int seq = -1;
    if (size_t p = l.find("[warn]  [LOG] log queue full: "); p != std::string::npos) {
      ASSERT_EQ(sscanf(l.c_str() + p, "[warn]  [LOG] log queue full: %u lines dropped", &n), 1);
      ASSERT_GT(n, 0u);
      // A notice moves the expected number past the gap: after seq 9 and a notice of 5 lines,
      // expect is 15 and seq 15 must follow.
      expect += int(n);
      dropped += int(n);
    } else if (l.find("[fill] after") != std::string::npos) {
      after = true;
    } else {
      size_t p = l.find("[fill] seq ");
      ASSERT_NE(p, std::string::npos) << l.substr(0, 80);
      ASSERT_EQ(sscanf(l.c_str() + p, "[fill] seq %d", &seq), 1);
      ASSERT_EQ(seq, expect) << "a gap without its notice";
      expect = seq + 1;
      ++received;
    }
  }
  EXPECT_EQ(at, text.size());
  EXPECT_GT(dropped, 0);
  // Every numbered line is either received or covered by a notice; the closing "after" line is in
  // neither count.
  EXPECT_EQ(received + dropped, kSent);
  EXPECT_TRUE(after);
}

}  // namespace

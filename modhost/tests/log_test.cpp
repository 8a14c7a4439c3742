#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "test_root.h"

namespace {

struct Line {
  std::string level, file, msg;
  int pid = -1, tid = -1, line = -1;
};

// Parses one line of the log (without its newline):
// "YYYY-MM-DD hh:mm:ss.mmm [pid][tid][LEVEL] [file][line] message".
bool parse_line(const std::string& s, Line* out) {
  size_t i = 0;
  auto digits = [&](size_t n) {
    for (size_t k = 0; k < n; ++k, ++i)
      if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
  };
  auto number = [&](int* v) {
    size_t start = i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (v && i > start) *v = std::atoi(s.c_str() + start);
    return i > start;
  };
  auto lit = [&](const char* t) {
    for (; *t; ++t, ++i)
      if (i >= s.size() || s[i] != *t) return false;
    return true;
  };
  auto field = [&](std::string* f) {
    size_t end = s.find(']', i);
    if (end == std::string::npos) return false;
    *f = s.substr(i, end - i);
    i = end;
    return true;
  };
  Line l;
  if (!(digits(4) && lit("-") && digits(2) && lit("-") && digits(2) && lit(" ") && digits(2) &&
        lit(":") && digits(2) && lit(":") && digits(2) && lit(".") && digits(3) && lit(" [") &&
        number(&l.pid) && lit("][") && number(&l.tid) && lit("][") && field(&l.level) &&
        lit("] [") && field(&l.file) && lit("][") && number(&l.line) && lit("] ")))
    return false;
  l.msg = s.substr(i);
  *out = l;
  return true;
}

// Whole lines of a text; a last line without its newline is returned too
// (and then fails the callers' checks).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(Log, LineFormatAndBaseName) {
  LogCapture cap;
  struct Case {
    const char* file;
    const char* shown;
  } cases[] = {
      {"C:\\src\\qorvak\\ModuleManager.cpp", "ModuleManager.cpp"},
      {"/home/dev/modhost/common/FrameBuffer.cpp", "FrameBuffer.cpp"},
      {"plain.cpp", "plain.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    cap.clear();
    log_log(LOG_INFO, c.file, 163, "value %d %s", 7, "x");
    const std::string text = cap.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    Line l;
    ASSERT_TRUE(parse_line(lines[0], &l)) << text;
    EXPECT_EQ(l.level, "INFO");
    EXPECT_EQ(l.file, c.shown);
    EXPECT_EQ(l.line, 163);
    EXPECT_EQ(l.msg, "value 7 x");
  }
}

TEST(Log, LevelAndQuietFilter) {
  LogCapture cap;
  log_set_level(LOG_INFO);
  log_log(LOG_TRACE, "f", 1, "trace");
  log_log(LOG_DEBUG, "f", 1, "debug");
  log_log(LOG_INFO, "f", 1, "info");
  log_log(LOG_FATAL, "f", 1, "fatal goes on");
  EXPECT_EQ(cap.text().find("trace"), std::string::npos);
  EXPECT_EQ(cap.text().find("debug"), std::string::npos);
  EXPECT_TRUE(cap.has("[INFO] [f][1] info"));
  EXPECT_TRUE(cap.has("[FATAL] [f][1] fatal goes on"));  // and we are still running

  cap.clear();
  log_set_quiet(1);
  log_log(LOG_FATAL, "f", 1, "silenced");
  EXPECT_EQ(cap.text(), "");
  log_set_quiet(0);
  log_log(LOG_ERROR, "f", 1, "again");
  EXPECT_TRUE(cap.has("again"));
}

TEST(Log, StandardStreamsWithoutFile) {
  log_add_fp(nullptr, 0);
  log_set_quiet(0);
  log_set_level(LOG_TRACE);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_log(LOG_ERROR, "f", 2, "to stderr");
  log_log(LOG_WARN, "f", 3, "to stdout");
  log_flush();
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("to stderr"), std::string::npos);
  EXPECT_EQ(err.find("to stdout"), std::string::npos);
  EXPECT_NE(out.find("to stdout"), std::string::npos);
}

TEST(Log, LongMessageIsCutAt4095) {
  LogCapture cap;
  std::string big(5000, 'a');
  log_log(LOG_INFO, "f", 1, "%s", big.c_str());
  std::string t = cap.text();
  size_t start = t.find("] a");
  ASSERT_NE(start, std::string::npos);
  std::string msg = t.substr(start + 2);
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(msg.back(), '\n');
  EXPECT_EQ(msg.size() - 1, 4095u);
}

TEST(Log, CallbacksAndLevelNames) {
  auto cb = [](void*, void*) {};
  for (int i = 0; i < 32; ++i) EXPECT_EQ(log_add_callback(cb, nullptr, 0), 0) << i;
  EXPECT_EQ(log_add_callback(cb, nullptr, 0), -1);
  EXPECT_EQ(log_add_fp(nullptr, 3), 0);
  const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  for (int l = 0; l < 6; ++l) EXPECT_STREQ(log_level_string(l), names[l]);
  EXPECT_NE(log_level_string(6), nullptr);
  EXPECT_NE(log_level_string(-1), nullptr);
}

TEST(Log, LockFunctionWrapsEachLine) {
  LogCapture cap;
  static std::string seq;
  seq.clear();
  log_set_lock([](int lock, void*) { seq += lock ? "L" : "U"; }, nullptr);
  log_log(LOG_INFO, "f", 1, "one");
  log_log(LOG_INFO, "f", 1, "two");
  log_set_lock(nullptr, nullptr);
  EXPECT_EQ(seq, "LULU");
}

// Lines below ERROR are written later by the log's own thread; these cover
// what that hand-over must keep.
class LogQueue : public testing::Test {
 protected:
  void SetUp() override {
    log_set_quiet(0);
    log_set_level(LOG_TRACE);
  }
  void TearDown() override { log_add_fp(nullptr, 0); }

  std::string path(const char* name) const { return root_.path() + "/" + name; }

  qktest::ScopedRoot root_;
};

TEST_F(LogQueue, BurstFromSeveralThreadsArrivesWholeAndInEachThreadsOrder) {
  LogCapture cap;
  // Small enough for the queue even if the writer never ran: nothing may
  // be dropped. Every 50th line is an ERROR, written promptly, which must
  // still come after the same thread's queued lines.
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::string pad(40, char('a' + t));
      for (int n = 0; n < kLines; ++n)
        log_log(n % 50 == 49 ? LOG_ERROR : LOG_INFO, "burst.cpp", t, "t%d n%d %s", t, n, pad.c_str());
    });
  for (auto& th : threads) th.join();

  const std::string text = cap.text();
  ASSERT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::vector<int> next(kThreads, 0), tid(kThreads, -1);
  for (const auto& s : lines) {
    Line l;
    ASSERT_TRUE(parse_line(s, &l)) << s;
    EXPECT_EQ(l.pid, getpid()) << s;
    int t = -1, n = -1;
    char pad[64] = {};
    ASSERT_EQ(sscanf(l.msg.c_str(), "t%d n%d %63s", &t, &n, pad), 3) << s;
    ASSERT_TRUE(t >= 0 && t < kThreads) << s;
    EXPECT_EQ(l.line, t) << s;
    EXPECT_EQ(pad, std::string(40, char('a' + t))) << s;
    EXPECT_EQ(l.level, n % 50 == 49 ? "ERROR" : "INFO") << s;
    ASSERT_EQ(n, next[t]) << "thread " << t << " out of order: " << s;
    ++next[t];
    if (tid[t] < 0) tid[t] = l.tid;
    EXPECT_EQ(l.tid, tid[t]) << "one thread, one id: " << s;
  }
  for (int a = 0; a < kThreads; ++a)
    for (int b = a + 1; b < kThreads; ++b) EXPECT_NE(tid[a], tid[b]) << a << " and " << b;
}

// Nobody reads the pipe at first, so the writer blocks and the queue fills:
// lines beyond it are dropped, and each line written after a loss is
// preceded by a line saying exactly how many were lost.
TEST_F(LogQueue, FullQueueDropsLinesAndSaysHowMany) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* w = fdopen(fds[1], "w");
  ASSERT_NE(w, nullptr);
  log_add_fp(w, 0);
  constexpr int kSent = 10000;  // about 2 MB: far beyond the pipe and the queue
  const std::string pad(180, 'x');
  for (int i = 0; i < kSent; ++i) log_log(LOG_INFO, "fill.cpp", 1, "seq %d %s", i, pad.c_str());

  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  log_flush();  // the writer catches up as the reader empties the pipe
  log_log(LOG_INFO, "fill.cpp", 2, "after");
  log_add_fp(nullptr, 0);
  fclose(w);
  reader.join();
  close(fds[0]);

  const auto lines = lines_of(got);
  ASSERT_GE(lines.size(), 2u);
  int expect = 0, received = 0, dropped = 0, notices = 0;
  bool notice_pending = false;
  for (const auto& s : lines) {
    Line l;
    ASSERT_TRUE(parse_line(s, &l)) << s;
    unsigned long long n = 0;
    if (sscanf(l.msg.c_str(), "log queue full: %llu lines dropped", &n) == 1) {
      EXPECT_EQ(l.level, "WARN");
      EXPECT_FALSE(notice_pending) << "two notices in a row";
      ASSERT_GT(n, 0u);
      expect += int(n);
      dropped += int(n);
      ++notices;
      notice_pending = true;
      continue;
    }
    notice_pending = false;
    if (l.msg == "after") continue;
    int seq = -1;
    ASSERT_EQ(sscanf(l.msg.c_str(), "seq %d", &seq), 1) << s;
    ASSERT_EQ(seq, expect) << "a gap without its notice, or lines out of order";
    expect = seq + 1;
    ++received;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GE(notices, 1);
  EXPECT_EQ(received + dropped, kSent);
  EXPECT_THAT(lines.back(), testing::EndsWith("] after"));
}

// The owner of a stream closes it as soon as it is replaced: the lines
// queued for it must be in it by then.
TEST_F(LogQueue, StreamClosedRightAfterItIsReplacedHasEveryLine) {
  const std::string file = path("log.txt");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  log_add_fp(f, 0);
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) log_log(LOG_DEBUG, "close.cpp", 1, "line %d", i);
  log_add_fp(nullptr, 0);
  fclose(f);
  log_set_level(LOG_WARN);  // nothing more for the standard streams

  const auto lines = lines_of(qktest::read_file(file));
  ASSERT_EQ(lines.size(), size_t(kLines));
  Line l;
  ASSERT_TRUE(parse_line(lines.back(), &l));
  EXPECT_EQ(l.msg, "line 1999");
}

// ERROR and FATAL lines are queued like the others (an audio thread may log
// them): the caller never writes, and the writer writes them behind the
// lines queued before them without being asked to flush.
TEST_F(LogQueue, ErrorLinesAreQueuedAndWrittenByTheWriterUnasked) {
  struct Sink {
    std::mutex m;
    std::string text;
    std::set<std::thread::id> writers;
  };
  for (int level : {LOG_ERROR, LOG_FATAL}) {
    SCOPED_TRACE(log_level_string(level));
    static Sink sink;
    {
      std::lock_guard<std::mutex> lock(sink.m);
      sink.text.clear();
      sink.writers.clear();
    }
    cookie_io_functions_t io{};
    io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
      auto* s = static_cast<Sink*>(c);
      std::lock_guard<std::mutex> lock(s->m);
      s->text.append(buf, n);
      s->writers.insert(std::this_thread::get_id());
      return ssize_t(n);
    };
    FILE* f = fopencookie(&sink, "w", io);
    ASSERT_NE(f, nullptr);
    log_add_fp(f, 0);
    for (int i = 0; i < 200; ++i) log_log(LOG_INFO, "q.cpp", 1, "queued %d", i);
    log_log(level, "q.cpp", 2, "now");
    // Written soon by the writer alone: polled, never flushed from here.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(sink.m);
        if (sink.text.find("] now\n") != std::string::npos) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the line never reached the stream";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string text;
    std::set<std::thread::id> writers;
    {
      std::lock_guard<std::mutex> lock(sink.m);
      text = sink.text;
      writers = sink.writers;
    }
    log_add_fp(nullptr, 0);
    fclose(f);

    EXPECT_EQ(writers.count(std::this_thread::get_id()), 0u) << "the caller wrote";
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 201u);
    Line l;
    ASSERT_TRUE(parse_line(lines[199], &l));
    EXPECT_EQ(l.msg, "queued 199");
    ASSERT_TRUE(parse_line(lines[200], &l));
    EXPECT_EQ(l.msg, "now");
    EXPECT_EQ(l.level, log_level_string(level));
  }
}

// A stream whose own write logs again (as a failing stream's handler
// might) must not hang the log; the nested lines are kept.
TEST_F(LogQueue, LoggingFromInsideTheStreamsWriteDoesNotHang) {
  struct Sink {
    std::string text;
    int writes = 0;
  };
  static Sink sink;
  sink = {};
  cookie_io_functions_t io{};
  io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
    auto* s = static_cast<Sink*>(c);
    s->text.append(buf, n);
    if (s->writes++ == 0) {
      log_log(LOG_INFO, "sink.cpp", 1, "nested info");
      log_flush();
      log_log(LOG_ERROR, "sink.cpp", 2, "nested error");
    }
    return ssize_t(n);
  };
  FILE* f = fopencookie(&sink, "w", io);
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  log_add_fp(f, 0);
  log_log(LOG_INFO, "outer.cpp", 1, "outer");
  log_flush();
  log_add_fp(nullptr, 0);
  fclose(f);
  EXPECT_THAT(sink.text, testing::HasSubstr("] outer\n"));
  EXPECT_THAT(sink.text, testing::HasSubstr("] nested info\n"));
  EXPECT_THAT(sink.text, testing::HasSubstr("] nested error\n"));
}

// A forked child has no writer thread: it writes its own lines at once,
// under its own ids, and the lines its parent had queued are written once,
// by the parent.
TEST_F(LogQueue, ForkedChildWritesItsOwnLinesAndNotItsParents) {
  const std::string file = path("fork.txt");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  log_add_fp(f, 0);
  for (int i = 0; i < 100; ++i) log_log(LOG_INFO, "fork.cpp", 1, "parent %d", i);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    log_log(LOG_INFO, "fork.cpp", 2, "child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  log_add_fp(nullptr, 0);
  fclose(f);

  int parent = 0, child = 0;
  for (const auto& s : lines_of(qktest::read_file(file))) {
    Line l;
    ASSERT_TRUE(parse_line(s, &l)) << s;
    if (l.msg == "child") {
      ++child;
      // The child's own ids, not the ones its parent had.
      EXPECT_EQ(l.pid, pid) << s;
      EXPECT_EQ(l.tid, pid) << s;
    }
    if (l.msg.rfind("parent ", 0) == 0) ++parent;
  }
  EXPECT_EQ(parent, 100);
  EXPECT_EQ(child, 1);
}

// Lines still queued when the process exits are written before it ends. The
// child is a fresh process (not a fork), so its lines go through the writer,
// into a slow stream that is still busy when exit begins.
TEST_F(LogQueue, LinesQueuedAtExitAreWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kLines = 200;
  auto all_lines = [](const std::string& err) {
    int n = 0;
    for (const auto& s : lines_of(err)) {
      Line l;
      if (parse_line(s, &l) && l.msg == "exit line " + std::to_string(n)) ++n;
    }
    return n == kLines;
  };
  EXPECT_EXIT(
      {
        cookie_io_functions_t io{};
        io.write = [](void*, const char* buf, size_t n) -> ssize_t {
          usleep(1000);
          return write(2, buf, n);
        };
        FILE* slow = fopencookie(nullptr, "w", io);
        setvbuf(slow, nullptr, _IONBF, 0);
        log_add_fp(slow, 0);
        for (int i = 0; i < kLines; ++i) log_log(LOG_INFO, "exit.cpp", 1, "exit line %d", i);
        exit(0);
      },
      testing::ExitedWithCode(0), testing::Truly(all_lines));
}

}  // namespace

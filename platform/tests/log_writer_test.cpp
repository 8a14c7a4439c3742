#include "platform/log_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "test_root.h"

namespace {

namespace logw = platform::logw;

size_t lost_notice(char* out, size_t cap, uint64_t n) {
  const int m = snprintf(out, cap, "lost %llu\n", static_cast<unsigned long long>(n));
  return m < 0 ? 0 : size_t(m) < cap ? size_t(m) : cap;
}

bool post_text(FILE* fp, const std::string& s) { return logw::post(fp, s.data(), s.size(), lost_notice); }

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

// A stream whose writes wait while its gate is shut (a stalled disk or an
// unread pipe) and which records each write's thread.
class GatedSink {
 public:
  GatedSink() {
    cookie_io_functions_t io{};
    io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
      return static_cast<GatedSink*>(c)->write(buf, n);
    };
    io.close = [](void* c) {
      std::lock_guard<std::mutex> hold(static_cast<GatedSink*>(c)->mu_);
      static_cast<GatedSink*>(c)->closed_ = true;
      return 0;
    };
    fp_ = fopencookie(this, "w", io);
    setvbuf(fp_, nullptr, _IONBF, 0);
  }
  ~GatedSink() {
    if (!closed()) logw::close(fp_);
  }
  FILE* fp() const { return fp_; }
  void set_open(bool open) {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = open;
    cv_.notify_all();
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(mu_);
    return text_;
  }
  std::vector<int> writer_tids() {
    std::lock_guard<std::mutex> hold(mu_);
    return tids_;
  }
  bool closed() {
    std::lock_guard<std::mutex> hold(mu_);
    return closed_;
  }
  // Called inside the first write, on the thread that writes.
  std::function<void()> on_first_write;

 private:
  ssize_t write(const char* buf, size_t n) {
    std::function<void()> first;
    {
      std::unique_lock<std::mutex> hold(mu_);
      cv_.wait(hold, [this] { return open_; });
      text_.append(buf, n);
      tids_.push_back(platform::thread_id());
      if (writes_++ == 0) first = on_first_write;
    }
    if (first) first();
    return ssize_t(n);
  }

  FILE* fp_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool closed_ = false;
  int writes_ = 0;
  std::string text_;
  std::vector<int> tids_;
};

class LogWriter : public testing::Test {
 protected:
  FILE* open(const char* name) {
    FILE* f = fopen(path(name).c_str(), "w");
    EXPECT_NE(f, nullptr);
    return f;
  }
  std::string path(const char* name) const { return root_.path() + "/" + name; }
  // Read through another handle: only what was written counts.
  std::string read(const char* name) const { return qktest::read_file(path(name)); }

  qktest::ScopedRoot root_;
};

TEST_F(LogWriter, EachStreamKeepsTheOrderOfEveryPoster) {
  FILE* files[2] = {open("a.txt"), open("b.txt")};
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &files] {
      for (int n = 0; n < kEach; ++n)
        EXPECT_TRUE(post_text(files[n % 2], "t" + std::to_string(t) + " n" + std::to_string(n) + "\n"));
    });
  for (auto& th : threads) th.join();
  logw::flush();

  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    std::vector<int> next(kThreads, f);
    const auto lines = lines_of(read(f == 0 ? "a.txt" : "b.txt"));
    ASSERT_EQ(lines.size(), size_t(kThreads * kEach / 2));
    for (const auto& s : lines) {
      int t = -1, n = -1;
      ASSERT_EQ(sscanf(s.c_str(), "t%d n%d", &t, &n), 2) << s;
      ASSERT_TRUE(t >= 0 && t < kThreads) << s;
      ASSERT_EQ(n, next[t]) << "out of order or on the wrong stream: " << s;
      next[t] += 2;
    }
  }
  for (FILE* f : files) EXPECT_EQ(logw::close(f), 0);
}

TEST_F(LogWriter, WriteNowComesAfterEverythingPostedBeforeByAnyThread) {
  FILE* f = open("now.txt");
  std::thread([f] {
    for (int i = 0; i < 200; ++i) post_text(f, "other " + std::to_string(i) + "\n");
  }).join();
  for (int i = 0; i < 100; ++i) post_text(f, "mine " + std::to_string(i) + "\n");
  const std::string now = "now\n";
  logw::write_now(f, now.data(), now.size());
  const auto lines = lines_of(read("now.txt"));  // no flush: it is on the file already
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines[199], "other 199");
  EXPECT_EQ(lines[299], "mine 99");
  EXPECT_EQ(lines[300], "now");
  logw::close(f);
}

TEST_F(LogWriter, FlushReturnsOnceEverythingPostedIsOnTheFile) {
  FILE* f = open("flush.txt");
  for (int i = 0; i < 2000; ++i) post_text(f, "line " + std::to_string(i) + "\n");
  logw::flush();
  const auto lines = lines_of(read("flush.txt"));
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.back(), "line 1999");
  logw::close(f);
}

// A stalled stream loses its own records once it holds its share of the
// ring; another stream keeps its records, and the stalled one's next record
// is preceded by exactly how many were lost. A record over the size limit
// is refused and counted the same way.
TEST_F(LogWriter, DropsAreCountedPerStreamAndReportedBeforeItsNextRecord) {
  GatedSink stalled;
  stalled.set_open(false);
  FILE* other = open("other.txt");
  const std::string pad(1000, 'x');
  constexpr int kSent = 3000;  // about 3 MB, three times a stream's share
  int refused = 0;
  for (int i = 0; i < kSent; ++i) refused += !post_text(stalled.fp(), "seq " + std::to_string(i) + " " + pad + "\n");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(post_text(other, "kept " + std::to_string(i) + "\n")) << i;
  EXPECT_FALSE(post_text(stalled.fp(), "seq " + std::to_string(kSent) + " " +
                                           std::string(logw::kMaxRecordBytes, 'y') + "\n"));
  ++refused;
  stalled.set_open(true);
  logw::flush();
  EXPECT_TRUE(post_text(stalled.fp(), "after\n"));
  logw::flush();

  EXPECT_GT(refused, 1);
  int expect = 0, received = 0, lost = 0;
  bool notice_pending = false;
  const auto lines = lines_of(stalled.text());
  for (const auto& s : lines) {
    unsigned long long n = 0;
    if (sscanf(s.c_str(), "lost %llu", &n) == 1) {
      EXPECT_FALSE(notice_pending) << "two notices in a row";
      expect += int(n);
      lost += int(n);
      notice_pending = true;
      continue;
    }
    notice_pending = false;
    if (s == "after") continue;
    int seq = -1;
    ASSERT_EQ(sscanf(s.c_str(), "seq %d", &seq), 1) << s.substr(0, 40);
    ASSERT_EQ(seq, expect) << "a gap without its notice, or records out of order";
    expect = seq + 1;
    ++received;
  }
  EXPECT_EQ(lost, refused);
  EXPECT_EQ(received + lost, kSent + 1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("lost ", 0), 0u) << "the last loss is reported before the next record";
  EXPECT_EQ(lines.back(), "after");

  const auto kept = lines_of(read("other.txt"));
  ASSERT_EQ(kept.size(), 100u);
  for (const auto& s : kept) EXPECT_EQ(s.rfind("kept ", 0), 0u) << s;
  logw::close(other);
}

// close() is the owner's way out: what was queued and the notice of the
// records lost last are on the stream before it is closed.
TEST_F(LogWriter, CloseWritesWhatIsQueuedAndTheLastLossThenCloses) {
  auto stalled = std::make_unique<GatedSink>();
  stalled->set_open(false);
  const std::string pad(1000, 'z');
  int refused = 0;
  for (int i = 0; i < 2000; ++i) refused += !post_text(stalled->fp(), pad + "\n");
  ASSERT_GT(refused, 0);
  stalled->set_open(true);
  EXPECT_EQ(logw::close(stalled->fp()), 0);
  EXPECT_TRUE(stalled->closed());
  const auto lines = lines_of(stalled->text());
  ASSERT_EQ(lines.size(), size_t(2000 - refused + 1));
  EXPECT_EQ(lines.back(), "lost " + std::to_string(refused));
}

// Posted records are written by the writer thread; write_now writes on the
// caller's. A stream whose own write posts, flushes and writes again (as a
// failing stream's handler might) must not hang, and keeps every record.
TEST_F(LogWriter, RecordsAreWrittenOnTheWriterThreadAndNestedUseDoesNotHang) {
  GatedSink sink;
  sink.on_first_write = [&sink] {
    post_text(sink.fp(), "nested post\n");
    logw::flush();
    const std::string now = "nested now\n";
    logw::write_now(sink.fp(), now.data(), now.size());
  };
  post_text(sink.fp(), "outer\n");
  // Left to the writer (a flush would write on this thread).
  for (int waited_ms = 0; sink.text().find("nested post") == std::string::npos && waited_ms < 10000; ++waited_ms)
    platform::sleep_ms(1);
  const std::string now = "caller now\n";
  logw::write_now(sink.fp(), now.data(), now.size());

  const std::string text = sink.text();
  for (const char* want : {"outer\n", "nested post\n", "nested now\n", "caller now\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing from " << text;
  const auto tids = sink.writer_tids();
  ASSERT_FALSE(tids.empty());
  EXPECT_NE(logw::testing::writer_thread_id(), 0);
  EXPECT_NE(logw::testing::writer_thread_id(), platform::thread_id());
  EXPECT_EQ(tids.front(), logw::testing::writer_thread_id());
  EXPECT_EQ(tids.back(), platform::thread_id());
}

// A forked child has no writer thread: it writes its own records at once.
// What the parent had queued is written once, by the parent, before them.
TEST_F(LogWriter, ForkedChildWritesItsOwnRecordsAfterItsParentsQueuedOnes) {
  FILE* f = open("fork.txt");
  for (int i = 0; i < 100; ++i) post_text(f, "parent " + std::to_string(i) + "\n");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    post_text(f, "child\n");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  logw::close(f);
  const auto lines = lines_of(read("fork.txt"));
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[99], "parent 99");
  EXPECT_EQ(lines[100], "child");
}

}  // namespace

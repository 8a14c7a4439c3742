// The task pools over the real task engine, bound at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "LogPrint.h"
#include "TaskManager.h"
#include "DelayLoadHook.h"
#include "VoxpipeApi.h"
#include "test_root.h"

namespace micfx {
namespace {

// "MicFx-YYYYMMDD-HHMMSSmmm-N": the time part and N, or false.
bool parse_key(const std::string& key, std::string& stamp, unsigned long long& n) {
  auto digits = [&](size_t from, size_t count) {
    if (from + count > key.size()) return false;
    return std::all_of(key.begin() + long(from), key.begin() + long(from + count),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  if (key.rfind("MicFx-", 0) != 0 || !digits(6, 8) || key[14] != '-' || !digits(15, 9) ||
      key.size() < 26 || key[24] != '-' || !digits(25, key.size() - 25))
    return false;
  stamp = key.substr(0, 24);
  n = std::stoull(key.substr(25));
  return true;
}

// Engines are made from several threads at once.
std::atomic<int> g_newCalls{0};
void* (*g_realNew)(const char*, int) = nullptr;
void* counting_new(const char* key, int async) {
  ++g_newCalls;
  return g_realNew(key, async);
}

class TaskPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BindVoxpipeApi(qktest::bin_dir()));
    g_realNew = Voxpipe().new_qktask;
    Voxpipe().new_qktask = counting_new;
    g_newCalls = 0;
    old_ = SetLogSink([this](const std::string& tag, int, const std::string& line) {
      if (tag == "CTaskManager") lines_.push_back(line);
    });
  }
  void TearDown() override {
    SetLogSink(old_);
    Voxpipe().new_qktask = g_realNew;
  }
  // Keys of the tasks created so far, from the pool's log.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      const size_t at = l.find(" key = "), end = l.find(", isAsyc = 0 ");
      if (l.rfind("[qorvak_new_qktask]ThreadID = [", 0) == 0 && at != std::string::npos &&
          end != std::string::npos && end > at)
        out.push_back(l.substr(at + 7, end - at - 7));
    }
    return out;
  }

  LogSink old_;
  std::vector<std::string> lines_;
};

// The library is bound once per process: a later binding, even through a
// folder without it, keeps the table.
TEST(TaskApiBinding, BoundOncePerProcess) {
  ASSERT_TRUE(BindVoxpipeApi(qktest::bin_dir()));
  qktest::ScopedRoot root;  // an empty folder
  auto* bound = Voxpipe().new_qktask;
  ASSERT_NE(bound, nullptr);
  EXPECT_NE(Voxpipe().get_qktask, nullptr);
  EXPECT_TRUE(BindVoxpipeApi(root.path()));
  EXPECT_EQ(Voxpipe().new_qktask, bound);
  // An unbound pool makes nothing.
  const VoxpipeApi saved = Voxpipe();
  Voxpipe() = VoxpipeApi{};
  CTaskManager pool;
  EXPECT_EQ(pool.GetTask(), nullptr);
  EXPECT_EQ(pool.Size(), 0u);
  Voxpipe() = saved;
}

TEST_F(TaskPool, KeyForm) {
  // Two keys of one millisecond differ in their counter.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string a = MakeTaskKey(), b = MakeTaskKey();
    std::string sa, sb;
    unsigned long long na = 0, nb = 0;
    ASSERT_TRUE(parse_key(a, sa, na)) << a;
    ASSERT_TRUE(parse_key(b, sb, nb)) << b;
    EXPECT_EQ(nb, na + 1);
    if (sa == sb) {
      EXPECT_NE(a, b);
      return;
    }
  }
  FAIL() << "no two keys in one millisecond";
}

TEST_F(TaskPool, DefaultPoolHoldsFiveAndDeletesReleasedTasks) {
  CTaskManager& pool = InterTaskManager();
  std::vector<void*> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(pool.GetTask());
    ASSERT_NE(tasks.back(), nullptr);
  }
  EXPECT_EQ(pool.GetTask(), nullptr) << "a sixth task is never made";
  EXPECT_EQ(g_newCalls.load(), 5);
  const std::vector<std::string> made = keys();
  ASSERT_EQ(made.size(), 5u);
  std::string stamp;
  unsigned long long n = 0;
  for (const auto& k : made) EXPECT_TRUE(parse_key(k, stamp, n)) << k;
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(Voxpipe().get_qktask(made[i].c_str()), tasks[i]);

  // Released with the default sets' delete switch: the task engine no
  // longer knows the key, and the next engine gets a new task.
  pool.DeleteTask(tasks[2], true);
  EXPECT_EQ(Voxpipe().get_qktask(made[2].c_str()), nullptr);
  EXPECT_EQ(pool.Size(), 4u);
  void* next = pool.GetTask();
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(keys().size(), 6u);
  EXPECT_EQ(std::count(made.begin(), made.end(), keys().back()), 0);
  EXPECT_EQ(Voxpipe().get_qktask(keys().back().c_str()), next);

  // A task the pool does not hold is neither deleted nor kept.
  int stranger = 0;
  lines_.clear();
  pool.DeleteTask(&stranger, true);
  EXPECT_EQ(lines_, std::vector<std::string>{"delete task..."});
  EXPECT_EQ(pool.Size(), 5u);

  tasks[2] = next;
  for (void* t : tasks) pool.DeleteTask(t, true);
  EXPECT_EQ(pool.Size(), 0u);
}

TEST_F(TaskPool, KeptTasksComeBackFromTheFront) {
  CTaskManager pool;
  void* a = pool.GetTask();
  void* b = pool.GetTask();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(g_newCalls.load(), 2);

  pool.DeleteTask(a, false);
  EXPECT_EQ(pool.GetTask(), a) << "reused without a new task";
  EXPECT_EQ(g_newCalls.load(), 2);
  ASSERT_EQ(keys().size(), 2u);
  EXPECT_EQ(Voxpipe().get_qktask(keys()[0].c_str()), a);

  // a moved to the end: an idle b would now be at the front...
  pool.DeleteTask(b, false);
  EXPECT_EQ(pool.GetTask(), b);
  // ...but an idle entry behind a busy first one is not found.
  pool.DeleteTask(a, false);  // idle a at the front, busy b behind
  pool.DeleteTask(b, false);  // idle b at the front
  EXPECT_EQ(pool.GetTask(), b);
  EXPECT_EQ(pool.GetTask(), a);
  void* c = pool.GetTask();
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(g_newCalls.load(), 3);
  for (void* t : {a, b, c}) pool.DeleteTask(t, true);
}

TEST_F(TaskPool, EnginesOfSeveralStreamsAtOnce) {
  // Eight engines on one pool and one on each of the others, all at once:
  // one pool never holds more than five, and every key is different.
  std::vector<void*> got(11, nullptr);
  CTaskManager* pools[11];
  for (int i = 0; i < 8; ++i) pools[i] = &InterTaskManager();
  pools[8] = &UsbTaskManager();
  pools[9] = &BtTaskManager();
  pools[10] = &Point5TaskManager();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 11; ++i) threads.emplace_back([&, i] { got[size_t(i)] = pools[i]->GetTask(); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(std::count(got.begin(), got.begin() + 8, nullptr), 3);
  EXPECT_EQ(std::count(got.begin() + 8, got.end(), nullptr), 0);
  const std::vector<std::string> made = keys();
  EXPECT_EQ(made.size(), 8u);
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
  for (int i = 0; i < 11; ++i)
    if (got[size_t(i)]) pools[i]->DeleteTask(got[size_t(i)]);
}

}  // namespace
}  // namespace micfx

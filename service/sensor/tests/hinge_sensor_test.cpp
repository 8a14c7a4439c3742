// The hinge sensor over the simulated machine's sensors.
#include "HingeSensorObj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "test_root.h"

namespace {

using Clock = std::chrono::steady_clock;

struct HingeSensorTest : cfgtest::ConfigTest {
  // Each entry: one sensor object of machine.json.
  void sensors(const std::string& list) {
    qktest::write_file(root.path() + "/machine.json", "{\"sensors\":[" + list + "]}");
  }
  static std::string sensor(const char* type, int angle, int accuracy,
                            const std::string& extra = "") {
    return std::string("{\"type\":\"") + type + "\",\"angle\":" + std::to_string(angle) +
           ",\"accuracy\":" + std::to_string(accuracy) + extra + "}";
  }
  bool eventually(const std::function<bool()>& done, int timeout_ms = 3000) {
    return qktest::eventually(done, timeout_ms);
  }
  int searches() { return count_logged("] InitSensor..."); }
  // A search is over (and read the machine) once it logged its failure.
  int failed_searches() { return count_logged("GetSensorsByType failed"); }
};

constexpr const char* kFirst = CHingeSensorObj::kHingeTypeFirst;
constexpr const char* kSecond = CHingeSensorObj::kHingeTypeSecond;

TEST_F(HingeSensorTest, ReadingsByKindOfSensor) {
  struct Case {
    const char* what;
    std::string sensors;
    uint32_t angle, accuracy;
  } cases[] = {
      {"kind 1 with both fields", sensor(kFirst, 120, 2), 120, 2},
      {"kind 1 without an accuracy field", sensor(kFirst, 151, 2, R"(,"readable":["angle"])"), 151, 4},
      {"kind 2: accuracy always 1", sensor(kSecond, 95, 3), 95, 1},
      {"the first type wins over the second", sensor(kSecond, 10, 3) + "," + sensor(kFirst, 20, 0), 20, 0},
      {"the last sensor of the type", sensor(kFirst, 30, 2) + "," + sensor(kFirst, 40, 3), 40, 3},
      {"a type given in lower case", sensor("{0000020b-766d-4333-8262-27e82dd158b1}", 50, 2), 50, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sensors(c.sensors);
    CHingeSensorObj hinge;
    // Time enough for the reading on a loaded machine; it answers once read.
    hinge.set_query_wait_ms(5000);
    uint32_t angle = 0, accuracy = 4;
    EXPECT_TRUE(hinge.GetHingeState(angle, accuracy));
    EXPECT_EQ(angle, c.angle);
    EXPECT_EQ(accuracy, c.accuracy);
  }
  EXPECT_TRUE(logged("Init sensor succ..."));
}

TEST_F(HingeSensorTest, WithoutASensorTheQueryIsFalseAndTheValuesStay) {
  // Sensors of other types, one of the right type that is not present, and
  // one whose angle cannot be read.
  sensors(sensor("{11111111-2222-3333-4444-555555555555}", 120, 2) + "," +
          sensor(kFirst, 120, 2, R"(,"present":false)"));
  CHingeSensorObj hinge;
  uint32_t angle = 7, accuracy = 9;
  EXPECT_FALSE(hinge.GetHingeState(angle, accuracy));
  EXPECT_EQ(angle, 7u);
  EXPECT_EQ(accuracy, 9u);
  EXPECT_TRUE(logged("GetSensorsByType failed"));

  sensors(sensor(kFirst, 120, 2, R"(,"readable":["accuracy"])"));
  CHingeSensorObj unreadable;
  EXPECT_FALSE(unreadable.GetHingeState(angle, accuracy));
  EXPECT_EQ(angle, 0u) << "the stored values before any reading";
  EXPECT_EQ(accuracy, 4u);
}

TEST_F(HingeSensorTest, ALateSensorIsFoundByTheNextQueriesAndNoneIsSearchedAfterThreeFailures) {
  uint32_t angle = 0, accuracy = 4;
  {
    CHingeSensorObj hinge;
    ASSERT_EQ(searches(), 1) << "the constructor's search";
    EXPECT_FALSE(hinge.GetHingeState(angle, accuracy));
    ASSERT_TRUE(eventually([&] { return searches() == 2 && failed_searches() == 2; }));
    sensors(sensor(kFirst, 135, 3));
    // The next query starts the search that finds it; that query (when the
    // reading beats its wait) or the one after reads it.
    bool read = false;
    for (int i = 0; i < 3 && !read; ++i) {
      read = hinge.GetHingeState(angle, accuracy);
      if (!read) eventually([&] { return logged("Init sensor succ..."); });
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(angle, 135u);
    EXPECT_EQ(accuracy, 3u);
    EXPECT_EQ(searches(), 3);
  }

  sensors("");
  CHingeSensorObj hinge;
  const int before = searches(), failed_before = failed_searches();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(hinge.GetHingeState(angle, accuracy));
    ASSERT_TRUE(eventually([&] { return searches() == before + i && failed_searches() == failed_before + i; })) << i;
  }
  sensors(sensor(kFirst, 135, 3));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(hinge.GetHingeState(angle, accuracy));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(searches(), before + 3);
}

TEST_F(HingeSensorTest, ASlowReadingIsStaleAndGivesTheEarlierValues) {
  sensors(sensor(kFirst, 100, 2));
  CHingeSensorObj hinge;
  hinge.set_query_wait_ms(5000);
  uint32_t angle = 0, accuracy = 4;
  ASSERT_TRUE(hinge.GetHingeState(angle, accuracy));
  hinge.set_query_wait_ms(CHingeSensorObj::kQueryWaitMs);
  // A reading far slower than the query's 50 ms wait, so that the bound
  // below tells the two apart on a loaded machine.
  sensors(sensor(kFirst, 160, 1, R"(,"delay_ms":2000)"));
  const auto start = Clock::now();
  EXPECT_FALSE(hinge.GetHingeState(angle, accuracy));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << "waits 50 ms, not the reading";
  EXPECT_EQ(angle, 100u);
  EXPECT_EQ(accuracy, 2u);
  // The late reading is stored when it ends.
  EXPECT_TRUE(eventually([&] {
    uint32_t a = 0, b = 0;
    hinge.GetHingeState(a, b);
    return a == 160u && b == 1u;
  }, 10000));
}

TEST_F(HingeSensorTest, QueriesAtOnceEachGetAReadingOfTheirOwn) {
  // Every data report of the scripted sensor has another angle, and an
  // accuracy that belongs to it.
  constexpr int kThreads = 8, kPerThread = 12, kReadings = kThreads * kPerThread;
  std::string readings;
  for (int i = 1; i <= kReadings; ++i)
    readings += std::string(i > 1 ? "," : "") + R"({"angle":)" + std::to_string(i) +
                R"(,"accuracy":)" + std::to_string(i % 4) + "}";
  sensors(sensor(kFirst, 0, 0, R"(,"readings":[)" + readings + "]"));
  CHingeSensorObj hinge;
  hinge.set_query_wait_ms(5000);
  struct Answer {
    bool fresh;
    uint32_t angle, accuracy;
  };
  std::vector<std::vector<Answer>> answers(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        uint32_t angle = 0, accuracy = 4;
        const bool fresh = hinge.GetHingeState(angle, accuracy);
        answers[t].push_back({fresh, angle, accuracy});
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::set<uint32_t> angles;
  for (const auto& of_thread : answers) {
    for (const Answer& a : of_thread) {
      EXPECT_TRUE(a.fresh);
      EXPECT_EQ(a.accuracy, a.angle % 4) << "angle and accuracy of one reading";
      EXPECT_TRUE(angles.insert(a.angle).second) << "reading " << a.angle << " answered two queries";
    }
  }
  EXPECT_EQ(angles.size(), size_t(kReadings));
}

TEST_F(HingeSensorTest, AReadingAskedByAQueryThatGaveUpAnswersNoOtherQuery) {
  sensors(sensor(kFirst, 0, 0,
                 R"(,"readings":[{"angle":1,"accuracy":1,"delay_ms":1000},{"angle":2,"accuracy":2}])"));
  CHingeSensorObj hinge;
  hinge.set_query_wait_ms(400);
  uint32_t angle = 0, accuracy = 4;
  EXPECT_FALSE(hinge.GetHingeState(angle, accuracy));
  EXPECT_EQ(angle, 0u) << "the stored values before any reading";
  // The first reading ends while the next query waits; that query is
  // answered by the reading made for it afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Waits long enough for that reading on a loaded machine.
  hinge.set_query_wait_ms(10000);
  EXPECT_TRUE(hinge.GetHingeState(angle, accuracy));
  EXPECT_EQ(angle, 2u);
  EXPECT_EQ(accuracy, 2u);
}

TEST_F(HingeSensorTest, DestructionEndsTheThreadWithinOneWait) {
  sensors(sensor(kFirst, 100, 2));
  for (bool queried : {false, true}) {
    SCOPED_TRACE(queried ? "after a query" : "idle");
    auto hinge = std::make_unique<CHingeSensorObj>();
    uint32_t angle = 0, accuracy = 4;
    if (queried) hinge->GetHingeState(angle, accuracy);
    const auto start = Clock::now();
    hinge.reset();
    // The thread waits without a time-out: only the stop ends it.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10000));
  }
  EXPECT_EQ(count_logged("StartSensorThread exit..."), 2);
  EXPECT_EQ(count_logged("~CHingeSensorObj end..."), 2);
}

}  // namespace

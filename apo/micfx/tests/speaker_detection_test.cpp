// The speaker counter against the scripted stand-in of the speaker-count
// library in a folder of the test's, and a service client that records the
// reports.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "LogPrint.h"
#include "capture_fixture.h"
#include "SpeakerDetection.h"
#include "alloc_counter.h"
#include "test_env.h"
#include "test_root.h"

namespace micfx {
namespace {

using capture_test::Lines;

namespace fs = std::filesystem;

// Answers the switch and records every status report; allocates nothing
// once reserved, so the real-time test can use it.
class SwitchClient : public ServiceClient {
 public:
  SwitchClient() { reports.reserve(1024); }
  int32_t GeneralGet(const std::string& name, int32_t& value, const std::string& endpoint) override {
    if (name != "uplink__douletalk_switch" || !endpoint.empty()) return -1;
    ++switchReads;
    if (switchFails) return -1;
    value = switchValue;
    return 0;
  }
  int32_t GeneralSet(const std::string& name, int32_t value, const std::string& endpoint) override {
    if (name == "uplink__douletalk_status" && endpoint.empty()) reports.push_back(value);
    else ++otherSets;
    return 0;
  }
  // Read by the detector's worker while the test changes them.
  std::atomic<int32_t> switchValue{1};
  std::atomic<bool> switchFails{false};
  std::atomic<int> switchReads{0};
  std::atomic<int> otherSets{0};
  std::vector<int32_t> reports;
};


class SpeakerDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.path() + "/apo";
    fs::create_directories(folder_);
    env_.set("QK_SPKCOUNT_LOG", root_.path() + "/spkcount.log");
    env_.unset("QK_SPKCOUNT_NULL");
    env_.unset("QK_SPKCOUNT_SCRIPT");
  }
  void install() { fs::copy_file(QK_SPKCOUNT_STANDIN, folder_ + "/qorvak_spkcount.so"); }
  void script(const std::string& counts) { env_.set("QK_SPKCOUNT_SCRIPT", counts); }
  std::unique_ptr<SpeakerCountDetector> make() {
    return std::make_unique<SpeakerCountDetector>(48000, 2, 0.05f, 5000, "", folder_, client_);
  }
  // One block whose planes start with the call's number. The service is
  // asked by the detector's worker, and a call takes the answer the one
  // before it asked for.
  void feed(SpeakerCountDetector& d, int calls, int32_t count = SpeakerCountDetector::kBlockSamples) {
    std::vector<float> block(size_t(std::max(count, 960)), 0.0f);
    for (int i = 0; i < calls; ++i) {
      d.Process(block.data(), count);
      ASSERT_TRUE(d.WaitServiceIdle());
    }
  }
  std::string library_log() { return qktest::read_file(root_.path() + "/spkcount.log"); }

  qktest::ScopedRoot root_;
  qktest::ScopedEnv env_;
  std::string folder_;
  std::shared_ptr<SwitchClient> client_ = std::make_shared<SwitchClient>();
};

TEST_F(SpeakerDetectionTest, ReportsEachNewCountFromConstructionToDestruction) {
  install();
  script("1,1,2,-1,2");
  auto d = make();
  ASSERT_TRUE(d->Ready());
  EXPECT_EQ(client_->reports, std::vector<int32_t>{0}) << "construction reports no speaker";
  feed(*d, 6);  // the first call's switch read is taken by the second
  EXPECT_EQ(client_->reports, (std::vector<int32_t>{0, 1, 2})) << "repeats and no-decisions send nothing";
  d.reset();
  EXPECT_EQ(client_->reports, (std::vector<int32_t>{0, 1, 2, -1}));
  // The parameter block was filled before configuring; reset is never called.
  const std::string log = library_log();
  EXPECT_NE(log.find("init 0.050\nconfig 5000 5.0\n"), std::string::npos) << log;
  EXPECT_EQ(qktest::count_of(log, "process "), 5);
  EXPECT_EQ(qktest::count_of(log, "reset"), 0);
  EXPECT_NE(log.find("free"), std::string::npos);
}

TEST_F(SpeakerDetectionTest, TheSwitchIsReadEvery200CallsAndOffReportsTheNextCountAgain) {
  install();
  std::string counts = "2";
  for (int i = 0; i < 200; ++i) counts += ",2";
  script(counts);
  Lines lines;
  auto d = make();
  feed(*d, 1);
  EXPECT_EQ(client_->switchReads, 1);
  client_->switchValue = 0;
  feed(*d, 199);
  EXPECT_EQ(client_->switchReads, 1) << "read on the first call only so far";
  EXPECT_EQ(lines.count("Speaker detection : [2]"), 199u) << "on from the second call until the next read";
  feed(*d, 1);
  EXPECT_EQ(client_->switchReads, 2);
  EXPECT_EQ(lines.count("Speaker detection : [2]"), 200u) << "the answer is taken by the next call";
  EXPECT_EQ(lines.count("Speaker detection PASS, m_bOpen=[0]"), 1u) << "the first call's";
  // A failed read keeps the switch as it was.
  client_->switchFails = true;
  feed(*d, 200);
  EXPECT_EQ(client_->switchReads, 3);
  EXPECT_EQ(lines.count("Speaker detection PASS, m_bOpen=[0]"), 201u);
  client_->switchFails = false;
  client_->switchValue = 1;
  feed(*d, 201);
  EXPECT_EQ(client_->switchReads, 4);
  EXPECT_EQ(client_->reports, (std::vector<int32_t>{0, 2, 2})) << "the same count, reported again after off";
}

TEST_F(SpeakerDetectionTest, OtherBlockSizesAreNotCounted) {
  install();
  script("3");
  Lines lines;
  auto d = make();
  for (int32_t count : {480, 959, 961, 1920}) feed(*d, 1, count);
  EXPECT_EQ(lines.count("Speaker detection PASS, m_bOpen=[1]"), 3u) << "on from the second call";
  EXPECT_EQ(qktest::count_of(library_log(), "process "), 0);
  feed(*d, 1);
  EXPECT_EQ(client_->reports, (std::vector<int32_t>{0, 3})) << "the script was not consumed by them";
}

TEST_F(SpeakerDetectionTest, WithoutAUsableLibraryNothingIsReported) {
  struct Case {
    const char* name;
    bool installed;
    bool nullBlock;
  };
  for (const Case& c : {Case{"missing library", false, false}, Case{"no parameter block", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_ + "/qorvak_spkcount.so");
    if (c.installed) install();
    if (c.nullBlock) env_.set("QK_SPKCOUNT_NULL", "1");
    client_ = std::make_shared<SwitchClient>();
    Lines lines;
    auto d = make();
    EXPECT_FALSE(d->Ready());
    feed(*d, 3);
    d.reset();
    EXPECT_TRUE(client_->reports.empty());
    EXPECT_EQ(client_->switchReads, 0);
    EXPECT_EQ(lines.count("Init failed"), 3u);
    const std::string failed = "LoadLibraryA failed, dll path = " + folder_ + "/qorvak_spkcount.so";
    EXPECT_EQ(lines.count(failed), c.installed ? 0u : 1u);
    env_.unset("QK_SPKCOUNT_NULL");
  }
}

TEST_F(SpeakerDetectionTest, ProcessAllocatesNothing) {
  install();
  script("1,2,1,2,1,2,1,2,1,2");
  env_.unset("QK_SPKCOUNT_LOG");  // the stand-in's own record would allocate
  auto d = make();
  for (int32_t on : {0, 1}) {
    SCOPED_TRACE(on);
    ASSERT_TRUE(d->WaitServiceIdle());
    client_->switchValue = on;
    std::vector<float> block(960, 0.25f);
    qktest::CountThisThreadOnly only_here;
    qktest::g_allocations = 0;
    qktest::g_counting = true;
    for (int i = 0; i < 400; ++i) d->Process(block.data(), 960);
    qktest::g_counting = false;
    EXPECT_EQ(qktest::g_allocations.load(), 0);
  }
}

}  // namespace
}  // namespace micfx

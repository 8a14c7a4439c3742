// The endpoint volumes and display state a capture APO instance follows, on
// a simulated machine: the levels read at the 88-byte initialisation and
// after each change (read meanwhile from another thread, as the audio
// thread does), the render scalar's scaling and clamping, the display flag
// from the power notification, and every registration given up.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "APOAssistant.h"
#include "assistant_init.h"
#include "DeviceMonitor.h"
#include "EngineServices.h"
#include "LogPrint.h"
#include "com_ref.h"
#include "platform/apo.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "test_root.h"

namespace {

using nlohmann::json;
using qktest::Ref;
namespace pm = platform::machine;

const std::string kMic = "{0.0.1.00000000}.{5e1a0002-0000-4000-8000-000000000001}";
const std::string kSpeakers = "{0.0.0.00000000}.{5e1a0002-0000-4000-8000-000000000002}";

struct Volumes {
  float capture_db = -6.0f;
  float render_scalar = 0.35f;
  const char* display = "on";
};

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    micfx::SetLogSink([this](const std::string&, int, const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    });
    micfx::DisplayState() = 1;
    write({});
  }
  void TearDown() override {
    micfx::SetLogSink(nullptr);
    micfx::DisplayState() = 1;
  }

  // A capture endpoint (range -60..0 dB) and a render endpoint whose scalar
  // is written as the driver reports it, both console defaults.
  void write(const Volumes& v) {
    const json m = {
        {"endpoints",
         json::array({{{"id", kMic}, {"state", 1}, {"volume", {{"level_db", v.capture_db}, {"min_db", -60.0}, {"max_db", 0.0}}}},
                      {{"id", kSpeakers},
                       {"state", 1},
                       {"volume", {{"level_db", -10.0}, {"min_db", -60.0}, {"max_db", 0.0}, {"scalar", v.render_scalar}}}}})},
        {"defaults", {{"capture", {{"console", kMic}}}, {"render", {{"console", kSpeakers}}}}},
        {"display", v.display}};
    ASSERT_TRUE(platform::replace_file(root_.path() + "/machine.json", m.dump()));
  }
  void change(const Volumes& v) {
    write(v);
    settle();
  }
  // Once registered: the watcher has compared the file as it is now, so the
  // next change is measured against it.
  static void settle() { ASSERT_TRUE(pm::wait_delivered(2000)); }

  HRESULT init88(micfx::CAPOAssistant& a) {
    return micfx::testing::Init88(a, kMic, AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
  }

  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    lines_.clear();
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  ::testing::AssertionResult logged(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    std::string all;
    for (const auto& l : lines_) {
      if (l == line) return ::testing::AssertionSuccess();
      all += "\n  " + l;
    }
    return ::testing::AssertionFailure() << "not logged; the lines were:" << all;
  }

  qktest::ScopedRoot root_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

float scalar_of(float db) { return db <= -60.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

TEST_F(Monitor, CaptureLevelFollowsTheEndpointWhileTheAudioThreadReadsIt) {
  micfx::CAPOAssistant a;
  ASSERT_EQ(init88(a), S_OK);
  EXPECT_FLOAT_EQ(a.CaptureMasterLevelDb(), -6.0f);
  EXPECT_NEAR(a.CaptureMasterScalar(), scalar_of(-6.0f), 1e-5);
  settle();
  const int notified = count("OnNotify: ");

  // What the real-time path reads meanwhile is always a level the endpoint
  // had.
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread audio([&] {
    while (!stop.load()) {
      const float db = a.CaptureMasterLevelDb();
      const float s = a.CaptureMasterScalar();
      const float r = a.RenderMasterLevelScalar();
      if (!(db <= 0.0f && db >= -60.0f) || !(s >= 0.0f && s <= 1.0f) || !(r >= 0.0f && r <= 100.0f)) ++odd;
    }
  });
  const float levels[] = {-20.0f, 0.0f, -60.0f, -3.5f};
  for (float db : levels) {
    SCOPED_TRACE(db);
    change({db, 0.35f});
    EXPECT_FLOAT_EQ(a.CaptureMasterLevelDb(), db);
    EXPECT_NEAR(a.CaptureMasterScalar(), scalar_of(db), 1e-5);
    EXPECT_FLOAT_EQ(a.RenderMasterLevelScalar(), 35.0f);
  }
  stop = true;
  audio.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(count("OnNotify: "), notified + 4);
}

// The render scalar is kept times 100; a driver's value outside 0..1 is
// kept as 0, at the initialisation and after a change alike.
TEST_F(Monitor, RenderScalarIsScaledToAHundredAndZeroOutsideTheRange) {
  struct Case {
    float scalar;
    float kept;
    const char* line;
  };
  // The log's %f writes the whole part only.
  const Case cases[] = {
      {0.35f, 35.0f, "OnNotify: captureMasterLevelDB = -6, renderMasterLevelScalar = 35,capture_master_scalar = 0"},
      {1.5f, 0.0f, "OnNotify: captureMasterLevelDB = -6, renderMasterLevelScalar = 0,capture_master_scalar = 0"},
      {1.0f, 100.0f, "OnNotify: captureMasterLevelDB = -6, renderMasterLevelScalar = 100,capture_master_scalar = 0"},
      {-0.1f, 0.0f, "OnNotify: captureMasterLevelDB = -6, renderMasterLevelScalar = 0,capture_master_scalar = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    write({-6.0f, c.scalar});
    {
      micfx::CAPOAssistant a;
      ASSERT_EQ(init88(a), S_OK);
      EXPECT_FLOAT_EQ(a.RenderMasterLevelScalar(), c.kept) << "at the initialisation";
    }
    write({-6.0f, 0.5f});
    micfx::CAPOAssistant a;
    ASSERT_EQ(init88(a), S_OK);
    EXPECT_FLOAT_EQ(a.RenderMasterLevelScalar(), 50.0f);
    settle();
    clear();
    change({-6.0f, c.scalar});
    EXPECT_FLOAT_EQ(a.RenderMasterLevelScalar(), c.kept) << "after the notification";
    EXPECT_TRUE(logged(c.line));
  }
}

TEST_F(Monitor, VolumesAreNotifiedOnlyOnceBothAreOpen) {
  micfx::DeviceMonitor m;
  EXPECT_EQ(m.RegisterVolumeNotify(), 1);
  EXPECT_TRUE(logged("capture or render is not initialized."));

  // Without a render endpoint the capture volume is still read, and nothing
  // is registered.
  ASSERT_TRUE(platform::replace_file(
      root_.path() + "/machine.json",
      json({{"endpoints", json::array({{{"id", kMic},
                                        {"state", 1},
                                        {"volume", {{"level_db", -12.0}, {"min_db", -60.0}, {"max_db", 0.0}}}}})},
            {"defaults", {{"capture", {{"console", kMic}}}}}})
          .dump()));
  EXPECT_EQ(m.Open(nullptr), 1) << "the default capture endpoint is opened";
  EXPECT_FLOAT_EQ(m.CaptureMasterLevelDb(), -12.0f);
  // The log widens a negative code to 64 bits.
  EXPECT_TRUE(logged("Failed to get default render endpoint: ffffffff80070490"));
  ASSERT_TRUE(pm::set_master_level_db(kMic, -30.0f));
  ASSERT_TRUE(pm::wait_delivered(2000));
  EXPECT_FLOAT_EQ(m.CaptureMasterLevelDb(), -12.0f);
  EXPECT_EQ(count("OnNotify: "), 0);
}

TEST_F(Monitor, DisplayFlagFollowsOffAndOnAndIgnoresDimmed) {
  micfx::DeviceMonitor m;
  EXPECT_EQ(m.RegisterDisplayNotify(), 0);
  settle();
  struct Step {
    const char* display;
    int32_t flag;
  };
  for (const Step& s : {Step{"off", 0}, Step{"dimmed", 0}, Step{"on", 1}, Step{"dimmed", 1}}) {
    SCOPED_TRACE(s.display);
    change({-6.0f, 0.35f, s.display});
    EXPECT_EQ(micfx::DisplayState().load(), s.flag);
  }
  EXPECT_EQ(count("Windows Sleep. The display is off"), 1);
  EXPECT_EQ(count("Windows Resume. The display is on"), 1);
}

// A second stream start registers again: the first registration goes, so
// each change is heard once.
TEST_F(Monitor, ALaterRegistrationReplacesTheEarlierOne) {
  micfx::DeviceMonitor m;
  m.RegisterDisplayNotify();
  m.RegisterDisplayNotify();
  settle();
  change({-6.0f, 0.35f, "off"});
  EXPECT_EQ(micfx::DisplayState().load(), 0);
  EXPECT_EQ(count("Windows Sleep. The display is off"), 1);
}

TEST_F(Monitor, NothingIsHeardAfterDestruction) {
  {
    micfx::CAPOAssistant a;
    ASSERT_EQ(init88(a), S_OK);
    a.RegisterDisplayNotify();
  }
  change({-20.0f, 0.8f, "off"});
  ASSERT_TRUE(pm::set_master_level_db(kMic, -30.0f));
  ASSERT_TRUE(pm::wait_delivered(2000));
  EXPECT_EQ(count("OnNotify: "), 0);
  EXPECT_EQ(count("Windows Sleep"), 0);
  EXPECT_EQ(micfx::DisplayState().load(), 1);
}

}  // namespace

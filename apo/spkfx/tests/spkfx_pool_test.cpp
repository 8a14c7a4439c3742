// The downlink task pool and the pipeline selection above it, against
// recording stand-ins of the task functions, a tick the test steps and a
// private configuration folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Config.h"
#include "DownlinkLog.h"
#include "downlink_test_support.h"
#include "PipelineDescription.h"
#include "PipelineModules.h"
#include "QKTaskManager.h"
#include "TaskManager.h"
#include "VoxpipeApi.h"
#include "platform/paths.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string& kFolder = spkfx_test::kConfigFolder;
const std::string kEndpoint = "{0.0.0.00000000}.{5e1a0005-0000-4000-8000-000000000001}";

// What the stand-in task engine was asked.
struct Engine {
  struct Task {
    bool async = false;
    int rate = 0;
    std::vector<std::string> pipelines;
    int cleans = 0;
  };
  std::map<void*, Task> live;
  std::vector<void*> deleted;
  // Also the source of the handles. Deletions do not lower it, so a handle is not given out twice
  // within a test and a new task cannot pass for an old one.
  int made = 0;
  bool failNew = false;
};
Engine g_engine;
// Not set back between tests; they rely on differences only, never on the absolute value.
uint64_t g_tick = 1000000;

void BindEngine() {
  spkfx::VoxpipeApi& v = spkfx::Voxpipe();
  // Empties the shared table first, so that nothing but the functions bound below is set.
  v = {};
  v.new_qktask = [](const char* key, int async) -> void* {
    // rfind with position 0 can match only at the start, so this is a prefix check on the key.
    EXPECT_EQ(std::string(key).rfind("SpkFx-", 0), 0u) << key;
    if (g_engine.failNew) return nullptr;
    // Handles are made-up numbers used as map keys and never dereferenced: the first task is
    // 0x1010, the second 0x1020.
    void* t = reinterpret_cast<void*>(uintptr_t(0x1000 + 16 * ++g_engine.made));
    g_engine.live[t].async = async != 0;
    return t;
  };
  v.delete_qktask = [](void** t) {
    g_engine.deleted.push_back(*t);
    g_engine.live.erase(*t);
    *t = nullptr;
    return true;
  };
  v.set_samplerate = [](void* t, int r) { g_engine.live.at(t).rate = r; };
  v.reset_pipeline = [](void* t, const char* doc) { g_engine.live.at(t).pipelines.push_back(doc); };
  v.clean_buffer = [](void* t, int frames) {
    EXPECT_EQ(frames, 10);
    ++g_engine.live.at(t).cleans;
    return true;
  };
}

class DownlinkPool : public ::testing::Test {
 protected:
  // root_ is a fixture member, so it already exists when the first path is resolved here. The old
  // configuration and pool state go before the engine is bound, and the default configuration and
  // models are written last, so each test's first Get() reads them afresh.
  void SetUp() override {
    fs::create_directories(platform::native_path("C:/QorvakTest"));
    fs::create_directories(platform::native_path(kFolder));
    spkfx::ResetDownlinkConfigForTesting();
    spkfx::QKTaskManager::ResetForTesting();
    spkfx::DownlinkTaskPool().SetTickForTesting([] { return g_tick; });
    g_engine = Engine{};
    BindEngine();
    spkfx::DownlinkTraceLog().CloseForTesting();
    spkfx::SetDownlinkLogEnabled(true);
    Config(R"({"supported_functions":["downlink"],"device":"CPU"})");
    Install({"QOR_NS_DS1M_C_a.raw", "QOR_SMIC_M_C.raw"});
  }
  void TearDown() override {
    spkfx::SetDownlinkLogEnabled(false);
    spkfx::DownlinkTraceLog().CloseForTesting();
    spkfx::QKTaskManager::ResetForTesting();
    spkfx::DownlinkTaskPool().SetTickForTesting(nullptr);
    spkfx::ResetDownlinkConfigForTesting();
    spkfx::Voxpipe() = {};
  }

  void Config(const std::string& text) {
    // Kept because the expected document in the level nine test is built from the same text that
    // was written to disk.
    config_ = text;
    spkfx_test::WriteConfig(text);
  }
  void Install(const std::vector<std::string>& names) { spkfx_test::InstallModels(names); }
  std::string Log() { return spkfx_test::DownlinkLogText(); }
  // How often the log has said part since the last call.
  int Said(const std::string& part) {
    const std::string text = Log();
    const int n = qktest::count_of(text.substr(seen_), part);
    return n;
  }
  // Only this moves the mark. Said() leaves it alone, so several calls in a row count over the
  // same stretch of log, as when one Get() is checked for two lines.
  void Forget() { seen_ = Log().size(); }

  // The endpoint is the same for all streams, so the tests tell streams apart by channels, rate
  // and async flag alone.
  void* Get(int channels = 2, int rate = 48000, bool async = false) {
    return spkfx::QKTaskManager::GetQKTask(uint32_t(channels), rate, async, kEndpoint);
  }
  // Needs a live task that has been sent at least one document, since back() on an empty list is
  // undefined.
  static json LastPipeline(void* task) { return json::parse(g_engine.live.at(task).pipelines.back()); }

  qktest::ScopedRoot root_;
  std::string config_;
  size_t seen_ = 0;
};

TEST_F(DownlinkPool, DocumentOfTheLevelNineHostnrPipeline) {
  void* task = Get(2, 48000);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(g_engine.live.at(task).pipelines.size(), 1u);
  const std::string param = spkfx::ModuleParamText("enable").value();
  const std::string expected = spkfx_test::LevelNineDocument(config_, param);
  // Compared as text, not as parsed json, so key order and formatting count too.
  EXPECT_EQ(g_engine.live.at(task).pipelines[0], expected);
  EXPECT_EQ(Said("pipeline = " + expected), 1);
  EXPECT_EQ(spkfx::QKTaskManager::InUseCount(), 1);
}

TEST_F(DownlinkPool, ConfigTextThatIsNoObjectIsLeftOutOfTheDocument) {
  ASSERT_NE(Get(), nullptr);
  // The values of the earlier read stay; the text cannot be merged.
  for (const char* text : {"[1,2]", "{\"supported_functions\":"}) {
    SCOPED_TRACE(text);
    qktest::write_file(platform::native_path(kFolder + "QOR_CG_test"), text);
    // The first task was never released. Without this reset it would still be in use, and with
    // multi_instance unset Get() would return null instead of building a new document.
    spkfx::QKTaskManager::ResetForTesting();
    Forget();
    void* task = Get();
    ASSERT_NE(task, nullptr);
    EXPECT_FALSE(LastPipeline(task).contains("merge_params"));
    EXPECT_EQ(Said("config text is not a json object, merge_params left out"), 1);
  }
}

TEST_F(DownlinkPool, RestartWithinIdleTimeGetsTheSameTaskWithoutReset) {
  void* first = Get();
  spkfx::QKTaskManager::ReleaseQKTask(first);
  EXPECT_EQ(g_engine.live.at(first).cleans, 1);
  EXPECT_EQ(spkfx::QKTaskManager::InUseCount(), 0);
  // Exactly the idle limit, which still counts as within it; the next test shows that one tick
  // more is too long.
  g_tick += 30000;
  Forget();
  void* again = Get();
  EXPECT_EQ(again, first);
  EXPECT_EQ(g_engine.live.at(first).pipelines.size(), 1u);
  EXPECT_EQ(Said("reuse same-key qktask, skip reset pipeline"), 1);
  EXPECT_EQ(Said("path=same_key"), 1);
}

TEST_F(DownlinkPool, FreeTaskIsDeletedOnlyAfterMoreThanTheIdleTime) {
  void* first = Get();
  spkfx::QKTaskManager::ReleaseQKTask(first);
  g_tick += 30000;
  spkfx::DownlinkTaskPool().CleanupIdleTasks(30000);
  EXPECT_TRUE(g_engine.deleted.empty());
  g_tick += 1;
  Forget();
  // No cleanup is called after the tick passes the limit, so the deletion checked below happens
  // inside this Get().
  void* next = Get(1);  // another key: a new task after the old one went
  ASSERT_EQ(g_engine.deleted.size(), 1u);
  EXPECT_EQ(g_engine.deleted[0], first);
  EXPECT_NE(next, first);
  EXPECT_EQ(Said("CTaskManager, cleanup idle qktask  ThreadID = ["), 1);
  EXPECT_EQ(Said("CleanupIdleTasks deleted=1"), 1);
  EXPECT_EQ(spkfx::DownlinkTaskPool().Size(), 1u);
}

TEST_F(DownlinkPool, ConcurrentStreamsWithMultiInstanceGetTwoTasksAndTheCachedDocument) {
  Config(R"({"supported_functions":["downlink"],"multi_instance":true})");
  void* a = Get();
  // Placed between the two calls so that the cached line counted below can only come from the
  // second.
  Forget();
  void* b = Get();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(Said("reuse cached pipeline"), 1);
  EXPECT_EQ(g_engine.live.at(a).pipelines, g_engine.live.at(b).pipelines);
  EXPECT_EQ(spkfx::QKTaskManager::InUseCount(), 2);
}

TEST_F(DownlinkPool, SecondStreamWithoutMultiInstanceRunsCommonOrGetsNoTask) {
  // "enable" on hostnr itself: no "common" text, so no second task.
  void* a = Get();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Get(), nullptr);
  EXPECT_EQ(spkfx::QKTaskManager::InUseCount(), 1);
  spkfx::QKTaskManager::ReleaseQKTask(a);

  // "enable" on accelnr: the second stream runs the SMIC model on hostnr.
  fs::remove(platform::native_path(kFolder + "QOR_NS_DS1M_C_a.raw"));
  Install({"QOR_NS_DS1M_a.vpu"});
  // A model choice outlives the removal of its file, so it is dropped here to let the newly
  // installed model be picked.
  spkfx::ResetDownlinkConfigForTesting();
  void* first = Get();
  void* second = Get();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The last document is read because first may be the task released above, whose list then still
  // begins with the earlier hostnr document.
  const json enable = LastPipeline(first)["modules_params"][1];
  EXPECT_EQ(enable["module_name"], "qorvak_accelnr");
  EXPECT_EQ(enable["depend"], json::array({"input.mic.float.0"}));
  EXPECT_EQ(enable["param"]["qorvak_accelnr"]["current_model_type"], 14);
  const json common = LastPipeline(second)["modules_params"][1];
  EXPECT_EQ(common["module_name"], "qorvak_hostnr");
  EXPECT_EQ(common["param"]["qorvak_hostnr"]["current_model_type"], 102);
  EXPECT_EQ(spkfx::QKTaskManager::InUseCount(), 2);
}

TEST_F(DownlinkPool, NinthStreamFindsThePoolFull) {
  // All eight streams share one key and are in use together, which needs multi_instance; without
  // it the second Get() would already return null.
  Config(R"({"supported_functions":["downlink"],"multi_instance":true})");
  std::vector<void*> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(Get());
  for (void* t : tasks) ASSERT_NE(t, nullptr);
  Forget();
  EXPECT_EQ(Get(), nullptr);
  EXPECT_EQ(Said("path=pool_full, pool=8"), 1);
  EXPECT_EQ(spkfx::QKTaskManager::InUseCount(), 8);

  // Given back, one is taken as any free by another key: key emptied,
  // pipeline reset.
  spkfx::QKTaskManager::ReleaseQKTask(tasks[3]);
  Forget();
  // Differs from the eight stereo 48000 streams in channels and rate, so no key matches, and the
  // pool is full again once this task is taken.
  void* other = Get(1, 16000);
  EXPECT_EQ(other, tasks[3]);
  EXPECT_EQ(Said("path=any_free"), 1);
  EXPECT_EQ(Said("reset pipeline for qktask"), 1);
  EXPECT_EQ(LastPipeline(other)["common_param"]["mic_num"], 1);
  // Its new key stands: the same stream again takes it by key.
  spkfx::QKTaskManager::ReleaseQKTask(other);
  EXPECT_EQ(Get(1, 16000), other);
  // One document from its creation and one from the change of key; the last Get() added none.
  EXPECT_EQ(g_engine.live.at(other).pipelines.size(), 2u);
}

TEST_F(DownlinkPool, AnyFreeTakesOnlyTasksOfTheStreamsAsyncFlag) {
  void* sync = Get(2, 48000, false);
  spkfx::QKTaskManager::ReleaseQKTask(sync);
  void* async = Get(2, 48000, true);
  ASSERT_NE(async, nullptr);
  // The free task matches in channels and rate and is still passed over, because the async flag
  // differs.
  EXPECT_NE(async, sync);
  EXPECT_TRUE(g_engine.live.at(async).async);
  EXPECT_EQ(spkfx::DownlinkTaskPool().Size(), 2u);
}

TEST_F(DownlinkPool, FailedCreationAddsNothing) {
  g_engine.failNew = true;
  Forget();
  EXPECT_EQ(Get(), nullptr);
  EXPECT_EQ(Said("path=new_failed"), 1);
  EXPECT_EQ(spkfx::DownlinkTaskPool().Size(), 0u);
  EXPECT_EQ(spkfx::QKTaskManager::InUseCount(), 0);
}

TEST_F(DownlinkPool, SampleRateOfTheDocumentAndOfTheTask) {
  // The tasks are not given back, so five streams are in use at once, below the pool's limit of
  // eight.
  Config(R"({"supported_functions":["downlink"],"multi_instance":true})");
  for (int rate : {16000, 8000, 32000, 44100, 48000}) {
    void* t = Get(2, rate);
    ASSERT_NE(t, nullptr) << rate;
    // Only 16000 is kept in the document and the other rates here become 48000, while the task
    // itself is told the stream's own rate: for 8000 the document says 48000 and the task gets
    // 8000.
    EXPECT_EQ(LastPipeline(t)["common_param"]["samplerate"], rate == 16000 ? 16000 : 48000) << rate;
    EXPECT_EQ(g_engine.live.at(t).rate, rate);
  }
}

TEST_F(DownlinkPool, NoModelNoTaskUntilAChoiceWasMade) {
  for (const char* name : {"QOR_NS_DS1M_C_a.raw", "QOR_SMIC_M_C.raw"})
    fs::remove(platform::native_path(kFolder + name));
  EXPECT_EQ(Get(), nullptr);
  EXPECT_EQ(Said("[enable] No model config"), 1);
  // No reset is needed before the next Get(): a search that found no model is not remembered as a
  // choice.
  Install({"QOR_NS_S1M_C_a.raw"});
  void* a = Get();
  ASSERT_NE(a, nullptr);
  spkfx::QKTaskManager::ReleaseQKTask(a);
  // The model gone, the earlier choice stays and the stream gets its task.
  fs::remove(platform::native_path(kFolder + "QOR_NS_S1M_C_a.raw"));
  EXPECT_EQ(Get(), a);
}

TEST_F(DownlinkPool, NoDownlinkNoTask) {
  Config(R"({"device":"CPU"})");
  EXPECT_EQ(Get(), nullptr);
  // The stream is turned away before the engine is asked for a task.
  EXPECT_EQ(g_engine.made, 0);
}

// The writer's line goes to the sink the description names, ahead of the
// process-wide one.
std::vector<std::string> g_ownLines, g_sharedLines;
TEST(PipelineWriterSink, DescriptionSinkComesBeforeTheSharedOne) {
  micfx::SetWriterLogSink([](const char* line) { g_sharedLines.push_back(line); });
  const micfx::common_param common{48000, 2, 0, 2, 10, 1, 1};
  const micfx::io_desc io{1, "", "", ""};
  micfx::PipelineDescription d;
  d.SetIoDesc(&io).SetCommonParam(&common);
  d.AddModule(std::make_shared<micfx::InputModule>()).AddModule(std::make_shared<micfx::VoipCNSModule>());
  EXPECT_EQ(micfx::WritePipelineDescription(d), "");
  d.SetLogSink([](const char* line) { g_ownLines.push_back(line); });
  // Same mismatch as before, but now with a sink of its own. Each list must end with exactly one
  // line, which shows that the own sink replaces the shared one and does not add to it.
  EXPECT_EQ(micfx::WritePipelineDescription(d), "");
  // The shared sink is process-wide, so it is taken out again before later tests run.
  micfx::SetWriterLogSink(nullptr);
  const std::string line = "[WritePipelineDescription] qorvak_hostnr needs 3 inputs, input offers 2";
  EXPECT_EQ(g_sharedLines, std::vector<std::string>{line});
  EXPECT_EQ(g_ownLines, std::vector<std::string>{line});
}

}  // namespace

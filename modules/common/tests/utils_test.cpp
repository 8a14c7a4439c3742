// The skeleton's parameter scope, typed reads, summary line and timing
// accumulators.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "Utils.h"
#include "log_capture.h"
#include "test_root.h"

namespace {

using namespace qk::common;

TEST(SkeletonParams, TheMemberNamedAfterTheModuleComesFirstThenTheFallback) {
  const nlohmann::json doc = nlohmann::json::parse(R"({"m": {"a": 1}, "a": 2})");
  const nlohmann::json top = nlohmann::json::parse(R"({"a": 2})");
  // The addresses are compared: the scope has to point into the caller's document, which must
  // therefore outlive it.
  EXPECT_EQ(param_scope(doc, "m", ParamFallback::kNone), &doc["m"]);
  EXPECT_EQ(param_scope(doc, "m", ParamFallback::kTopLevel), &doc["m"]);
  EXPECT_EQ(param_scope(top, "m", ParamFallback::kNone), nullptr);
  EXPECT_EQ(param_scope(top, "m", ParamFallback::kTopLevel), &top);
  // An array has no members to read, so even the top-level fallback gives null.
  EXPECT_EQ(param_scope(nlohmann::json::array(), "m", ParamFallback::kTopLevel), nullptr);

  nlohmann::json parsed;
  std::string error;
  EXPECT_FALSE(parse_params("{oops", parsed, error));
  EXPECT_FALSE(error.empty());
  // Empty text counts as a failed parse, not as an empty document.
  EXPECT_TRUE(parse_params("", parsed, error) == false);
}

TEST(SkeletonParams, TypedReadsConvertNumbersAndBooleansAndKeepTheDefaultOtherwise) {
  LogCapture log;
  const nlohmann::json s = nlohmann::json::parse(
      R"({"i": 7.9, "neg": -3, "big": 1e12, "t": true, "f": 0, "r": 2, "txt": "x", "arr": [1], "nul": null,
          "flag8": 300, "s": "hello"})");
  struct IntCase {
    const char* key;
    bool read;
    int32_t value;
  };
  // 7.9 is cut to 7, 1e12 saturates at the int32_t maximum and true becomes 1. Text, arrays, null
  // and absent keys must leave the preset 42 alone.
  for (const IntCase& c : {IntCase{"i", true, 7}, IntCase{"neg", true, -3}, IntCase{"big", true, 2147483647},
                           IntCase{"t", true, 1}, IntCase{"txt", false, 42}, IntCase{"arr", false, 42},
                           IntCase{"nul", false, 42}, IntCase{"absent", false, 42}}) {
    int32_t v = 42;
    EXPECT_EQ(read_param(&s, c.key, v, "m"), c.read) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  bool b = true;
  // b starts as true, so the number 0 has to be converted and written for the next check to pass.
  EXPECT_TRUE(read_param(&s, "f", b, "m"));
  EXPECT_FALSE(b);
  EXPECT_TRUE(read_param(&s, "t", b, "m"));
  EXPECT_TRUE(b);
  float r = 0.0f;
  EXPECT_TRUE(read_param(&s, "r", r, "m"));
  EXPECT_EQ(r, 2.0f);
  EXPECT_FALSE(read_param(&s, "txt", r, "m"));
  EXPECT_EQ(r, 2.0f);
  int8_t f8 = 0;
  EXPECT_TRUE(read_param(&s, "flag8", f8, "m"));
  // 300 saturates at the int8_t maximum; plain wrapping would give 44.
  EXPECT_EQ(f8, 127);
  std::string text = "keep";
  // Numbers are not turned into text, so a string target keeps its old value.
  EXPECT_FALSE(read_param(&s, "i", text, "m"));
  EXPECT_EQ(text, "keep");
  EXPECT_TRUE(read_param(&s, "s", text, "m"));
  EXPECT_EQ(text, "hello");
  // A null scope reads like an absent key, so the result of param_scope can be passed on
  // unchecked.
  EXPECT_FALSE(read_param(nullptr, "i", r, "m"));

  const std::string lines = log.text();
  EXPECT_NE(lines.find("i:7"), std::string::npos);
  EXPECT_NE(lines.find("r:2.000000"), std::string::npos);
  EXPECT_NE(lines.find("t:1"), std::string::npos);
  EXPECT_NE(lines.find("[m] txt has a wrong type"), std::string::npos) << lines;
}

TEST(SkeletonSummary, ValuesArePrintedInOrderEachFollowedByABlank) {
  LogCapture log;
  log_param_summary("Mod::Mod", "a,b,c,d", int32_t(-4), true, 0.25f, int8_t(3));
  EXPECT_TRUE(log.has("[DEBUG]")) << log.text();
  // The bool and the int8_t have to appear as numbers, the latter not as a character, and the
  // blank after the last value is part of the format.
  EXPECT_TRUE(log.has("Mod::Mod , a,b,c,d : -4 1 0.250000 3 ")) << log.text();
}

TEST(SkeletonDumps, ALongStateRootGivesTheWholeDumpPath) {
  qktest::ScopedRoot root;
  // A mapped root far longer than a 128-byte path buffer would hold.
  const std::string deep = root.path() + "/" + std::string(150, 'r');
  // The drive letter becomes a folder under the root: D:/tmp/test/ maps to D/tmp/test there.
  std::filesystem::create_directories(deep + "/D/tmp/test");
  ::setenv("QORVAK_ROOT", deep.c_str(), 1);
  int object = 0;
  FILE* f = create_dump_file("D:/tmp/test/", "sp2_output", &object);
  ASSERT_NE(f, nullptr);
  const float v[2] = {1.0f, -2.0f};
  dump_floats(f, v, 2);
  // A null file must be accepted and write nothing; the size check below still expects the 8 bytes
  // of the first call.
  dump_floats(nullptr, v, 2);
  // Closing flushes the buffered samples, so the file has to be closed before its size is read
  // back.
  std::fclose(f);
  char name[64];
  // The object's address is part of the file name, so the expected name is built with the same %p
  // format.
  std::snprintf(name, sizeof name, "sp2_output_%p.pcm", static_cast<void*>(&object));
  const std::string path = deep + "/D/tmp/test/" + name;
  // Checks the premise of the test: with a shorter path, a cut-off name would go unnoticed.
  EXPECT_GT(path.size(), 200u);
  EXPECT_EQ(qktest::read_file(path).size(), sizeof v);
  ::setenv("QORVAK_ROOT", root.path().c_str(), 1);
}

TEST(SkeletonTiming, TheAccumulatorsCountEveryFrameOfEveryThreadAndReportEachThousandth) {
  LogCapture log;
  ElapseTotals totals;
  int calls = 0;
  run_timed_frame(totals, false, "t", [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  // With timing off the work still runs but the frame is not counted.
  EXPECT_EQ(totals.frames.load(), 0u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads of 750 frames make 3000, so a lost increment shows in the total. No single
      // thread reaches 1000, so the reports depend on the shared count.
      for (int i = 0; i < 750; ++i) run_timed_frame(totals, true, "tag", [] {});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(totals.frames.load(), 3000u);
  const std::string text = log.text();
  for (const char* count : {"frameCount = 1000", "frameCount = 2000", "frameCount = 3000"})
    EXPECT_NE(text.find(count), std::string::npos) << count << "\n" << text;
  EXPECT_NE(text.find("[tag] elapse time sum="), std::string::npos);
}

}  // namespace

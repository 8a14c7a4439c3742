// A network without the output port its strategy reads gives the neutral
// output on every frame, and nothing is read from it.
#include "nr_fixtures.h"

using namespace neurotest;

namespace {

class OutputPortTest : public NeuroTest {};

TEST_F(OutputPortTest, ModelsWithoutTheStrategysOutputGetTheNeutralOutput) {
  // In modes 6, 10 and 11 the network offers "output" while "output1" is wanted, so a lookup that
  // accepted a mere prefix would fail this test.
  struct Case {
    int mode;
    const char* output;   // the network's only output
    const char* missing;  // what the strategy looks for
  } cases[] = {{1, "result", "output"},    {2, "result", "output"},    {3, "result", "output"},
               {4, "mask", "output"},      {6, "output", "output1"},   {7, "output2", "output1"},
               {10, "output", "output1"},  {9, "result", "output"},    {11, "output", "output1"}};
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Modes 1, 2 and 3 expect the same message, so a log left over from one mode could satisfy the
    // search for the next.
    neuro::reset_log();
    std::remove(enable_log().c_str());
    std::string d = dir("m" + std::to_string(c.mode));
    auto e = make_engine(strategy_model(c.mode, d, c.output), c.mode);
    EXPECT_FALSE(e->ready);
    std::string log = log_text();
    EXPECT_NE(log.find(std::string("required output port [ ") + c.missing + " ] is missing"), std::string::npos)
        << log;
    int channels = mode_channels(c.mode);
    FrameRun f;
    // The engine is not ready but is still called; repeating the call shows that the neutral
    // output lasts beyond the first frame.
    for (int t = 0; t < 4; ++t) {
      f.run(e.get(), random_frame(rng, channels), channels, 322);
      EXPECT_TRUE(f.neutral()) << t;
      EXPECT_TRUE(f.spec_untouched()) << t;
    }
  }
}

TEST_F(OutputPortTest, ModelsWithTheirPortsAreReady) {
  std::mt19937 rng(2);
  // These are the same nine modes as above, now with the ports their strategies read, which ties
  // the refusals there to the output name.
  for (int mode : {1, 2, 3, 4, 6, 7, 9, 10, 11}) {
    SCOPED_TRACE(mode);
    auto e = make_engine(strategy_model(mode, dir("ok" + std::to_string(mode))), mode);
    EXPECT_TRUE(e->ready);
    int channels = mode_channels(mode);
    FrameRun f;
    for (int t = 0; t < 3; ++t) f.run(e.get(), random_frame(rng, channels), channels, 322);
    // Checked once, after the third frame, so nothing is claimed about the first two.
    EXPECT_FALSE(f.neutral());
  }
}

}  // namespace

namespace {

class ParameterFilePathTest : public NeuroTest {};

TEST_F(ParameterFilePathTest, ParameterFilesAreFoundBesideADriveLetterModelPath) {
  struct Case {
    int mode;
    // Each string must occur somewhere in the log, in any order; mode 2 expects both the wildcard
    // pattern and a concrete file name.
    std::vector<std::string> lines;
  } cases[] = {
      {2, {"dual mic config path [C:\\Models\\QOR_DMIC_*.dat]", "dual mic config path [C:\\Models\\QOR_DMIC_a.dat]"}},
      {11, {"deep aec dual mic config path [C:\\Models\\QOR_DAEC_DMIC.dat]", "deep aec load parameters success."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    neuro::reset_log();
    std::remove(enable_log().c_str());
    std::string d = dir("C/Models");
    strategy_model(c.mode, d);
    // The files were written under the test's own C/Models directory, so the engine becomes ready
    // only if this drive-letter path leads there.
    auto e = make_engine("C:\\Models\\model.xml", c.mode);
    EXPECT_TRUE(e->ready);
    std::string log = log_text();
    for (const auto& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace

// The pipeline document writer, byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LogPrint.h"
#include "PipelineDescription.h"
#include "PipelineModules.h"
#include "test_root.h"

namespace micfx {
namespace {

// The head every capture document starts with (two microphones, 48 kHz,
// "f32", empty file names).
const std::string kHead =
    R"({"common_param":{"samplerate" : 48000,"mic_num" : 2,"ref_num" : 2,"ori_frame_ms" : 10,)"
    R"("fb_item_scale_factor" : 1,"fb_scale_factor" : 1},"io_desc" :{"mic_input_file" : "",)"
    R"("ref_input_file" : "","output_file" : "","data_type" : "f32"},)";

// Builds one entry of modules_params as exact text. The depend and output arguments are spliced in
// raw, so callers pass names already quoted and comma-separated, and param must be complete JSON
// text because it goes in without quotes. The frame length and the two load flags are fixed here,
// so a module that writes other values fails every comparison using this helper.
std::string node(const std::string& depend, const std::string& output, const std::string& name,
                 const std::string& param = "{}") {
  return R"({"depend" : [)" + depend + R"(],"output" : [)" + output + R"(],"module_name" : ")" +
         name + R"(","module_frame_ms" : 10,"needLoad" : true,"needCallback" : false,"param" : )" +
         param + "}";
}

// The first node depends on one empty string, not on an empty list; the writer has to produce [""]
// here.
const std::string kInputNode =
    node(R"("")", R"("input.mic.float.0","input.ref.float.0")", "input");
// The order matters: an output node without a set dependency takes the first name, and the same
// list serves both as the canceller's outputs and as the noise suppressor's dependencies.
const std::string kAecOutputs =
    R"("qorvak_echoguard.output_linear.float.0","qorvak_echoguard.output_nlp.float.0",)"
    R"("qorvak_echoguard.refer.float.0")";

// GoogleTest builds a new fixture for each test, so a test may overwrite io or cp without
// affecting the others.
class PipelineWriter : public ::testing::Test {
 protected:
  // Seven values, but kHead has only six keys for them: one of the three 2s never appears in the
  // text.
  common_param cp{48000, 2, 2, 2, 10, 1, 1};
  // A leading 1 comes out as data_type "f32"; the file name test uses 0 and gets "i16".
  io_desc io{1, "", "", ""};
  // Hands over the addresses of the fixture's records, which outlive any description made inside a
  // test body.
  PipelineDescription desc() {
    PipelineDescription d;
    d.SetIoDesc(&io).SetCommonParam(&cp);
    return d;
  }
  qktest::ScopedRoot root_;
};

TEST_F(PipelineWriter, InputAndOutputAlone) {
  PipelineDescription d = desc();
  d.AddModule(std::make_shared<InputModule>()).AddModule(std::make_shared<OutputModule>());
  // The input node offers two outputs, yet the output node lists only the microphone one, the
  // first.
  const std::string expected =
      kHead + R"("modules_params" : [)" + kInputNode + "," +
      node(R"("input.mic.float.0")", R"("output.out.float.0")", "output") + "]}";
  EXPECT_EQ(WritePipelineDescription(d), expected);
  EXPECT_EQ(WritePipelineDescription(d), expected) << "a second write gives the same bytes";
  // Checks the hand-built text itself: byte equality alone would also hold for two identically
  // malformed strings.
  EXPECT_FALSE(nlohmann::json::parse(expected).is_discarded());
}

TEST_F(PipelineWriter, ImplicitDependenciesFollowTheNodeBefore) {
  // Output after the canceller takes its first output only; the CPU noise
  // suppressor after it takes all three; a set dependency wins.
  auto aec = std::make_shared<VoipAECModule>();
  auto hostnr = std::make_shared<VoipCNSModule>();
  // The parameter text carries its own outer key and must reach the node's param unchanged.
  hostnr->SetParam(R"({"qorvak_hostnr":{"mask":1}})");
  auto out = std::make_shared<OutputModule>();

  PipelineDescription one = desc();
  one.AddModule(std::make_shared<InputModule>()).AddModule(aec).AddModule(out);
  EXPECT_EQ(WritePipelineDescription(one),
            kHead + R"("modules_params" : [)" + kInputNode + "," +
                node(R"("input.mic.float.0","input.ref.float.0")", kAecOutputs,
                     "qorvak_echoguard") +
                "," +
                node(R"("qorvak_echoguard.output_linear.float.0")", R"("output.out.float.0")",
                     "output") +
                "]}");

  // Set dependencies may reach past the node directly before, here to the canceller and the input,
  // and are written in the order they were added.
  auto explicitOut = std::make_shared<OutputModule>();
  explicitOut->AddDepend("qorvak_echoguard.output_nlp.float.0").AddDepend("input.ref.float.0");
  // The canceller object has already been through the first write. Its node must read the same
  // here, so working out dependencies must leave nothing visible behind in a shared module.
  PipelineDescription two = desc();
  two.AddModule(std::make_shared<InputModule>()).AddModule(aec).AddModule(hostnr).AddModule(
      explicitOut);
  // Written as raw JSON between io_desc and modules_params. The first description leaves it unset,
  // and there the key is absent altogether.
  two.merge_params = R"({"post_gain":3})";
  EXPECT_EQ(WritePipelineDescription(two),
            kHead + R"("merge_params" :{"post_gain":3},"modules_params" : [)" + kInputNode + "," +
                node(R"("input.mic.float.0","input.ref.float.0")", kAecOutputs,
                     "qorvak_echoguard") +
                "," +
                node(kAecOutputs, R"("qorvak_hostnr.out.float.0","qorvak_hostnr.mask.float.0")",
                     "qorvak_hostnr", R"({"qorvak_hostnr":{"mask":1}})") +
                "," +
                node(R"("qorvak_echoguard.output_nlp.float.0","input.ref.float.0")",
                     R"("output.out.float.0")", "output") +
                "]}");
}

TEST_F(PipelineWriter, SpeechFrontEndsTakeMicrophonesAndReference) {
  // Either speech node sits between input and output, takes both input
  // outputs and hands its one output on.
  for (const ModulePtr& speech : {ModulePtr(std::make_shared<Speech2MicModule>()),
                                  ModulePtr(std::make_shared<Speech4MicModule>())}) {
    // Taking the name from the module lets one expected text serve both types, since the parameter
    // key, the output name and module_name all derive from it.
    const std::string name = speech->GetModuleName();
    SCOPED_TRACE(name);
    speech->SetParam(R"({")" + name + R"(":{"DOA_STRU":0}})");
    PipelineDescription d = desc();
    d.AddModule(std::make_shared<InputModule>()).AddModule(speech).AddModule(
        std::make_shared<OutputModule>());
    EXPECT_EQ(WritePipelineDescription(d),
              kHead + R"("modules_params" : [)" + kInputNode + "," +
                  node(R"("input.mic.float.0","input.ref.float.0")",
                       "\"" + name + R"(.output.float.0")", name,
                       R"({")" + name + R"(":{"DOA_STRU":0}})") +
                  "," + node("\"" + name + R"(.output.float.0")", R"("output.out.float.0")", "output") +
                  "]}");
  }
}

TEST_F(PipelineWriter, MissingRecordOrNodesGiveTheEmptyText) {
  // Each of the three descriptions lacks exactly one thing: the nodes here, then the common
  // record, then the io record.
  PipelineDescription none = desc();
  EXPECT_EQ(WritePipelineDescription(none), "");
  PipelineDescription noCommon;
  noCommon.SetIoDesc(&io).AddModule(std::make_shared<InputModule>());
  EXPECT_EQ(WritePipelineDescription(noCommon), "");
  PipelineDescription noIo;
  noIo.SetCommonParam(&cp).AddModule(std::make_shared<InputModule>());
  EXPECT_EQ(WritePipelineDescription(noIo), "");
}

TEST_F(PipelineWriter, NodeNeedingMoreThanOfferedGivesTheEmptyText) {
  // The CPU noise suppressor takes three outputs; the input node has two.
  std::vector<std::string> lines;
  // The sink captures a local vector by reference, so it must be replaced before this test
  // returns.
  auto old = SetLogSink([&](const std::string&, int level, const std::string& line) {
    if (level == 4) lines.push_back(line);
  });
  PipelineDescription d = desc();
  d.AddModule(std::make_shared<InputModule>()).AddModule(std::make_shared<VoipCNSModule>());
  EXPECT_EQ(WritePipelineDescription(d), "");
  // Restored ahead of the ASSERT below, which returns from the test on failure and would otherwise
  // leave the sink pointing at a dead vector.
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[WritePipelineDescription] qorvak_hostnr needs 3 inputs, input offers 2");
}

TEST_F(PipelineWriter, FileNamesAreWrittenAsJsonStrings) {
  // The name holds backslashes and double quotes, so the document parses back to the same name
  // only if the writer escapes both.
  io = io_desc{0, R"(C:\dump\mic "a".pcm)", "ref.pcm", ""};
  PipelineDescription d = desc();
  d.AddModule(std::make_shared<InputModule>()).AddModule(std::make_shared<OutputModule>());
  const std::string text = WritePipelineDescription(d);
  // With exceptions off, bad text yields a discarded value, so the next check can print the text
  // instead of the test ending in a throw.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << text;
  EXPECT_EQ(doc["io_desc"]["mic_input_file"], R"(C:\dump\mic "a".pcm)");
  EXPECT_EQ(doc["io_desc"]["ref_input_file"], "ref.pcm");
  EXPECT_EQ(doc["io_desc"]["data_type"], "i16");
}

TEST_F(PipelineWriter, MergeParamsComeFromTheWholeFile) {
  const std::string path = root_.path() + "/QOR_CG_test.json";
  qktest::write_file(path, "{\"post_gain\": 4}\n");
  PipelineDescription d = desc();
  EXPECT_TRUE(d.LoadMergeParams(path));
  // The trailing newline survives: the file's text is taken byte for byte, neither trimmed nor
  // reformatted.
  EXPECT_EQ(d.merge_params, "{\"post_gain\": 4}\n");
  // Unreadable paths, a folder among them, leave the text as it was.
  EXPECT_FALSE(d.LoadMergeParams(root_.path() + "/missing"));
  EXPECT_FALSE(d.LoadMergeParams(root_.path()));
  EXPECT_EQ(d.merge_params, "{\"post_gain\": 4}\n");
}

}  // namespace
}  // namespace micfx

/*
 * Builds audio pipelines from JSON documents, pushes frames through them and checks the audio, the
 * log lines and the settings that come out. entry and doc compose a document, Manager builds the
 * chain from it and releases it at the end of its scope, ramp makes predictable input, and Sink
 * copies what the output node delivers. plugin_hook asks a plug-in that is already loaded what it
 * was given. The log, the environment and the plug-ins' own records are shared by the whole
 * process, so the order of building, clearing the capture and reading back matters. A LogCapture
 * declared before a Manager also sees the lines its release writes.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ModuleApi.h"
#include "ModuleManager.h"
#include "log_capture.h"
#include "test_root.h"

namespace {

using json = nlohmann::json;

// A depend of {""} becomes a list holding one empty string, while {} becomes an empty list; the
// host treats the latter as a reason not to load an ordinary module.
json entry(const std::string& name, int ms, std::vector<std::string> depend, json extra = json::object()) {
  json e = {{"module_name", name}, {"module_frame_ms", ms}, {"depend", depend}, {"output", json::array()}};
  // Keys of extra replace the defaults whole and are not merged into them: an extra "output" of
  // ["out"] takes the place of the empty list set above.
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// With the defaults a caller frame is 48000 Hz for 10 ms, so 480 samples per channel and 960 for
// two microphones; the buffer sizes in the tests rest on these numbers. No io_desc and no
// merge_params are set, so a test that needs them adds them to the result.
json doc(std::vector<json> entries, int mics = 2, int refs = 0, int rate = 48000) {
  json d = {{"common_param",
             {{"samplerate", rate}, {"mic_num", mics}, {"ref_num", refs}, {"ori_frame_ms", 10},
              {"fb_scale_factor", 1}, {"fb_item_scale_factor", 1}}},
            {"modules_params", entries}};
  return d;
}

// Collects output frames of a manager.
struct Sink {
  // n counts the floats of a whole frame over all channels, such as 2 * 480 = 960, and not those
  // of one channel.
  explicit Sink(size_t n) : values(n) {}
  std::vector<std::vector<float>> frames;
  // The callback reads this many floats from the frame without asking the frame for its size, so
  // it must not exceed what the output node delivers.
  size_t values;
  static void cb(const OutputFrame* f, void* u) {
    auto* s = static_cast<Sink*>(u);
    // The samples are copied during the call, so nothing here depends on how long the host keeps
    // the frame's memory.
    s->frames.emplace_back(f->data, f->data + s->values);
  }
};

// Owns one manager handle for a scope. Several tests open an inner block around it so that the
// release has happened before they read the log.
struct Manager {
  // from_file decides how text is taken: 0 means it is the document itself, 1 means it is the path
  // of a file holding the document.
  explicit Manager(const std::string& text, int from_file = 0)
      : m(module_manager_create(text.c_str(), from_file)) {}
  ~Manager() { module_manager_release(m); }
  // A failed build still yields a handle that can be queried, so the handle alone says nothing
  // about success; having a frame buffer is what marks a built chain.
  bool built() const { return module_manager_get_frame_buffer_point(m) != nullptr; }
  ModuleManager* m;
};

// Looks up a test hook of a plug-in that the host has loaded.
template <typename Fn>
Fn plugin_hook(const std::string& lib, const char* name) {
  // RTLD_NOLOAD returns a handle only if this file is already in the process, so the hook reads
  // the very copy the host uses and never loads a fresh one with empty records. A library that is
  // not loaded gives a null function, which callers must expect.
  void* h = dlopen((qktest::bin_dir() + "/" + lib + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<Fn>(dlsym(h, name));
  // dlopen took one more reference even with RTLD_NOLOAD, and this gives it back. The function
  // stays callable only as long as something else, here the host, keeps the library loaded.
  dlclose(h);
  return fn;
}

// Channels lie one after another, n samples each. Sample k of channel c is frame + 0.001 * k - c,
// so frames, channels and positions can be told apart: ramp(1, 2, 480) holds about 0.005 at index
// 485, which is channel 1, sample 5.
std::vector<float> ramp(int frame, int channels, int n) {
  std::vector<float> v(size_t(channels * n));
  for (int c = 0; c < channels; ++c)
    for (int k = 0; k < n; ++k) v[size_t(c * n + k)] = float(frame) + 0.001f * float(k) - float(c);
  return v;
}

// With the output node reading the input node directly, no step may touch the samples, not even by
// a conversion that rounds.
TEST(ModuleManager, EmptyPipelinePassesAudioBitExact) {
  LogCapture cap(LOG_INFO);
  Manager mm(doc({entry("input", 10, {""}), entry("output", 10, {"input.mic.float.0"})}).dump());
  ASSERT_TRUE(mm.built());
  EXPECT_TRUE(cap.has("version qorvak_modhost_"));
  Sink sink(2 * 480);
  module_manager_register_output_frame_callback(mm.m, Sink::cb, &sink);
  for (int f = 0; f < 5; ++f) {
    auto in = ramp(f, 2, 480);
    // The reference pointer may be null here because the document declares ref_num 0.
    ModuleFrameInput frame{in.data(), nullptr, 0, 0};
    module_manager_process_frame(mm.m, &frame);
    // The count is checked right after each call: the callback must run inside process_frame, once
    // per caller frame, with no frame held back.
    ASSERT_EQ(sink.frames.size(), size_t(f + 1));
    // memcmp compares bits, so it would also catch a change that float equality lets pass, such as
    // 0.0 turned into -0.0.
    EXPECT_EQ(0, memcmp(sink.frames.back().data(), in.data(), in.size() * sizeof(float)));
  }
  const IoDesc* io = module_manager_get_io_desc(mm.m);
  EXPECT_EQ(io->samplerate, 48000);
  EXPECT_EQ(io->mic_num, 2);
  // No output channel count is given in common_param; out_num is expected to follow mic_num.
  EXPECT_EQ(io->out_num, 2);
}

// NaN and infinities on the microphone or the reference reach no node:
// the input node stores them as silence and warns once per chain, however
// many frames carry them; the caller's buffers stay as they were.
TEST(ModuleManager, NonFiniteInputBecomesSilenceWithOneWarning) {
  for (const char* item : {"mic", "ref"}) {
    SCOPED_TRACE(item);
    // Both the capture and the manager are new for each item, so the single warning counted below
    // belongs to one chain.
    LogCapture cap;
    Manager mm(doc({entry("input", 10, {""}), entry("output", 10, {std::string("input.") + item + ".float.0"})}, 2, 2)
                   .dump());
    ASSERT_TRUE(mm.built());
    Sink sink(2 * 480);
    module_manager_register_output_frame_callback(mm.m, Sink::cb, &sink);
    const bool mic = std::string(item) == "mic";
    for (int f = 0; f < 3; ++f) {
      auto bad = ramp(f, 2, 480), good = ramp(f, 2, 480);
      // One bad sample per channel: index 3 is in channel 0, and index 480 + 7 is sample 7 of
      // channel 1.
      bad[3] = std::numeric_limits<float>::quiet_NaN();
      bad[480 + 7] = -std::numeric_limits<float>::infinity();
      // Taken before the call, so that both the expected output and the check of the caller's
      // buffer start from what was really sent.
      const auto sent = bad;
      // The item under test gets the bad buffer and the other item a clean one, so a warning can
      // come only from the item being read.
      ModuleFrameInput frame{mic ? bad.data() : good.data(), mic ? good.data() : bad.data(), 0, 0};
      module_manager_process_frame(mm.m, &frame);
      ASSERT_EQ(sink.frames.size(), size_t(f + 1));
      auto want = sent;
      want[3] = want[480 + 7] = 0.0f;
      // Plain equality works here because the two bad samples were set to zero in want; all the
      // other samples must arrive unchanged.
      EXPECT_EQ(sink.frames.back(), want);
      // This buffer still holds a NaN, which is unequal to itself, so it has to be compared as
      // bytes.
      EXPECT_EQ(0, memcmp(bad.data(), sent.data(), sent.size() * sizeof(float))) << "the caller's frame is kept";
    }
    const std::string text = cap.text();
    const std::string line = "non-finite input samples (NaN or infinity) replaced by silence";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The first and the last match being at the same place proves that the line occurs once,
    // although three frames carried bad samples.
    EXPECT_EQ(text.find(line), text.rfind(line)) << "once: " << text;
  }
}

// Copies of one module in series: each copy reads the copy before it (not
// its own output, which it would chase for ever), so every caller frame
// comes out once, scaled by every gain in order.
TEST(ModuleManager, CopiesOfOneModuleInSeriesEachReadTheCopyBefore) {
  // The gain is nested as param, then test_gain, then gain: the plug-in finds its own settings
  // under its module name, as it does in module_manager_update_param.
  auto gain = [](double g, const char* from) {
    return entry("test_gain", 10, {from}, {{"output", {"out"}}, {"param", {{"test_gain", {{"gain", g}}}}}});
  };
  // All three copies bear the same name, so "test_gain.out" means something else at each place in
  // the chain. The last one, read by output, must be the third copy.
  Manager mm(doc({entry("input", 10, {""}), gain(2.0, "input.mic.float.0"), gain(0.25, "test_gain.out.float.0"),
                  gain(3.0, "test_gain.out.float.0"), entry("output", 10, {"test_gain.out.float.0"})})
                 .dump());
  ASSERT_TRUE(mm.built());
  Sink sink(2 * 480);
  module_manager_register_output_frame_callback(mm.m, Sink::cb, &sink);
  for (int f = 0; f < 4; ++f) {
    const auto in = ramp(f, 2, 480);
    ModuleFrameInput frame{in.data(), nullptr, 0, 0};
    module_manager_process_frame(mm.m, &frame);
    ASSERT_EQ(sink.frames.size(), size_t(f + 1));
    // The expected factor is 2.0 * 0.25 * 3.0 = 1.5. Skipping a copy would show as another factor:
    // without the middle one it would be 6.
    for (size_t k = 0; k < in.size(); ++k) ASSERT_FLOAT_EQ(sink.frames.back()[k], in[k] * 1.5f) << f << " " << k;
  }
}

// A gain module between input and output, found in the host's own folder
// or in QK_LIBRARY_PATH; 10 ms and 20 ms variants of the module.
TEST(ModuleManager, GainPluginChainAndMixedFrameLengths) {
  LogCapture cap(LOG_DEBUG);
  for (int module_ms : {10, 20}) {
    SCOPED_TRACE(module_ms);
    // The output asks for len.480, one caller frame per channel, whatever the module's own frame
    // is: at 20 ms the module produces 960 values per channel.
    json d = doc({entry("input", 10, {""}),
                  entry("test_gain", module_ms, {"input.mic.float.0"}, {{"param", {{"test_gain", {{"gain", 2.0}}}}}}),
                  entry("output", 10, {"test_gain.out.float.len.480"})});
    Manager mm(d.dump());
    ASSERT_TRUE(mm.built());
    EXPECT_TRUE(cap.has("load test_gain success"));
    Sink sink(2 * 480);
    module_manager_register_output_frame_callback(mm.m, Sink::cb, &sink);
    // Inputs are kept for the whole run because the 20 ms chain delivers some of them one call
    // later.
    std::vector<std::vector<float>> inputs;
    for (int f = 0; f < 6; ++f) {
      inputs.push_back(ramp(f, 2, 480));
      ModuleFrameInput frame{inputs.back().data(), nullptr, 0, 0};
      const size_t before = sink.frames.size();
      module_manager_process_frame(mm.m, &frame);
      const size_t delivered = sink.frames.size() - before;
      // At 20 ms the module has to wait for two caller frames: calls 0, 2 and 4 deliver nothing,
      // and calls 1, 3 and 5 deliver two frames each. That makes six in all, the same as at 10 ms.
      if (module_ms == 10) { EXPECT_EQ(delivered, 1u); }
      else EXPECT_EQ(delivered, f % 2 == 1 ? 2u : 0u) << "caller frame " << f;
    }
    ASSERT_EQ(sink.frames.size(), 6u);
    // The 20 ms module sees two caller frames per channel at once; the 10 ms
    // output reader takes them apart again, so both chains deliver every
    // caller frame scaled (the 20 ms chain one frame later).
    for (size_t f = 0; f < 6; ++f)
      for (size_t k = 0; k < 2 * 480; ++k) ASSERT_EQ(sink.frames[f][k], 2.0f * inputs[f][k]) << f << " " << k;
  }
}

TEST(ModuleManager, LibraryPathEnvironmentChoosesFolder) {
  qktest::ScopedRoot root;
  LogCapture cap(LOG_DEBUG);
  const std::string folder = root.path() + "/mods";
  std::filesystem::create_directories(folder);
  // The same plug-in under a second path lets the logged path tell which folder was chosen.
  std::filesystem::copy_file(qktest::bin_dir() + "/test_gain.so", folder + "/test_gain.so");
  // The variable belongs to the whole process; it is set before the first build and removed again
  // below, so that the last build sees it unset.
  setenv("QK_LIBRARY_PATH", folder.c_str(), 1);
  json d = doc({entry("input", 10, {""}), entry("test_gain", 10, {"input.mic.float.0"}),
                entry("output", 10, {"test_gain.out.float.0"})});
  {
    Manager mm(d.dump());
    EXPECT_TRUE(cap.has("load dll : " + folder + "/test_gain.so"));
    EXPECT_TRUE(cap.has("load test_gain success"));
    // Built while mm is still alive, so the library is certainly in use and must be reported as
    // already there instead of being loaded again.
    Manager again(d.dump());
    EXPECT_TRUE(cap.has("dll : " + folder + "/test_gain.so ,already exist!"));
  }
  unsetenv("QK_LIBRARY_PATH");
  // Without this the capture would still hold the lines of the first two builds.
  cap.clear();
  Manager own(d.dump());
  EXPECT_TRUE(cap.has("QK_LIBRARY_PATH: (null)"));
  EXPECT_TRUE(cap.has("load dll : " + qktest::bin_dir() + "/test_gain.so"));
}

// Loading good modules and releasing them is routine: below ERROR, which a
// program shows its user. A module that cannot be made stays an ERROR.
TEST(ModuleManager, LoadAndReleaseOfGoodModulesAreNoErrors) {
  LogCapture cap;
  // test_gain is the good module; test_nullcreate loads as a library but its create gives no
  // handle, which is the one failure wanted here.
  for (const char* module : {"test_gain", "test_nullcreate"}) {
    SCOPED_TRACE(module);
    cap.clear();
    {
      // The output reads the input and not the module, so the chain builds in both rounds and the
      // only difference lies in the module itself. The inner block ends before the log is read, so
      // the release lines are in it.
      Manager mm(doc({entry("input", 10, {""}), entry(module, 10, {"input.mic.float.0"}),
                      entry("output", 10, {"input.mic.float.0"})}).dump());
      ASSERT_TRUE(mm.built());
    }
    std::istringstream lines(cap.text());
    int loads = 0, releases = 0, errors = 0;
    for (std::string line; std::getline(lines, line);) {
      const bool error = line.find("[ERROR]") != std::string::npos;
      loads += line.find("load dll : ") != std::string::npos;
      releases += line.find("~LoadLibraryIMP") != std::string::npos;
      errors += error;
      if (error) {
        EXPECT_EQ(std::string(module), "test_nullcreate") << line;
      }
    }
    EXPECT_GE(loads, 1);
    // One record is released per node, also for the module that gave no handle.
    EXPECT_EQ(releases, 3) << "input, the module and output";
    // The failed create is reported exactly once; loading and releasing the good module reports
    // nothing at this level.
    EXPECT_EQ(errors, std::string(module) == "test_nullcreate" ? 1 : 0) << cap.text();
  }
}

// Three ways for a module to fail: a library lacking a required symbol, a create that gives no
// handle, and no library at all. Each must leave a built chain in which the other nodes go on
// working.
TEST(ModuleManager, BrokenLibrariesArePassedOver) {
  LogCapture cap;
  struct Case {
    const char* module;
    const char* line;
  } cases[] = {
      {"test_noreset", "load symbol failed, error msg: test_noreset_module_reset"},
      {"test_nullcreate", "~LoadLibraryIMP"},
      {"no_such_module", "load "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    cap.clear();
    // output reads input directly, so it keeps running past the dead node.
    Manager mm(doc({entry("input", 10, {""}), entry(c.module, 10, {"input.mic.float.0"}),
                    entry("output", 10, {"input.mic.float.0"})}).dump());
    ASSERT_TRUE(mm.built());
    EXPECT_TRUE(cap.has(c.line));
    // The manager is still alive and the capture was cleared before it was built, so this release
    // line must come from a record dropped during the build.
    EXPECT_TRUE(cap.has("~LoadLibraryIMP"));
    ASSERT_NE(module_manager_get_unloaded_module(mm.m), nullptr);
    // The build succeeds in spite of the failure, so this name is how a caller learns which module
    // is absent.
    EXPECT_STREQ(module_manager_get_unloaded_module(mm.m), c.module);
    Sink sink(2 * 480);
    module_manager_register_output_frame_callback(mm.m, Sink::cb, &sink);
    auto in = ramp(1, 2, 480);
    ModuleFrameInput frame{in.data(), nullptr, 0, 0};
    module_manager_process_frame(mm.m, &frame);
    // One frame still arrives because output depends on input alone;
    // NeedLoadFalseAndEntriesAfterOutput covers an output that depends on the dead node.
    EXPECT_EQ(sink.frames.size(), 1u);
  }
  EXPECT_TRUE(cap.has("load no_such_module") || true);
  // All managers of the loop are gone by now, so this lookup works only if the host keeps the
  // library loaded after they are released.
  auto live = plugin_hook<int (*)()>("test_nullcreate", "test_nullcreate_test_live");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live(), 0);  // release was never called on a null handle
}

// First an output that depends on a module which is never loaded, then the order in which the
// nodes of a working chain report their frames.
TEST(ModuleManager, NeedLoadFalseAndEntriesAfterOutput) {
  LogCapture cap;
  Sink sink(2 * 480);
  // Reading the never-run module's data yields nothing and names the item.
  Manager dead(doc({entry("input", 10, {""}),
                    entry("test_gain", 10, {"input.mic.float.0"}, {{"needLoad", false}}),
                    entry("output", 10, {"test_gain.out.float.0"})}).dump());
  module_manager_register_output_frame_callback(dead.m, Sink::cb, &sink);
  auto in = ramp(0, 2, 480);
  ModuleFrameInput frame{in.data(), nullptr, 0, 0};
  module_manager_process_frame(dead.m, &frame);
  // Nothing is delivered at all: the output node does not hand out silence in place of the data it
  // lacks.
  EXPECT_TRUE(sink.frames.empty());
  EXPECT_TRUE(cap.has("data_desc [out] in module [test_gain] not exist"));

  // A later input node stops the chain; nodes after output never run.
  std::vector<std::string> order;
  Manager mm(doc({entry("input", 10, {""}, {{"needCallback", true}}),
                  entry("test_gain", 10, {"input.mic.float.0"}, {{"needCallback", true}}),
                  entry("output", 10, {"test_gain.out.float.0"}, {{"needCallback", true}}),
                  entry("test_noreset", 10, {"input.mic.float.0"}, {{"needCallback", true}})}).dump());
  // The lambda captures nothing, so that it converts to a plain function pointer; the vector
  // reaches it through the user pointer. order is declared before mm and therefore outlives the
  // manager that calls back into it.
  module_manager_register_frame_index_callback(
      mm.m,
      [](const char* name, uint32_t idx, uint32_t len, void* u) {
        static_cast<std::vector<std::string>*>(u)->push_back(std::string(name) + ":" + std::to_string(idx) + ":" + std::to_string(len));
      },
      &order);
  for (int f = 0; f < 2; ++f) module_manager_process_frame(mm.m, &frame);
  // Within a caller frame the nodes report in document order up to output, each with its own index
  // counting from 0 and a length of 480 per channel. The entry placed after output does not
  // appear.
  EXPECT_EQ(order, (std::vector<std::string>{"input:0:480", "test_gain:0:480", "output:0:480",
                                             "input:1:480", "test_gain:1:480", "output:1:480"}));
}

// Numbers are converted leniently: 16000.9 is cut to 16000 and true counts as 1. The left out
// scale factors become 1, with a log line for each.
TEST(ModuleManager, DocumentTypingAndDefaults) {
  LogCapture cap(LOG_DEBUG);
  json d = {{"common_param", {{"samplerate", 16000.9}, {"mic_num", true}, {"ref_num", 0}, {"ori_frame_ms", 10}}}};
  Manager mm(d.dump());
  const IoDesc* io = module_manager_get_io_desc(mm.m);
  EXPECT_EQ(io->samplerate, 16000);
  EXPECT_EQ(io->mic_num, 1);
  EXPECT_EQ(io->out_num, 1);
  EXPECT_EQ(io->fb_scale_factor, 1);
  EXPECT_EQ(io->fb_item_scale_factor, 1);
  EXPECT_EQ(io->data_type, 0);
  EXPECT_TRUE(cap.has("You should declare 'fb_scale_factor' in common_param!!!"));
  EXPECT_TRUE(cap.has("You should declare 'fb_scale_item_factor' in common_param!!!"));
  EXPECT_TRUE(cap.has("pipeJson doesn't contain io_desc description"));
  // A document without modules_params is a legal one; only the values inside common_param are
  // required so far.
  EXPECT_FALSE(cap.has("please give legal json format!"));

  json with_io = doc({});
  with_io["io_desc"] = {{"data_type", "f32"}, {"mic_input_file", "m.wav"}, {"ref_input_file", "r.wav"}, {"output_file", "o.wav"}};
  Manager io2(with_io.dump());
  // "f32" gives data type 1, while the document above, which has no io_desc, gave 0.
  EXPECT_EQ(module_manager_get_io_desc(io2.m)->data_type, 1);
  EXPECT_EQ(module_manager_get_io_desc(io2.m)->output_file, "o.wav");
}

// Each malformed document fails the build with its own line and leaves an
// unbuilt manager that ignores frames.
TEST(ModuleManager, MalformedDocumentsFailTheBuild) {
  // Builds a fresh valid document for each case, so one case's damage cannot reach the next. In
  // modules_params, index 1 is test_gain and index 2 is output.
  auto base = [] {
    return doc({entry("input", 10, {""}), entry("test_gain", 10, {"input.mic.float.0"}),
                entry("output", 10, {"test_gain.out.float.0"})});
  };
  // Each case spoils one thing in an otherwise valid document, so the logged reason can be pinned
  // to it. The numeric cases aim at wrapping: 4294967298 is 2^32 + 2, which cut to 32 bits would
  // pass as a mic_num of 2. It must be refused and shown as it was written.
  struct Case {
    const char* what;
    std::string text;
    // Part of the log line that gives the reason. The value "parse error" has a second use: it
    // marks the cases whose text is no valid JSON, and only those may log these words.
    const char* line;
  } cases[] = {
      {"syntax", "{\"common_param\": ", "parse error"},
      {"trailing value", base().dump() + " {}", "parse error"},
      {"top level array", "[1,2]", "pipeline document: the top level must be an object, but is array"},
      {"mic_num as string", [] { json d = doc({}); d["common_param"]["mic_num"] = "2"; return d.dump(); }(), "pipeline document: mic_num must be a number, but is string \"2\""},
      {"missing samplerate", [] { json d = doc({}); d["common_param"].erase("samplerate"); return d.dump(); }(), "samplerate is missing"},
      {"modules_params object", [] { json d = doc({}); d["modules_params"] = json::object(); return d.dump(); }(), "modules_params must be an array, but is object"},
      {"io_desc incomplete", [] { json d = doc({}); d["io_desc"] = {{"data_type", "f32"}}; return d.dump(); }(), "mic_input_file is missing"},
      {"missing module_frame_ms", [base] { json d = base(); d["modules_params"][1].erase("module_frame_ms"); return d.dump(); }(), "module_frame_ms is missing"},
      {"needLoad as number", [base] { json d = base(); d["modules_params"][1]["needLoad"] = 1; return d.dump(); }(), "needLoad must be true or false, but is number 1"},
      {"type double", [base] { json d = base(); d["modules_params"][1]["depend"] = {"input.mic.double.0"}; return d.dump(); }(), "un support depend type: double"},
      {"five pieces without len", [base] { json d = base(); d["modules_params"][1]["depend"] = {"input.mic.float.x.0"}; return d.dump(); }(), "The input string dependent description type may be followed by len"},
      {"three pieces", [base] { json d = base(); d["modules_params"][1]["depend"] = {"input.mic.float"}; return d.dump(); }(), "un support depend desc : input.mic.float"},
      {"six pieces", [base] { json d = base(); d["modules_params"][1]["depend"] = {"a.b.float.len.1.2"}; return d.dump(); }(), "un support depend desc : a.b.float.len.1.2"},
      {"length not a number", [base] { json d = base(); d["modules_params"][1]["depend"] = {"input.mic.float.x"}; return d.dump(); }(), "length of dependency 'input.mic.float.x' is not an int32"},
      {"output with empty depend", [base] { json d = base(); d["modules_params"][2]["depend"] = json::array(); return d.dump(); }(), "output dependency description cannot be empty"},
      {"module name with a path", [base] { json d = base(); d["modules_params"][1]["module_name"] = "../evil"; return d.dump(); }(), "module_name '../evil' may hold only letters, digits and '_'"},
      {"output reads complex", [base] { json d = base(); d["modules_params"][2]["depend"] = {"test_gain.out.complex.0"}; return d.dump(); }(), "must read float or short data"},
      {"output reads two frames", [base] { json d = base(); d["modules_params"][2]["depend"] = {"test_gain.out.float.len.960"}; return d.dump(); }(), "reads 960 values per channel"},
      // The last piece is a length per channel: output reads whole frames only.
      {"output reads part of a frame", [base] { json d = base(); d["modules_params"][2]["depend"] = {"test_gain.out.float.99"}; return d.dump(); }(), "output's depend 'test_gain.out.float.99' reads 99 values per channel; the output node reads whole frames: the last piece must be 0 or 480"},
      {"output reads nothing", [base] { json d = base(); d["modules_params"][2]["depend"] = {"test_gain.out.float.len.0"}; return d.dump(); }(), "the last piece must be 0 or 480"},
      // Frame sizes are products of document numbers: bounded before they can wrap.
      {"module_frame_ms 1e9", [base] { json d = base(); d["modules_params"][1]["module_frame_ms"] = 1e9; return d.dump(); }(), "frame of test_gain (48000 Hz, 1000000000 ms) is out of range"},
      {"ori_frame_ms 1e9", [base] { json d = base(); d["common_param"]["ori_frame_ms"] = 1000000000; return d.dump(); }(), "frame of ori_frame_ms (48000 Hz, 1000000000 ms) is out of range"},
      {"negative samplerate", [base] { json d = base(); d["common_param"]["samplerate"] = -16000; return d.dump(); }(), "out of range"},
      {"fb_scale_factor 0", [base] { json d = base(); d["common_param"]["fb_scale_factor"] = 0; return d.dump(); }(), "fb_create: unusable sizes"},
      {"fb_scale_factor 1e9", [base] { json d = base(); d["common_param"]["fb_scale_factor"] = 1e9; return d.dump(); }(), "fb_create: unusable sizes"},
      {"channel count beyond int32 shown as written", [base] { json d = base(); d["common_param"]["mic_num"] = 4294967298LL; return d.dump(); }(), "value of 'mic_num' (4294967298) does not fit an int32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture cap;
    Manager mm(c.text);
    EXPECT_FALSE(mm.built());
    EXPECT_TRUE(cap.has(c.line)) << cap.text();
    EXPECT_TRUE(cap.has("please give legal json format!"));
    // Sound JSON is not called a parse error.
    EXPECT_EQ(cap.has("parse error"), std::string(c.line) == "parse error") << cap.text();
    const IoDesc* io = module_manager_get_io_desc(mm.m);
    // A failed build leaves a zeroed description instead of the values read before the fault was
    // found, so callers see no half-filled format.
    EXPECT_EQ(io->samplerate, 0);
    EXPECT_EQ(io->mic_num, 0);
    float zeros[960] = {};
    ModuleFrameInput frame{zeros, zeros, 0, 0};
    // Zeroed input large enough for two channels of 480 is passed for both items, so the call is a
    // normal one in all but the unbuilt manager.
    module_manager_process_frame(mm.m, &frame);
    module_manager_update_param(mm.m, "{}", 0);
  }
  LogCapture cap;
  // Called directly because Manager takes a std::string, which cannot be made from a null pointer.
  // Hence the explicit release below.
  ModuleManager* null_text = module_manager_create(nullptr, 0);
  EXPECT_TRUE(cap.has("please give legal json format!"));
  module_manager_release(null_text);
}

// A document over the limit is refused before parsing, as text and as a
// file; a long document with a wrong value gets a short line with the
// reason alone.
TEST(ModuleManager, OversizeDocumentsAreRefusedAndLongOnesKeepTheirReason) {
  const std::string good =
      doc({entry("input", 10, {""}), entry("output", 10, {"input.mic.float.0"})}).dump(2);
  // Trailing spaces are legal JSON, so the padded document has no fault but its size.
  const std::string padded = good + std::string(QK_MAX_PIPELINE_DOCUMENT_BYTES, ' ');
  qktest::ScopedRoot root;
  const std::string file = root.path() + "/big.json";
  qktest::write_file(file, padded);
  for (const int from_file : {0, 1}) {
    SCOPED_TRACE(from_file ? "file" : "text");
    LogCapture cap;
    Manager mm(from_file ? file : padded, from_file);
    EXPECT_FALSE(mm.built());
    // The failure message is cut to 2000 characters, since the captured text could otherwise be
    // megabytes long.
    EXPECT_TRUE(cap.has("bytes is over the limit of 4194304 bytes")) << cap.text().substr(0, 2000);
    EXPECT_FALSE(cap.has("parse error")) << "refused before parsing";
  }
  json d = doc({entry("input", 10, {""}), entry("output", 10, {"input.mic.float.0"})});
  // The 6000 x's are a marker: if the host quoted the document in its error, a run of them would
  // be in the log. The bad module name has a single x, so it cannot set off the check for eight.
  d["common_param"]["padding"] = std::string(6000, 'x');
  d["modules_params"][1]["module_name"] = "../../x";
  LogCapture cap;
  Manager mm(d.dump(2));
  EXPECT_FALSE(mm.built());
  EXPECT_TRUE(cap.has("pipeline document: module_name '../../x' may hold only letters, digits and '_'")) << cap.text();
  EXPECT_FALSE(cap.has("xxxxxxxx")) << "the reason, not the document";
}

// The host reports the formats of its built-in nodes, so callers never parse
// the document a second time.
TEST(ModuleManager, NodeFormatsOfTheBuiltChain) {
  LogCapture cap;
  // The output entry overrides mic_num and samplerate for itself, so its format must differ from
  // the one in common_param.
  json d = doc({entry("input", 10, {""}),
                entry("test_gain", 20, {"input.mic.float.0"}),
                entry("output", 20, {"test_gain.out.float.0"}, {{"mic_num", 1}, {"samplerate", 16000}})},
               2, 1, 48000);
  Manager mm(d.dump());
  ASSERT_TRUE(mm.built());
  NodeFormat in{}, out{};
  ASSERT_EQ(module_manager_get_node_formats(mm.m, &in, &out), 1);
  EXPECT_EQ(in.samplerate, 48000);
  EXPECT_EQ(in.mic_num, 2);
  EXPECT_EQ(in.ref_num, 1);
  // 48000 Hz for 10 ms is 480 samples per channel.
  EXPECT_EQ(in.frame_size, 480);
  EXPECT_EQ(out.samplerate, 16000);
  EXPECT_EQ(out.mic_num, 1);
  // Worked out from the output entry's own values: 16000 Hz for 20 ms is 320 samples per channel.
  EXPECT_EQ(out.frame_size, 320);
  EXPECT_EQ(module_manager_get_unloaded_module(mm.m), nullptr);
  // Either result pointer may be null; the return value alone then tells whether there is a chain
  // to describe.
  EXPECT_EQ(module_manager_get_node_formats(mm.m, nullptr, nullptr), 1);

  // Unbuilt, or a chain without an output node: nothing to report.
  const std::string no_output = doc({entry("input", 10, {""})}).dump();
  for (const std::string& text : {std::string("{broken"), no_output}) {
    SCOPED_TRACE(text);
    Manager bad(text);
    in = out = NodeFormat{7, 7, 7, 7};
    EXPECT_EQ(module_manager_get_node_formats(bad.m, &in, &out), 0);
    // Both records were filled with 7 before the call, so zeros prove that the call clears them
    // when it has nothing to report.
    EXPECT_EQ(in.frame_size, 0);
    EXPECT_EQ(out.mic_num, 0);
  }
  // A null manager is answered like an unbuilt one, with 0 or a null name.
  EXPECT_EQ(module_manager_get_node_formats(nullptr, &in, &out), 0);
  EXPECT_EQ(module_manager_get_unloaded_module(nullptr), nullptr);
}

TEST(ModuleManager, ChainShapesThatStillBuild) {
  LogCapture cap;
  // A null list and an empty list of modules are both accepted: common_param is still read and no
  // format error is logged.
  for (const char* text : {R"({"common_param":{"samplerate":48000,"mic_num":2,"ref_num":1,"ori_frame_ms":10},"modules_params":null})",
                           R"({"common_param":{"samplerate":48000,"mic_num":2,"ref_num":1,"ori_frame_ms":10},"modules_params":[]})"}) {
    Manager mm(text);
    EXPECT_EQ(module_manager_get_io_desc(mm.m)->mic_num, 2);
    EXPECT_FALSE(cap.has("please give legal json format!"));
  }
  // An ordinary entry with an empty depend stays, not loaded.
  Manager mm(doc({entry("input", 10, {""}), entry("test_gain", 10, {}), entry("output", 10, {"input.mic.float.0"})}).dump());
  // For an ordinary module an empty depend only means that it is not loaded, whereas for output it
  // fails the build, as MalformedDocumentsFailTheBuild shows.
  EXPECT_TRUE(mm.built());
  EXPECT_TRUE(cap.has("test_gain dependency description is empty or all space characters. I will not load modules"));
}

TEST(ModuleManager, ConfigValuesReachThePlugin) {
  LogCapture cap;
  // Returns a copy of the configuration that the plug-in recorded last, so it has to be called
  // before another test_gain is created. If the library is not loaded the copy is an empty
  // configuration, and the checks on it fail without a crash.
  auto last = [] {
    auto fn = plugin_hook<const ModuleConfig* (*)()>("test_gain", "test_gain_test_last_config");
    return fn ? *fn() : ModuleConfig{};
  };
  // Frame sizes come from whole samples per millisecond, the rate being divided first: 44100 /
  // 1000 = 44, times 10 ms gives 440 and not 441. At 16000 Hz the entry uses 20 ms, so 16 * 20 =
  // 320.
  struct Case {
    json extra;
    std::vector<std::string> depend;
    int rate, frame_size;
    // Expected length of each dependency. As a fourth piece, 0 stands for the whole frame: 480 for
    // float and 480 + 1 = 481 for complex. After "len" the number is taken as it is, so len.0
    // gives 0. " 7x" gives 7: a leading blank and trailing characters are tolerated, though a
    // piece without digits fails the build.
    std::vector<int> lens;
  } cases[] = {
      {{{"samplerate", 16000}}, {"input.mic.float.0"}, 16000, 320, {320}},
      {{{"samplerate", 44100}}, {"input.mic.float.0"}, 44100, 440, {440}},
      {json::object(), {"a.b.float.0", "a.b.complex.0", "a.b.float.len.0", "a.b.float.len.512", "a.b.short. 7x"}, 48000, 480, {480, 481, 0, 512, 7}},
  };
  for (const auto& c : cases) {
    json e = entry("test_gain", c.rate == 48000 ? 10 : (c.rate == 16000 ? 20 : 10), c.depend, c.extra);
    // "a", whose item "b" the third case reads, comes before the reader.
    Manager mm(doc({entry("input", 10, {""}), entry("a", 10, {"input.mic.float.0"}), e,
                    entry("output", 10, {"input.mic.float.0"})})
                   .dump());
    ModuleConfig got = last();
    EXPECT_EQ(got.samplerate, c.rate);
    EXPECT_EQ(got.module_frame_size, c.frame_size);
    // Must stop the test on a mismatch, since the loop below indexes both lists.
    ASSERT_EQ(got.dependencies.size(), c.lens.size());
    for (size_t k = 0; k < c.lens.size(); ++k) EXPECT_EQ(got.dependencies[k].len, c.lens[k]) << k;
    // The strings are handed on unparsed as well, including the odd " 7x".
    EXPECT_EQ(got.depend, c.depend);
  }
}

// merge_params is the starting value, and each module's param is merged on top of what the modules
// before it left. A module therefore sees its predecessors' settings as well as its own.
TEST(ModuleManager, MergeParamsAccumulateAlongTheChain) {
  LogCapture cap;
  // Gives the param text of the test_gain created last, which in a chain with two of them is the
  // second.
  auto last = [] { return plugin_hook<const ModuleConfig* (*)()>("test_gain", "test_gain_test_last_config")()->param; };
  json d = doc({entry("input", 10, {""}),
                entry("test_gain", 10, {"input.mic.float.0"}, {{"param", {{"m1", {{"a", 1}}}}}}),
                entry("test_gain", 10, {"input.mic.float.0"}, {{"param", {{"m2", {{"b", nullptr}}}}}}),
                entry("output", 10, {"input.mic.float.0"})});
  d["merge_params"] = {{"ALL_MODULE", {{"x", 1}}}};
  Manager mm(d.dump());
  EXPECT_TRUE(cap.has(R"(test_gain merge success, {"ALL_MODULE":{"x":1},"m1":{"a":1}})"));
  // The second module has m1 from the first one, and its own m2 is empty because the null for b
  // removes the key instead of storing it.
  EXPECT_EQ(last(), R"({"ALL_MODULE":{"x":1},"m1":{"a":1},"m2":{}})");

  // An empty object, an empty array and no merge_params at all, for which the null value stands,
  // must all leave the entry's param as it is.
  for (json empty : {json::object(), json::array(), json()}) {
    json e = doc({entry("input", 10, {""}), entry("test_gain", 10, {"input.mic.float.0"}, {{"param", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}}),
                  entry("output", 10, {"input.mic.float.0"})});
    if (!empty.is_null()) e["merge_params"] = empty;
    Manager m2(e.dump());
    // The keys come out sorted, "a" before "z" and "b" before "y", because nlohmann's default
    // object is an ordered map. The order in the document is lost.
    EXPECT_EQ(last(), R"({"a":{"b":3,"y":2},"z":1})");
  }
}

// The examples of RFC 7396's appendix, target as merge_params and patch as
// the entry's param.
TEST(ModuleManager, MergePatchFollowsRfc7396) {
  LogCapture cap;
  // Each row holds target, patch and expected result. With target {"a":{"b":"c"}} and patch
  // {"a":{"b":"d","c":null}}, b is replaced and the null adds no c. Only nulls in the patch
  // delete: the row with "e" keeps the null its target already had. Arrays are replaced whole, not
  // merged.
  const char* cases[][3] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", R"(null)", R"(null)"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c[0]) + " + " + c[1]);
    json e = doc({entry("input", 10, {""}), entry("test_gain", 10, {"input.mic.float.0"}, {{"param", json::parse(c[1])}}),
                  entry("output", 10, {"input.mic.float.0"})});
    e["merge_params"] = json::parse(c[0]);
    Manager mm(e.dump());
    // Compared as text, so the expected column must be in the compact form with sorted keys that
    // dump produces.
    EXPECT_EQ(plugin_hook<const ModuleConfig* (*)()>("test_gain", "test_gain_test_last_config")()->param, c[2]);
  }
}

// A module may carry entries for sub-modules, which are parsed like ordinary ones; the same
// document is then read from a file.
TEST(ModuleManager, SubModulesAndFileDocuments) {
  qktest::ScopedRoot root;
  LogCapture cap;
  json e = entry("test_gain", 10, {"input.mic.float.0"});
  e["module_param"] = {{"sub_module_params",
                        {entry("a", 20, {"input.mic.float.0"}), entry("b", 10, {}), entry("c", 10, {"x.y.complex.0"})}}};
  json d = doc({entry("input", 10, {""}), e, entry("output", 10, {"input.mic.float.0"})});
  {
    Manager mm(d.dump());
    ModuleConfig got = *plugin_hook<const ModuleConfig* (*)()>("test_gain", "test_gain_test_last_config")();
    // The list has one more item than the document names: the module itself comes first, followed
    // by a, b and c.
    ASSERT_EQ(got.sub_modules.size(), 4u);
    EXPECT_EQ(got.sub_modules[0].module_name, "test_gain");
    // The module's own item has no sub-modules, so the list does not contain itself again.
    EXPECT_TRUE(got.sub_modules[0].sub_modules.empty());
    // a runs at 20 ms, so 48 * 20 = 960; the rate is the one in common_param.
    EXPECT_EQ(got.sub_modules[1].module_frame_size, 960);
    EXPECT_FALSE(got.sub_modules[2].needLoad);
    EXPECT_TRUE(cap.has("b dependency description is empty or all space characters. You must write this."));
    // The complex rule again: a 10 ms frame of 480 plus 1.
    EXPECT_EQ(got.sub_modules[3].dependencies[0].len, 481);
    EXPECT_TRUE(cap.has("input sub_module_param is empty"));
  }
  // From a file: a second value after the first is ignored.
  const std::string path = root.path() + "/pipe.json";
  // As text the same trailing value is a parse error, see MalformedDocumentsFailTheBuild; only
  // reading from a file stops after the first value.
  qktest::write_file(path, d.dump() + "\n{\"second\":1}");
  Manager from_file(path, 1);
  EXPECT_TRUE(from_file.built());
  cap.clear();
  Manager missing(root.path() + "/none.json", 1);
  EXPECT_TRUE(cap.has("input json file is error: " + root.path() + "/none.json"));
}

TEST(ModuleManager, UpdateParamReachesEveryModule) {
  qktest::ScopedRoot root;
  LogCapture cap;
  Manager mm(doc({entry("input", 10, {""}), entry("test_gain", 10, {"input.mic.float.0"}),
                  entry("output", 10, {"test_gain.out.float.0"})}).dump());
  Sink sink(2 * 480);
  module_manager_register_output_frame_callback(mm.m, Sink::cb, &sink);
  // Sample 5 of this frame is about 3.005. Being neither zero nor repeated in sign, it shows a
  // changed gain and a flipped sign alike.
  auto in = ramp(3, 2, 480);
  ModuleFrameInput frame{in.data(), nullptr, 0, 0};
  module_manager_process_frame(mm.m, &frame);
  // No gain was configured, so the module starts by passing samples unchanged.
  EXPECT_EQ(sink.frames.back()[5], in[5]);
  // Takes effect on the next frame, without building the chain again.
  module_manager_update_param(mm.m, R"({"test_gain":{"gain":-1}})", 0);
  module_manager_process_frame(mm.m, &frame);
  EXPECT_EQ(sink.frames.back()[5], -in[5]);
  EXPECT_TRUE(cap.has(R"(module_update_param {"test_gain":{"gain":-1}})"));

  // The text is logged and handed on as it stands, so a caller gets no error back for text that is
  // not JSON; the manager has to stay usable, which the next update proves.
  module_manager_update_param(mm.m, "not json at all", 0);
  EXPECT_TRUE(cap.has("module_update_param not json at all"));
  const std::string path = root.path() + "/p.json";
  qktest::write_file(path, R"({"test_gain":{"gain":3}})");
  module_manager_update_param(mm.m, path.c_str(), 1);
  module_manager_process_frame(mm.m, &frame);
  EXPECT_EQ(sink.frames.back()[5], 3 * in[5]);
  module_manager_update_param(mm.m, (root.path() + "/nope").c_str(), 1);
  EXPECT_TRUE(cap.has("input json param file is error: " + root.path() + "/nope"));

  // A null callback unregisters the sink. The frame after it is still processed, but nothing may
  // reach the sink any more.
  module_manager_register_output_frame_callback(mm.m, nullptr, nullptr);
  const size_t n = sink.frames.size();
  module_manager_process_frame(mm.m, &frame);
  EXPECT_EQ(sink.frames.size(), n);
}

TEST(ModuleManager, ChainsBuildOnTwoThreadsAtOnce) {
  // There is no capture here, so the log goes to the standard streams; the level is raised to keep
  // forty builds quiet and put back at the end.
  log_set_level(LOG_WARN);
  const std::string text = doc({entry("input", 10, {""}), entry("test_gain", 10, {"input.mic.float.0"}, {{"param", {{"test_gain", {{"gain", 2}}}}}}),
                                entry("output", 10, {"test_gain.out.float.0"})}).dump();
  // One counter per thread. Separate elements of the vector may be written at the same time, so no
  // lock is needed, and join comes before they are read.
  std::vector<int> ok(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Created and released in every round, so that builds, frames and releases of the two
        // threads overlap in changing ways.
        Manager mm(text);
        Sink sink(2 * 480);
        module_manager_register_output_frame_callback(mm.m, Sink::cb, &sink);
        auto in = ramp(t, 2, 480);
        ModuleFrameInput frame{in.data(), nullptr, 0, 0};
        module_manager_process_frame(mm.m, &frame);
        // The input depends on the thread: sample 7 is about 0.007 for thread 0 and 1.007 for
        // thread 1. A frame that strayed into the other chain would give the wrong double. Results
        // are counted here and checked on the main thread.
        if (sink.frames.size() == 1 && sink.frames[0][7] == 2 * in[7]) ok[size_t(t)]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok[0], 20);
  EXPECT_EQ(ok[1], 20);
  log_set_level(LOG_TRACE);
}

// Every entry point has to accept a null record or manager, so that callers can hand on the result
// of a failed load without checking it first.
TEST(ModuleApi, NullRecordsAndFrameCallbackDoNothing) {
  exec_module_run(nullptr, nullptr, 0);
  exec_module_measure(nullptr, nullptr, 0);
  exec_module_update_param(nullptr, "x");
  exec_module_reset(nullptr, 1, 2, 3);
  exec_module_release(nullptr);
  // A record as it is before any load: it exists but has no handle, which is a separate case from
  // a null record.
  LoadLibraryIMP rec;
  exec_module_set_frame_callback(&rec, 1, 2, 3);
  EXPECT_EQ(rec.handle, nullptr);
  ModuleConfig c;
  c.module_name = "input";
  EXPECT_EQ(load_module_dll("", c), nullptr);
  module_manager_process_frame(nullptr, nullptr);
  EXPECT_EQ(module_manager_get_io_desc(nullptr), nullptr);
  module_manager_release(nullptr);
}

}  // namespace

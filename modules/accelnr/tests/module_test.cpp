// The module object: create documents, items and strategies, the frame
// step's inputs and histories, updates, addresses from documents, the
// deep echo-canceller merge, reset, dumps and timing reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ProcessAddress.h"
#include "SmAecProcessCore.h"
#include "Strategy.h"
#include "accelnr_test_util.h"
#include "neuro_log.h"
#include "registered_buffer.h"

namespace {

using namespace accelnrtest;
using qk::accelnr::QKGNA;

// Builds QKGNA modules from small JSON documents, drives them either bare with run() or through a
// Harness that feeds tone frames, and then reads the module's public fields and the log. The
// scripted network in g_script stands behind the engines, so a test sets its flag, kind or scale
// before the frame that should see them. Where the hand-over to post-processing matters, a
// recorder takes the place of the module's own strategy. Log checks depend on clearing the log
// first, or a line from an earlier module could satisfy them.
class ModuleTest : public AccelNrTest {};

// Records what post_process is handed and the merged spectrum.
class RecordingStrategy : public qk::accelnr::Strategy {
 public:
  // Appends one entry per call to delays and kinds, but overwrites spec, so spec belongs to the
  // last call only. The 322 floats are 161 bins of real and imaginary parts, copied here so that
  // later changes to the module's buffer do not alter them.
  void post_process(QKGNA& m, int frame_delay, int use_mask) override {
    delays.push_back(frame_delay);
    kinds.push_back(use_mask);
    spec.assign(m.spec_out.begin(), m.spec_out.begin() + 322);
  }
  std::vector<int> delays, kinds;
  std::vector<float> spec;
};

// Needs an item in use, because the recorder is stored under that item's model type. The module
// owns the recorder through its map; the returned pointer is only good while the module lives and
// that map entry is not replaced.
RecordingStrategy* install_recorder(QKGNA& m) {
  auto r = std::make_unique<RecordingStrategy>();
  RecordingStrategy* p = r.get();
  m.post_strategies[m.cur_item->model_type] = std::move(r);
  // Must follow the map assignment: the strategy that was stored under this type may just have
  // been destroyed, and post_strategy would still point to it.
  m.post_strategy = p;
  return p;
}

// Each row builds a fresh module and checks its whole state after creation, including the line
// that explains the outcome. Two rows look alike but differ: an unknown type 7 with items present
// falls back to the first item and current_model_type becomes 0, while a requested type 1 whose
// only model is missing leaves no item and keeps the 1.
TEST_F(ModuleTest, CreateDocumentEdgeCases) {
  const std::string a = model("a"), b = model("b"), c = model("c");
  struct Case {
    const char* name;
    int mics;
    std::string doc;
    size_t items;
    std::string cur_path;  // empty: no item in use
    int current_type;
    // Follows from the listed items, not from the one in use: the type 44 row runs type 1 and
    // still gets four outputs.
    int out_channels;
    size_t stfts;
    std::string line;  // a line the log must hold
  } cases[] = {
      {"later item of the current type is used", 1,
       section("\"model_lists\": [" + item(a, 1) + "," + item(b, 1) + "," + item(c, 23) + "], \"current_model_type\": 1"),
       3, b, 1, 1, 2, "[qorvak_accelnr] use cur gna mode: 1"},
      {"unknown current type falls back to the first item", 1,
       section("\"model_lists\": [" + item(c, 23) + "," + item(a, 1) + "], \"current_model_type\": 7"), 2, c, 0, 1, 2,
       "cannot find the current_model_type [ 7 ]!"},
      {"absent current type", 1, section("\"model_lists\": [" + item(a, 23) + "]"), 1, a, 0, 1, 2,
       "cannot find the current_model_type [ 0 ]!"},
      {"entry without model_type", 1,
       section("\"model_lists\": [{\"model_path\": \"" + a + "\"}," + item(b, 1) + "], \"current_model_type\": 1"), 1,
       b, 1, 1, 2, "must contain mode key,now not contain 'model_type'"},
      {"missing model path", 1,
       section("\"model_lists\": [" + item(root.path() + "/none.xml", 1) + "], \"current_model_type\": 1"), 0, "", 1,
       1, 2, "[qorvak_accelnr] model file " + root.path() + "/none.xml not found; the audio passes through unprocessed"},
      {"mode reading more microphones than the module has", 1,
       section("\"model_lists\": [" + item(a, 2) + "," + item(b, 1) + "], \"current_model_type\": 2"), 1, b, 0, 1, 2,
       "model type 2 reads 2 microphones, the module has 1: skipped"},
      {"type 29 with two microphones: three outputs", 2,
       section("\"model_lists\": [" + item(a, 29) + "], \"current_model_type\": 29"), 1, a, 29, 3, 3,
       "algorithm [ 29 ] will apply to output 3 channels"},
      {"type 44 with two microphones: four outputs", 2,
       section("\"model_lists\": [" + item(a, 44) + "," + item(b, 1) + "], \"current_model_type\": 1"), 2, b, 1, 4, 4,
       "algorithm [ 44 ] will apply to output 4 channels"},
      {"type 29 needs two microphones", 1, section("\"model_lists\": [" + item(a, 29) + "], \"current_model_type\": 29"),
       0, "", 29, 1, 2, "model type 29 reads 2 microphones"},
      {"text that is not JSON", 1, "{not json", 0, "", 0, 1, 2, "[qorvak_accelnr] param is not json format"},
      {"wrong key types count as absent", 1,
       section("\"model_lists\": [" + item(a, 1) + "], \"current_model_type\": \"1\"", "\"post_gain\": \"6\""), 1, a, 0,
       1, 2, "key current_model_type has a wrong type"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log.clear();
    QKGNA m(module_config(16000, k.mics, 1, k.doc));
    EXPECT_EQ(m.gna_items.size(), k.items);
    if (k.cur_path.empty()) {
      EXPECT_EQ(m.cur_item, nullptr);
    } else {
      ASSERT_NE(m.cur_item, nullptr);
      EXPECT_EQ(m.cur_item->model_path, k.cur_path);
      EXPECT_NE(m.post_strategy, nullptr);
    }
    EXPECT_EQ(m.current_model_type, k.current_type);
    EXPECT_EQ(m.out_channels, k.out_channels);
    EXPECT_EQ(m.stfts.size(), k.stfts);
    // Only the last row gives a post_gain, and as a string, so 0 there shows that the wrongly
    // typed value was dropped and not converted.
    EXPECT_EQ(m.post_gain, 0);
    EXPECT_TRUE(log.has(k.line)) << log.text();
  }
}

// With an empty model list cur_item stays null, so the frame step, the update and the reset must
// each cope without an item. The frame comparison is exact: passing through may not even round a
// sample.
TEST_F(ModuleTest, WithoutAUsableItemTheInputPassesAndUpdatesAreRefused) {
  Harness h(module_config(16000, 2, 1, section("\"model_lists\": []")));
  for (int t = 0; t < 3; ++t) {
    const auto in = tone_frame(16000, 2, t, {300.0}, 0.3f);
    EXPECT_EQ(h.frame(in), in);
    EXPECT_TRUE(h.loaded);
  }
  EXPECT_TRUE(log.has("error!!![cur item = (nil)][or gna is null]"));
  // At ERROR, which the audio host shows a user.
  const std::string text = log.text();
  const size_t at = text.find("[qorvak_accelnr] no model is configured (model_lists); the audio passes through");
  ASSERT_NE(at, std::string::npos) << text;
  // If the message is on the first line, rfind returns npos, and adding 1 wraps that to 0, the
  // start of the text. The level tag is then looked for only between the line start and the
  // message.
  const size_t line = text.rfind('\n', at) + 1;
  EXPECT_NE(text.substr(line, at - line).find("[ERROR]"), std::string::npos) << text;
  h.m.update_param(section("\"current_model_type\": 1").c_str());
  EXPECT_TRUE(log.has("please init gna model lists first!!!"));
  h.m.reset();
}

// The harness is handed both extra signals in each round, but the module takes only as many as its
// dependency count says. With 1 the second input is a copy of the first and the third is zero;
// with 2 the second is ref and the third stays zero; with 3 far arrives as well.
TEST_F(ModuleTest, DependenciesFillTheInputs) {
  script_mode(1);
  const std::string doc = section("\"model_lists\": [" + item(model(), 1) + "], \"current_model_type\": 1");
  for (int deps : {1, 2, 3}) {
    SCOPED_TRACE(deps);
    Harness h(module_config(16000, 1, deps, doc));
    const std::vector<float> ref(160, 0.25f), far(160, -0.5f);
    for (int t = 0; t < 3; ++t) h.frame(tone_frame(16000, 1, t, {440.0}), &ref, &far);
    EXPECT_EQ(h.m.second_in, deps == 1 ? h.m.first_in : ref);
    EXPECT_EQ(h.m.third_in, deps == 3 ? far : std::vector<float>(160, 0.0f));
    if (deps == 1) {
      // With one dependency both inputs are the same signal, so the ratio kept in row 3 must be 1
      // up to rounding.
      for (int k = 0; k < 160; ++k) EXPECT_NEAR(h.m.ratio_history[size_t(3 * h.m.spec_len + k)], 1.0f, 1e-6f) << k;
    }
  }
}

TEST_F(ModuleTest, ViewIsTheFirstSpectrumOverTheRateDivisor) {
  script_mode(1);
  for (int rate : {8000, 16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    Harness h(module_config(rate, 1, 1, section("\"model_lists\": [" + item(model(), 1) + "], \"current_model_type\": 1")));
    h.frame(tone_frame(rate, 1, 0, {1000.0}));
    // Gives 1 at 8000 and 16000 Hz, 2 at 32000 and 3 at 48000. The view has a fixed 322 floats, so
    // a rate whose spectrum is shorter must leave zeros behind it.
    const float div = rate >= 16000 ? float(rate / 16000) : 1.0f;
    const int have = std::min(322, h.m.spec_len);
    for (int j = 0; j < 322; ++j)
      EXPECT_FLOAT_EQ(h.m.view16k[size_t(j)], j < have ? h.m.first_spec[size_t(j)] / div : 0.0f) << j;
    // The engine is handed the view with the fixed channel stride.
    EXPECT_EQ(g_script.last_stride, 322);
    EXPECT_EQ(std::vector<float>(g_script.last_in.begin(), g_script.last_in.begin() + 322),
              std::vector<float>(h.m.view16k.begin(), h.m.view16k.begin() + 322));
  }
}

// The values 1 and -4 lie just outside the accepted range of -3 to 0, and -3 is its lowest value,
// which must pass unchanged and without the error line.
TEST_F(ModuleTest, OutOfRangeFrameOffsetsBecomeZero) {
  script_mode(1);
  const std::string doc = section("\"model_lists\": [" + item(model(), 1) + "], \"current_model_type\": 1");
  for (int flag : {1, -4, -3}) {
    SCOPED_TRACE(flag);
    log.clear();
    g_script.flag = flag;
    QKGNA m(module_config(16000, 1, 1, doc));
    RecordingStrategy* r = install_recorder(m);
    m.run();
    ASSERT_EQ(r->delays.size(), 1u);
    EXPECT_EQ(r->delays[0], flag == -3 ? -3 : 0);
    EXPECT_EQ(log.has("[qorvak_accelnr] error frame_index: " + std::to_string(flag)), flag != -3);
  }
}

TEST_F(ModuleTest, UpdatesSwitchItemsAndStrategies) {
  const std::string a = model("a"), b = model("b"), c = model("c");
  QKGNA m(module_config(16000, 1, 1,
                        section("\"model_lists\": [" + item(a, 1) + "," + item(b, 1) + "," + item(c, 23) +
                                "], \"current_model_type\": 23")));
  ASSERT_EQ(m.cur_item->model_path, c);
  qk::accelnr::Strategy* s23 = m.post_strategy;

  m.update_param(section("\"current_model_type\": 1, \"model_mask\": 0.5, \"enable_low_frequency\": false").c_str());
  // Creation picks the later of two items with the same type, but an update picks the earlier one,
  // so a is in use here and not b.
  EXPECT_EQ(m.cur_item->model_path, a);  // the earlier item of the type
  EXPECT_NE(m.post_strategy, s23);
  EXPECT_FALSE(m.enable_low_frequency);
  // The exponent goes to the item in use before the switch.
  EXPECT_FLOAT_EQ(m.gna_items[2]->model_mask, 0.5f);
  EXPECT_FLOAT_EQ(m.cur_item->model_mask, 1.0f);
  // No type is named this time, so the mask goes to the item already in use, which is now a.
  m.update_param(section("\"model_mask\": 0.25").c_str());
  EXPECT_FLOAT_EQ(m.cur_item->model_mask, 0.25f);

  log.clear();
  m.update_param(section("\"current_model_type\": 1").c_str());
  EXPECT_TRUE(log.has("[qorvak_accelnr] not need to change gna"));

  log.clear();
  qk::accelnr::Strategy* before = m.post_strategy;
  // A document without current_model_type is looked up as type 0. No item has that type, and the
  // failed lookup must leave the strategy in use alone.
  m.update_param(section("\"enable_low_frequency\": true").c_str());
  EXPECT_TRUE(log.has("cannot find the current_model_type [ 0 ] !"));
  EXPECT_EQ(m.post_strategy, before);

  log.clear();
  m.update_param(section("\"model_mask\": \"high\"").c_str());
  EXPECT_TRUE(log.has("key model_mask has a wrong type"));
  EXPECT_FLOAT_EQ(m.cur_item->model_mask, 0.25f);

  log.clear();
  // Broken text is reported twice, as a parse error and as a missing module section, and the
  // module keeps its item.
  m.update_param("{broken");
  EXPECT_TRUE(log.has("parse error"));
  EXPECT_TRUE(log.has("Json do not contain module_name [ qorvak_accelnr ] !"));
  EXPECT_EQ(m.cur_item->model_path, a);
}

TEST_F(ModuleTest, EmbeddingsReachTheEnginesThroughRegisteredAddresses) {
  script_mode(15);
  g_script.kind = 2;
  g_script.embedding = true;
  // Holds 512 floats but is registered with 511, one fewer than the embedding needs, so its
  // address is known and still unusable. The buffers are declared before the modules and therefore
  // outlive them.
  RegisteredBuffer first(512), second(512), short_one(512, QK_ADDR_FLOATS, 511);
  for (int i = 0; i < 512; ++i) {
    first.data()[i] = float(i);
    second.data()[i] = float(-i);
  }
  auto em_item = [&](uint64_t addr) {
    return "{\"model_path\": \"" + model() + "\", \"model_type\": 15, \"spk_em\": " + std::to_string(addr) + "}";
  };
  // Runs one frame and reads the embedding back from the merged spectrum, where the scripted
  // network puts it when g_script.embedding is set. This checks what the engine holds and not just
  // the address stored in the item.
  auto engine_embedding = [](QKGNA& m) {
    m.run();
    return std::vector<float>(m.spec_out.begin(), m.spec_out.begin() + 512);
  };
  const std::vector<float> zeros(512, 0.0f);

  QKGNA m(module_config(16000, 2, 1, section("\"model_lists\": [" + em_item(first.address()) + "], \"current_model_type\": 15")));
  EXPECT_EQ(engine_embedding(m), std::vector<float>(first.data(), first.data() + 512));

  // Per-type update, then the item in use; unusable addresses are ignored.
  struct Update {
    std::string doc;
    const float* want;
    const char* line;
  } updates[] = {
      {section("\"model_lists\": [{\"model_type\": 15, \"spk_em\": " + std::to_string(second.address()) + "}]"),
       second.data(), "update param"},
      {section("\"spk_em\": " + std::to_string(first.address())), first.data(), "qorvak_set_spk_em start"},
      {section("\"spk_em\": " + std::to_string(short_one.address())), first.data(), "spk_em 0x"},
      {section("\"spk_em\": 12345"), first.data(), "is not a usable buffer, ignored"},
      {section("\"spk_em\": \"0x10\""), first.data(), "key spk_em has a wrong type"},
  };
  for (const Update& u : updates) {
    SCOPED_TRACE(u.doc);
    log.clear();
    m.update_param(u.doc.c_str());
    EXPECT_EQ(engine_embedding(m), std::vector<float>(u.want, u.want + 512));
    EXPECT_TRUE(log.has(u.line)) << log.text();
  }

  // At creation an unusable address leaves the engine without an embedding.
  QKGNA bad(module_config(16000, 2, 1, section("\"model_lists\": [" + em_item(short_one.address()) + "], \"current_model_type\": 15")));
  EXPECT_EQ(bad.cur_item->spk_em, 0u);
  EXPECT_EQ(engine_embedding(bad), zeros);
}

// A 192-float buffer is enough for type 49. The end line is looked for first, because the absence
// of the values proves something only if the update really ran. Searching for the bare digits also
// catches longer forms such as 0.123000.
TEST_F(ModuleTest, FourMicExtractionUpdateLogsNoVoiceprint) {
  RegisteredBuffer em(192);
  em.data()[0] = 0.123f;
  em.data()[1] = 0.456f;
  QKGNA m(module_config(16000, 4, 1, section("\"model_lists\": [" + item(model(), 49) + "], \"current_model_type\": 49")));
  ASSERT_NE(m.cur_item, nullptr);
  m.update_param(section("\"model_lists\": [{\"model_type\": 49, \"spk_em\": " + std::to_string(em.address()) + "}]").c_str());
  EXPECT_EQ(m.cur_item->spk_em, em.address());
  const std::string text = log.text();
  EXPECT_NE(text.find("qorvak_set_spk_em 3d 4mic end"), std::string::npos);
  EXPECT_EQ(text.find("0.123"), std::string::npos);
  EXPECT_EQ(text.find("0.456"), std::string::npos);
}

TEST_F(ModuleTest, AddressKeysResolveOnlyRegisteredBuffersOfTheirKind) {
  RegisteredBuffer vol(1), floats(4);
  static int calls = 0;
  // The plus sign turns the lambda into a plain function pointer, which works only without
  // captures; the counter is static so that the lambda can use it.
  auto cb = +[](int, int, uint64_t) { return ++calls, 0; };
  const uint64_t cb_addr = uint64_t(reinterpret_cast<uintptr_t>(cb));
  ASSERT_TRUE(qk_addr_register(cb_addr, 1, QK_ADDR_CALLBACK));
  struct Case {
    std::string keys;
    bool callback, volume;
  } cases[] = {
      {"\"apo_callback\": " + std::to_string(cb_addr) + ", \"render_vol_addr\": " + std::to_string(vol.address()), true,
       true},
      {"\"apo_callback\": " + std::to_string(floats.address()) + ", \"render_vol_addr\": " + std::to_string(cb_addr),
       false, false},
      {"\"apo_callback\": 4096, \"render_vol_addr\": 8192", false, false},
      {"\"apo_callback\": -1, \"render_vol_addr\": [1]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    QKGNA m(module_config(16000, 1, 1, section(c.keys)));
    EXPECT_EQ(m.apo_callback != nullptr, c.callback);
    EXPECT_EQ(m.render_vol == vol.data(), c.volume);
    EXPECT_EQ(m.render_vol != nullptr, c.volume);
  }
  qk_addr_unregister(cb_addr);
}

TEST_F(ModuleTest, ResetReachesTheEngineInUse) {
  neuro::reset_log();
  platform::make_dirs(root.path() + "/C/QorvakTest");
  const std::string log_file = root.path() + "/C/QorvakTest/qorvak_vpu.log";
  QKGNA m(module_config(16000, 1, 1, section("\"model_lists\": [" + item(model(), 1) + "], \"current_model_type\": 1")));
  // Reads the file anew on each call and counts the occurrences. The test compares counts before
  // and after, so reset lines written while the module was created do not matter.
  auto resets = [&] {
    const std::string t = qktest::read_file(log_file);
    size_t n = 0;
    for (size_t p = t.find("executable network reset"); p != std::string::npos; p = t.find("executable network reset", p + 1)) ++n;
    return n;
  };
  const size_t before = resets();
  m.reset();
  EXPECT_EQ(resets(), before + 1);
  neuro::reset_log();
}

TEST_F(ModuleTest, DumpsAndTimingReports) {
  platform::make_dirs(root.path() + "/C/QorvakTest/dump_gns");
  platform::make_dirs(root.path() + "/C/QorvakTest/elapse_gns");
  script_mode(1);
  std::string in_path, out_path;
  {
    // The inner block ends the module before the files and the log are read, so output written at
    // its end is included. The file names contain the module's address and must be built while it
    // still exists.
    Harness h(module_config(16000, 2, 1, section("\"model_lists\": [" + item(model(), 1) + "], \"current_model_type\": 1")));
    for (int t = 0; t < 10; ++t) h.frame(tone_frame(16000, 2, t, {500.0}));
    char name[160];
    std::snprintf(name, sizeof name, "/C/QorvakTest/gns_input_%p.pcm", static_cast<void*>(&h.m));
    in_path = root.path() + name;
    std::snprintf(name, sizeof name, "/C/QorvakTest/gns_output_%p.pcm", static_cast<void*>(&h.m));
    out_path = root.path() + name;
  }
  // Ten frames of 160 samples at 4 bytes each make 6400 bytes.
  EXPECT_EQ(qktest::read_file(in_path).size(), size_t(10 * 160 * 4));
  EXPECT_EQ(qktest::read_file(out_path).size(), size_t(10 * 160 * 4));
  EXPECT_TRUE(log.has("create dump file["));
  const std::string text = log.text();
  for (const char* timer : {"[gns_proc] elapse time sum=", "[gns_algo] elapse time sum="}) {
    const size_t at = text.find(timer);
    ASSERT_NE(at, std::string::npos) << timer;
    // The cast is needed because isdigit is undefined for negative char values.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[at + std::strlen(timer)]))) << text.substr(at, 80);
  }
}


float mag(const float* z) { return std::sqrt(z[0] * z[0] + z[1] * z[1]); }

TEST_F(ModuleTest, DeepAecMergeUsesHeldRowsAndHandsOnTheirFrame) {
  install_deep_aec_graph();
  script_mode(1);
  g_script.kind = 2;
  g_script.spec_scale = 0.5f;
  struct Case {
    int engine_flag;
    int handed;  // frame offset of the merged spectrum
    // For flags 0 to -2 the row is 1 minus the flag: an output that is already one frame late is
    // held one frame less, so the merge ends at offset -2 in these cases. At -3 the row would be
    // 4, past the last one, so row 3 is used and the offset handed on becomes -3.
    int ns_row;  // history row of the network output used
  } cases[] = {{0, -2, 1}, {-1, -2, 2}, {-2, -2, 3}, {-3, -3, 3}};
  const std::string doc =
      section("\"model_lists\": [" + item(model(), 1) + "], \"current_model_type\": 1", "\"smc_aec\": true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine_flag);
    g_script.flag = c.engine_flag;
    Harness h(module_config(16000, 1, 3, doc));
    ASSERT_NE(h.m.m_psm_aec_core, nullptr);
    EXPECT_TRUE(h.m.enable_deep_aec);
    RecordingStrategy* r = install_recorder(h.m);
    const std::vector<float> far(160, 0.01f);
    // Six frames are more than the four history rows used here, so the rows compared below come
    // from real frames and not from the initial state.
    for (int t = 0; t < 6; ++t) h.frame(tone_frame(16000, 1, t, {700.0, 2100.0}), &far, &far);
    EXPECT_EQ(r->delays.back(), c.handed);
    EXPECT_EQ(r->kinds.back(), 2);
    const float* x = h.m.ns_out_history.data() + size_t(c.ns_row) * 322;
    const float* y = h.m.aec_out_history.data() + size_t(3) * 322;
    for (int k = 1; k < 161; ++k) {
      // In each bin the merged spectrum has the smaller of the two magnitudes. The tolerance grows
      // with the expected value, so loud bins are compared relatively and bins near zero
      // absolutely.
      const float want = std::min(mag(x + 2 * k), mag(y + 2 * k));
      EXPECT_NEAR(mag(&r->spec[size_t(2 * k)]), want, 1e-5f * (1.0f + want)) << k;
    }
  }

  // Switched off by an update without the module's section.
  Harness h(module_config(16000, 1, 3, doc));
  RecordingStrategy* r = install_recorder(h.m);
  g_script.flag = -1;
  h.m.update_param(R"({"ALL_MODULE": {"EnableDeepAec": false}})");
  EXPECT_FALSE(h.m.enable_deep_aec);
  h.frame(tone_frame(16000, 1, 0, {700.0}));
  // Without the merge the engine's own flag of -1 reaches the strategy unchanged; with it, the
  // same flag gave -2 above.
  EXPECT_EQ(r->delays.back(), -1);
  EXPECT_EQ(r->kinds.back(), 2);
}

// No echo-canceller graph is installed here, so the core stays null while enable_deep_aec remains
// true. The flag alone therefore does not tell whether the merge can run, and the frame step must
// get by without the core.
TEST_F(ModuleTest, DeepAecWithoutModelRunsWithoutTheMerge) {
  QKGNA m(module_config(16000, 1, 1, section("\"model_lists\": [" + item(model(), 1) + "], \"current_model_type\": 1",
                                            "\"smc_aec\": true")));
  EXPECT_EQ(m.m_psm_aec_core, nullptr);
  EXPECT_TRUE(m.enable_deep_aec);
  EXPECT_TRUE(log.has("new SmAecProcessCore failed"));
  m.run();
}

}  // namespace

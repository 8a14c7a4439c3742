// Model files are outside input: damaged ones are refused with a clear
// error, never read past their end.
#include <cstring>
#include <fstream>

#include "ovrt_test_util.h"
#include "test_root.h"

using namespace irtest;

namespace {

// x[2] + c[2] -> "y", with the constant's 8 bytes in the weights.
const char* kGood = R"(<?xml version="1.0"?>
<net name="t" version="11">
<layers>
<layer id="0" name="x" type="Parameter" version="opset1"><data shape="2" element_type="f32"/>
<output><port id="0" precision="FP32" names="x"><dim>2</dim></port></output></layer>
<layer id="1" name="c" type="Const" version="opset1"><data element_type="f32" shape="2" offset="0" size="8"/>
<output><port id="0" precision="FP32"><dim>2</dim></port></output></layer>
<layer id="2" name="add" type="Add" version="opset1">
<input><port id="0"><dim>2</dim></port><port id="1"><dim>2</dim></port></input>
<output><port id="2" precision="FP32" names="y"><dim>2</dim></port></output></layer>
<layer id="3" name="out" type="Result" version="opset1"><input><port id="0"/></input></layer>
</layers>
<edges>
<edge from-layer="0" from-port="0" to-layer="2" to-port="0"/>
<edge from-layer="1" from-port="0" to-layer="2" to-port="1"/>
<edge from-layer="2" from-port="2" to-layer="3" to-port="0"/>
</edges>
</net>
)";

// Changes the first occurrence only, so `from` must be long enough to hit the intended layer:
// shape="2" followed by element_type matches the Parameter but not the constant, whose attributes
// come in another order. Text that isn't found fails the test, since the case would otherwise run
// on an undamaged model.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Gives the first n bytes of the constant {1.5, -2.0}. The copy stops at 8 bytes, the size of the
// source array; n = 4 cuts the constant in half.
ovrt::Tensor bytes(size_t n) {
  ovrt::Tensor t(ovrt::element::u8, {n});
  float v[2] = {1.5f, -2.0f};
  std::memcpy(t.data(), v, std::min<size_t>(n, 8));
  return t;
}

TEST(OvrtReader, GoodModelReads) {
  ovrt::Core core;
  auto req = core.compile_model(core.read_model(kGood, bytes(8)), "CPU").create_infer_request();
  fill(req.get_tensor("x"), {1, 1});
  req.infer();
  // Exact comparison works because 1 + 1.5 and 1 - 2 have exact float results.
  EXPECT_EQ(values(req.get_tensor("y")), (std::vector<float>{2.5f, -1.0f}));
}

// The nested replacements lower the version and strip both names attributes, so the reader has to
// find names elsewhere.
TEST(OvrtReader, Version10WithoutPortNamesUsesLayerNames) {
  std::string v10 = replace(replace(replace(kGood, "version=\"11\"", "version=\"10\""), " names=\"x\"", ""),
                            " names=\"y\"", "");
  ovrt::Core core;
  auto model = core.read_model(v10, bytes(8));
  EXPECT_EQ(model->inputs()[0].get_any_name(), "x");
  // The output takes the name of the layer that produces the value, not that of the Result layer,
  // "out".
  EXPECT_EQ(model->outputs()[0].get_any_name(), "add");
  auto req = core.compile_model(model, "CPU").create_infer_request();
  fill(req.get_tensor("x"), {0, 0});
  req.infer();
  // Zero input leaves the constant itself as the output, which shows that the weights were read
  // from the right place.
  EXPECT_EQ(values(req.get_tensor("add")), (std::vector<float>{1.5f, -2.0f}));
}

// One damaged model and the error it must raise. The message is matched as a fragment, so the text
// around it may change, but each fragment must still identify its own kind of damage.
struct BadCase {
  const char* label;
  std::string xml;
  size_t weight_bytes;
  const char* message;  // part of the error
};

// Nearly every case starts from the good model and breaks one thing, changing several places only
// where the declarations must still agree with each other. The two offsets probe integer limits:
// 18446744073709551615 is 2^64 - 1 and doesn't fit a signed 64-bit number, while
// 9223372036854775800 does, but adding the size 8 reaches 2^63 and overflows. In the
// zero-dimension case the full product is 0, yet the other two dimensions multiply to 10^14 and
// must still be refused.
TEST(OvrtReader, DamagedModelsAreRefusedWithClearErrors) {
  const std::string g = kGood;
  const BadCase cases[] = {
      {"not xml", "this is not a network", 8, "malformed IR XML"},
      {"truncated xml", g.substr(0, g.size() / 2), 8, "malformed IR XML"},
      {"no net", "<other/>", 8, "no <net>"},
      {"version", replace(g, "version=\"11\"", "version=\"7\""), 8, "unsupported IR version"},
      {"unknown op", replace(g, "type=\"Add\"", "type=\"FancyOp\""), 8, "unsupported operation 'FancyOp'"},
      {"short bin", g, 4, "past the end of the weights"},
      {"offset past end", replace(g, "offset=\"0\"", "offset=\"18446744073709551615\""), 8, "offset/size"},
      {"huge offset", replace(g, "offset=\"0\"", "offset=\"9223372036854775800\""), 8, "past the end"},
      {"size vs shape", replace(g, "size=\"8\"", "size=\"4\""), 8, "does not match shape"},
      {"shape mismatch", replace(g, "names=\"y\"><dim>2</dim>", "names=\"y\"><dim>3</dim>"), 8, "shape mismatch"},
      {"broadcast mismatch",
       replace(replace(replace(g, "shape=\"2\" element_type", "shape=\"3\" element_type"), "names=\"x\"><dim>2</dim>",
                       "names=\"x\"><dim>3</dim>"),
               "<input><port id=\"0\"><dim>2</dim></port>", "<input><port id=\"0\"></port>"),
       8, "do not broadcast"},
      {"dynamic dim", replace(g, "shape=\"2\" element_type", "shape=\"?\" element_type"), 8, "not a static size"},
      {"negative dim", replace(g, "shape=\"2\" element_type", "shape=\"-1\" element_type"), 8, "not a static size"},
      {"huge shape", replace(g, "shape=\"2\" element_type", "shape=\"100000,100000\" element_type"), 8, "too large"},
      {"huge dims beside a zero",
       replace(replace(g, "shape=\"2\" element_type", "shape=\"0,10000000,10000000\" element_type"),
               "names=\"x\"><dim>2</dim>", "names=\"x\">"),
       8, "too large"},
      {"edge to missing layer", replace(g, "to-layer=\"3\"", "to-layer=\"9\""), 8, "missing layer"},
      {"edge to missing port", replace(g, "to-port=\"1\"", "to-port=\"5\""), 8, "no such input port"},
      {"unfed input", replace(g, "<edge from-layer=\"1\" from-port=\"0\" to-layer=\"2\" to-port=\"1\"/>", ""), 8,
       "has no edge"},
      {"fed twice", replace(g, "to-port=\"1\"/>", "to-port=\"0\"/>"), 8, "fed twice"},
      {"cycle", replace(g, "<edge from-layer=\"0\" from-port=\"0\" to-layer=\"2\" to-port=\"0\"/>",
                        "<edge from-layer=\"2\" from-port=\"2\" to-layer=\"2\" to-port=\"0\"/>"),
       8, "cycle"},
      {"duplicate id", replace(g, "<layer id=\"1\"", "<layer id=\"0\""), 8, "used twice"},
      {"bad element type", replace(g, "element_type=\"f32\"/>", "element_type=\"q7\"/>"), 8, "element type"},
      {"no result", replace(g, "type=\"Result\"", "type=\"Relu\""), 8, "no Result"},
  };
  ovrt::Core core;
  // A case that fails is recorded and the loop goes on, with the label naming it in the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      // Reading alone must throw; nothing is compiled, so damage that surfaced only at compile
      // time would fail the case.
      core.read_model(c.xml, bytes(c.weight_bytes));
      ADD_FAILURE() << "read without error";
    } catch (const ovrt::Exception& e) {
      // Matching the text makes sure the model was refused for the intended reason and not by an
      // unrelated earlier check.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(OvrtReader, WeightsFileBesideTheModel) {
  qktest::ScopedRoot root;
  const std::string stem = root.path() + "/net";
  qktest::write_file(stem + ".xml", kGood);
  ovrt::Core core;
  // Missing .bin: refused, naming the file it looked for.
  try {
    // An empty weights path makes the reader look for a .bin with the model's stem.
    core.read_model(stem + ".xml", "");
    ADD_FAILURE() << "read without weights";
  } catch (const ovrt::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("net.bin"), std::string::npos) << e.what();
  }
  // A .bin shorter than the constants.
  qktest::write_file(stem + ".bin", "abc");
  // Three bytes can't hold the 8 bytes the constant declares.
  EXPECT_THROW(core.read_model(stem + ".xml", ""), ovrt::Exception);
  // A missing model file.
  EXPECT_THROW(core.read_model(root.path() + "/absent.xml", ""), ovrt::Exception);
  // Weights of the right length, from the file of the same stem.
  float v[2] = {1.5f, -2.0f};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the read below. Opening it also truncates the earlier three bytes.
  std::ofstream(stem + ".bin", std::ios::binary).write(reinterpret_cast<const char*>(v), 8);
  // The same Core has refused three reads by now and must still accept a good model.
  EXPECT_NO_THROW(core.read_model(stem + ".xml", ""));
}

TEST(OvrtReader, WeightsTensorMustBeBytes) {
  ovrt::Core core;
  // Two f32 values are exactly the 8 bytes the constant needs, so the element type is the only
  // thing left to refuse.
  EXPECT_THROW(core.read_model(kGood, ovrt::Tensor(ovrt::element::f32, {2})), ovrt::Exception);
}

}  // namespace

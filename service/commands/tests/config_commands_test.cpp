/*
 * Checks that GetConfigFileContent returns the loaded configuration document, or the size needed
 * when the answer is too long for the caller's buffer_len. Each size case installs a document
 * padded to an exact answer length, reloads Config and then sends the request. A separate test
 * covers a document that doesn't parse.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_test_util.h"

namespace {

using cmdtest::call;
using cmdtest::envelope;

struct ConfigCommandsTest : cmdtest::CommandTest {
  void SetUp() override {
    CommandTest::SetUp();
    RegisterConfigCommands();
  }
  // A document whose 200 answer is exactly size bytes long.
  static std::string document_of_answer(size_t size) {
    // The frame alone is 113 bytes, so a size of 200 takes 87 padding characters; a size below the
    // frame would wrap around.
    const size_t frame = envelope(R"({"config_json":{"p":""}})").size();
    return R"({"p":")" + std::string(size - frame, 'x') + "\"}";
  }
};

TEST_F(ConfigCommandsTest, SizeNegotiation) {
  // Without buffer_len 1023 bytes fit and 1024 don't; 1024 fit a buffer_len of 1025, and -1 lets
  // 5000 through.
  struct Case {
    size_t answer_size;
    const char* extra;  // members of the request
    bool fits;
  } cases[] = {
      {1023, "", true},       {1024, "", false},
      {1024, R"(,"buffer_len":1025)", true},
      {200, R"(,"buffer_len":0)", false},
      {5000, R"(,"buffer_len":-1)", true},
  };
  for (const Case& c : cases) {
    const std::string doc = document_of_answer(c.answer_size);
    install_default(doc);
    Config::reset_instance();
    Config::instance();
    const std::string answer = call(std::string(R"({"request":"GetConfigFileContent")") + c.extra + "}");
    if (c.fits) {
      EXPECT_EQ(answer, envelope(R"({"config_json":)" + doc + "}")) << c.answer_size << c.extra;
      EXPECT_EQ(answer.size(), c.answer_size);
    } else {
      EXPECT_EQ(answer, envelope(R"({"require_size":)" + std::to_string(c.answer_size) + "}", "Not Enough Size"))
          << c.answer_size << c.extra;
    }
  }
  EXPECT_EQ(call(R"({"request":"GetConfigFileContent","buffer_len":"9"})"), envelope("null", "Bad Parameters"));
}

TEST_F(ConfigCommandsTest, NoDocumentAnswersNull) {
  install_default("not json");
  Config::instance();
  EXPECT_EQ(call(R"({"request":"GetConfigFileContent"})"), envelope("null"));
  EXPECT_TRUE(logged("bad json format"));
}

}  // namespace

// Calls the dispatcher as a client would, with the command handlers of
// this folder in the table and the process's context at its start values.
#pragma once
#include <string>

#include "RpcServer.h"
#include "RpcServerTesting.h"
#include "ServiceContext.h"
#include "commands.h"
#include "config_fixture.h"
#include "platform/rpc.h"

namespace cmdtest {

// Each request byte becomes one UTF-16 unit, through uint8_t so that 0xC3 gives 0x00C3 and not a
// sign-extended 0xFFC3. RpcRequest answers in the same buffer, which is read back up to the first
// zero unit. The copy loop has no bound of its own: a request must be shorter than kMaxUnits.
inline std::string call(const std::string& request) {
  std::u16string buffer(platform::rpc::kMaxUnits, u'\0');
  for (size_t i = 0; i < request.size(); ++i) buffer[i] = char16_t(uint8_t(request[i]));
  RpcRequest(buffer.data());
  std::string out;
  for (char16_t u : buffer) {
    if (!u) break;
    out += char(u);
  }
  return out;
}

// The content is pasted in as it stands, so it must already be JSON text. Tests compare the whole
// string, so the order of members counts too.
inline std::string envelope(const std::string& content, const std::string& status = "OK") {
  return R"({"Content":)" + content +
         R"(,"Header":{"method":"response","qorvak_rpc_protocol":"RPC/2.1","status":")" + status +
         "\"}}";
}

struct CommandTest : cfgtest::ConfigTest {
  void SetUp() override {
    ConfigTest::SetUp();
    // Cleared before registering, so that handlers of an earlier test don't remain; derived
    // fixtures add their own commands after this SetUp.
    rpc_testing::reset_command_table();
    user_settings_loaded = true;
    RegisterSettingCommands();
    RegisterLogCommands();
    ServiceContext& c = GetServiceContext();
    {
      std::lock_guard lk(c.settings_lock);
      c.enable_doa_detection = false;
      c.doa_detection_angle = std::numeric_limits<double>::lowest();
      c.ui_version.clear();
      c.ui_state.clear();
      c.algorithm_model_type = 0;
      c.aec_integration = "inline";
      c.aec_status = true;
      c.enable_deepaec = true;
      c.supported_alg_types.clear();
      c.algroithm_type = "AI";
      c.enable_downlink_monitor = false;
      c.enable_speaker_detection = false;
      c.enable_apo_notification = true;
    }
    std::lock_guard lk(c.values_lock);
    c.int_values.clear();
    c.double_values.clear();
    c.string_values.clear();
  }
  void TearDown() override {
    rpc_testing::reset_command_table();
    ConfigTest::TearDown();
  }
};

}  // namespace cmdtest

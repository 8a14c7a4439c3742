// The notifier as a process beside a QorvakKeeper fixture: the real
// notifier in the program's folder, its toast records and the answers
// written to them, its log, mutexes and the toast counter.
#pragma once
#include <cstring>

#include "keeper_fixture.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/toast.h"

namespace {

using json = nlohmann::json;

constexpr const char* kToastCounterKey = "SOFTWARE\\QorvakToast";

// How long a notifier may take to show its toast: it is a process of its
// own, started by the test or by the service as the user, and under a
// sanitizer on a loaded machine that start alone has taken over 10 s.
// A deadline on an event, so a passing run is not slowed.
constexpr int kToastShownMs = 30000;

template <class Base>
struct HeraldProcessFixture : Base {
  std::unique_ptr<platform::ipc::Event> stop_event;

  void SetUp() override {
    Base::SetUp();
    fs::copy_file(qktest::bin_dir() + "/qorvak_herald", this->bin + "/qorvak_herald",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(Base::native("C:\\QorvakTest"));
  }
  void TearDown() override {
    for (auto& c : children)
      if (!c->ended()) {
        c->terminate();
        c->wait(5000);
      }
    Base::TearDown();
  }
  std::vector<std::shared_ptr<platform::proc::Child>> children;

  std::shared_ptr<platform::proc::Child> herald(const std::vector<std::string>& args,
                                                std::vector<std::string> environment = {}) {
    std::vector<std::string> argv{this->bin + "/qorvak_herald"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::proc::SpawnOptions opt;
    opt.quiet = true;
    opt.environment = std::move(environment);
    int error = 0;
    std::shared_ptr<platform::proc::Child> child = platform::proc::spawn(argv[0], argv, opt, nullptr, &error);
    EXPECT_TRUE(child) << error;
    if (child) children.push_back(child);
    return child;
  }
  // The service's stop event, as the service creates it.
  platform::ipc::Event& stop_signal() {
    if (!stop_event)
      stop_event = platform::ipc::Event::create_named("Global\\QorvakServiceStopEvent", true, false, true);
    return *stop_event;
  }
  static int exit_code(platform::proc::Child& c) {
    const int s = c.exit_status();
    return WIFEXITED(s) ? WEXITSTATUS(s) : 128;
  }
  static std::vector<json> records() {
    std::vector<json> out;
    if (!fs::exists(platform::toast::folder())) return out;
    for (const auto& e : fs::directory_iterator(platform::toast::folder())) {
      const std::string n = e.path().filename().string();
      if (n.ends_with(".json") && !n.ends_with(".answer.json")) {
        json r = json::parse(qktest::read_file(e.path().string()), nullptr, false);
        // Taken away (the notifier cleared it) between the listing and the read.
        if (!r.is_object()) continue;
        r["file"] = e.path().string();
        out.push_back(r);
      }
    }
    return out;
  }
  static std::string notifier_log() {
    return qktest::read_file(Base::native("C:\\QorvakTest\\QorvakService_SettingNotify.log"));
  }
  static bool mutex_exists(const char* name) {
    return platform::ipc::Mutex::open_named(name) != nullptr;
  }
  static void answer_record(const json& record, const std::string& arguments) {
    std::string path = record["file"];
    path = path.substr(0, path.size() - 5) + ".answer.json";
    platform::replace_file(path, json{{"arguments", arguments}}.dump());
  }
  static std::optional<std::vector<uint8_t>> user_value(const std::string& key, const std::string& name) {
    reg::Key k = reg::kNullKey;
    if (reg::open_key(reg::kCurrentUser, key, reg::kRead, &k) != reg::kSuccess) return std::nullopt;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const bool has = reg::get_value(k, name, &type, &data) == reg::kSuccess;
    reg::close_key(k);
    if (!has) return std::nullopt;
    return data;
  }
  static void set_count(uint32_t n) {
    reg::Key k = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kCurrentUser, kToastCounterKey, reg::kAllAccess, &k), reg::kSuccess);
    reg::set_value(k, "count", reg::kDword, &n, sizeof n);
    reg::close_key(k);
  }
  std::optional<uint32_t> count() {
    const auto v = user_value(kToastCounterKey, "count");
    if (!v || v->size() != 4) return std::nullopt;
    uint32_t n = 0;
    std::memcpy(&n, v->data(), 4);
    return n;
  }
  void set_setup_time_now() {
    reg::Key key = reg::kNullKey;
    ASSERT_EQ(reg::create_key(reg::kLocalMachine,
                              "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OOBE\\OOBECompleteTimestamp",
                              reg::kWrite, &key),
              reg::kSuccess);
    const int64_t now = platform::system_time_as_filetime() - 10000000;
    reg::set_value(key, "OOBECompleteTimestamp", reg::kQword, &now, 8);
    reg::close_key(key);
  }
};

}  // namespace

// QorvakKeeper: the service QorvakService and its own installer.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SampleService.h"
#include "apo_session_commands.h"
#include "alg_params_commands.h"
#include "alg_usage_tracker.h"
#include "ServiceSeams.h"
#include "commands.h"
#include "common/utilities.h"
#include "ServiceInstaller.h"
#include "device_layer_binding.h"
#include "device_queries.h"
#include "get_mode.h"
#include "user_preferences.h"
#include "voiceid_commands.h"
#include "side_devices.h"
#include "shared_state.h"
#include "running_apps.h"
#include "logging/logging.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/rpc.h"
#include "qorvak_voiceid.h"
#include "speaker_enrolment.h"

namespace {

bool equals_ignoring_case(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

// Enrolment's engine: the speaker-embedding engine made from the chosen
// model, for one extraction.
class VoiceIdEngine final : public SpeakerEngine {
 public:
  explicit VoiceIdEngine(const SpeakerEngineModel& model)
      : extract_(model.xml ? QorvakSpeakerExtract(model.text.c_str(), model.mode)
                           : QorvakSpeakerExtract(model.text)) {}
  bool Run(const std::string& wav_path, float* embedding, size_t* count) override {
    const std::wstring wav = base::utf8_to_wide(wav_path);
    return extract_.Run(wav.c_str(), embedding, count);
  }

 private:
  QorvakSpeakerExtract extract_;
};

// Exit code of a command line the program does not take.
constexpr int kBadCommandLine = 2;

void SayAlreadyRunning(const std::string& endpoint) {
  std::fprintf(stderr, "QorvakKeeper: the service is already running (its socket: %s)\n",
               endpoint.c_str());
}

// "the state root /x (QORVAK_ROOT)": the folder, and the variable that named it.
std::string Named(const char* what, const std::string& path, const char* variable) {
  const char* set = std::getenv(variable);
  return std::string(what) + " " + path + (set && *set ? std::string(" (") + variable + ")" : "");
}

std::string KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a folder";
}

// A folder the service keeps its state in or makes its socket in: one that
// exists as a folder this account may write, or one it can make (the
// nearest existing folder above it is one). False with one line on
// standard error otherwise: the service would run on, answering requests
// it cannot keep.
bool UsableFolder(const std::string& path, const std::string& named) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "QorvakKeeper: %s is %s, not a folder\n", named.c_str(), KindOf(st.st_mode).c_str());
      return false;
    }
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
      std::fprintf(stderr, "QorvakKeeper: %s is a folder this account cannot write (%s)\n", named.c_str(),
                   std::strerror(errno));
      return false;
    }
    return true;
  }
  if (errno != ENOENT && errno != ENOTDIR) {
    std::fprintf(stderr, "QorvakKeeper: %s cannot be used (%s)\n", named.c_str(), std::strerror(errno));
    return false;
  }
  // Made later, as it is first needed: the nearest existing path above it
  // must be a folder this account may write.
  std::string above = path;
  bool found = false;
  while (!found && above != "/" && above != ".") {
    const size_t cut = above.find_last_of('/');
    above = cut == std::string::npos ? "." : cut == 0 ? "/" : above.substr(0, cut);
    found = ::stat(above.c_str(), &st) == 0;
  }
  if (!found || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "QorvakKeeper: %s cannot be made: %s is %s, not a folder\n", named.c_str(), above.c_str(),
                 found ? KindOf(st.st_mode).c_str() : "missing");
    return false;
  }
  if (::access(above.c_str(), W_OK | X_OK) != 0) {
    std::fprintf(stderr, "QorvakKeeper: %s cannot be made in %s (%s)\n", named.c_str(), above.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

bool StateRootUsable() {
  return UsableFolder(platform::root(), Named("the state root", platform::root(), "QORVAK_ROOT"));
}

// The state root and the runtime folder, checked before the service starts.
// A runtime folder named explicitly that every account may write is used,
// with one warning: another account could put a false endpoint there.
bool StateFoldersUsable() {
  if (!StateRootUsable()) return false;
  const std::string runtime = platform::runtime_dir();
  if (runtime.empty()) return false;  // the platform has said why, once
  const std::string named = Named("the runtime folder", runtime, "QORVAK_RUNTIME_DIR");
  if (!UsableFolder(runtime, named)) return false;
  struct stat st {};
  const char* explicit_dir = std::getenv("QORVAK_RUNTIME_DIR");
  if (explicit_dir && *explicit_dir && ::stat(runtime.c_str(), &st) == 0 && (st.st_mode & S_IWOTH))
    std::fprintf(stderr,
                 "QorvakKeeper: warning: %s may be written by every account (mode %04o): another account could "
                 "put a false endpoint there\n",
                 named.c_str(), unsigned(st.st_mode & 07777));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only the run loop takes them.
  CServiceBase::BlockStopSignals();
  if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
    const char* word = argv[1] + 1;
    if (std::strcmp(argv[1], "--help") == 0 && argc == 2) {
      std::fputs(UsageText(), stdout);
      return 0;
    }
    // Each option stands alone: a word after it is a mistake, not ignored.
    if (argc > 2) {
      std::fprintf(stderr, "QorvakKeeper: unexpected argument '%s' after '%s'\n", argv[2], argv[1]);
      std::fputs(UsageText(), stderr);
      return kBadCommandLine;
    }
    if (equals_ignoring_case(word, "install")) {
      // The record goes into the state root; the service started from it
      // checks the rest, and an installation reports it when it ends.
      if (!StateRootUsable()) return 1;
      SVC_LOGA(LS_INFO, "wmain", "install...");
      return InstallService(kServiceName, kServiceDisplayName, 2) ? 0 : 1;
    }
    if (equals_ignoring_case(word, "remove")) return UninstallService(kServiceName) ? 0 : 1;
    std::fprintf(stderr, "QorvakKeeper: unknown option '%s'\n", argv[1]);
    std::fputs(UsageText(), stderr);
    return kBadCommandLine;
  }
  if (!StateFoldersUsable()) return 1;
  // A second service would take over the running one's named objects and,
  // at its stop, tell that one's helpers to exit: refuse before starting.
  const std::string endpoint = platform::rpc::endpoint_path();
  if (platform::rpc::server_answers(endpoint)) {
    SayAlreadyRunning(endpoint);
    return 1;
  }

  RegisterIpcCommands();
  BindDeviceLayerSeams();
  CreateDeviceMonitor();
  GetServiceSeams().windows_build_info = &GetWindowsBuildInfo;
  RegisterSettingCommands();
  RegisterLogCommands();
  RegisterRegistryCommands();
  RegisterFileCommands();
  RegisterProcessCommands();
  RegisterUsageCommands();
  RegisterConfigCommands();
  RegisterDeviceCommands();
  RegisterGeneralValueCommands();
  RegisterRawModeCommands();
  RegisterModeCommands();
  RegisterFunctionQueryCommands();
  RegisterApoSessionCommands();
  RegisterAlgParamsCommands();
  RegisterSpeakerEnrolmentCommands();
  SetSpeakerEngineFactory([](const SpeakerEngineModel& model) -> std::unique_ptr<SpeakerEngine> {
    return std::make_unique<VoiceIdEngine>(model);
  });
  RegisterVoiceprintQueryCommands();
  // The usage tracker answers the usage command and closes its runs at stop.
  SetUsageDurationSource([](int32_t days, const std::string& endpoint) {
    return GetAlgUsageTracker().GetUsageDuration(days, endpoint);
  });
  GetServiceSeams().usage_tracker_shutdown = [] { GetAlgUsageTracker().Shutdown(); };
  RegisterGetModeCommand();
  GetServiceSeams().load_user_preferences = &LoadUserPerferencesToContext;
  int exit_code = 0;
  {
    CSampleService service;
    // An installed service's record names the process that runs it.
    platform::proc::set_service_process(kServiceName, ::getpid(), false);
    if (!CServiceBase::Run(service, argc, argv)) {
      std::fprintf(stderr, "Service failed to run w/err 0x%08lx (%s)\n", 1063L, ErrorMeaning(1063).c_str());
      exit_code = 1;
    }
    service.JoinWork();
    // The side devices' threads end before the process's statics go.
    ReleaseSideDevices();
    ReleaseDeviceMonitor();
    const uint32_t failure = service.status().win32_exit_code;
    if (failure == platform::rpc::kDuplicateEndpoint) {
      // Another service took the socket while this one started.
      SayAlreadyRunning(endpoint);
    } else if (failure != 0) {
      std::fprintf(stderr, "QorvakKeeper: the service stopped with error %u (%s)\n", unsigned(failure),
                   ErrorMeaning(failure).c_str());
    }
    exit_code = exit_code ? exit_code : int(failure ? 1 : 0);
    // The service owns the shared state document: a helper started later
    // finds none.
    RemoveSharedMemoryName();
    platform::proc::clear_service_process(kServiceName, ::getpid());
  }
  return exit_code;
}

#include "voiceid_autoreg.h"

#include "RpcServer.h"

// Not built yet: no registration starts.
int32_t StartAutoSpeakerRegistration(const nlohmann::json&, const std::string&, const std::string&,
                                     const std::string&) {
  return RPC_STATUS_OK;
}

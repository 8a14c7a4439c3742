// The capture APO's client of the service: the process-wide binding and one
// blocking call per command. Every call returns 0 on success and -1 when
// the client is not bound or the call failed (GetSpeakerID also -2 when
// the endpoint has no voice ID); none throws. Outputs a call did not reach
// keep their values. A call blocks its thread for at most the binding's
// 1000 ms time-out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EngineServices.h"

namespace micfx::rpc {

// The voiceprint's length, as SetSpeakerID sends it.
inline constexpr size_t kEmbeddingValues = 512;

using micfx::HeadSetStatusReply;

// Binds (again) to the service's endpoint; 0, or the failure's status,
// which leaves the client unbound.
int32_t InitRpcBinding();

int32_t APOSessionNotification(int32_t apoId, int32_t state, const std::string& endpoint,
                               int32_t processMode, const std::string& notifyType);
int32_t RpcIsDeviceSupported(const std::string& endpoint, bool& supported);
int32_t EnableUpLinkRawmodeEffect(bool rawMode, const std::string& endpoint);
int32_t GeneralGet(const std::string& name, const std::string& endpoint, int32_t& value);
int32_t GeneralSet(const std::string& name, int32_t value, const std::string& endpoint);
int32_t GetAlgParams(const std::string& link, const std::string& endpoint, uint32_t apoId,
                     AlgParams& params);
int32_t GetConfigJsonContent(std::string& text);
int32_t GetDeepAECStatus(bool& deepAec);
// Lower-cased; "unknown" when the answer names none.
int32_t GetDeviceType(const std::string& endpoint, std::string& type);
int32_t GetFunctions(const std::string& endpoint, const std::string& link,
                     std::vector<std::string>& functions);
int32_t GetFunctionsByDeviceType(const std::string& deviceType, const std::string& link,
                                 std::string& functions);
int32_t GetFunctionsByEndpoint(const std::string& endpoint, const std::string& link,
                               std::string& functions);
// Upper-cased.
int32_t GetHIDFromEndpoint(const std::string& endpoint, std::string& hid);
int32_t GetHeadSetStatus(HeadSetStatusReply& reply);
int32_t GetHinge(int32_t& hinge, int32_t& accuracy);
int32_t GetMode(const std::string& link, int32_t apoId, const std::string& processingMode,
                std::string& mode, std::string& associatedProcess);
int32_t GetPosture(float& phi, float& theta);
int32_t GetProcessesInfo(const std::string& process, std::string& status);
int32_t GetRunningApps(std::vector<std::string>& apps);
// Fills values[0, min(capacity, 512)) with the voiceprint, zeros past the
// values received; kind 1 for a newer or learned voiceprint, else 0. -1 as
// well when the answer holds no voiceprint at all.
int32_t GetSpeakerID(const std::string& endpoint, float* values, size_t capacity, int32_t& kind);
int32_t GetUIVersion(std::string& version);
int32_t GetUpLinkRawmodeEffect(const std::string& endpoint, bool& rawMode);
int32_t IsFileExist(const std::string& fullFileName, bool& exists);
int32_t RpcIsMeetingMode(bool& meeting);
int32_t IsVoiceidEnabledInHeadset(bool& enabled);
int32_t IsVoiceidSetted(bool& set);
int32_t RemoveSpeakerID();
int32_t SetAPOStatus(int32_t state);
int32_t SetMode(const std::string& link, const std::string& mode);
// level: the bit pattern of a 32-bit float; an empty name sends none.
int32_t SetRMS(uint32_t level, const std::string& valueName);
int32_t SetRegInfo(const std::string& path, const std::string& key, int32_t value);
// Sends embedding[0, 512).
int32_t SetSpeakerID(const std::string& endpoint, const float* embedding, uint32_t apoId);

// The engines' service client over the calls above.
std::shared_ptr<ServiceClient> MakeServiceClient();

}  // namespace micfx::rpc

// The downlink library's service client: its own binding (1000 ms call
// time-out, as the capture client's) and the two requests the downlink
// APO sends, on the APOs' shared call mechanism (apo/common/ApoRpcCall.h).
// 0 on success, -1 when unbound or failed; never throws. The other
// wrappers a downlink client could carry are left out: nothing calls them.
#pragma once
#include <cstdint>
#include <string>

namespace spkfx::rpc {

// Binds to the service's endpoint; 0, or the failure's status (logged).
int32_t InitRpcBinding();

// GetMode: sends associatedProcess and, when not empty, endpoint; on an
// answer with "Content" sets mode and then associatedProcess (an output
// set before a failing member keeps its new value).
int32_t GetMode(const std::string& link, std::string& mode, int32_t apoId, std::string& associatedProcess,
                const std::string& processingMode, const std::string& endpoint);

// Takes the stream out of the service's downlink counters; the answer is
// not read.
int32_t RemoveDownlinkRawmodeCounter(int32_t apoId, const std::string& processingMode);

}  // namespace spkfx::rpc

// The downlink configuration, read from the installed QOR_CG_* document.
// So far only what the object and its real-time path use: the async flag
// ("sync_alg" holding "downlink_ns"). Process-wide.
#pragma once

namespace spkfx {

// Reads the document; a missing or malformed file keeps every value. Each
// call is made under the configuration's own lock.
void LoadDownlinkConfig();

// True once a read found "downlink_ns" in "sync_alg"; never set back.
bool DownlinkAsync();

}  // namespace spkfx

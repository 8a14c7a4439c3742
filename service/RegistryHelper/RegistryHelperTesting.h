// Test access to the helper's process-wide state.
#pragma once

namespace registry_testing {

// Drops the held Global\QorvakSDKEvent handle, as in a process that has
// not called RegistryHelper::GetGlobalEvent yet.
void release_global_event();

}  // namespace registry_testing

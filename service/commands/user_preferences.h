// The user's stored per-endpoint modes and the configuration's user values,
// copied into the service context on the first request after start or logon.
#pragma once

struct ServiceContext;

// Decides every listed endpoint's mode (stored, else the device's default),
// then copies the user's switches and the general values the context lacks.
// Holds endpoint_state_lock for its whole run; reports nothing.
void LoadUserPerferencesToContext(ServiceContext& context);

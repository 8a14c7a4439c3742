// Test access to the RPC server.
#pragma once
#include <functional>

#include "platform/rpc.h"

namespace rpc_testing {

// Ends a running RpcServerStart (which then returns) and removes the socket.
void stop_server();
// Makes the command table writable again once no server runs, and restores
// the built-in handlers.
void reset_command_table();
// Decides who takes part for the servers started afterwards (unset: the
// platform's decision from the account and its groups).
void set_takes_part(std::function<bool(const platform::rpc::Caller&)> decide);

}  // namespace rpc_testing

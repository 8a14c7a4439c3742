// Test access to the RPC server.
#pragma once

namespace rpc_testing {

// Ends a running RpcServerStart (which then returns) and removes the socket.
void stop_server();
// Makes the command table writable again once no server runs, and restores
// the built-in handlers.
void reset_command_table();

}  // namespace rpc_testing

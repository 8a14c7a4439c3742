// Test access to the RPC server.
#pragma once
#include <cstddef>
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

// Entries of the context's tables keyed by client text.
struct ClientKeyedSizes {
  size_t endpoint_records = 0;  // device_states
  size_t query_records = 0;     // those of them a query made
  size_t device_key_cache = 0;
  size_t endpoint_device_keys = 0;
  size_t apoids_seen = 0;
};
ClientKeyedSizes client_keyed_sizes();
// Forgets the query-made records (with the records themselves) and the APO
// ids seen.
void reset_client_keyed_tables();

}  // namespace rpc_testing

// Process addresses that parameter documents carry as JSON numbers
// (embeddings, angle cells, images, callbacks). The owner of a buffer
// registers it before it writes the number into a document and unregisters
// it before freeing it; modules turn a number back into a pointer only
// through qk_addr_lookup, so a document read from a file can never make a
// module read or call arbitrary memory.
#pragma once
#include <stdint.h>

#include "qk_export.h"

enum QkAddrKind : int32_t {
  QK_ADDR_FLOATS = 1,    // an array of float32
  QK_ADDR_IMAGE = 2,     // a camera image
  QK_ADDR_CALLBACK = 3,  // a function to call
  QK_ADDR_DOA_RECORD = 4,  // a direction record (posture in, angle out)
};

// Registers [addr, addr + length) as a buffer of the given kind. False for
// a null address, a zero length, an unknown kind or an address already
// registered (the earlier entry stays).
QK_API bool qk_addr_register(uint64_t addr, uint64_t length, int32_t kind);
// Forgets the entry that starts at addr; false when there is none.
QK_API bool qk_addr_unregister(uint64_t addr);
// The registered buffer that starts at addr, when it is of the kind asked
// for and holds at least min_length bytes; otherwise null with an ERROR
// line that names the reason.
QK_API void* qk_addr_lookup(uint64_t addr, uint64_t min_length, int32_t kind);

// Two-ended memory arena of the network library.
//
// A network gets one caller-provided block; a heap grows upward from its start
// for memory that lives as long as the network, a stack grows downward from its
// end for scratch. Nothing is freed singly; nn_memory_reset empties both.
// Allocation belongs to set-up: every successful allocation prints a line.
#pragma once
#include <cstddef>
#include <cstdint>

struct nn_arena {
  uint8_t* base;
  int32_t total_size;
  uint8_t* heap_ptr;    // first free byte above the heap
  uint8_t* heap_limit;  // lowest point the stack has reached ("heap_top")
};

struct nn_mem_handle {
  nn_arena* arena;
  uint8_t* stack_ptr;  // lowest byte of the stack
  uint8_t* heap_ptr;   // copy of the arena's heap pointer after the last heap allocation
  uint16_t state;      // 0, or 0x8800 after a failed allocation (sticky until reset)
};

// Levels of nn_log.
enum : int { NN_LOG_LOW = 0, NN_LOG_MED = 1, NN_LOG_HIGH = 2, NN_LOG_ERROR = 3, NN_LOG_FATAL = 4 };

inline constexpr size_t kNnArenaAlign = 32;

void nn_memory_init(nn_mem_handle* mem, nn_arena* arena, void* block, int32_t total_size);
void nn_memory_reset(nn_mem_handle* mem);
// size zeroed bytes from the heap, 32-byte aligned, or null.
void* nn_heap_alloc(nn_mem_handle* mem, size_t size);
// size bytes (not zeroed) from the stack, 32-byte aligned, or null.
void* nn_stack_alloc(nn_mem_handle* mem, size_t size);
// Prints "<level>:\t<message>\t:<file>\t:<line>" with every line feed of the
// message replaced by a blank; file is the part of source after its last
// path separator.
void nn_log(int level, const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

namespace znn {

// How an arena operation reports: the arena's own logger (with its success
// lines), or the runtime's plain print of failures only.
enum class ArenaReport { Logger, Plain };

// The arena's allocation rules with a chosen alignment (a power of two).
void* arena_heap_alloc(nn_mem_handle* mem, size_t size, size_t align, ArenaReport report);
// Scratch below *top (which moves down); the arena's heap limit follows the
// lowest scratch start. Fails when the aligned start is not above the heap.
void* arena_stack_alloc(nn_mem_handle* mem, uint8_t** top, size_t size, size_t align,
                        ArenaReport report);

}  // namespace znn

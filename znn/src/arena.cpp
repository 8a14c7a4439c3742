/*
 * Hands out memory from one caller-supplied block, used from both ends: heap blocks grow up from
 * the base and stack blocks grow down from the top. nn_memory_init must run first, and blocks are
 * not freed one by one; nn_memory_reset takes everything back at once. The heap is bounded by the
 * lowest stack address handed out so far, while the stack is bounded by the current heap pointer,
 * so the two cannot overlap. A failed request returns null and leaves an error in the handle's
 * state until the next init or reset.
 */
#include "znn/arena.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kMemorySource = "qorvak_memory";
// Equal to kZnnErrMemory, so the handle's state reads as a status word with the error bit set.
constexpr uint16_t kArenaError = 0x8800;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Names are padded to five characters so that the tab-separated columns line up.
const char* level_name(int level) {
  switch (level) {
    case NN_LOG_LOW: return "LOW  ";
    case NN_LOG_MED: return "MED  ";
    case NN_LOG_HIGH: return "HIGH ";
    case NN_LOG_ERROR: return "ERROR";
    case NN_LOG_FATAL: return "FATAL";
    default: return "UNDEF";
  }
}

}  // namespace

// Formats twice, first to measure the text and then into a malloc buffer of that size, so messages
// have no length limit and use no arena memory. If formatting or malloc fails, the message is
// dropped silently. No level is filtered out.
void nn_log(int level, const char* source, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  int len = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  char* msg = len >= 0 ? static_cast<char*>(std::malloc(size_t(len) + 1)) : nullptr;
  if (!msg) {
    va_end(again);
    return;
  }
  std::vsnprintf(msg, size_t(len) + 1, format, again);
  va_end(again);
  // Line breaks become spaces so that each record stays on one output line with its file and line
  // number.
  for (char* c = msg; *c; ++c) {
    if (*c == '\n') *c = ' ';
  }
  const char* file = source ? source : "";
  for (const char* c = file; *c; ++c) {
    if (*c == '\\' || *c == '/') file = c + 1;
  }
  std::printf("%s:\t%s\t:%s\t:%d\n", level_name(level), msg, file, line);
  std::free(msg);
}

// The block stays the caller's: it must hold total_size bytes and outlive the arena's use, and it
// is not cleared here.
void nn_memory_init(nn_mem_handle* mem, nn_arena* arena, void* block, int32_t total_size) {
  uint8_t* base = static_cast<uint8_t*>(block);
  arena->base = base;
  arena->total_size = total_size;
  arena->heap_ptr = base;
  arena->heap_limit = base + total_size;
  mem->arena = arena;
  mem->stack_ptr = base + total_size;
  mem->heap_ptr = base;
  mem->state = 0;
  nn_log(NN_LOG_HIGH, kMemorySource, __LINE__,
         "Qorvak: heap & stack initial ok! heap_ptr = 0x%p, stack_ptr = 0x%p, total_size = %d, \n",
         static_cast<void*>(arena->heap_ptr), static_cast<void*>(mem->stack_ptr), total_size);
}

// Every pointer handed out earlier becomes invalid, because later requests reuse the same
// addresses. Only the handle's own stack top is rewound; a separate top passed to
// arena_stack_alloc is the caller's to restore.
void nn_memory_reset(nn_mem_handle* mem) {
  nn_arena* arena = mem->arena;
  arena->heap_ptr = arena->base;
  arena->heap_limit = arena->base + arena->total_size;
  mem->stack_ptr = arena->heap_limit;
  mem->heap_ptr = arena->base;
  mem->state = 0;
  nn_log(NN_LOG_HIGH, kMemorySource, __LINE__,
         "Qorvak: heap & stack reset ok! heap_ptr = 0x%p, stack_ptr = 0x%p \n",
         static_cast<void*>(arena->heap_ptr), static_cast<void*>(mem->stack_ptr));
}

void* nn_heap_alloc(nn_mem_handle* mem, size_t size) {
  return znn::arena_heap_alloc(mem, size, kNnArenaAlign, znn::ArenaReport::Logger);
}

void* nn_stack_alloc(nn_mem_handle* mem, size_t size) {
  return znn::arena_stack_alloc(mem, &mem->stack_ptr, size, kNnArenaAlign,
                                znn::ArenaReport::Logger);
}

namespace znn {

// The alignment must be a power of two, since rounding up is done with a mask. On failure the heap
// pointer stays where it was, so a smaller request can still succeed.
void* arena_heap_alloc(nn_mem_handle* mem, size_t size, size_t align, ArenaReport report) {
  nn_arena* arena = mem->arena;
  // Computed on addresses so that no size, however large, forms a pointer
  // outside the block.
  uintptr_t start = (addr(arena->heap_ptr) + align - 1) & ~uintptr_t(align - 1);
  uintptr_t limit = addr(arena->heap_limit);
  // Testing start first keeps the subtraction from wrapping. The comparison is strict: with 64
  // bytes left, a request for 63 succeeds and one for 64 is refused.
  if (start >= limit || size >= limit - start) {
    mem->state |= kArenaError;
    const char* fmt =
        "Qorvak: heap alloc error, heap overflow occurred! heap_ptr = 0x%p, heap_top = 0x%p, "
        "alloc_size = %d \n";
    if (report == ArenaReport::Logger) {
      nn_log(NN_LOG_ERROR, kMemorySource, __LINE__, fmt, reinterpret_cast<void*>(start),
             static_cast<void*>(arena->heap_limit), int(size));
    } else {
      std::printf(fmt, reinterpret_cast<void*>(start), static_cast<void*>(arena->heap_limit),
                  int(size));
    }
    return nullptr;
  }
  uint8_t* p = arena->heap_ptr + (start - addr(arena->heap_ptr));
  arena->heap_ptr = p + size;
  mem->heap_ptr = arena->heap_ptr;
  // Heap blocks always start zeroed, even when a reset has made used memory available again. Stack
  // blocks keep whatever was there.
  std::memset(p, 0, size);
  if (report == ArenaReport::Logger) {
    nn_log(NN_LOG_HIGH, kMemorySource, __LINE__,
           "Qorvak: heap alloc ok! alloc_ptr = 0x%p, heap_ptr = 0x%p, alloc_size = %d \n",
           static_cast<void*>(p), static_cast<void*>(arena->heap_ptr), int(size));
  }
  return p;
}

// Allocates below the caller's own top and moves that top down. Only the heap pointer is checked,
// so blocks taken through different tops can share memory.
void* arena_stack_alloc(nn_mem_handle* mem, uint8_t** top, size_t size, size_t align,
                        ArenaReport report) {
  nn_arena* arena = mem->arena;
  uintptr_t t = addr(*top);
  uintptr_t heap = addr(arena->heap_ptr);
  // The aligned start must lie above the heap pointer; compare before
  // subtracting so that a huge size cannot wrap.
  uintptr_t start = size < t ? ((t - size) & ~uintptr_t(align - 1)) : 0;
  // Rounding down can take more than was asked: from address 1000, 100 bytes at alignment 64 start
  // at 896, not 900. On failure the top is left unchanged.
  if (size >= t || start <= heap) {
    mem->state |= kArenaError;
    const char* fmt =
        "Qorvak: stack alloc error, stack underflow occurred! stack_ptr = 0x%p, heap_ptr = 0x%p, "
        "alloc_size = %d \n";
    if (report == ArenaReport::Logger) {
      nn_log(NN_LOG_ERROR, kMemorySource, __LINE__, fmt, reinterpret_cast<void*>(start),
             static_cast<void*>(arena->heap_ptr), int(size));
    } else {
      std::printf(fmt, reinterpret_cast<void*>(start), static_cast<void*>(arena->heap_ptr),
                  int(size));
    }
    return nullptr;
  }
  uint8_t* p = arena->heap_ptr + (start - heap);
  *top = p;
  // The limit only moves down, so it stays at the deepest point reached even if a caller raises
  // its top again to reuse scratch. Later heap blocks therefore stay clear of that scratch.
  if (p < arena->heap_limit) arena->heap_limit = p;
  if (report == ArenaReport::Logger) {
    nn_log(NN_LOG_HIGH, kMemorySource, __LINE__,
           "Qorvak: stack alloc ok! stack_ptr = 0x%p, alloc_size = %d \n", static_cast<void*>(p),
           int(size));
  }
  return p;
}

}  // namespace znn

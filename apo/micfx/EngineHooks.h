// What the capture APO library shares between all its engines and the
// pipeline modules that call back into it: the speaker-embedding buffer,
// the list of module events and the environment noise level.
#pragma once
#include <cstddef>
#include <cstdint>

namespace micfx {

constexpr size_t kSpkEmbeddingFloats = 800;
// Floats a module registers, and the engine hands to the service.
constexpr size_t kSpkEmbeddingSent = 512;
// Events a module may raise between two refreshes (one refresh in 200
// buffers drains them); more are dropped with a log line.
constexpr size_t kMaxHookEvents = 64;

enum HookEvent : int32_t { kEventNewEmbedding = 0, kEventLoudSpeaker = 1 };

// The process-wide buffer whose address the modules get as "spk_em".
float* SpkEmbeddingBuffer();

// The modules' callback ("apo_callback"); always 0.
int32_t Apo_Callback_Func(int32_t notifyType, int32_t algoMode, uint64_t value);

// Last noise level a module reported; 0 means none.
uint32_t EnvNoiseLevel();

// Takes the queued events and a copy of the first kSpkEmbeddingSent floats
// of the embedding buffer, and empties the list. Never waits: false (the
// list kept for the next drain) while a module holds the list.
bool TryDrainHookEvents(int32_t* events, size_t& count, float* embedding);

// Copies floats into the embedding buffer under its lock.
void WriteSpkEmbedding(const float* values, size_t count);
// Zeroes the first value under the lock.
void ClearSpkEmbeddingHead();

// Empties the list and clears the level (tests).
void ResetHookState();

}  // namespace micfx

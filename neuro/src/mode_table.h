// The algorithm-mode table: which strategy class each mode builds, with what
// constructor arguments, parameter file, warm-up and mask use.
#pragma once
#include <functional>
#include <memory>

#include "strategy.h"

namespace neuro {

enum class ParamFile { None, Convolution, SpeakerExtraction, EchoCancellation };
// Whether read_outputs may write `mask_out` (a null one is then refused).
enum class MaskUse { Never, Always, UnlessTeams };

struct ModeEntry;
// Builds the strategy of a table row; null while the class is not built yet.
using StrategyFactory = std::unique_ptr<Strategy> (*)(Engine* engine, const ModeEntry& entry);

struct ModeEntry {
  int mode;
  const char* class_name;
  bool takes_engine;
  int targets;  // 0 when the constructor takes none
  int frames;   // 0 when the constructor takes none
  ParamFile params;
  int warmup_frames;
  MaskUse mask;
  StrategyFactory factory;
};

// The row of a mode 1..51, else null.
const ModeEntry* find_mode(int mode);

// Tests build a strategy of their own for a mode; it replaces the table's
// class for engines created afterwards.
using TestStrategyFactory = std::function<std::unique_ptr<Strategy>(Engine* engine)>;
void register_strategy(int mode, TestStrategyFactory factory);
void clear_registered_strategies();

// Builds the engine's strategy for its mode, loads its parameter file, binds
// its ports and logs the success line; failures leave the engine not ready.
void build_strategy(Engine& engine);

}  // namespace neuro

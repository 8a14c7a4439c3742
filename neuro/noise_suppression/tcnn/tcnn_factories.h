// The mode table's factories of the TCNN members built here.
#pragma once
#include <memory>

#include "mode_table.h"

namespace neuro::tcnn {

// The number after each declaration is the mode it serves, and the caller owns the returned
// strategy.
std::unique_ptr<Strategy> make_four_mic_3d(Engine* engine, const ModeEntry& entry);          // 18
std::unique_ptr<Strategy> make_four_mic_3d_60deg(Engine* engine, const ModeEntry& entry);    // 20, 21
std::unique_ptr<Strategy> make_single_mic(Engine* engine, const ModeEntry& entry);           // 23
// One class covers three modes and asks the engine which one is active, so the engine must not be
// null.
std::unique_ptr<Strategy> make_single_dual_mic(Engine* engine, const ModeEntry& entry);      // 12, 13, 14
std::unique_ptr<Strategy> make_dual_mic_20deg(Engine* engine, const ModeEntry& entry);       // 30
std::unique_ptr<Strategy> make_four_mic_3d_virtual_voice_zone(Engine* engine, const ModeEntry& entry);   // 24
// The constructor reads the screen angle from the engine, so this one needs an engine too.
std::unique_ptr<Strategy> make_three_mic_3d_virtual_voice_zone(Engine* engine, const ModeEntry& entry);  // 28
std::unique_ptr<Strategy> make_single_mic_48k(Engine* engine, const ModeEntry& entry);                   // 36
std::unique_ptr<Strategy> make_four_mic_orla_monitor(Engine* engine, const ModeEntry& entry);  // 47

}  // namespace neuro::tcnn

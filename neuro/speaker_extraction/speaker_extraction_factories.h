// The mode table's factories of the speaker-extraction and speaker-embedding
// strategies.
#pragma once
#include <memory>

#include "mode_table.h"

namespace neuro::se {

std::unique_ptr<Strategy> make_dual_speaker_extraction(Engine* engine, const ModeEntry& entry);     // 5
// The created object still needs load_params and then set_embedding before its conditioning maps
// mean anything.
std::unique_ptr<Strategy> make_four_mic_speaker_extraction(Engine* engine, const ModeEntry& entry); // 8
std::unique_ptr<Strategy> make_dual_speaker_extraction_v2(Engine* engine, const ModeEntry& entry);  // 15
std::unique_ptr<Strategy> make_single_mic_v4(Engine* engine, const ModeEntry& entry);               // 35
std::unique_ptr<Strategy> make_single_mic_v5(Engine* engine, const ModeEntry& entry);               // 39
// The object shares no state with the one of mode 39; the caller carries the data between them.
std::unique_ptr<Strategy> make_single_mic_v5_sub(Engine* engine, const ModeEntry& entry);           // 40
// entry.targets selects the variant: 3 gives three talkers, any other value gives one.
std::unique_ptr<Strategy> make_multiple_target_extraction(Engine* engine, const ModeEntry& entry);  // 42, 44
// Reads microphone distance and angle from the engine while constructing, so both must be set
// beforehand.
std::unique_ptr<Strategy> make_single_target_2stage(Engine* engine, const ModeEntry& entry);        // 45
std::unique_ptr<Strategy> make_three_target_2stage(Engine* engine, const ModeEntry& entry);         // 46
std::unique_ptr<Strategy> make_single_target_3d4mic_2stage(Engine* engine, const ModeEntry& entry); // 49
// entry.frames fixes the utterance length and the port sizes; zero or less means the maximum.
std::unique_ptr<Strategy> make_multiple_target_embedding(Engine* engine, const ModeEntry& entry);   // 22, 41, 43
std::unique_ptr<Strategy> make_speaker_embedding_v5(Engine* engine, const ModeEntry& entry);        // 34
std::unique_ptr<Strategy> make_speaker_embedding_v6(Engine* engine, const ModeEntry& entry);        // 38

}  // namespace neuro::se

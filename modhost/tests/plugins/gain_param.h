// The test plug-ins' parameter text, read in one library for all of their
// variants: the JSON parser is the bulk of their code.
#pragma once

namespace qk_test_plugin {

// From {"<module>": {"gain": <number>, "spin_us": <number>}}: sets *gain and
// *spin_us to the numbers present; anything else (text that is no JSON
// object, another module's entry, a value that is no number) leaves them.
void read_gain_param(const char* text, const char* module, float* gain, int* spin_us);

}  // namespace qk_test_plugin

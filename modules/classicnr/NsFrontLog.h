// The tagged console line of qorvak_classicnr: "QORVAK_NS_FRONT: <text>"
// on standard output, written while the tag logger's level (fixed at 1) is
// above 0.
#pragma once

namespace qk::classicnr {

inline constexpr const char* kNsFrontTag = "QORVAK_NS_FRONT";

// One line; a line end at the end of text is not doubled.
void ns_front_line(const char* text);
// printf-style form of the same line (the suppressor's report hook).
void ns_front_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qk::classicnr

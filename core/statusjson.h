// The status snapshot as JSON text: the shape `xelbdevmgrx status --json`
// prints, documented field by field in the README. "version" names the
// shape; fields are only ever added to a version, never renamed or removed.
#pragma once

#include <string>

#include "core/bridgestatus.h"

constexpr int kStatusJsonVersion = 1;

// One JSON object on one line (no line feed). Any thread.
std::string statusJsonText(const BridgeStatus& status);
// The JSON name of a counter ("host_bytes_in").
const char* statusCounterName(Counter counter);
// A counter's label for a person ("host link bytes in"): the status text and
// the status window's details.
const char* statusCounterLabel(Counter counter);

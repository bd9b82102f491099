// The program driver: start-up, one play run per track-range argument,
// shutdown.
#pragma once
#include <stdint.h>

#include "../platform/text.h"

struct TrackRange {
    int32_t first;
    int32_t last;  // below first: to the end of the disc
};

TrackRange ParseTrackArgument(const Text& arg);
// The number conversion of track arguments: blanks, an optional sign, then
// decimal digits or "$" and hexadecimal digits. Returns false (value 0) when
// the text is not such a number.
bool ConvertNumber(const Text& text, int32_t& value);
// The "tracks F-L" announcement line (without the line break).
void TrackAnnouncement(const TrackRange& range, Text& line);

// Clock keeping: the DOS clock against the CMOS real-time clock, and the
// release of the time slice to a multitasking host.
#pragma once
#include <stdint.h>

// Sets the DOS date and time from the CMOS clock when the two times of day
// differ by more than limit seconds.
void CheckClock(int32_t limit);
// INT 2Fh 1680h; true when the host took the rest of the time slice.
bool ReleaseTimeSlice();

// The machine's calendar: the DOS clock (date kept by DOS, time of day from
// the BIOS tick count) and the CMOS real-time clock, both started from
// VPC_CLOCK; VPC_CMOS_AHEAD makes the CMOS clock run that many seconds ahead.
#pragma once
#include <stdint.h>

namespace vpc {

struct ClockDate {
    int year, month, day, weekday;
};
struct ClockTime {
    int hour, minute, second, hundredths;
};

void ClockInstall();
long ClockStartSecondsOfDay();
ClockDate DosDate();
ClockTime DosTime();
bool SetDosDate(int year, int month, int day);
bool SetDosTime(int hour, int minute, int second, int hundredths);

}  // namespace vpc

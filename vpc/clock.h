// The machine's calendar: the DOS clock (date kept by DOS, time of day from
// the BIOS tick count) and the CMOS real-time clock, both started from
// VPC_CLOCK; VPC_CMOS_AHEAD makes the CMOS clock run that many seconds ahead,
// VPC_CMOS_STUCK=1 leaves it stuck in its update cycle (status A bit 7 set).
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

// The CMOS real-time clock (ports 70h/71h) and the DOS calendar beside it.
#include <stdio.h>

#include <string>

#include "bcd.h"
#include "clock.h"
#include "devices.h"
#include "machine.h"

namespace vpc {

namespace {

constexpr uint32_t kTicksPerDay = 0x1800B0;
constexpr Nanos kUpdateWindow = 244 * kMicro;  // status A bit 7 before each second ends

// Days since 1970-01-01 of a civil date, and back.
long DaysFromCivil(int y, int m, int d) {
    // Counting the year from March puts the leap day last, so month lengths follow one formula:
    // January and February belong to the year before. 1970-01-01 becomes year 1969, day 306 of it,
    // and the total of 719468 cancels to 0.
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

ClockDate CivilFromDays(long z) {
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    // Takes out the leap days already passed in the 400-year era, so that dividing by 365 gives
    // the year. Day 135080 of an era gives 134991 / 365 = 369.
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    int d = (int)(doy - (153 * mp + 2) / 5 + 1);
    int m = (int)(mp < 10 ? mp + 3 : mp - 9);
    ClockDate out;
    out.year = (int)(y + (m <= 2));
    out.month = m;
    out.day = d;
    out.weekday = (int)((z - 719468 + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    return out;
}

// Two calendars share this state: the CMOS clock is computed from startDay and startSecond at each
// read, while dosDay is a stored date that moves on its own.
struct ClockState {
    long startDay = 0;         // days since 1970 at virtual time 0
    long startSecond = 0;      // second of that day
    long dosDay = 0;           // DOS's date
    long cmosAhead = 0;        // seconds the CMOS clock leads virtual time
    bool stuck = false;        // a failed clock that never leaves its update cycle
    uint8_t index = 0;
    uint8_t statusB = 0x02;    // 24-hour, BCD
    uint64_t cmosReads = 0;
    uint64_t dateSets = 0, timeSets = 0;
};

ClockState clk;

// Status B bit 2 picks the form: 59 is returned as 3Bh in binary or 59h in BCD.
uint8_t Encode(int v) { return (clk.statusB & 0x04) ? (uint8_t)v : Bcd((uint32_t)v); }

uint8_t CmosRead(uint8_t reg) {
    Nanos now = Now();
    long long total = (long long)clk.startDay * 86400 + clk.startSecond + clk.cmosAhead + (long long)(now / kSecond);
    long day = (long)(total / 86400);
    int sod = (int)(total % 86400);
    ClockDate d = CivilFromDays(day);
    int hour = sod / 3600, minute = sod / 60 % 60, second = sod % 60;
    switch (reg) {
        case 0x00: return Encode(second);
        case 0x02: return Encode(minute);
        case 0x04:
            if (clk.statusB & 0x02) return Encode(hour);
            {
                // Hours 0 and 12 both show as 12, and bit 7 marks the afternoon. In BCD, midnight
                // reads 12h, noon 92h and 13:00 81h.
                int h12 = hour % 12 == 0 ? 12 : hour % 12;
                return (uint8_t)(Encode(h12) | (hour >= 12 ? 0x80 : 0));
            }
        case 0x06: return Encode(d.weekday + 1);
        case 0x07: return Encode(d.day);
        case 0x08: return Encode(d.month);
        case 0x09: return Encode(d.year % 100);
        // The digits change on the whole second, so a program that finds bit 7 clear still has at
        // least 244 microseconds to read them consistently.
        case 0x0A: return (uint8_t)(0x26 | (clk.stuck || (now % kSecond) >= kSecond - kUpdateWindow ? 0x80 : 0));
        case 0x0B: return clk.statusB;
        case 0x0D: return 0x80;  // battery good
        // The century stays BCD even when status B selects binary: 2026 gives 20h.
        case 0x32: return Bcd(d.year / 100);
        default: return 0;
    }
}

long ParseClock(const std::string& s, long& secondOfDay) {
    int y, mo, d, h, mi, sec;
    char tail;
    bool digits = s.size() == 19 && s.find_first_not_of("0123456789-: ") == std::string::npos;  // no sign, no overflow
    // The trailing %c catches leftover text: a seventh conversion makes the count differ from 6,
    // and the setting is refused.
    if (!digits || sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 6 || y < 1980 ||
        y > 2099 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59)
        MachineError("VPC_CLOCK must be 'YYYY-MM-DD HH:MM:SS' from 1980 to 2099: " + s);
    secondOfDay = h * 3600L + mi * 60L + sec;
    return DaysFromCivil(y, mo, d);
}

uint32_t Ticks() { return Read32(kBiosTickCount); }

// Moves the BIOS midnight flag into the DOS date. Clearing it makes each rollover count once,
// whichever of DosDate and DosTime asks first.
void TakeMidnight() {
    if (Read8(0x470)) {
        Write8(0x470, 0);
        clk.dosDay++;
    }
}

}  // namespace

void ClockInstall() {
    // Starts from fresh state, so counters, register index and an earlier DOS date don't carry
    // over.
    clk = ClockState();
    clk.startDay = ParseClock(Setting("VPC_CLOCK", "2026-12-22 13:00:00"), clk.startSecond);
    clk.dosDay = clk.startDay;
    clk.cmosAhead = SettingInt("VPC_CMOS_AHEAD", 0, -3000000000L, 3000000000L);  // about 95 years either way
    clk.stuck = SettingInt("VPC_CMOS_STUCK", 0, 0, 1) != 0;
    std::string mode = Setting("VPC_CMOS_MODE", "bcd24");
    if (mode == "bcd24") clk.statusB = 0x02;
    else if (mode == "bcd12") clk.statusB = 0x00;
    else if (mode == "bin24") clk.statusB = 0x06;
    else if (mode == "bin12") clk.statusB = 0x04;
    else MachineError("VPC_CMOS_MODE must be bcd24, bcd12, bin24 or bin12");
    MapPorts(
        0x70, 0x71,
        [](uint16_t port) -> uint8_t {
            if (port == 0x70) return 0xFF;
            clk.cmosReads++;
            return CmosRead(clk.index);
        },
        [](uint16_t port, uint8_t v) {
            // Bit 7 of port 70h is the NMI mask, not part of the index. Writes to 71h are dropped,
            // so the mode chosen above stays fixed.
            if (port == 0x70) clk.index = v & 0x7F;
        });
}

void CmosReport() {
    ReportCounter("cmos_reads", clk.cmosReads);
    ReportCounter("dos_date_sets", clk.dateSets);
    ReportCounter("dos_time_sets", clk.timeSets);
}

long ClockStartSecondsOfDay() { return clk.startSecond; }

ClockDate DosDate() {
    TakeMidnight();
    return CivilFromDays(clk.dosDay);
}

ClockTime DosTime() {
    TakeMidnight();
    uint32_t t = Ticks();
    // Needs 64 bits, as the product outgrows 32. Half a day, 786520 ticks, gives 4320000
    // hundredths, or 12:00:00.00.
    long long hs = (long long)t * 8640000LL / kTicksPerDay;  // hundredths since midnight
    ClockTime out;
    out.hour = (int)(hs / 360000);
    out.minute = (int)(hs / 6000 % 60);
    out.second = (int)(hs / 100 % 60);
    out.hundredths = (int)(hs % 100);
    return out;
}

bool SetDosDate(int year, int month, int day) {
    if (year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    long days = DaysFromCivil(year, month, day);
    // A day past the month's end spills into the next: 30 February 2026 comes back as 2 March, so
    // it is refused before dosDay changes.
    if (CivilFromDays(days).month != month) return false;
    clk.dosDay = days;
    clk.dateSets++;
    return true;
}

bool SetDosTime(int hour, int minute, int second, int hundredths) {
    if (hour > 23 || minute > 59 || second > 59 || hundredths > 99) return false;
    long long hs = ((hour * 60LL + minute) * 60 + second) * 100 + hundredths;
    // The inverse of DosTime, rounding down to a whole tick. Only the BIOS count moves; the CMOS
    // clock keeps its own time.
    Write32(kBiosTickCount, (uint32_t)(hs * kTicksPerDay / 8640000LL));
    clk.timeSets++;
    return true;
}

}  // namespace vpc

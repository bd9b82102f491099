#include "clock.h"

#include "../platform/platform.h"

namespace {

constexpr uint16_t CmosIndexPort = 0x70;
constexpr uint16_t CmosDataPort = 0x71;

constexpr uint8_t CmosSeconds = 0x00;
constexpr uint8_t CmosMinutes = 0x02;
constexpr uint8_t CmosHours = 0x04;
constexpr uint8_t CmosHoursPm = 0x80;
constexpr uint8_t CmosDay = 0x07;
constexpr uint8_t CmosMonth = 0x08;
constexpr uint8_t CmosYear = 0x09;
constexpr uint8_t CmosStatusA = 0x0A;
constexpr uint8_t StatusAUpdating = 0x80;
constexpr uint8_t CmosStatusB = 0x0B;
constexpr uint8_t StatusBBinary = 0x04;
constexpr uint8_t StatusB24Hour = 0x02;
constexpr uint8_t CmosCentury = 0x32;

// The update cycle keeps status A bit 7 set for at most about 2 ms (244 us
// of warning and the update itself); one poll takes about 3 us on the ISA
// bus, so 4096 polls are far beyond any working clock. A clock that stays
// in its update longer is broken and is left alone for this pass.
constexpr uint16_t UpdateWaitPolls = 4096;

// Reading the whole correction set again until two readings agree; more
// disagreements than this mean the clock is changing under us.
constexpr uint8_t SnapshotAttempts = 4;

uint8_t ReadCmos(uint8_t reg) {
    OutPortB(CmosIndexPort, (uint8_t)(reg & 0x7F));
    IoDelay();
    return InPortB(CmosDataPort);
}

bool WaitForUpdateEnd() {
    for (uint16_t i = 0; i < UpdateWaitPolls; i++)
        if ((ReadCmos(CmosStatusA) & StatusAUpdating) == 0) return true;
    return false;
}

uint8_t FromBcd(uint8_t v) { return (uint8_t)((v >> 4) * 10 + (v & 15)); }

uint8_t Decode(uint8_t v, uint8_t statusB) { return (statusB & StatusBBinary) ? v : FromBcd(v); }

// In the 12-hour format 12 AM is midnight (12h) and 12 PM noon (92h), so
// the hour counts modulo 12 before the PM flag adds 12.
uint8_t DecodeHours(uint8_t v, uint8_t statusB) {
    uint8_t hour = Decode((uint8_t)(v & ~CmosHoursPm), statusB);
    if ((statusB & StatusB24Hour) == 0) hour = (uint8_t)(hour % 12);
    if (v & CmosHoursPm) hour = (uint8_t)((hour + 12) % 24);
    return hour;
}

bool ReadField(uint8_t reg, uint8_t& value) {
    if (!WaitForUpdateEnd()) return false;
    uint8_t statusB = ReadCmos(CmosStatusB);
    value = Decode(ReadCmos(reg), statusB);
    return true;
}

bool ReadHours(uint8_t& hour) {
    if (!WaitForUpdateEnd()) return false;
    uint8_t v = ReadCmos(CmosHours);
    hour = DecodeHours(v, ReadCmos(CmosStatusB));
    return true;
}

bool CmosTimeOfDay(int32_t& seconds) {
    uint8_t h, m, s;
    if (!ReadHours(h) || !ReadField(CmosMinutes, m) || !ReadField(CmosSeconds, s)) return false;
    seconds = ((int32_t)h * 60 + m) * 60 + s;
    return true;
}

int32_t DosTimeOfDay() {
    Regs r = {};
    r.ax = 0x2C00;
    Interrupt(0x21, r);
    return ((int32_t)HighByte(r.cx) * 60 + LowByte(r.cx)) * 60 + HighByte(r.dx);
}

// The registers of one correction, read in this order after status B.
const uint8_t CorrectionRegisters[] = {CmosStatusB, CmosYear, CmosCentury, CmosMonth,
                                       CmosDay,     CmosHours, CmosMinutes, CmosSeconds};
constexpr uint8_t CorrectionCount = sizeof CorrectionRegisters;

bool ReadCorrectionOnce(uint8_t raw[CorrectionCount]) {
    if (!WaitForUpdateEnd()) return false;
    for (uint8_t i = 0; i < CorrectionCount; i++) raw[i] = ReadCmos(CorrectionRegisters[i]);
    return true;
}

// The date and time as one consistent set: an update (or an interrupt that
// lasts past one) between two of the reads would otherwise mix fields of two
// different seconds, e.g. the old year with the new month at New Year.
bool ReadCorrection(uint8_t raw[CorrectionCount]) {
    if (!ReadCorrectionOnce(raw)) return false;
    for (uint8_t attempt = 0; attempt < SnapshotAttempts; attempt++) {
        uint8_t again[CorrectionCount];
        if (!ReadCorrectionOnce(again)) return false;
        bool same = true;
        for (uint8_t i = 0; i < CorrectionCount; i++) {
            if (raw[i] != again[i]) same = false;
            raw[i] = again[i];
        }
        if (same) return true;
    }
    return false;
}

}  // namespace

void CheckClock(int32_t limit) {
    int32_t cmos;
    if (!CmosTimeOfDay(cmos)) return;
    int32_t diff = DosTimeOfDay() - cmos;
    if (diff < 0) diff = -diff;
    if (diff <= limit) return;

    uint8_t raw[CorrectionCount];
    if (!ReadCorrection(raw)) return;
    uint8_t statusB = raw[0];
    uint16_t year = (uint16_t)(FromBcd(raw[2]) * 100 + Decode(raw[1], statusB));

    Regs r = {};
    r.ax = 0x2B00;
    r.cx = year;
    r.dx = MakeWord(Decode(raw[3], statusB), Decode(raw[4], statusB));
    Interrupt(0x21, r);

    r = Regs();
    r.ax = 0x2D00;
    r.cx = MakeWord(DecodeHours(raw[5], statusB), Decode(raw[6], statusB));
    r.dx = MakeWord(Decode(raw[7], statusB), 0);
    Interrupt(0x21, r);
}

bool ReleaseTimeSlice() {
    Regs r = {};
    r.ax = 0x1680;
    Interrupt(0x2F, r);
    return LowByte(r.ax) == 0;
}

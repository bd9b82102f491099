/*
 * Switches SmartDrv's read and write caches off drive by drive and later turns back on those that
 * were on before. SuspendSmartDrv records each drive's status in SmartDrvSavedStatus, and
 * ResumeSmartDrv works from that record, so the two belong in this order. Both print their
 * progress and do nothing when SmartDrv does not answer.
 */
#include "smartdrv.h"

#include "../platform/dosapi.h"
#include "../platform/platform.h"

// Starting at FFh means that a resume without an earlier suspend switches no drive.
uint8_t SmartDrvSavedStatus[26] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

constexpr uint16_t SmartDrvFunction = 0x4A10;
constexpr uint16_t SmartDrvAnswer = 0xBABE;
constexpr uint8_t DriveCount = 26;

// A fresh register record per call: SmartDrv changes BP and others.
Regs SmartDrvCall(uint16_t bx) {
    Regs r = {};
    r.ax = SmartDrvFunction;
    r.bx = bx;
    return r;
}

// Leaves the parenthesis open; the caller prints the cache letters and closes it, as in "c(wr) ".
void PrintDriveLetter(uint8_t drive) {
    char s[3] = {(char)('a' + drive), '(', 0};
    WriteChars(s);
}

// Sets a cache with the subfunction, then asks again whether the bit now
// reads as wanted; prints the letter or the complaint.
void SwitchCache(uint8_t drive, uint8_t subfunction, uint8_t bit, bool wantOff, const char* letter,
                 const char* complaint) {
    SmartDrvDriveCache(drive, subfunction);
    bool off = (SmartDrvDriveCache(drive, SmartDrvQuery) & bit) != 0;
    WriteChars(off == wantOff ? letter : complaint);
}

}  // namespace

bool SmartDrvInstalled() {
    Regs r = SmartDrvCall(0x0000);
    r.cx = 0xEBAB;
    Interrupt(0x2F, r);
    return r.ax == SmartDrvAnswer;
}

void SmartDrvFlush() {
    Regs r = SmartDrvCall(0x0001);
    Interrupt(0x2F, r);
}

void SmartDrvReset() {
    Regs r = SmartDrvCall(0x0002);
    Interrupt(0x2F, r);
}

// The drive goes in BP, counted from 0 = A:, and the status comes back in the low byte of DX.
uint8_t SmartDrvDriveCache(uint8_t drive, uint8_t subfunction) {
    Regs r = SmartDrvCall(0x0003);
    r.bp = drive;
    r.dx = subfunction;
    Interrupt(0x2F, r);
    return r.ax == SmartDrvAnswer ? LowByte(r.dx) : 0xFF;
}

void SuspendSmartDrv() {
    if (!SmartDrvInstalled()) return;
    WriteChars("Disabling SmartDrv: ");
    // The flush has to precede the reset and the switching, so that delayed writes reach the disk
    // first.
    SmartDrvFlush();
    SmartDrvReset();
    for (uint8_t drive = 0; drive < DriveCount; drive++) {
        uint8_t status = SmartDrvDriveCache(drive, SmartDrvQuery);
        // Saved before anything is switched, since a later query would show the caches as already
        // off.
        SmartDrvSavedStatus[drive] = status;
        if (status == 0xFF) continue;
        PrintDriveLetter(drive);
        // A cache that is already off is skipped: status 40h has writing off, so just reading is
        // disabled and "c(r) " is printed for drive 2.
        if ((status & SmartDrvWriteOff) == 0)
            SwitchCache(drive, SmartDrvDisableWrite, SmartDrvWriteOff, true, "w", "error disabling write cache");
        if ((status & SmartDrvReadOff) == 0)
            SwitchCache(drive, SmartDrvDisableRead, SmartDrvReadOff, true, "r", "error disabling read cache");
        WriteChars(") ");
    }
    WriteLine("done");
}

void ResumeSmartDrv() {
    if (!SmartDrvInstalled()) return;
    WriteChars("Enabling SmartDrv: ");
    for (uint8_t drive = 0; drive < DriveCount; drive++) {
        // Uses the saved status, not the current one, so a cache the user had switched off stays
        // off.
        uint8_t status = SmartDrvSavedStatus[drive];
        if (status == 0xFF) continue;
        PrintDriveLetter(drive);
        if ((status & SmartDrvReadOff) == 0)
            SwitchCache(drive, SmartDrvEnableRead, SmartDrvReadOff, false, "r", "error enabling read cache");
        if ((status & SmartDrvWriteOff) == 0)
            SwitchCache(drive, SmartDrvEnableWrite, SmartDrvWriteOff, false, "w", "error enabling write cache");
        WriteChars(") ");
    }
    WriteLine("done");
}

// Disk cache suspension: SmartDrv's read and write caching switched off for
// the play runs and restored afterwards (INT 2Fh AX=4A10h).
#pragma once
#include <stdint.h>

// Each drive's cache status byte (index 0 = A:) as SmartDrv reported it when
// the caches were suspended; FFh = no saved status, the drive is left alone.
extern uint8_t SmartDrvSavedStatus[26];

// Cache status byte bits: the cache is off when its bit is set.
constexpr uint8_t SmartDrvReadOff = 0x80;
constexpr uint8_t SmartDrvWriteOff = 0x40;

// SmartDrvDriveCache subfunctions.
constexpr uint8_t SmartDrvQuery = 0;
constexpr uint8_t SmartDrvEnableRead = 1;
constexpr uint8_t SmartDrvDisableRead = 2;
constexpr uint8_t SmartDrvEnableWrite = 3;
constexpr uint8_t SmartDrvDisableWrite = 4;

bool SmartDrvInstalled();
void SmartDrvFlush();
void SmartDrvReset();
// The drive's cache status byte after the subfunction, or FFh when SmartDrv
// did not answer for the drive.
uint8_t SmartDrvDriveCache(uint8_t drive, uint8_t subfunction);

void SuspendSmartDrv();
void ResumeSmartDrv();

// CD-ROM access through MSCDEX: device requests, drive selection, the
// version check, the table of contents and track-to-sector conversion.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "../platform/platform.h"

// ---- device requests ----
struct __attribute__((packed)) RequestHeader {
    uint8_t Length;
    uint8_t Subunit;
    uint8_t Command;
    uint16_t Status;
    uint8_t Reserved[8];
    uint8_t MediaOrAddressing;  // 13: media descriptor (IOCTL) or addressing mode (READ LONG)
    FarPtr Transfer;            // 14: control block or destination
    uint16_t Count;             // 18: control block length or sectors
    uint32_t Start;             // 20: starting sector (READ LONG); IOCTL: 2 bytes 0 + 2 of the 4 at 22
    uint8_t ReadMode;           // 24
    uint8_t InterleaveSize;     // 25
    uint8_t InterleaveSkip;     // 26
};
static_assert(sizeof(RequestHeader) == 27, "READ LONG header is 27 bytes");
static_assert(offsetof(RequestHeader, Status) == 3, "");
static_assert(offsetof(RequestHeader, MediaOrAddressing) == 13, "");
static_assert(offsetof(RequestHeader, Transfer) == 14, "");
static_assert(offsetof(RequestHeader, Count) == 18, "");
static_assert(offsetof(RequestHeader, Start) == 20, "");
static_assert(offsetof(RequestHeader, ReadMode) == 24, "");
// The bytes of a READ LONG request header (the open range allocates one).
constexpr uint8_t ReadLongHeaderLength = sizeof(RequestHeader);

constexpr uint16_t StatusError = 0x8000;
constexpr uint16_t StatusBusy = 0x0200;
constexpr uint16_t StatusDone = 0x0100;

extern uint16_t RequestStatus;
struct DriverEntryPoints {
    FarPtr Strategy;
    FarPtr Interrupt;
};
extern DriverEntryPoints DriverEntry;

// A Red Book address as it stands in control blocks: frame, second, minute.
struct RedBook {
    uint8_t Frame, Second, Minute;
};

uint8_t MscdexDriveCount(uint8_t& firstLetter);
void MscdexVersion(uint8_t& major, uint8_t& minor);
uint8_t CdDriveLetter(uint8_t index);
uint16_t SendDeviceRequest(FarPtr header);
void CdIoctlInput(FarPtr block, uint16_t length);
void CdIoctlOutput(FarPtr block, uint16_t length);
uint32_t CdDeviceStatus();
uint8_t CdMediaChanged();
void CdAudioDiskInfo(uint8_t& lowest, uint8_t& highest, RedBook& leadOut);
void CdAudioTrackInfo(uint8_t track, RedBook& start, uint8_t& control);
void CdQChannelInfo(uint8_t info[8]);
bool CdAudioStatus(uint16_t& status, uint32_t& start, uint32_t& end);
void CdAudioChannelInfo(uint8_t values[8]);
void CdAudioChannelControl(const uint8_t values[8]);
void CdStopAudio();
void CdStopUnlessPaused();
// READ LONG in raw mode through the open range's ReadRequest (allocated by
// the disc open); true when bit 15 of the status is clear.
bool CdReadLong(FarPtr dest, uint32_t sector, uint16_t count);
extern FarPtr ReadRequest;

// ---- drive, disc and track information ----
struct DiscTocRecord {
    uint8_t LowestTrack, HighestTrack;
    uint32_t LeadOutFrames;
    uint32_t TrackStart[100];  // indexed by track number 1..99
    uint8_t TrackControl[100]; // the control byte of each track; 40h = data
};

// The Red Book frame of HSG sector 0: a frame number less this is the disc
// address a READ LONG takes.
constexpr uint32_t LeadInFrames = 150;
constexpr uint8_t DataTrackControl = 0x40;

extern uint8_t CdDriveCount;
extern uint8_t SelectedDrive;
extern bool AudioDiscFound;
extern uint16_t FirstAudioTrack;
extern bool TocValid;
extern DiscTocRecord DiscToc;

void InitCdAccess();
void SelectCdDrive();
bool CheckMscdex(bool checkVersion);
void ReadToc();
void FindAudioTracks();
// False (and no output written) when the precondition fails. The start is
// the track's disc address (HSG sector), as READ LONG takes it.
bool TrackSectors(uint8_t track, uint32_t& start, uint32_t& length, uint32_t& toEnd);
uint32_t MsfToFrames(uint8_t minute, uint8_t second, uint8_t frame);

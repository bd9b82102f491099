// MSCDEX device requests, drive selection, the version check, the table of
// contents and track-to-sector conversion.
#include "cdrom.h"

#include "../config/settings.h"
#include "../platform/text.h"
#include "../platform/dosapi.h"

uint16_t RequestStatus = 0;
DriverEntryPoints DriverEntry = {};
FarPtr ReadRequest = {0, 0};

uint8_t CdDriveCount = 0;
uint8_t SelectedDrive = 0;
bool AudioDiscFound = false;
uint16_t FirstAudioTrack = 0;
bool TocValid = false;
DiscTocRecord DiscToc = {};

namespace {

constexpr uint8_t CmdIoctlInput = 3;
constexpr uint8_t CmdIoctlOutput = 12;
constexpr uint8_t CmdReadLong = 128;
constexpr uint8_t CmdStopAudio = 133;
constexpr uint8_t IoctlHeaderLength = 26;
constexpr uint8_t StopHeaderLength = 13;
constexpr uint8_t PausedBit = 0x01;

// A drive that keeps answering "changed" (or "don't know") would hold the
// disc open for ever; after this many answers the disc counts as unreadable.
constexpr uint16_t MediaChangeQueries = 100;
constexpr uint8_t MediaNotChanged = 1, MediaUnknown = 0;
constexpr uint16_t StatusCodeMask = 0x00FF;
constexpr uint16_t ErrorDiscChanged = 0x0F;  // the driver's "invalid disk change"

// Conventional memory for the request headers and control blocks other than
// READ LONG's: a header at 0 and a control block at 32.
constexpr uint16_t ScratchBytes = 48;
constexpr uint16_t ScratchBlockOffset = 32;
FarPtr scratch = {0, 0};

FarPtr Scratch() {
    if (IsNull(scratch)) scratch = HeapAlloc(ScratchBytes);
    return scratch;
}

bool Failed() { return (RequestStatus & StatusError) != 0; }

void SendHeader(FarPtr where, uint8_t length, uint8_t command, FarPtr transfer, uint16_t count) {
    RequestHeader h = {};
    h.Length = length;
    h.Subunit = Settings.CdSubunit;
    h.Command = command;
    h.Transfer = transfer;
    h.Count = count;
    CopyToFar(where, &h, length);
    SendDeviceRequest(where);
}

// Sends an IOCTL INPUT control block: bytes holds the block's inputs on the
// way in (zero elsewhere) and the block as the driver left it on the way out.
void ControlInput(uint8_t* bytes, uint8_t length) {
    FarPtr block = FarAdd(Scratch(), ScratchBlockOffset);
    CopyToFar(block, bytes, length);
    CdIoctlInput(block, length);
    CopyFromFar(bytes, block, length);
}

uint32_t Dword(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint32_t RedBookFrames(const RedBook& a) { return MsfToFrames(a.Minute, a.Second, a.Frame); }

}  // namespace

uint8_t MscdexDriveCount(uint8_t& firstLetter) {
    Regs r = {};
    r.ax = 0x1500;
    Interrupt(0x2F, r);
    firstLetter = LowByte(r.cx);
    return LowByte(r.bx);
}

void MscdexVersion(uint8_t& major, uint8_t& minor) {
    Regs r = {};
    r.ax = 0x150C;
    Interrupt(0x2F, r);
    major = HighByte(r.bx);
    minor = LowByte(r.bx);
}

// The 256-byte list goes through the DOS transfer buffer, which is
// conventional memory meant for exactly this.
uint8_t CdDriveLetter(uint8_t index) {
    FarPtr list = TransferBuffer();
    FillBytes32(list, 256, 0);
    Regs r = {};
    r.ax = 0x150D;
    r.es = list.seg;
    r.bx = list.off;
    Interrupt(0x2F, r);
    return PeekB(FarAdd(list, index));
}

uint16_t SendDeviceRequest(FarPtr header) {
    Regs r = {};
    r.es = header.seg;
    r.bx = header.off;
    if (Settings.DirectDriverCall != 0 && !IsNull(DriverEntry.Strategy)) {
        FarCall(DriverEntry.Strategy, r, false);
        r = Regs();
        r.es = header.seg;
        r.bx = header.off;
        FarCall(DriverEntry.Interrupt, r, false);
    } else {
        r.ax = 0x1510;
        r.cx = SelectedDrive;
        Interrupt(0x2F, r);
    }
    RequestStatus = PeekW(FarAdd(header, 3));
    return RequestStatus;
}

void CdIoctlInput(FarPtr block, uint16_t length) {
    SendHeader(Scratch(), IoctlHeaderLength, CmdIoctlInput, block, length);
}

void CdIoctlOutput(FarPtr block, uint16_t length) {
    SendHeader(Scratch(), IoctlHeaderLength, CmdIoctlOutput, block, length);
}

uint32_t CdDeviceStatus() {
    uint8_t b[5] = {6};
    ControlInput(b, sizeof b);
    return Dword(b + 1);
}

uint8_t CdMediaChanged() {
    uint8_t b[2] = {9};
    ControlInput(b, sizeof b);
    return b[1];
}

void CdAudioDiskInfo(uint8_t& lowest, uint8_t& highest, RedBook& leadOut) {
    uint8_t b[7] = {10};
    ControlInput(b, sizeof b);
    lowest = b[1];
    highest = b[2];
    leadOut.Frame = b[3];
    leadOut.Second = b[4];
    leadOut.Minute = b[5];
}

void CdAudioTrackInfo(uint8_t track, RedBook& start, uint8_t& control) {
    uint8_t b[7] = {11, track};
    ControlInput(b, sizeof b);
    start.Frame = b[2];
    start.Second = b[3];
    start.Minute = b[4];
    control = b[6];
}

void CdQChannelInfo(uint8_t info[8]) {
    uint8_t b[11] = {12, 1, 0, 0};
    ControlInput(b, sizeof b);
    info[0] = (uint8_t)((b[2] >> 4) * 10 + (b[2] & 15));
    for (uint8_t i = 0; i < 7; i++) info[1 + i] = b[4 + i];
}

bool CdAudioStatus(uint16_t& status, uint32_t& start, uint32_t& end) {
    if (!AudioDiscFound) return false;
    uint8_t b[11] = {15};
    ControlInput(b, sizeof b);
    status = (uint16_t)(b[1] | (b[2] << 8));
    start = Dword(b + 3);
    end = Dword(b + 7);
    return true;
}

void CdAudioChannelInfo(uint8_t values[8]) {
    uint8_t b[9] = {4};
    ControlInput(b, sizeof b);
    for (uint8_t i = 0; i < 8; i++) values[i] = b[1 + i];
}

void CdAudioChannelControl(const uint8_t values[8]) {
    uint8_t b[9] = {3};
    for (uint8_t i = 0; i < 8; i++) b[1 + i] = values[i];
    FarPtr block = FarAdd(Scratch(), ScratchBlockOffset);
    CopyToFar(block, b, sizeof b);
    CdIoctlOutput(block, sizeof b);
}

void CdStopAudio() {
    FarPtr none = {0, 0};
    SendHeader(Scratch(), StopHeaderLength, CmdStopAudio, none, 0);
}

void CdStopUnlessPaused() {
    uint16_t status;
    uint32_t start, end;
    if (!CdAudioStatus(status, start, end)) return;
    if ((status & PausedBit) == 0) CdStopAudio();
}

bool CdReadLong(FarPtr dest, uint32_t sector, uint16_t count) {
    RequestHeader h = {};
    h.Length = ReadLongHeaderLength;
    h.Subunit = Settings.CdSubunit;
    h.Command = CmdReadLong;
    h.MediaOrAddressing = 0;  // HSG
    h.Transfer = dest;
    h.Count = count;
    h.Start = sector;
    h.ReadMode = 1;  // raw
    // Without an open range there is no ReadRequest; the scratch header
    // keeps the driver from writing a status into the vector table at 0:0.
    FarPtr where = IsNull(ReadRequest) ? Scratch() : ReadRequest;
    CopyToFar(where, &h, ReadLongHeaderLength);
    SendDeviceRequest(where);
    return !Failed();
}

// ---- drive, disc and track information ----

void InitCdAccess() {
    Scratch();  // taken first, so that it sits below everything else on the heap
    uint8_t first;
    CdDriveCount = MscdexDriveCount(first);
    SelectedDrive = first;
    SelectCdDrive();
    Settings.SelectCdDriveHook = SelectCdDrive;
}

void SelectCdDrive() {
    if (CdDriveCount == 0) return;
    if (Settings.CdSubunit < CdDriveCount) {
        SelectedDrive = CdDriveLetter(Settings.CdSubunit);
        if (Settings.CdSubunit != 0) {
            Text t;
            SetText(t, "CD drive ");
            AppendChar(t, (char)('A' + SelectedDrive));
            AppendChars(t, ": is selected.");
            WriteLn();
            WriteText(t);
            WriteLn();
        }
    } else {
        Text t;
        SetText(t, "Error - invalid CD subunit number (");
        AppendUnsigned(t, Settings.CdSubunit, 0);
        AppendChars(t, "). Maximum value is ");
        AppendUnsigned(t, (uint32_t)(CdDriveCount - 1), 0);
        WriteLn();
        WriteText(t);
        WriteLn();
    }
    uint8_t b[5] = {0};
    ControlInput(b, sizeof b);
    FarPtr header = MakeFar((uint16_t)(b[3] | (b[4] << 8)), (uint16_t)(b[1] | (b[2] << 8)));
    // A request that failed or was never served (no done bit, as when MSCDEX
    // lacks 1510h) leaves no address; entries read through it would point
    // anywhere, so requests go through MSCDEX from then on.
    if (Failed() || (RequestStatus & StatusDone) == 0 || IsNull(header)) {
        DriverEntry.Strategy = MakeFar(0, 0);
        DriverEntry.Interrupt = MakeFar(0, 0);
        return;
    }
    DriverEntry.Strategy = MakeFar(header.seg, PeekW(FarAdd(header, 6)));
    DriverEntry.Interrupt = MakeFar(header.seg, PeekW(FarAdd(header, 8)));
}

bool CheckMscdex(bool checkVersion) {
    if (CdDriveCount == 0) return false;
    if (checkVersion) {
        uint8_t major, minor;
        MscdexVersion(major, minor);
        if (major < 2 || (major == 2 && minor < 10)) {
            Text t;
            SetText(t, "Error - MSCDEx version is ");
            AppendUnsigned(t, major, 0);
            AppendChar(t, '.');
            AppendUnsigned(t, minor, 0);
            AppendChars(t, ". Version 2.10+ required.");
            WriteLn();
            WriteText(t);
            WriteLn();
        }
    }
    return true;
}

uint32_t MsfToFrames(uint8_t minute, uint8_t second, uint8_t frame) {
    return (uint32_t)minute * 4500u + (uint32_t)second * 75u + frame;
}

namespace {

// Track numbers index TrackStart[1..99]; a driver that reports others is
// faulty, and its disc is not taken as an audio disc.
bool TrackNumbersFit(uint8_t lowest, uint8_t highest) { return lowest >= 1 && highest <= 99; }

}  // namespace

void FindAudioTracks() {
    AudioDiscFound = false;
    uint8_t lowest, highest;
    RedBook leadOut;
    CdAudioDiskInfo(lowest, highest, leadOut);
    if (Failed() || lowest > highest || !TrackNumbersFit(lowest, highest)) return;
    for (uint8_t t = lowest; t <= highest; t++) {
        RedBook start;
        uint8_t control;
        CdAudioTrackInfo(t, start, control);
        if (Failed()) continue;
        if ((control & DataTrackControl) == 0) {
            AudioDiscFound = true;
            FirstAudioTrack = t;
            return;
        }
    }
}

void ReadToc() {
    // The first request after a disc change can fail with the disc-changed
    // error; the change is then known, and the table is read once more.
    for (bool again = true;; again = false) {
        for (uint16_t asked = 0;;) {
            uint8_t media = CdMediaChanged();
            // A drive that answers "don't know" cannot tell any better by
            // being asked again; the table is read afresh in any case.
            if (Failed() || media == MediaNotChanged || media == MediaUnknown) break;
            if (++asked == MediaChangeQueries) {  // unreadable: the earlier table stays
                AudioDiscFound = false;
                return;
            }
        }
        FindAudioTracks();
        if (again && Failed() && (RequestStatus & StatusCodeMask) == ErrorDiscChanged) continue;
        break;
    }
    if (Failed() || !AudioDiscFound) return;
    uint8_t lowest, highest;
    RedBook leadOut;
    CdAudioDiskInfo(lowest, highest, leadOut);
    if (Failed()) return;
    if (!TrackNumbersFit(lowest, highest)) {  // the answer changed since FindAudioTracks
        AudioDiscFound = false;
        return;
    }
    DiscToc.LeadOutFrames = RedBookFrames(leadOut);
    DiscToc.LowestTrack = lowest;
    DiscToc.HighestTrack = highest;
    TocValid = true;
    for (uint8_t t = lowest; t <= highest; t++) {
        RedBook start;
        uint8_t control;
        CdAudioTrackInfo(t, start, control);
        DiscToc.TrackStart[t] = RedBookFrames(start);
        DiscToc.TrackControl[t] = control;
    }
}

bool TrackSectors(uint8_t track, uint32_t& start, uint32_t& length, uint32_t& toEnd) {
    if (!TocValid) return false;
    // "Don't know" passes: the table was read at this disc open, and such a
    // drive never answers otherwise.
    uint8_t media = CdMediaChanged();
    if (media != MediaNotChanged && media != MediaUnknown) return false;
    if (!AudioDiscFound) return false;
    if (track < 1 || track > 99) return false;  // no TrackStart entry to read
    // The lowest track need not begin at 00:02:00: audio can lie before
    // it, and the drive counts its sectors from 00:02:00 all the same.
    uint32_t first = DiscToc.TrackStart[track];
    start = first - LeadInFrames;
    if (track < DiscToc.HighestTrack)
        length = DiscToc.TrackStart[track + 1] - first;
    else
        length = DiscToc.LeadOutFrames - first;
    toEnd = DiscToc.LeadOutFrames - first;
    return true;
}

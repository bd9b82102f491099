#include "sounddriver.h"

#include "../config/settings.h"
#include "../platform/dosapi.h"

// No driver loaded: nothing uses it until it has been loaded and initialised.
SoundDriverRecord SoundDriver = {
    false, {0, 0}, 0, IniNotGiven, IniNotGiven, IniNotGiven, IniNotGiven, false, {0, 0}, 0, {0, 0},
};

namespace {

// The largest file whose size rounded up to a paragraph fits ImageSize.
constexpr uint32_t kMaxDriverFile = 65520;
// A DigPak .COM image: signature at bytes 3..8, entries at program offsets
// 0200h (initialisation) and 0203h (de-installation), that is image bytes
// 100h and 103h, each a three-byte jump.
constexpr uint16_t kDigPakInit = 0x0200;
constexpr uint16_t kDigPakDeinstall = 0x0203;
constexpr uint16_t kDigPakMinFile = 0x0106;
constexpr uint8_t kDigPakVector = 0x66;

// Bytes of the driver file actually read into the image; the rest of the
// rounded block was never written.
uint16_t fileBytes = 0;

// The heap places blocks on 8-byte boundaries: an unaligned image block is
// given back and an 8-byte filler shifts the next try, as for the cache
// buffers. The fillers go back with the image.
constexpr uint16_t kMaxFillers = 16;
FarPtr fillers[kMaxFillers];
uint16_t fillerCount = 0;

FarPtr AllocImageBlock(uint16_t size) {
    for (;;) {
        FarPtr block = HeapAlloc(size);
        if ((PhysicalAddress(block) & 15u) == 0 || fillerCount == kMaxFillers) return block;
        HeapFree(block, size);
        fillers[fillerCount++] = HeapAlloc(8);
    }
}

bool BeginsWith(const Text& line, const char* key) {
    for (uint8_t i = 0; key[i]; i++)
        if (i >= line.len || line.ch[i] != key[i]) return false;
    return true;
}

void DeleteFirst(Text& line, uint8_t count) {
    if (count > line.len) count = line.len;
    for (uint8_t i = count; i < line.len; i++) line.ch[i - count] = line.ch[i];
    line.len = (uint8_t)(line.len - count);
}

void WriteTextLine(const Text& t) {
    WriteText(t);
    WriteLn();
}

// One DIG.INI line: the driver file name or one of the four hardware values.
void ApplyDigIniLine(Text& line, Text& driverName) {
    if (!PrepareSettingLine(line, false)) return;
    if (BeginsWith(line, "DRIVER")) {
        DeleteFirst(line, 6);
        TrimLeadingBlanks(line);
        CopyText(driverName, line);
        return;
    }
    uint16_t* field = nullptr;
    if (BeginsWith(line, "IO_ADDR"))
        field = &SoundDriver.IniIoAddr;
    else if (BeginsWith(line, "IRQ"))
        field = &SoundDriver.IniIrq;
    else if (BeginsWith(line, "DMA_8_BIT"))
        field = &SoundDriver.IniDma8;
    else if (BeginsWith(line, "DMA_16_BIT"))
        field = &SoundDriver.IniDma16;
    if (!field) return;
    int32_t value;
    if (TakeTrailingNumber(line, value)) *field = (uint16_t)value;
}

void ReadDigIni(const Text& list, Text& driverName) {
    Text name, found;
    SetText(name, "DIG.INI");
    SearchFile(name, list, found);
    if (found.len == 0) {
        WriteLine("Can't find DIG.INI");
        return;
    }
    TextFile f;
    if (!TextOpen(f, found)) {
        Text msg;
        SetText(msg, "Can't open \"");
        AppendText(msg, found);
        AppendChar(msg, '"');
        WriteTextLine(msg);
        return;
    }
    Text line;
    while (TextReadLine(f, line)) ApplyDigIniLine(line, driverName);
    TextClose(f);
}

FarPtr ImageAt(uint16_t offset) { return MakeFar(SoundDriver.Image.seg, offset); }

FarPtr PeekFar(FarPtr p) { return MakeFar(PeekW(FarAdd(p, 2)), PeekW(p)); }

bool ImageHolds(uint16_t offset, const char* letters) {
    for (uint16_t i = 0; letters[i]; i++)
        if (offset + i >= fileBytes || PeekB(ImageAt((uint16_t)(offset + i))) != (uint8_t)letters[i]) return false;
    return true;
}

// The program's segment of a DigPak image: its byte 100h is file byte 0.
uint16_t DigPakProgramSegment() { return (uint16_t)(SoundDriver.Image.seg - 0x10); }

// The platform's far call saves and restores the caller's data segment and
// frame register around the entry, as the driver expects of its caller.
Regs DigPakEntry(uint16_t offset) {
    Regs r = {};
    r.ax = DigPakProgramSegment();
    r.es = SoundDriver.Image.seg;
    FarCall(MakeFar(DigPakProgramSegment(), offset), r, false);
    return r;
}

// INT 66h; the platform's Interrupt keeps BP and DS for the caller.
Regs DigPakInterrupt(uint16_t function, Regs r) {
    r.ax = function;
    Interrupt(kDigPakVector, r);
    return r;
}

Regs CallAilDriver(uint16_t function, Regs r) {
    r.ax = function;
    r.bx = SoundDriver.Handle;
    FarCall(SoundDriver.Entry, r, true);
    return r;
}

Regs CallAilDriver(uint16_t function) { return CallAilDriver(function, Regs()); }

// The environment variable that the driver names configures it: its value
// goes into the header's text area.
void ConfigureFromEnvironment(FarPtr namePtr) {
    char name[256];
    uint16_t n = 0;
    for (uint8_t c; n < 255 && (c = PeekB(FarAdd(namePtr, n))) != 0; n++) name[n] = (char)c;
    name[n] = 0;
    Text value, line;
    GetEnv(name, value);
    SetText(line, "Using ");
    AppendChars(line, name);
    AppendChars(line, " environment variable to configure sound driver.");
    WriteTextLine(line);
    SetText(line, "Current value is \"");
    AppendText(line, value);
    AppendChars(line, "\".");
    WriteTextLine(line);
    if (value.len == 0) return;
    // Only the value's characters go over the driver's own text, without a
    // terminator: the driver format fixes how the area ends. The copy stays
    // inside the image the file filled.
    uint16_t room = (uint16_t)(fileBytes - AilConfigText);
    uint16_t count = value.len < room ? value.len : room;
    CopyToFar(ImageAt(AilConfigText), value.ch, count);
}

void SetIniWord(uint16_t offset, uint16_t value) {
    if (value != IniNotGiven) PokeW(ImageAt(offset), value);
}

void InitAil() {
    SoundDriver.Initialised = false;
    if (!ImageHolds(0, "AIL3DIG")) {
        WriteLn();
        WriteLine("Warning: Invalid driver loaded (no/wrong signature).");
        return;  // not a driver: entering it would run whatever the file holds
    }
    // A file too short for the header, or whose entry lies outside it, is
    // not entered at all: the call would run whatever follows the image.
    if (fileBytes <= AilConfigText) return;
    SoundDriver.Handle = PeekW(ImageAt(AilHandle));
    SoundDriver.Entry = ImageAt(PeekW(ImageAt(AilEntryOffset)));
    if (SoundDriver.Entry.off >= fileBytes) return;
    CallAilDriver(0x0300);
    FarPtr envName = PeekFar(ImageAt(AilEnvName));
    if (!IsNull(envName)) ConfigureFromEnvironment(envName);

    FarPtr table = PeekFar(ImageAt(AilConfigTable));
    uint16_t entries = PeekW(ImageAt(AilConfigCount));
    uint16_t answer = 0;
    int32_t i = -1;
    do {
        if (i < 0) {
            SetIniWord(AilIoAddr, SoundDriver.IniIoAddr);
            SetIniWord(AilIrq, SoundDriver.IniIrq);
            SetIniWord(AilDma8, SoundDriver.IniDma8);
            SetIniWord(AilDma16, SoundDriver.IniDma16);
        } else {
            uint32_t at = (uint32_t)table.off + (uint32_t)i * AilIoConfigSize;
            FarPtr entry = MakeFar((uint16_t)(table.seg + (at >> 4)), (uint16_t)(at & 15));
            uint8_t config[AilIoConfigSize];
            CopyFromFar(config, entry, AilIoConfigSize);
            CopyToFar(ImageAt(AilIoConfig), config, AilIoConfigSize);
        }
        Regs r = CallAilDriver(0x0301);
        SoundDriver.DriverState = MakeFar(r.cx, r.bx);
        if (PeekB(ImageAt(AilConfigText)) != 0) CallAilDriver(0x0303);
        CallAilDriver(0x0304);
        answer = CallAilDriver(0x0305).ax;
        if (answer == 1) break;
        i++;
    } while (i < entries);
    SoundDriver.Initialised = answer == 1;
}

void InitDigPak() {
    // The entries must lie inside the file as well as the signature.
    if (fileBytes < kDigPakMinFile || !ImageHolds(3, "DIGPAK")) return;
    SoundDriver.Initialised = DigPakEntry(kDigPakInit).ax == 0;
}

}  // namespace

bool LoadsSoundDriver() {
    return Settings.UseDigPak != 0 && (Settings.LoadDigPak != 0 || Settings.UseDigPak == 2);
}

bool LoadSoundDriver() {
    if (SoundDriver.Loaded) return false;
    Text list, name, found;
    BuildSearchPath(list);
    SetText(name, "SOUNDRV.COM");
    if (Settings.UseDigPak == 2) ReadDigIni(list, name);
    SearchFile(name, list, found);
    if (found.len == 0) {
        Text msg;
        SetText(msg, "Error: Can't find sound driver ");
        AppendText(msg, name);
        WriteTextLine(msg);
        return false;
    }
    int16_t handle = FileOpen(found);
    if (handle < 0) {
        WriteLine("Error: Failed to open sound driver file");
        return false;
    }
    uint32_t size = FileSize(handle);
    // A larger file does not fit a 16-bit image size: refused rather than
    // loaded in part.
    if (size > kMaxDriverFile) {
        WriteLine("Error: Sound driver file is larger than 65520 bytes");
        FileClose(handle);
        return false;
    }
    uint16_t length = (uint16_t)size;
    SoundDriver.ImageSize = (uint16_t)((length + 15u) & ~15u);
    FarPtr block = AllocImageBlock(SoundDriver.ImageSize);
    uint32_t physical = PhysicalAddress(block);
    if (physical & 15u) {
        WriteLine("Error allocating memory for sound driver");
        ExitProgram(1);
    }
    SoundDriver.Image = IsNull(block) ? block : MakeFar((uint16_t)(physical >> 4), 0);
    fileBytes = FileRead(handle, SoundDriver.Image, length);
    SoundDriver.Loaded = fileBytes == length;
    FileClose(handle);
    return SoundDriver.Loaded;
}

bool InitSoundDriver() {
    if (!SoundDriver.Loaded) {
        WriteLine("Error: Failed to load sound driver");
        return false;
    }
    if (Settings.UseDigPak == 2)
        InitAil();
    else
        InitDigPak();
    if (!SoundDriver.Initialised) WriteLine("Error: Failed to initialize sound driver");
    return SoundDriver.Initialised;
}

void ReleaseSoundDriver() {
    if (!SoundDriver.Initialised) return;
    if (Settings.UseDigPak == 2)
        CallAilDriver(0x0306);
    else
        DigPakEntry(kDigPakDeinstall);
    SoundDriver.Initialised = false;
}

void UnloadSoundDriver() {
    if (!SoundDriver.Loaded) return;
    if (SoundDriver.Initialised) ReleaseSoundDriver();
    if (!IsNull(SoundDriver.Image)) HeapFree(SoundDriver.Image, SoundDriver.ImageSize);
    while (fillerCount > 0) HeapFree(fillers[--fillerCount], 8);
    SoundDriver.Image = MakeFar(0, 0);
    SoundDriver.Loaded = false;
}

// ---- DigPak ----

uint16_t DigPakSetPlayMode(uint16_t mode) {
    Regs r = {};
    r.dx = mode;
    return DigPakInterrupt(0x0698, r).ax;
}

uint16_t DigPakSetBackFillBuffer(FarPtr ring, uint16_t length) {
    Regs r = {};
    r.cx = length;
    r.es = ring.seg;
    r.bx = ring.off;
    return DigPakInterrupt(0x069E, r).ax;
}

uint16_t DigPakSetBackFillMode(uint16_t on) {
    Regs r = {};
    r.dx = on;
    return DigPakInterrupt(0x069C, r).ax;
}

uint16_t DigPakSetRecordMode(uint16_t on) {
    Regs r = {};
    r.dx = on;
    return DigPakInterrupt(0x069A, r).ax;
}

void DigPakPlayBackFill(FarPtr soundRecord) {
    Regs r = {};
    r.ds = soundRecord.seg;
    r.si = soundRecord.off;
    DigPakInterrupt(0x068B, r);
}

void DigPakStatusWords(FarPtr& first, FarPtr& second) {
    Regs r = DigPakInterrupt(0x0699, Regs());
    first = MakeFar(r.dx, r.ax);
    second = MakeFar(r.dx, r.bx);
}

uint16_t DigPakDmaCount() { return DigPakInterrupt(0x069D, Regs()).ax; }

uint16_t DigPakPlayStatus() { return DigPakInterrupt(0x0689, Regs()).ax; }

uint16_t DigPakPostBlock(FarPtr soundRecord) {
    Regs r = {};
    r.ds = soundRecord.seg;
    r.si = soundRecord.off;
    return DigPakInterrupt(0x0695, r).ax;
}

void DigPakStopSound() { DigPakInterrupt(0x068F, Regs()); }

// ---- AIL 3 ----

void AilStartPlayback(uint16_t rate, uint16_t format) {
    Regs r = {};
    r.cx = rate;
    r.dx = format;
    CallAilDriver(0x0401, r);
}

void AilStopPlayback() { CallAilDriver(0x0402); }

void AilSetVolume(uint16_t level) {
    Regs r = {};
    r.dx = level;
    CallAilDriver(0x0400, r);
}

uint8_t AilQueryVolume() {
    Regs r = {};
    r.dx = 0xFFFF;
    return LowByte(CallAilDriver(0x0400, r).ax);
}

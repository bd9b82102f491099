// Sound driver loading: the DigPak driver SOUNDRV.COM or an AIL 3 digital
// sound driver, its image in memory and its state, and every call the system
// makes into the two kinds. The output code and the mixer panel read the
// record; they use the driver only while Initialised.
#pragma once
#include <stdint.h>

#include "../platform/platform.h"

constexpr uint16_t IniNotGiven = 0xFFFF;

struct SoundDriverRecord {
    bool Loaded;         // the image holds the complete driver file
    FarPtr Image;        // paragraph-aligned: the image is addressed as segment:0000
    uint16_t ImageSize;  // the file size rounded up to a multiple of 16
    uint16_t IniIoAddr;  // DIG.INI values, IniNotGiven when absent
    uint16_t IniIrq;
    uint16_t IniDma8;
    uint16_t IniDma16;
    bool Initialised;    // the driver accepted its initialisation
    FarPtr Entry;        // AIL 3: the image's segment, offset from header word 34h
    uint16_t Handle;     // AIL 3: header word 32h, passed in BX on every call
    FarPtr DriverState;  // AIL 3: the state record that function 301h returns
};

extern SoundDriverRecord SoundDriver;

// The AIL 3 image header, as far as the system uses it.
constexpr uint16_t AilConfigTable = 0x0C;  // far pointer to the driver's I/O configurations
constexpr uint16_t AilConfigCount = 0x10;
constexpr uint16_t AilEnvName = 0x12;      // far pointer to a variable name, or null
constexpr uint16_t AilIoConfig = 0x16;     // the I/O configuration in use, 24 bytes
constexpr uint16_t AilIoAddr = 0x16;
constexpr uint16_t AilIrq = 0x18;
constexpr uint16_t AilDma8 = 0x1A;
constexpr uint16_t AilDma16 = 0x1C;
constexpr uint16_t AilIoConfigSize = 24;
constexpr uint16_t AilBusy = 0x30;         // 0 = the driver can take the next block
constexpr uint16_t AilHandle = 0x32;
constexpr uint16_t AilEntryOffset = 0x34;
constexpr uint16_t AilConfigText = 0x3A;   // receives the environment variable's text

// True when the settings have the program load its own driver: a DigPak
// driver with LOADDIGPAK, or the AIL 3 driver always.
bool LoadsSoundDriver();

bool LoadSoundDriver();
bool InitSoundDriver();
void ReleaseSoundDriver();
void UnloadSoundDriver();

// ---- DigPak calls (INT 66h); each returns the AX the driver left ----
uint16_t DigPakSetPlayMode(uint16_t mode);                      // 0698h
uint16_t DigPakSetBackFillBuffer(FarPtr ring, uint16_t length);  // 069Eh
uint16_t DigPakSetBackFillMode(uint16_t on);                    // 069Ch
uint16_t DigPakSetRecordMode(uint16_t on);                      // 069Ah
void DigPakPlayBackFill(FarPtr soundRecord);                    // 068Bh
// 0699h: the driver's two status words (DX:AX and DX:BX).
void DigPakStatusWords(FarPtr& first, FarPtr& second);
uint16_t DigPakDmaCount();                      // 069Dh, bytes
uint16_t DigPakPlayStatus();                    // 0689h, 0 = nothing is playing
uint16_t DigPakPostBlock(FarPtr soundRecord);  // 0695h, 0 or 1 = taken
void DigPakStopSound();                         // 068Fh

// ---- AIL 3 calls (far call to Entry with the flags pushed) ----
// format: 0 8-bit mono, 2 8-bit stereo, 1 16-bit mono, 3 16-bit stereo.
void AilStartPlayback(uint16_t rate, uint16_t format);  // 0401h
void AilStopPlayback();                                 // 0402h
void AilSetVolume(uint16_t level);                      // 0400h, level 0..120
uint8_t AilQueryVolume();                               // 0400h with DX = FFFFh

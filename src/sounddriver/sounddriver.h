// Sound driver loading: the DigPak driver SOUNDRV.COM or an AIL 3 digital
// sound driver, its image in memory and its state. The output code and the
// mixer panel read the record; they use the driver only while Initialised.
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

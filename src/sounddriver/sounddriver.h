// TEMPORARY local stand-in until the sb branch lands (not committed).
#pragma once
#include <stdint.h>
#include "../platform/platform.h"
struct SoundDriverRecord {
    FarPtr Image;
    bool Initialised;
    FarPtr Entry;
    uint16_t Handle;
};
extern SoundDriverRecord SoundDriver;

// The Sound Blaster 16 at the BLASTER port. Test access to what the card
// received; everything else is reached through its ports, its IRQ line and
// its DMA channels.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vpc {

// Every byte written to the DSP's command port (base + 0Ch), in order:
// commands and their parameter bytes alike.
const std::vector<uint8_t>& SbDspBytes();
void SbClearDspBytes();
// The interrupt line the card raises (from mixer register 80h), or -1.
int SbIrqLine();
// A sound driver playing through the card takes what the card takes by DMA
// (the stream, before the mixer's levels) in place of the play-run observer,
// until it sets null again. What the card had gathered is handed on first.
using SbStreamTap = void (*)(const uint8_t* data, size_t n);
void SbSetStreamTap(SbStreamTap tap);

}  // namespace vpc

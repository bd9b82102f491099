// What the machine observed of each play run, for the report: the time to
// first sound, and per run the CRC32 of what the card played beside the CRC32
// of the disc's audio over the same stretch, so that a bit-exact run shows at
// a glance. The sound card and the CD drive feed it; it changes nothing.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vpc {

// The sound card played these bytes (in play order).
void PlayRunAudio(const uint8_t* data, size_t n);
// The program stopped the card's output: the run so far is complete.
void PlayRunOutputStopped();
// The CD drive served a READ LONG.
void PlayRunDiscRead(uint32_t sector, uint32_t count);
// How the observer reads the disc's own audio (installed by the CD drive).
using DiscAudioReader = bool (*)(uint32_t sector, uint32_t count, std::vector<uint8_t>& out);
void PlayRunSetDiscReader(DiscAudioReader reader);

}  // namespace vpc

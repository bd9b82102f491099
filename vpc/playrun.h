// What the machine observed of each play run, for the report: the time to
// first sound, and per run the CRC32 of what the card played beside the CRC32
// of the disc's audio over the same stretch, so that a bit-exact run shows at
// a glance; and, since nothing can correct the first block's displacement,
// that displacement (`shift`, found by matching the stream against the disc)
// and whether the stream is the disc's audio displaced by it from start to
// end (`exact_after_shift`), judged piecewise across the moves a join in
// digital silence can make (`silent_realignments`); and the longest the card stood idle inside
// the run (`largest_gap_ms`). Everything is taken as the stream arrives, so the
// memory it needs does not grow with the run. The sound card (for itself or
// for the sound driver models that play through it) and the CD drive feed it;
// it changes nothing.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vpc {

// The sound card played these bytes (in play order).
void PlayRunAudio(const uint8_t* data, size_t n);
// The sound card played these bytes for a sound driver (in play order; the
// card hands them on, gathered or not, through its stream tap). A driver
// plays whole blocks, so its stream may go on in silence past the range's
// end.
void PlayRunDriverAudio(const uint8_t* data, size_t n);
// The sound card stood idle this long between two stretches of the current
// run's sound (a gap the listener hears, which the stream cannot show).
void PlayRunCardGap(uint64_t nanos);
// The program stopped the card's output: the run so far is complete.
void PlayRunOutputStopped();
// The CD drive served a READ LONG; the last sector it transferred came with
// this displacement in bytes.
void PlayRunDiscRead(uint32_t sector, uint32_t count, int32_t displacement);
// Whether the current run has had its first sound.
bool PlayRunStarted();
// The sound card may gather what it plays after a run's first sound and hand
// it on later; this hands on what it holds. The observer calls it before a
// run ends and before a sound driver's audio (installed by the card).
void PlayRunSetGathered(void (*handOn)());
// How the observer reads the disc's own audio (installed by the CD drive):
// where count sectors from sector lie, in place or read into out (null when
// the disc has not got them all), and a count of changes while which bytes
// read in place stay as they are.
using DiscAudioReader = const uint8_t* (*)(uint32_t sector, uint32_t count, std::vector<uint8_t>& out);
void PlayRunSetDiscReader(DiscAudioReader reader, uint64_t (*changes)());

}  // namespace vpc

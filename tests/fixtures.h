// Small disc images made for a test case: a cue sheet and its BINARY file
// with deterministic, distinct PCM per track, so that what the card played can
// be compared with what the disc holds.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace fixtures {

struct TrackSpec {
    bool data;         // MODE1/2352 instead of AUDIO
    uint32_t sectors;  // length of the track
};

struct Disc {
    std::string cue;                     // path of the cue sheet
    std::vector<uint32_t> trackStart;    // HSG sector of each track (index 0 = track 1)
    std::vector<uint8_t> image;          // the whole image, 2352 bytes a sector from HSG sector 0
    // The raw bytes of tracks first..last (1-based, inclusive).
    std::vector<uint8_t> Tracks(int first, int last) const;
};

Disc MakeDisc(const std::string& dir, const std::vector<TrackSpec>& tracks);

// The data chunk of a WAV file written by the audio sink (empty when absent).
std::vector<uint8_t> WavData(const std::string& path);
// Where the sample stream a first occurs in b (in bytes, multiple of 4), or -1.
long FindOffset(const std::vector<uint8_t>& b, const std::vector<uint8_t>& a, size_t probe);
// CRC-32 (IEEE, reflected) of data, a bit at a time as the definition goes:
// the reference the machine's own CRC and its reports are checked against.
uint32_t BitwiseCrc32(const uint8_t* data, size_t n);

}  // namespace fixtures

// Small disc images made for a test case, and what they hold: a cue sheet
// and its BINARY file of deterministic, distinct PCM per track, so that what
// the card played can be compared with what the disc holds; and, for the
// CD-ROM tests, BINARY and WAVE files whose every 32-bit word tells which
// file, sector and word it is, with the cue sheets that lay them out.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "harness.h"

namespace fixtures {

constexpr uint32_t kSector = 2352;  // bytes of a raw sector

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

// Whether played audio is the expected audio, byte for byte and in length
// (use as EXPECT_TRUE(SameAudio(...)) << context). When it is not, the
// message names the first byte that differs (its offset, sector and byte in
// the sector, the two values) and both lengths; given a disc and the track
// the expected audio starts with, also the disc's sector and track there.
testing::AssertionResult SameAudio(const uint8_t* played, size_t playedBytes, const uint8_t* expected,
                                   size_t expectedBytes);
testing::AssertionResult SameAudio(const std::vector<uint8_t>& played, const std::vector<uint8_t>& expected);
testing::AssertionResult SameAudio(const std::string& played, const std::string& expected);  // whole WAV files
// Tracks first..last of the disc.
testing::AssertionResult SameAudio(const std::vector<uint8_t>& played, const Disc& disc, int first, int last);
// The count bytes of played from byte at (fewer where played ends first)
// against the count bytes at expected.
testing::AssertionResult SameAudioAt(const std::vector<uint8_t>& played, size_t at, const uint8_t* expected,
                                     size_t count);

// The data chunk of a WAV file written by the audio sink (empty when absent).
std::vector<uint8_t> WavData(const std::string& path);
// The audio without its stretches of at least `least` zero bytes (which
// the fixtures' audio never holds); `stretches` counts them.
std::vector<uint8_t> WithoutSilence(const std::vector<uint8_t>& audio, size_t least, size_t& stretches);
// Where the sample stream a first occurs in b (in bytes, multiple of 4), or -1.
long FindOffset(const std::vector<uint8_t>& b, const std::vector<uint8_t>& a, size_t probe);
// CRC-32 (IEEE, reflected) of data, a bit at a time as the definition goes:
// the reference the machine's own CRC and its reports are checked against.
uint32_t BitwiseCrc32(const uint8_t* data, size_t n);

// ---- patterned images: each word names its file, sector and word ----

// Word w (0..587) of sector s of the file tagged t (1..15); never 0.
uint32_t Word(uint8_t tag, uint32_t sector, uint32_t word);
// The 2352 bytes of a patterned sector; tag 0 gives silence.
std::vector<uint8_t> Sector(uint8_t tag, uint32_t sector);
// Tells the tag, sector and word of a patterned word; false for any other.
bool Decode(uint32_t value, uint8_t& tag, uint32_t& sector, uint32_t& word);

// A BINARY image of whole patterned sectors and extra trailing bytes.
void WriteBin(const std::string& path, uint8_t tag, uint32_t sectors, uint32_t extraBytes = 0);
// A RIFF/WAVE file of patterned audio (sectors * 2352 + extraBytes bytes of
// data), with its format fields as given.
struct WaveFormat {
    uint16_t format = 1, channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    bool listChunkFirst = false;  // an odd-sized LIST chunk before fmt
    int64_t dataLengthDelta = 0;  // added to the data chunk's stated length
    bool extensible = false;      // WAVE_FORMAT_EXTENSIBLE, with format as the sub-format
    uint16_t validBits = 16;      // (extensible) the bits of a sample that carry sound
};
void WriteWav(const std::string& path, uint8_t tag, uint32_t sectors, uint32_t extraBytes,
              const WaveFormat& f = WaveFormat());
void WriteFile(const std::string& path, const std::string& text);
// A large image of zeros that takes no room (a sparse file).
void WriteSparse(const std::string& path, uint64_t bytes);

// The mixed fixture disc in dir (returns the cue path): a data track 1 and an
// audio track 2 with a stored pregap in a.bin (30 sectors); track 3 from a
// WAVE file (20 sectors and 100 bytes) after a 3-sector PREGAP; track 4 from a
// second BINARY file whose name has a blank (12 sectors). HSG layout: track 1
// 0-9, track 2 10-29 (INDEX 01 at 15), pregap 30-32, track 3 33-53, track 4
// 54-65, lead-out 66.
std::string MixedDisc(const std::string& dir);
// A disc of n audio tracks of `sectors` sectors each from one file (tag 6).
std::string ManyTracksDisc(const std::string& dir, int tracks, uint32_t sectors);

// The machine settings for a program directory with VESKO.CFG holding
// `config`, SOUNDRV.COM, and an AIL 3 driver that DIG.INI names, all for the
// card of BLASTER A220 I5 D1 H5 T6 (drive C an empty scratch folder).
harness::Env DriverEnv(const std::string& config);

}  // namespace fixtures

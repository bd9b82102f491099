// The 44-byte RIFF/WAVE description of the stream the output plays.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) WavHeaderRecord {
    char RiffId[4];
    uint32_t RiffSize;
    char WaveId[4];
    char FmtId[4];
    uint32_t FmtSize;
    uint16_t FormatTag;
    uint16_t Channels;
    uint32_t SamplesPerSec;
    uint32_t BytesPerSec;
    uint16_t BlockAlign;
    uint16_t BitsPerSample;
    char DataId[4];
    uint32_t DataLength;
};
static_assert(sizeof(WavHeaderRecord) == 44, "WavHeader is the canonical 44-byte header");
static_assert(offsetof(WavHeaderRecord, RiffSize) == 4, "");
static_assert(offsetof(WavHeaderRecord, WaveId) == 8, "");
static_assert(offsetof(WavHeaderRecord, FmtId) == 12, "");
static_assert(offsetof(WavHeaderRecord, FmtSize) == 16, "");
static_assert(offsetof(WavHeaderRecord, FormatTag) == 20, "");
static_assert(offsetof(WavHeaderRecord, Channels) == 22, "");
static_assert(offsetof(WavHeaderRecord, SamplesPerSec) == 24, "");
static_assert(offsetof(WavHeaderRecord, BytesPerSec) == 28, "");
static_assert(offsetof(WavHeaderRecord, BlockAlign) == 32, "");
static_assert(offsetof(WavHeaderRecord, BitsPerSample) == 34, "");
static_assert(offsetof(WavHeaderRecord, DataId) == 36, "");
static_assert(offsetof(WavHeaderRecord, DataLength) == 40, "");

extern WavHeaderRecord WavHeader;

// Fills the header for CD audio of the given length (44100 Hz, 16-bit stereo).
void FillCdWavHeader(uint32_t dataLength);
// Checks the fields the output depends on; prints the reason and returns 1
// when the header is invalid, prints the header table and returns 0 otherwise.
uint8_t CheckWavHeader();

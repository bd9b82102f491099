// Where the sound card's output goes (VPC_AUDIO): "wav:PATH" writes every
// sample the card played, as the DMA fetched it, to a WAV file; "device"
// (or "device:NAME") plays it on the host's sound device, "device,wav:PATH"
// does both; "null" discards it.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace vpc {

struct AudioFormat {
    uint32_t rate = 44100;  // frames per second
    uint16_t channels = 2;
    uint16_t bits = 16;
    bool operator==(const AudioFormat& o) const { return rate == o.rate && channels == o.channels && bits == o.bits; }
};

// Without VPC_AUDIO, run at a terminal (standard input is one, wherever
// standard output goes), the program is a player: the card's output plays
// live on the default sound device, and the machine runs at real time.
// Elsewhere the output is discarded and the machine runs as fast as it can.
bool AudioPlaysLiveByDefault();

// The card played these bytes in this format, in play order.
void AudioSinkPlay(const AudioFormat& format, const uint8_t* data, size_t n);

// The card's DMA can put what it plays straight where the WAV file's bytes
// wait to be written, instead of into a buffer of its own. Room for n more
// bytes played in this format, after any lent before and not yet played:
// null where no file takes them so (no file, nothing played yet, another
// format than the last). Until the room is played nothing else may play.
uint8_t* AudioSinkRoom(const AudioFormat& format, size_t n);
// The last n bytes of the room were not filled after all.
void AudioSinkReturnRoom(size_t n);
// All the room lent plays now (n bytes, as AudioSinkPlay with them); where
// its bytes lie, valid until the next call here.
const uint8_t* AudioSinkPlayRoom(const AudioFormat& format, size_t n);

}  // namespace vpc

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

}  // namespace vpc

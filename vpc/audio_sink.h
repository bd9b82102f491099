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

// The card played these bytes in this format, in play order.
void AudioSinkPlay(const AudioFormat& format, const uint8_t* data, size_t n);

}  // namespace vpc

// The host's sound device as the end of the card's output (VPC_AUDIO=device):
// ALSA, loaded at run time, played with blocking writes, so that the
// device's clock paces the machine.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "audio_sink.h"

namespace vpc {

// ALSA's PCM sample formats (the values of its ABI).
constexpr int kPcmFormatU8 = 1;
constexpr int kPcmFormatS16Le = 2;

struct DeviceFormat {
    int pcmFormat = 0;
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned frameBytes = 0;
};

// What the device is set to for the card's format: 8-bit samples are
// unsigned, 16-bit ones signed little-endian. False for a format no device
// plays (other sample sizes, channel counts, or rates).
bool DeviceFormatFor(const AudioFormat& format, DeviceFormat& out);

// Opens the device (name "default" or the NAME of VPC_AUDIO=device:NAME);
// a missing library or device is a machine error.
void AudioDeviceOpen(const std::string& name);
// The same, but a missing library or device returns false and says why;
// reason gets the bare cause ("no ALSA library", ALSA's message).
bool AudioDeviceTryOpen(const std::string& name, std::string& why, std::string* reason = nullptr);
// Plays the bytes, blocking while the device's buffer is full.
void AudioDevicePlay(const AudioFormat& format, const uint8_t* data, size_t n);
// Lets the device play what it holds, then closes it.
void AudioDeviceClose();
bool AudioDeviceLive();

}  // namespace vpc

// ALSA through dlopen: the build needs neither its headers nor its library,
// and a machine without them only loses VPC_AUDIO=device.
#include "audio_device.h"

#include <errno.h>

#include <vector>

#include "host_library.h"
#include "machine.h"

namespace vpc {

namespace {

// The values of ALSA's own stream and access enums, written out because its header is not
// included; they must stay equal to the library's.
constexpr int kStreamPlayback = 0;
constexpr int kAccessRwInterleaved = 3;
constexpr unsigned kLatencyMicros = 100000;  // how far the machine runs ahead of the speaker

// Filled by LoadAlsa and kept from one opening of the device to the next. The signatures must
// match the library's C functions, as no header checks them here.
struct Alsa {
    HostLibrary library;
    int (*open)(void** pcm, const char* name, int stream, int mode) = nullptr;
    int (*setParams)(void* pcm, int format, int access, unsigned channels, unsigned rate, int softResample,
                     unsigned latency) = nullptr;
    long (*writei)(void* pcm, const void* buffer, unsigned long frames) = nullptr;
    int (*recover)(void* pcm, int err, int silent) = nullptr;
    int (*drain)(void* pcm) = nullptr;
    int (*close)(void* pcm) = nullptr;
    const char* (*strerror)(int err) = nullptr;
    int (*setErrorHandler)(void* handler) = nullptr;
};

// An open pcm with configured false has no format yet: the first bytes played bring it.
struct DeviceState {
    bool live = false;
    std::string name;
    void* pcm = nullptr;
    bool configured = false;
    AudioFormat format;
    DeviceFormat device;
    std::vector<uint8_t> partial;  // the start of a frame not yet whole
    uint64_t bytes = 0;
    uint64_t reopens = 0;
    uint64_t recoveries = 0;
};

Alsa alsa;
DeviceState dev;

// ALSA's own messages would go to stderr beside ours; the error codes carry
// what we report.
extern "C" void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// A second call finds the handle set and returns at once, so the error handler is installed once,
// after the load that succeeded.
bool LoadAlsa(std::string& why) {
    const LibraryEntry entries[] = {
        Entry(alsa.open, "snd_pcm_open"),       Entry(alsa.setParams, "snd_pcm_set_params"),
        Entry(alsa.writei, "snd_pcm_writei"),   Entry(alsa.recover, "snd_pcm_recover"),
        Entry(alsa.drain, "snd_pcm_drain"),     Entry(alsa.close, "snd_pcm_close"),
        Entry(alsa.strerror, "snd_strerror"),   Entry(alsa.setErrorHandler, "snd_lib_error_set_handler"),
    };
    if (alsa.library.handle) return true;
    if (!LoadHostLibrary(alsa.library, "the ALSA library", Setting("VPC_AUDIO_LIBRARY", "libasound.so.2"), entries, why))
        return false;
    alsa.setErrorHandler(reinterpret_cast<void*>(&QuietAlsa));
    return true;
}

std::string Why(int err) { return alsa.strerror ? alsa.strerror(err) : std::to_string(err); }

bool TryOpenPcm(std::string& why) {
    void* pcm = nullptr;
    int err = alsa.open(&pcm, dev.name.c_str(), kStreamPlayback, 0);
    if (err < 0) {
        why = "cannot open the sound device " + dev.name + " (" + Why(err) + ")";
        return false;
    }
    dev.pcm = pcm;
    return true;
}

void OpenPcm() {
    std::string why;
    if (!TryOpenPcm(why)) MachineError("VPC_AUDIO=device: " + why);
}

// Does nothing without an open pcm. Draining blocks until the queued audio has played; a pcm that
// was never configured has nothing queued, so it is closed directly.
void ClosePcm(bool drain) {
    if (!dev.pcm) return;
    if (drain && dev.configured) alsa.drain(dev.pcm);
    alsa.close(dev.pcm);
    dev.pcm = nullptr;
    dev.configured = false;
}

// The format is checked before the old pcm is touched. The first format is set on the pcm that the
// opening left; a later one closes that and opens dev.name again.
void Configure(const AudioFormat& format) {
    DeviceFormat d;
    if (!DeviceFormatFor(format, d))
        MachineError("VPC_AUDIO=device: no sound device plays " + std::to_string(format.bits) + "-bit " +
                     std::to_string(format.channels) + "-channel audio at " + std::to_string(format.rate) + " Hz");
    if (dev.configured) {
        // A new format: what was played in the old one plays out first.
        ClosePcm(true);
        OpenPcm();
        dev.reopens++;
    }
    // The start of a frame in the old format would shift every sample of the new one.
    dev.partial.clear();
    // The 1 lets ALSA resample where the hardware lacks the rate.
    int err = alsa.setParams(dev.pcm, d.pcmFormat, kAccessRwInterleaved, d.channels, d.rate, 1, kLatencyMicros);
    if (err < 0)
        MachineError("VPC_AUDIO=device: the sound device " + dev.name + " cannot play " + std::to_string(d.rate) +
                     " Hz (" + Why(err) + ")");
    dev.format = format;
    dev.device = d;
    dev.configured = true;
}

// Returns once all the frames are handed over. A write may take fewer than offered: if 600 of 1000
// 16-bit stereo frames go in, data moves on 2400 bytes and 400 frames remain.
void WriteFrames(const uint8_t* data, unsigned long frames) {
    while (frames > 0) {
        long done = alsa.writei(dev.pcm, data, frames);
        if (done == -EAGAIN || done == -EINTR) continue;
        if (done < 0) {
            // An underrun (the machine fell behind the speaker) or a
            // suspend: the device starts again.
            int err = alsa.recover(dev.pcm, (int)done, 1);
            if (err < 0) MachineError("VPC_AUDIO=device: the sound device failed (" + Why(err) + ")");
            // Neither data nor frames has moved, so the loop offers the same frames again.
            dev.recoveries++;
            continue;
        }
        data += (size_t)done * dev.device.frameBytes;
        frames -= (unsigned long)done;
    }
}

}  // namespace

bool DeviceFormatFor(const AudioFormat& format, DeviceFormat& out) {
    if (format.bits != 8 && format.bits != 16) return false;
    if (format.channels != 1 && format.channels != 2) return false;
    if (format.rate < 1000 || format.rate > 192000) return false;
    out.pcmFormat = format.bits == 8 ? kPcmFormatU8 : kPcmFormatS16Le;
    out.channels = format.channels;
    out.rate = format.rate;
    // 16-bit stereo gives 2 * 2 = 4 bytes, 8-bit mono 1.
    out.frameBytes = format.channels * (format.bits / 8u);
    return true;
}

// Starts from a fresh state, counters included. live is set last, so after a failure
// AudioDevicePlay and AudioDeviceClose do nothing.
bool AudioDeviceTryOpen(const std::string& name, std::string& why, std::string* reason) {
    dev = DeviceState();
    dev.name = name.empty() ? "default" : name;
    if (!LoadAlsa(why)) {
        if (reason) *reason = "no ALSA library";
        return false;
    }
    if (!TryOpenPcm(why)) {
        // why ends in " (message)": the start skips the space and bracket, and the length leaves
        // out the closing bracket. "x (abc)" has its " (" at 1, so 3 characters from 3 give "abc".
        if (reason) *reason = why.substr(why.rfind(" (") + 2, why.size() - why.rfind(" (") - 3);  // ALSA's own words
        return false;
    }
    dev.live = true;
    return true;
}

void AudioDeviceOpen(const std::string& name) {
    std::string why;
    if (!AudioDeviceTryOpen(name, why)) MachineError("VPC_AUDIO=device: " + why);
}

// The chunks may split frames anywhere, but ALSA takes whole ones. With 4-byte frames, 3 bytes
// held and 10 arriving, 1 byte completes the held frame, two more frames are written directly and
// the last byte is held.
void AudioDevicePlay(const AudioFormat& format, const uint8_t* data, size_t n) {
    if (!dev.live || n == 0) return;
    if (!dev.configured || !(format == dev.format)) Configure(format);
    dev.bytes += n;
    size_t frame = dev.device.frameBytes;
    if (!dev.partial.empty()) {
        size_t take = frame - dev.partial.size();
        if (take > n) take = n;
        dev.partial.insert(dev.partial.end(), data, data + take);
        data += take;
        n -= take;
        // The chunk was too short to complete the frame and is used up.
        if (dev.partial.size() < frame) return;
        WriteFrames(dev.partial.data(), 1);
        dev.partial.clear();
    }
    WriteFrames(data, (unsigned long)(n / frame));
    dev.partial.assign(data + n / frame * frame, data + n);
}

// A second call returns at once, so the counters are reported once for each opening.
void AudioDeviceClose() {
    if (!dev.live) return;
    ClosePcm(true);
    dev.live = false;
    ReportCounter("audio_device_bytes", dev.bytes);
    ReportCounter("audio_device_reopens", dev.reopens);
    ReportCounter("audio_device_recoveries", dev.recoveries);
}

bool AudioDeviceLive() { return dev.live; }

}  // namespace vpc

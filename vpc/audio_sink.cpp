// The audio sink: a WAV file whose header takes the format of the first
// bytes played. Bytes are written exactly as the card fetched them; when the
// program changes the format later, the bytes still go to the same file and
// the report counts the changes. With VPC_AUDIO=device the same bytes also
// play live on the host's sound device (audio_device.cpp).
//
// The WAV file is one of the machine's outputs (hostfiles.h): written beside
// its path and put in place when the machine ends well. After a machine
// error, what was played so far is kept beside the path as a WAV file of its
// own, its header's lengths those of the whole samples the file holds.
#include "audio_sink.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio_device.h"
#include "byte_buffer.h"
#include "hostfiles.h"
#include "machine.h"

namespace vpc {

namespace {

struct SinkState {
    Output* out = nullptr;
    std::string path;
    // Played, not yet written: a few writes a second of rendering. Its
    // first `written` bytes are in the file already (they go at the next
    // growth, so that what was played last stays where it lies meanwhile),
    // its last `lent` bytes are room the card fills and has not played yet.
    ByteBuffer pending;
    size_t written = 0, lent = 0;
    bool failed = false;          // a write failed: the file holds what reached it
    bool haveFormat = false;
    AudioFormat format;  // of the header: the first bytes played
    AudioFormat last;
    uint64_t bytes = 0;
    uint64_t formatChanges = 0;
};

SinkState sink;

constexpr size_t kHeaderBytes = 44;
constexpr size_t kPendingBytes = 256 * 1024;

void Put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

// The header for this many data bytes (at most what the RIFF lengths hold).
void Header(uint8_t h[kHeaderBytes], uint64_t bytes) {
    static const uint8_t kStart[16] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    memcpy(h, kStart, 16);
    const AudioFormat& f = sink.format;
    uint32_t data = bytes > 0xFFFFFFD2u ? 0xFFFFFFD2u : (uint32_t)bytes;
    uint16_t align = (uint16_t)(f.channels * (f.bits / 8));
    Put32(h + 4, data + 36 + (data & 1));  // an odd data chunk has a pad byte after it
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, f.channels);
    Put32(h + 24, f.rate);
    Put32(h + 28, f.rate * align);
    Put16(h + 32, align);
    Put16(h + 34, f.bits);
    h[36] = 'd', h[37] = 'a', h[38] = 't', h[39] = 'a';
    Put32(h + 40, data);
}

// Bytes played and not yet written.
size_t Unwritten() { return sink.pending.size() - sink.written - sink.lent; }

// What was written goes before the staging grows.
void DropWritten() {
    if (sink.written) sink.pending.DropFront(sink.written);
    sink.written = 0;
}

// Writes what was played and not yet written (false with errno set); room
// lent to the card stays.
bool WritePending() {
    size_t n = Unwritten();
    if (n == 0) return true;
    bool ok = OutputAppend(sink.out, sink.pending.data() + sink.written, n);
    sink.written += n;
    return ok;
}

// Writes what was played up to the file's last whole piece of
// kPendingBytes and keeps the rest for the next: the kernel takes a write
// that covers whole aligned pieces of its cache as larger pages, which costs
// it a good part less than writes that straddle them.
bool WriteWholePieces() {
    uint64_t end = OutputSize(sink.out) + Unwritten();
    size_t rest = (size_t)(end % kPendingBytes);
    if (rest >= Unwritten()) return true;
    size_t n = Unwritten() - rest;
    bool ok = OutputAppend(sink.out, sink.pending.data() + sink.written, n);
    sink.written += n;
    return ok;
}

[[noreturn]] void WriteFailed(int error) {
    sink.failed = true;
    OutputFailed(sink.out, error);
}

// The end of the file: the header gives the lengths of what it holds (an
// odd data chunk has its pad byte). With wholeSamples it holds no more than
// whole samples: a half sample that a full disk cut, or that the card had
// begun when a signal ended the machine, goes, so that such a file is a
// valid WAV file of what reached it. A normal end keeps every byte the card
// played (a run stopped in the middle of a sample leaves a half one).
bool FinishFile(Output* out, bool wholeSamples) {
    uint64_t data = OutputSize(out) - kHeaderBytes;
    uint16_t align = (uint16_t)(sink.format.channels * (sink.format.bits / 8));
    if (wholeSamples && align > 1) data -= data % align;
    uint8_t h[kHeaderBytes];
    Header(h, data);
    static const uint8_t kPad = 0;
    return OutputTruncate(out, kHeaderBytes + data) &&
           (!(data & 1) || OutputWriteAt(out, kHeaderBytes + data, &kPad, 1)) && OutputWriteAt(out, 0, h, sizeof h);
}

// The header goes first, in the format of the first bytes played. Where
// the file cannot be written again at its start (a pipe), it gives the
// largest lengths, as for a stream of unknown length.
void StartFile() {
    uint8_t h[kHeaderBytes];
    Header(h, OutputSeekable(sink.out) ? 0 : UINT64_MAX);
    DropWritten();
    sink.pending.Append(h, sizeof h);
}

// A machine error: what was played so far is kept when there is any.
bool KeepPlayed(Output* out) {
    if (!sink.out) return OutputSize(out) > kHeaderBytes;  // finished at the end of the machine (an error after it)
    if (!sink.failed && !WritePending()) sink.failed = true;
    return OutputSize(out) > kHeaderBytes && FinishFile(out, true);
}

// The items of VPC_AUDIO, comma-separated: "null", "device", "device:NAME",
// "wav:PATH". A comma splits only before the next item's keyword, since
// device names have commas of their own (plughw:0,0); a WAV path takes the
// rest of the setting.
std::vector<std::string> AudioItems(const std::string& spec) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= spec.size()) {
        if (spec.compare(start, 4, "wav:") == 0) {
            items.push_back(spec.substr(start));
            break;
        }
        size_t cut = start;
        for (;;) {
            cut = spec.find(',', cut);
            if (cut == std::string::npos) break;
            const char* rest = spec.c_str() + cut + 1;
            if (strncmp(rest, "wav:", 4) == 0 || strncmp(rest, "device", 6) == 0 || strncmp(rest, "null", 4) == 0) break;
            cut++;
        }
        if (cut == std::string::npos) {
            items.push_back(spec.substr(start));
            break;
        }
        items.push_back(spec.substr(start, cut - start));
        start = cut + 1;
    }
    return items;
}

void Install() {
    sink = SinkState();
    if (AudioPlaysLiveByDefault()) {
        // A player at a terminal: the default sound device, or on without
        // sound when there is none.
        std::string why, reason;
        if (!AudioDeviceTryOpen("default", why, &reason)) {
            fflush(stdout);
            fprintf(stderr, "vpc: no sound device (%s); playing silently, see VPC_AUDIO\n", reason.c_str());
        }
        return;
    }
    std::string spec = Setting("VPC_AUDIO", "null");
    std::string device;
    bool haveDevice = false;
    for (const std::string& item : AudioItems(spec)) {
        if (item == "null") continue;
        if (item == "device" || item.compare(0, 7, "device:") == 0) {
            if (haveDevice || item == "device:") MachineError("VPC_AUDIO: one sound device, device or device:NAME: " + spec);
            haveDevice = true;
            device = item.size() > 7 ? item.substr(7) : "default";
        } else if (item.compare(0, 4, "wav:") == 0 && item.size() > 4) {
            sink.path = item.substr(4);
        } else {
            MachineError("VPC_AUDIO must be wav:PATH, device, device:NAME, device,wav:PATH or null: " + spec);
        }
    }
    if (!sink.path.empty()) {
        sink.out = OpenOutput(sink.path, "the audio file", "VPC_AUDIO=wav:" + sink.path);
        OutputKeepOnError(sink.out, KeepPlayed, "the audio played before the error");
        sink.pending.Reserve(2 * kPendingBytes);  // a piece and what played past it
    }
    if (haveDevice) AudioDeviceOpen(device);
}

void Shutdown() {
    if (sink.out) {
        if (!sink.haveFormat) StartFile();  // nothing played: an empty data chunk
        bool bySignal = machineEndingSignal != 0;
        if (!WritePending() || (OutputSeekable(sink.out) && !FinishFile(sink.out, bySignal))) WriteFailed(errno);
        sink.out = nullptr;  // put in place with the other outputs
    }
    AudioDeviceClose();
    ReportCounter("audio_bytes", sink.bytes);
    if (sink.formatChanges) ReportCounter("audio_format_changes", sink.formatChanges);
}

const bool registered = (RegisterDevice({"audio sink", Install, Shutdown}), true);

}  // namespace

// Someone at the keyboard (standard input a terminal) is listening, as a
// player at a terminal takes it, wherever standard output goes: a log in a
// file or a pipe does not turn the sound off.
bool AudioPlaysLiveByDefault() { return Setting("VPC_AUDIO", "").empty() && isatty(STDIN_FILENO); }

namespace {
// Bytes in the file's staging played: the header first, the format's
// changes counted, the pieces written, the device played to.
void Played(const AudioFormat& format, const uint8_t* data, size_t n, bool staged) {
    if (!sink.haveFormat) {
        sink.haveFormat = true;
        sink.format = sink.last = format;
        if (sink.out) StartFile();
    } else if (!(format == sink.last)) {
        sink.formatChanges++;
        sink.last = format;
    }
    sink.bytes += n;
    if (sink.out) {
        if (!staged) {
            DropWritten();
            sink.pending.Append(data, n);
        }
        if (Unwritten() >= kPendingBytes && !WriteWholePieces()) WriteFailed(errno);
    }
    AudioDevicePlay(format, data, n);
}
}  // namespace

void AudioSinkPlay(const AudioFormat& format, const uint8_t* data, size_t n) {
    if (n == 0) return;
    Played(format, data, n, false);
}

uint8_t* AudioSinkRoom(const AudioFormat& format, size_t n) {
    if (!sink.out || !sink.haveFormat || !(format == sink.last)) return nullptr;
    if (!sink.lent) DropWritten();
    sink.lent += n;
    return sink.pending.Extend(n);
}

void AudioSinkReturnRoom(size_t n) {
    sink.pending.Shrink(n);
    sink.lent -= n;
}

const uint8_t* AudioSinkPlayRoom(const AudioFormat& format, size_t n) {
    // The room lies at the end: what plays now is all of it.
    const uint8_t* data = sink.pending.data() + sink.pending.size() - sink.lent;
    sink.lent = 0;
    if (n) Played(format, data, n, true);
    return data;
}

}  // namespace vpc

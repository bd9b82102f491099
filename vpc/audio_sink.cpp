// The audio sink: a WAV file whose header takes the format of the first
// bytes played. Bytes are written exactly as the card fetched them; when the
// program changes the format later, the bytes still go to the same file and
// the report counts the changes. With VPC_AUDIO=device the same bytes also
// play live on the host's sound device (audio_device.cpp).
//
// The WAV file is written beside its path and renamed over it when the
// program exits, so a run that fails leaves the file that was there alone.
#include "audio_sink.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio_device.h"
#include "hostfiles.h"
#include "machine.h"

namespace vpc {

namespace {

struct SinkState {
    FILE* file = nullptr;
    std::string path;
    OutputFile out;
    bool haveFormat = false;
    AudioFormat format;  // of the header: the first bytes played
    AudioFormat last;
    uint64_t bytes = 0;
    uint64_t formatChanges = 0;
};

SinkState sink;

void Put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

void WriteHeader() {
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    const AudioFormat& f = sink.format;
    uint32_t data = sink.bytes > 0xFFFFFFD3u ? 0xFFFFFFD3u : (uint32_t)sink.bytes;
    uint16_t align = (uint16_t)(f.channels * (f.bits / 8));
    Put32(h + 4, data + 36);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, f.channels);
    Put32(h + 24, f.rate);
    Put32(h + 28, f.rate * align);
    Put16(h + 32, align);
    Put16(h + 34, f.bits);
    h[36] = 'd', h[37] = 'a', h[38] = 't', h[39] = 'a';
    Put32(h + 40, data);
    fseek(sink.file, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, sink.file);
    fseek(sink.file, 0, SEEK_END);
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
    if (haveDevice) AudioDeviceOpen(device);
    if (!sink.path.empty()) ClaimOutputFile(sink.path, "VPC_AUDIO=wav:" + sink.path);
}

// The temporary file's name, for the signal handlers.
char pendingFile[4096];
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousHandlers[sizeof kEndingSignals / sizeof kEndingSignals[0]];
bool handlersSet = false;

// A signal that ends the process: the file at the path stays as it was and
// the unfinished one goes.
void OnEndingSignal(int sig) {
    if (pendingFile[0]) unlink(pendingFile);
    pendingFile[0] = 0;
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; i++) {
        if (kEndingSignals[i] != sig) continue;
        sigaction(sig, &previousHandlers[i], nullptr);
        if (previousHandlers[i].sa_handler != SIG_DFL && previousHandlers[i].sa_handler != SIG_IGN) {
            previousHandlers[i].sa_handler(sig);
            return;
        }
    }
    raise(sig);
}

void SetSignalHandlers() {
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; i++) {
        sigaction(kEndingSignals[i], nullptr, &previousHandlers[i]);
        if (previousHandlers[i].sa_handler == SIG_IGN) continue;
        struct sigaction sa = {};
        sa.sa_handler = OnEndingSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(kEndingSignals[i], &sa, nullptr);
    }
    handlersSet = true;
}

void ClearSignalHandlers() {
    if (!handlersSet) return;
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; i++)
        sigaction(kEndingSignals[i], &previousHandlers[i], nullptr);
    handlersSet = false;
}

// A machine error (exit() before the program's exit): the file at the path
// stays as it was; what was played so far is kept as a WAV file of its own
// when there is any.
void AfterMachineError() {
    if (!sink.file) return;
    ClearSignalHandlers();
    pendingFile[0] = 0;
    if (sink.out.direct) {
        fclose(sink.file);
        sink.file = nullptr;
        return;
    }
    if (sink.bytes == 0) {
        fclose(sink.file);
        sink.file = nullptr;
        DiscardOutputFileNow(sink.out);
        return;
    }
    WriteHeader();
    fclose(sink.file);
    sink.file = nullptr;
    fprintf(stderr, "vpc: %s is left as it was; the audio played before the error is in %s\n", sink.path.c_str(),
            sink.out.written.c_str());
}

void Start() {
    if (sink.path.empty()) return;
    if (!OpenOutputFile(sink.path, sink.out))
        MachineError("cannot write the audio file " + sink.path + " (" + strerror(errno) + ")");
    sink.file = fdopen(sink.out.fd, "wb");
    if (!sink.file) MachineError("cannot write the audio file " + sink.path);
    // A few writes a second of rendering, not hundreds (outlives the file:
    // the exit handler may close it last).
    static char buffer[256 * 1024];
    setvbuf(sink.file, buffer, _IOFBF, sizeof buffer);
    static bool exitHandler = false;
    if (!exitHandler) {
        atexit(AfterMachineError);
        exitHandler = true;
    }
    if (!sink.out.direct && sink.out.written.size() < sizeof pendingFile) {
        memcpy(pendingFile, sink.out.written.c_str(), sink.out.written.size() + 1);
        SetSignalHandlers();
    }
    WriteHeader();
}

void Shutdown() {
    if (sink.file) {
        WriteHeader();
        bool written = fflush(sink.file) == 0 && !ferror(sink.file);
        fclose(sink.file);
        sink.file = nullptr;
        ClearSignalHandlers();
        pendingFile[0] = 0;
        if (!written) {
            DiscardOutputFileNow(sink.out);
            MachineError("cannot write the audio file " + sink.path);
        }
        if (!CommitOutputFile(sink.out)) {
            std::string why = strerror(errno);
            DiscardOutputFileNow(sink.out);
            MachineError("cannot put the audio file in place at " + sink.path + " (" + why + ")");
        }
    }
    AudioDeviceClose();
    ReportCounter("audio_bytes", sink.bytes);
    if (sink.formatChanges) ReportCounter("audio_format_changes", sink.formatChanges);
}

const bool registered = (RegisterDevice({"audio sink", Install, Shutdown, Start}), true);

}  // namespace

// Someone at the keyboard (standard input a terminal) is listening, as a
// player at a terminal takes it, wherever standard output goes: a log in a
// file or a pipe does not turn the sound off.
bool AudioPlaysLiveByDefault() { return Setting("VPC_AUDIO", "").empty() && isatty(STDIN_FILENO); }

void AudioSinkPlay(const AudioFormat& format, const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (!sink.haveFormat) {
        sink.haveFormat = true;
        sink.format = sink.last = format;
    } else if (!(format == sink.last)) {
        sink.formatChanges++;
        sink.last = format;
    }
    sink.bytes += n;
    if (sink.file && fwrite(data, 1, n, sink.file) != n) MachineError("cannot write the audio file " + sink.path);
    AudioDevicePlay(format, data, n);
}

}  // namespace vpc

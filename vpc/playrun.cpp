#include "playrun.h"

#include <stdio.h>

#include <string>

#include "crc32.h"
#include "machine.h"

namespace vpc {

namespace {

struct Run {
    uint32_t firstSector = UINT32_MAX;
    uint64_t bytes = 0;
    uint32_t crc = 0xFFFFFFFFu;
    std::vector<uint8_t> head;  // kept only to compute the disc's CRC over the same length
};

struct PlayRunState {
    std::vector<std::string> finished;
    Run current;
    bool anySound = false;
    Nanos firstSound = 0;
    uint32_t nextFirstSector = UINT32_MAX;  // lowest block read since the last run ended
    DiscAudioReader reader = nullptr;
};

PlayRunState runs;

// The running CRC register (before the final inversion).
uint32_t Crc(uint32_t crc, const uint8_t* p, size_t n) { return ~Crc32(~crc, p, n); }

std::string Hex32(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "\"%08x\"", v);
    return buf;
}

void CloseRun() {
    Run& r = runs.current;
    if (r.bytes == 0) return;
    std::string json = "{\"first_sector\": " + std::to_string(r.firstSector) + ", \"bytes\": " + std::to_string(r.bytes);
    uint32_t played = r.crc ^ 0xFFFFFFFFu;
    json += ", \"played_crc32\": " + Hex32(played);
    std::vector<uint8_t> disc;
    if (runs.reader && r.firstSector != UINT32_MAX) {
        uint32_t sectors = (uint32_t)((r.bytes + 2351) / 2352);
        if (runs.reader(r.firstSector, sectors, disc) && disc.size() >= r.bytes) {
            uint32_t d = Crc(0xFFFFFFFFu, disc.data(), (size_t)r.bytes) ^ 0xFFFFFFFFu;
            json += ", \"disc_crc32\": " + Hex32(d) + ", \"exact\": " + (d == played ? "true" : "false");
        }
    }
    runs.finished.push_back(json + "}");
    runs.current = Run();
}

void Install() {
    DiscAudioReader reader = runs.reader;  // the drive may have been installed first
    runs = PlayRunState();
    runs.reader = reader;
}

void Shutdown() {
    CloseRun();
    std::string list = "[";
    for (size_t i = 0; i < runs.finished.size(); i++) list += (i ? ",\n    " : "\n    ") + runs.finished[i];
    ReportValue("play_runs", list + (runs.finished.empty() ? "]" : "\n  ]"));
    if (runs.anySound) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.6f", (double)runs.firstSound / kSecond);
        ReportValue("time_to_first_sound", buf);
    }
}

const bool registered = (RegisterDevice({"play runs", Install, Shutdown}), true);

}  // namespace

void PlayRunAudio(const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (!runs.anySound) {
        runs.anySound = true;
        runs.firstSound = Now();
    }
    Run& r = runs.current;
    if (r.bytes == 0) {
        r.firstSector = runs.nextFirstSector;
        runs.nextFirstSector = UINT32_MAX;
    }
    r.crc = Crc(r.crc, data, n);
    r.bytes += n;
}

void PlayRunOutputStopped() {
    // A stop (or a DSP reset) before any sound leaves the reads made so far
    // to the run that is about to start; after a run they belong to it.
    if (runs.current.bytes == 0) return;
    CloseRun();
    runs.nextFirstSector = UINT32_MAX;
}

void PlayRunDiscRead(uint32_t sector, uint32_t count) {
    // One-sector reads are probes and retries; blocks mark where a range starts.
    if (count > 1 && sector < runs.nextFirstSector) runs.nextFirstSector = sector;
}

void PlayRunSetDiscReader(DiscAudioReader reader) { runs.reader = reader; }

}  // namespace vpc

#include "fixtures.h"

#include <stdio.h>
#include <string.h>

#include "vpc/disc.h"

namespace fixtures {

std::vector<uint8_t> Disc::Tracks(int first, int last) const {
    uint32_t from = trackStart[first - 1];
    uint32_t to = last < (int)trackStart.size() ? trackStart[last] : (uint32_t)(image.size() / 2352);
    return std::vector<uint8_t>(image.begin() + (long)from * 2352, image.begin() + (long)to * 2352);
}

Disc MakeDisc(const std::string& dir, const std::vector<TrackSpec>& tracks) {
    Disc d;
    std::string cue = "FILE \"disc.bin\" BINARY\n";
    uint32_t sector = 0;
    uint32_t state = 0x1234567u;
    for (size_t t = 0; t < tracks.size(); t++) {
        char line[128];
        snprintf(line, sizeof line, "  TRACK %02d %s\n    INDEX 01 %s\n", (int)t + 1,
                 tracks[t].data ? "MODE1/2352" : "AUDIO", vpc::MsfText(sector).c_str());
        cue += line;
        d.trackStart.push_back(sector);
        for (uint32_t s = 0; s < tracks[t].sectors; s++) {
            for (int i = 0; i < 588; i++) {
                // A different walk per track and channel: never two equal stretches.
                state = state * 1103515245u + 12345u;
                int16_t left = (int16_t)((state >> 8) & 0xFFFF);
                state = state * 1103515245u + 12345u;
                int16_t right = (int16_t)((state >> 8) & 0xFFFF);
                uint8_t b[4] = {(uint8_t)left, (uint8_t)(left >> 8), (uint8_t)right, (uint8_t)(right >> 8)};
                d.image.insert(d.image.end(), b, b + 4);
            }
        }
        sector += tracks[t].sectors;
    }
    d.cue = dir + "/disc.cue";
    FILE* f = fopen(d.cue.c_str(), "w");
    fputs(cue.c_str(), f);
    fclose(f);
    f = fopen((dir + "/disc.bin").c_str(), "wb");
    fwrite(d.image.data(), 1, d.image.size(), f);
    fclose(f);
    return d;
}

std::vector<uint8_t> WavData(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
    fclose(f);
    size_t at = 12;
    while (at + 8 <= all.size()) {
        uint32_t size;
        memcpy(&size, &all[at + 4], 4);
        if (memcmp(&all[at], "data", 4) == 0) {
            size_t end = at + 8 + size;
            if (end > all.size()) end = all.size();
            out.assign(all.begin() + (long)at + 8, all.begin() + (long)end);
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

uint32_t BitwiseCrc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

long FindOffset(const std::vector<uint8_t>& b, const std::vector<uint8_t>& a, size_t probe) {
    if (a.size() < probe) return -1;
    for (size_t at = 0; at + probe <= b.size(); at += 4)
        if (memcmp(&b[at], &a[0], probe) == 0) return (long)at;
    return -1;
}

}  // namespace fixtures

// The disc of the DOS tests: a data track (an ISO image made beside it) and
// audio tracks of pseudo-random full-scale PCM, which DOSBox's output
// interpolation changes visibly and which locates itself in a capture.
// usage: dosdisc DIR SECONDS...   writes DIR/AUDIO.BIN and DIR/DISC.CUE
// (the cue sheet names DIR/DATA.ISO as track 1; tracks 2.. are the audio,
// with a 2-second pregap that the image does not hold before track 2).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../vpc/disc.h"

namespace {

using vpc::kSectorsPerSecond;
using vpc::MsfText;
constexpr int kFramesPerSector = 588;

// Frame k of track t: left and right from two different mixes of k and t.
void Frame(uint32_t k, uint32_t t, uint8_t out[4]) {
    uint32_t x = k * 2654435761u ^ (t * 0x9E3779B9u);
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    out[0] = (uint8_t)x;
    out[1] = (uint8_t)(x >> 8);
    out[2] = (uint8_t)(x >> 16);
    out[3] = (uint8_t)(x >> 24);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: dosdisc DIR SECONDS...\n");
        return 2;
    }
    std::string dir = argv[1];
    FILE* bin = fopen((dir + "/AUDIO.BIN").c_str(), "wb");
    FILE* cue = fopen((dir + "/DISC.CUE").c_str(), "wb");
    if (!bin || !cue) {
        perror(dir.c_str());
        return 1;
    }
    fprintf(cue, "FILE \"DATA.ISO\" BINARY\r\n  TRACK 01 MODE1/2048\r\n    INDEX 01 00:00:00\r\n");
    fprintf(cue, "FILE \"AUDIO.BIN\" BINARY\r\n");
    uint32_t at = 0;
    for (int i = 2; i < argc; i++) {
        uint32_t track = (uint32_t)i;
        uint32_t sectors = (uint32_t)(atof(argv[i]) * kSectorsPerSecond);
        fprintf(cue, "  TRACK %02u AUDIO\r\n", track);
        if (track == 2) fprintf(cue, "    PREGAP 00:02:00\r\n");
        fprintf(cue, "    INDEX 01 %s\r\n", MsfText(at).c_str());
        std::vector<uint8_t> pcm(sectors * kFramesPerSector * 4u);
        for (uint32_t k = 0; k < sectors * kFramesPerSector; k++) Frame(k, track, &pcm[k * 4u]);
        fwrite(pcm.data(), 1, pcm.size(), bin);
        printf("track %u: %u sectors at byte %u of AUDIO.BIN\n", track, sectors, at * kFramesPerSector * 4u);
        at += sectors;
    }
    return fclose(bin) == 0 && fclose(cue) == 0 ? 0 : 1;
}

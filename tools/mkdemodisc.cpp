// Makes the built-in demo disc: DIR/demo.cue and DIR/demo.bin, a data track 1
// (MODE1/2352, with sync, header, EDC and ECC) and audio tracks of
// synthesized music, each in its own key, tempo and timbre, with different
// left and right content. The output depends on nothing but the code (this
// file and the disc format of vpc/disc.h).
//
//   mkdemodisc DIR
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../vpc/disc.h"

namespace {

using vpc::kRawSectorBytes;
using vpc::MsfText;
constexpr uint32_t kSamplesPerSector = 588;
constexpr double kRate = 44100.0;
constexpr double kTwoPi = 6.283185307179586;

constexpr uint32_t kDataSectors = 600;  // 8 s, above the 4 s a track must last
constexpr uint32_t kFirstPregap = 150;  // the 2 s gap between the data and the audio

// One audio track: its length, the root of its key, its tempo, and how it
// sounds.
struct TrackPlan {
    uint32_t sectors;
    uint32_t pregap;  // silent INDEX 00 stretch stored in the image before INDEX 01
    double rootHz;
    double bpm;
    int timbre;  // 0: organ, 1: bright saw-like, 2: soft, 3: plucked
};

const TrackPlan kTracks[] = {
    {1875, kFirstPregap, 220.00, 112, 0},  // track 2: 25 s
    {2400, 0, 196.00, 96, 1},              // track 3: 32 s
    {1537, 75, 261.63, 132, 3},            // track 4: 20.5 s after a 1 s gap
    {2850, 0, 174.61, 84, 2},              // track 5: 38 s
    {2025, 0, 246.94, 120, 1},             // track 6: 27 s
    {2263, 0, 207.65, 104, 3},             // track 7: 30.2 s
};

// ---- data sectors: EDC and the P and Q parity of ECMA-130 ----

uint32_t edcTable[256];
uint8_t eccForward[256], eccBackward[256];

void InitTables() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t edc = i;
        for (int j = 0; j < 8; j++) edc = (edc >> 1) ^ ((edc & 1) ? 0xD8018001u : 0);
        edcTable[i] = edc;
        uint32_t f = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
        eccForward[i] = (uint8_t)f;
        eccBackward[i ^ f] = (uint8_t)i;
    }
}

uint32_t Edc(const uint8_t* p, size_t n) {
    uint32_t edc = 0;
    for (size_t i = 0; i < n; i++) edc = (edc >> 8) ^ edcTable[(edc ^ p[i]) & 0xFF];
    return edc;
}

// One parity block over the sector from its header on (byte 12).
void EccBlock(const uint8_t* src, uint32_t majorCount, uint32_t minorCount, uint32_t majorMult, uint32_t minorInc,
              uint8_t* dest) {
    uint32_t size = majorCount * minorCount;
    for (uint32_t major = 0; major < majorCount; major++) {
        uint32_t index = (major >> 1) * majorMult + (major & 1);
        uint8_t a = 0, b = 0;
        for (uint32_t minor = 0; minor < minorCount; minor++) {
            uint8_t t = src[index];
            index += minorInc;
            if (index >= size) index -= size;
            a ^= t;
            b ^= t;
            a = eccForward[a];
        }
        a = eccBackward[eccForward[a] ^ b];
        dest[major] = a;
        dest[major + majorCount] = a ^ b;
    }
}

void DataSector(uint32_t sector, uint8_t* s) {
    memset(s, 0, kRawSectorBytes);
    vpc::WriteDataSectorHeader(sector, 1, s);
    char line[64];
    int n = snprintf(line, sizeof line, "Vessiko demo disc, data track, sector %u.\r\n", sector);
    for (uint32_t i = 0; i < 2048; i++) s[16 + i] = (uint8_t)line[i % (uint32_t)n];
    uint32_t edc = Edc(s, 2064);
    for (int i = 0; i < 4; i++) s[2064 + i] = (uint8_t)(edc >> (8 * i));
    EccBlock(s + 12, 86, 24, 2, 86, s + 2076);   // P parity
    EccBlock(s + 12, 52, 43, 86, 88, s + 2248);  // Q parity
}

// ---- music ----

// A reproducible source of small choices (melody steps, noise).
struct Random {
    uint32_t state;
    uint32_t Next() {
        state = state * 1664525u + 1013904223u;
        return state;
    }
    double Unit() { return (double)(Next() >> 8) / 16777216.0; }  // [0, 1)
};

const int kPentatonic[] = {0, 2, 4, 7, 9, 12, 14, 16};
const int kChordRoots[] = {0, 5, 7, 3};  // I IV V (bIII) of a loop of four bars

double Semitones(double hz, int steps) { return hz * pow(2.0, steps / 12.0); }

// One voice's waveform at a phase (in cycles), by timbre.
double Wave(int timbre, double phase) {
    double x = kTwoPi * phase;
    switch (timbre) {
        case 0: return 0.6 * sin(x) + 0.25 * sin(2 * x) + 0.15 * sin(4 * x);
        case 1: return 0.55 * sin(x) + 0.27 * sin(2 * x) + 0.18 * sin(3 * x) + 0.09 * sin(4 * x);
        case 2: return 0.85 * sin(x) + 0.15 * sin(3 * x);
        default: return 0.5 * sin(x) + 0.3 * sin(2 * x) + 0.2 * sin(5 * x);
    }
}

int16_t Clip(double v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return (int16_t)lrint(v);
}

// Fills one track's samples (interleaved left, right): a melody on the right
// over a bass and chord pad on the left, a hi-hat between them, and a faint
// noise floor so that no two stretches of the disc are alike.
void Music(int number, const TrackPlan& plan, std::vector<int16_t>& out) {
    uint32_t frames = plan.sectors * kSamplesPerSector;
    out.assign((size_t)frames * 2, 0);
    Random rnd{0x5EED0000u + (uint32_t)number * 7919u};
    double beat = 60.0 / plan.bpm;  // seconds per beat
    double noteLen = beat / 2;      // eighth notes in the melody
    int degree = 2;
    double melodyHz = plan.rootHz * 2, melodyPhase = 0, bassPhase = 0, padPhase[3] = {0, 0, 0};
    uint32_t noteStart = 0, noteFrames = (uint32_t)(noteLen * kRate);
    uint32_t hatSeed = 0;
    double fade = 0.5 * kRate;  // half a second in and out
    for (uint32_t i = 0; i < frames; i++) {
        double t = i / kRate;
        if (i - noteStart >= noteFrames) {  // next melody note: a short random walk on the scale
            noteStart = i;
            int step = (int)(rnd.Next() >> 29) - 3;  // -3..4
            degree += step > 2 ? 1 : step < -2 ? -1 : step;
            if (degree < 0) degree = 1;
            if (degree > 7) degree = 6;
            melodyHz = Semitones(plan.rootHz * 2, kPentatonic[degree]);
        }
        double inNote = (i - noteStart) / kRate;
        double melodyEnv = plan.timbre == 3 ? exp(-inNote * 9) : exp(-inNote * 3) * (1 - exp(-inNote * 200));
        melodyPhase += melodyHz * (1 + 0.003 * sin(kTwoPi * 5.5 * t)) / kRate;  // a little vibrato

        int bar = (int)(t / (4 * beat));
        int chord = kChordRoots[bar % 4];
        double bassHz = Semitones(plan.rootHz / 2, chord);
        double inBeat = fmod(t, beat);
        double bassEnv = exp(-inBeat * 4);
        bassPhase += bassHz / kRate;
        double pad = 0;
        const int third[3] = {0, 4, 7};
        for (int v = 0; v < 3; v++) {
            padPhase[v] += Semitones(plan.rootHz, chord + third[v]) / kRate;
            pad += sin(kTwoPi * padPhase[v]);
        }

        double hat = 0;
        double inEighth = fmod(t, beat / 2);
        if (inEighth < 0.03) {
            hatSeed = hatSeed * 1103515245u + 12345u;
            hat = ((double)(hatSeed >> 16 & 0x7FFF) / 16384.0 - 1) * exp(-inEighth * 150);
        }
        double noise = (rnd.Unit() - 0.5) * 40;

        double gain = 1;
        if (i < fade) gain = i / fade;
        if (frames - i < fade) gain = (frames - i) / fade;

        double melody = Wave(plan.timbre, melodyPhase) * melodyEnv;
        double bass = Wave(2, bassPhase) * bassEnv;
        double left = 9000 * bass + 2200 * pad + 1500 * melody + 1200 * hat;
        double right = 2500 * bass + 1200 * pad + 8000 * melody + 2600 * hat;
        out[2 * (size_t)i] = Clip(gain * left + noise);
        out[2 * (size_t)i + 1] = Clip(gain * right - noise);
    }
}

bool WriteSectors(FILE* f, const void* data, size_t sectors) {
    return fwrite(data, kRawSectorBytes, sectors, f) == sectors;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: mkdemodisc DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    std::string binPath = dir + "/demo.bin", cuePath = dir + "/demo.cue";
    InitTables();
    FILE* bin = fopen(binPath.c_str(), "wb");
    if (!bin) {
        perror(binPath.c_str());
        return 1;
    }
    std::string cue = "REM The built-in demo disc of the virtual PC\r\nFILE \"demo.bin\" BINARY\r\n";
    cue += "  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n";
    bool ok = true;
    uint8_t sector[kRawSectorBytes];
    for (uint32_t s = 0; s < kDataSectors && ok; s++) {
        DataSector(s, sector);
        ok = WriteSectors(bin, sector, 1);
    }
    uint32_t pos = kDataSectors;
    std::vector<int16_t> samples;
    std::vector<uint8_t> silence(kRawSectorBytes, 0);
    int number = 2;
    for (const TrackPlan& plan : kTracks) {
        char head[32];
        snprintf(head, sizeof head, "  TRACK %02d AUDIO\r\n", number);
        cue += head;
        if (plan.pregap) {
            cue += "    INDEX 00 " + MsfText(pos) + "\r\n";
            for (uint32_t s = 0; s < plan.pregap && ok; s++) ok = WriteSectors(bin, silence.data(), 1);
            pos += plan.pregap;
        }
        cue += "    INDEX 01 " + MsfText(pos) + "\r\n";
        Music(number, plan, samples);
        ok = ok && WriteSectors(bin, samples.data(), plan.sectors);
        pos += plan.sectors;
        number++;
    }
    if (fclose(bin) != 0 || !ok) {
        fprintf(stderr, "mkdemodisc: cannot write %s\n", binPath.c_str());
        return 1;
    }
    FILE* f = fopen(cuePath.c_str(), "wb");
    if (!f || fwrite(cue.data(), 1, cue.size(), f) != cue.size() || fclose(f) != 0) {
        fprintf(stderr, "mkdemodisc: cannot write %s\n", cuePath.c_str());
        return 1;
    }
    return 0;
}

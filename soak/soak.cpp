// The fault soak: the whole program on the virtual PC over the faults of the
// drive (speed, displaced reads, its read buffer, bad sectors), the
// program's reading settings (out-of-order reading, the overlap), every
// output path, the length of the range against the ring's halves, and the
// card-interrupt settings; each cell on a disc made for it, several cells at
// a time in child processes, on the host build and, with --program, on the
// real DOS build too. Every cell must end cleanly (" done" where the play
// loop runs, exit code 0, nothing from the machine), give the heap
// back as it found it, and, wherever its faults allow, play the disc's
// audio exactly after the first block's displacement with no gap of the
// card inside the range. Prints a table and exits 1 when any cell falls
// short.
//
//   vessiko_soak [--program EXE] [--slice] [--cells N,N,...] [--jobs N] [--keep DIR] [--verbose]
//
// --program EXE runs every cell on the host build and on EXE
// (build/dos/VESSIKO.EXE, its link build/dos/vessiko.elf beside it) on the
// machine's emulated CPU, judged alike; where the host build is exact, EXE
// must be too. --slice runs a few cells that between them take every value
// of every dimension and hold the faults found so far (the check that make
// test runs); --cells runs the cells of the given numbers, any cell of the
// full product (the table shows the numbers); --keep DIR runs the cells in
// DIR (made if missing) and keeps every cell's console, report and screen
// there, so that two builds' runs can be compared file by file (diff -r)
// apart from the drivers, the configuration and the scripts.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "src/cdcache/cdcache.h"
#include "src/platform/platform.h"
#include "tools/driverimage.h"
#include "tools/elfsymbols.h"
#include "vpc/disc.h"
#include "vpc/machine.h"

void ProgramMain();

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

// ---- the dimensions ----

enum Dim { kPath, kLength, kSpeed, kJitter, kOverlap, kBuffer, kCcm, kBad, kVerify, kHook, kDims };
const int kLevels[kDims] = {4, 7, 4, 3, 3, 2, 2, 2, 2, 2};

enum Path { kDirect, kBackFill, kPostPending, kAil3 };
const char* const kPathNames[] = {"direct", "DigPak back-fill", "DigPak post-pending", "AIL 3"};
const char* const kPathConfig[] = {"USEDIGPAK=0\n", "USEDIGPAK=1\nUSEPOSTPENDINGTECH=0\n",
                                   "USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n", "USEDIGPAK=2\n"};
// The range against the halves of the path's ring (see RangeSectors).
enum Length { kOneSector, kUnderHalf, kHalf, kHalfAndSector, kTwoHalves, kTwoHalvesAndSector, kLong };
const char* const kLengthNames[] = {"1 sector", "< half", "half", "half+1", "2 halves", "2 halves+1", "long"};
const char* const kSpeeds[] = {"0.5", "1", "1.2", "4"};
const int kSpeedTenths[] = {5, 10, 12, 40};
const char* const kJitters[] = {"0", "2348", "4700@0.3"};
const long kJitterBytes[] = {0, 2348, 4700};
const int kOverlaps[] = {0, 2, 4};
const int kBuffers[] = {0, 32};

constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kLongSectors = 450;  // 6 s

struct Cell {
    int number = 0;  // in the full product of the dimensions, path first
    int v[kDims] = {};
};

int Number(const int v[kDims]) {
    int n = 0;
    for (int d = 0; d < kDims; d++) n = n * kLevels[d] + v[d];
    return n;
}

int FullSize() {
    int n = 1;
    for (int d = 0; d < kDims; d++) n *= kLevels[d];
    return n;
}

Cell CellOf(int number) {
    Cell c;
    c.number = number;
    for (int d = kDims - 1; d >= 0; d--) {
        c.v[d] = number % kLevels[d];
        number /= kLevels[d];
    }
    return c;
}

// The bytes of a half of the path's ring: 64 KB on the direct path's
// 16-bit channel, 32 KB for the drivers (32752 bytes for DigPak over its
// whole ring).
uint32_t HalfBytes(const Cell& c) {
    return c.v[kPath] == kDirect ? 65536 : c.v[kPath] == kBackFill ? 32752 : 32768;
}

// A range of whole sectors never fills a half exactly: "a half" is the
// longest range one half holds, "two halves" the longest two hold, each
// with one sector more after it; "under a half" is half of "a half".
uint32_t RangeSectors(const Cell& c) {
    uint32_t half = HalfBytes(c) / kSectorBytes, two = 2 * HalfBytes(c) / kSectorBytes;
    const uint32_t sectors[] = {1, half / 2, half, half + 1, two, two + 1, kLongSectors};
    return sectors[c.v[kLength]];
}

// ---- judging ----

// The new sectors of the range's last block (of 27, the first block's
// included; each later block brings 27 - P).
uint32_t LastBlockSectors(const Cell& c) {
    uint32_t sectors = RangeSectors(c), fresh = 27 - (uint32_t)kOverlaps[c.v[kOverlap]];
    return sectors <= 27 ? sectors : (sectors - 27 - 1) % fresh + 1;
}

// Whether every read of the range fails: a range the first block holds
// whose last sector is bad fails every request of the block, the one of its
// last sector included. The run then ends before the card starts, with a
// line that says so.
bool NoSectorReadable(const Cell& c) {
    uint32_t length = RangeSectors(c), lastBad = 2 * length / 3 + 1 < length ? 2 * length / 3 + 1 : length / 3;
    return c.v[kBad] && length <= 27 && lastBad == length - 1;
}

// Of each 27-sector block only 27 - P sectors are new: where they come at
// least as fast as the card plays them, the drive keeps up. A range shorter
// than the long one is in the cache before the card starts (the prefill
// reads at least three blocks), whatever the drive's speed.
bool DriveKeepsUp(const Cell& c) {
    return c.v[kLength] != kLong || kSpeedTenths[c.v[kSpeed]] * (27 - kOverlaps[c.v[kOverlap]]) >= 10 * 27;
}

// Allowed to be exact after the shift: no bad sector, the displacement of two
// consecutive reads within the overlap's reach, and the reads out of order
// wherever the drive's buffer could serve a block's overlap. A last block
// after the first brings only its few new sectors: where two reads can be
// displaced apart by more than them, the last read can put the range's end
// inside the block before it. That block is cut there while it waits in the
// pool, as it does wherever the drive keeps up; otherwise it may have
// played by then. With the drive's buffer on, the last block, read in
// order, can get its overlap from the buffer and its new sectors from
// another read, displaced apart by a seam no join sees.
bool FaultsAllowExactness(const Cell& c) {
    long reach = kOverlaps[c.v[kOverlap]] * (long)kSectorBytes - 4, apart = 2 * kJitterBytes[c.v[kJitter]];
    bool cutInPool = DriveKeepsUp(c) && kBuffers[c.v[kBuffer]] == 0;
    bool lastBlockHoldsItsEnd =
        RangeSectors(c) <= 27 || apart < (long)(LastBlockSectors(c) * kSectorBytes) || cutInPool;
    return !c.v[kBad] && apart <= (reach < 0 ? 0 : reach) && (kBuffers[c.v[kBuffer]] == 0 || c.v[kCcm]) &&
           lastBlockHoldsItsEnd;
}

// And the card must never have run dry, which nothing can mend. A
// post-pending driver that runs dry waits for the next block and plays
// nothing meanwhile. On the direct path the card plays the range's length
// exactly unless it ran dry: then it played a half of silence (or, replayed,
// of older audio, which the card counts) for each the feeder could not
// fill, and the stream is longer than the range. The other driver paths pad
// their last block, so those are judged only where the drive keeps up.
bool ExactDue(const Cell& c, long underruns, bool longerThanRange) {
    if (!FaultsAllowExactness(c)) return false;
    if (DriveKeepsUp(c) || c.v[kPath] == kPostPending) return true;
    return c.v[kPath] == kDirect && underruns == 0 && !longerThanRange;
}

// Whether a cell's exactness can be judged, before it runs: on the direct
// path it is judged where the card does not underrun.
bool Judged(const Cell& c) {
    return FaultsAllowExactness(c) && (DriveKeepsUp(c) || c.v[kPath] == kPostPending || c.v[kPath] == kDirect);
}

// Once a range plays, the card stands idle inside it only for as long as
// the program takes to start the next block: well below a millisecond
// wherever the drive keeps up, whether the card's interrupt starts it or,
// not hooked, the play loop watching the card's status does (the timer
// tick, which started it once, comes every 55 ms). A drive that does not
// keep up leaves a post-pending driver waiting for its next block.
constexpr double kLongestGapMs = 1.0;
bool GapJudged(const Cell& c) { return DriveKeepsUp(c); }

// ---- the cells: a covering design ----
//
// The full product of the dimensions has 32256 cells, too many to run. The
// soak runs a covering design instead, which holds
// (a) every combination of values of any three dimensions, so that every
//     fault that needs three settings together to show is met;
// (b) every combination of path, length, VERIFYDMACYCLING and HOOKSOUNDIRQ
//     (the output side, where the driver paths' faults lay) in a cell whose
//     exactness is judged;
// (c) every combination of path, speed, displaced reads and overlap in a
//     long range whose exactness is judged, where there is one (the drive's
//     side, where the DOS build's speed counts);
// (d) every combination of path, length, displaced reads and overlap in a
//     cell whose exactness is judged, where there is one (the joins at the
//     range's end, which can move it across a half).
// The cells are chosen greedily, one after the other: of the cells that
// hold the first combination not yet held, the one that holds the most
// combinations not yet held, ties broken by a fixed scattering of the
// cells' numbers. Nothing is random, so every run of the soak has the
// same cells.

struct Design {
    std::vector<int> tripleBase;  // per triple of dimensions (in order), its first index
    std::vector<int> tripleDims;  // three dimensions per triple
    int outputBase = 0, driveBase = 0, endBase = 0, size = 0;
};

const Design& Layout() {
    static Design d;
    if (d.size) return d;
    int at = 0;
    for (int a = 0; a < kDims; a++)
        for (int b = a + 1; b < kDims; b++)
            for (int e = b + 1; e < kDims; e++) {
                d.tripleDims.insert(d.tripleDims.end(), {a, b, e});
                d.tripleBase.push_back(at);
                at += kLevels[a] * kLevels[b] * kLevels[e];
            }
    d.outputBase = at;
    at += kLevels[kPath] * kLevels[kLength] * kLevels[kVerify] * kLevels[kHook];
    d.driveBase = at;
    at += kLevels[kPath] * kLevels[kSpeed] * kLevels[kJitter] * kLevels[kOverlap];
    d.endBase = at;
    at += kLevels[kPath] * kLevels[kLength] * kLevels[kJitter] * kLevels[kOverlap];
    d.size = at;
    return d;
}

// The combinations a cell holds.
void Holds(const Cell& c, std::vector<int>& out) {
    const Design& d = Layout();
    out.clear();
    for (size_t t = 0; t < d.tripleBase.size(); t++) {
        const int* dims = &d.tripleDims[3 * t];
        out.push_back(d.tripleBase[t] + (c.v[dims[0]] * kLevels[dims[1]] + c.v[dims[1]]) * kLevels[dims[2]] + c.v[dims[2]]);
    }
    if (!Judged(c)) return;
    out.push_back(d.outputBase + ((c.v[kPath] * kLevels[kLength] + c.v[kLength]) * kLevels[kVerify] + c.v[kVerify]) *
                                     kLevels[kHook] + c.v[kHook]);
    out.push_back(d.endBase + ((c.v[kPath] * kLevels[kLength] + c.v[kLength]) * kLevels[kJitter] + c.v[kJitter]) *
                                  kLevels[kOverlap] + c.v[kOverlap]);
    if (c.v[kLength] == kLong)
        out.push_back(d.driveBase + ((c.v[kPath] * kLevels[kSpeed] + c.v[kSpeed]) * kLevels[kJitter] + c.v[kJitter]) *
                                        kLevels[kOverlap] + c.v[kOverlap]);
}

// The order in which cells of equal gain are preferred: a fixed
// scattering of their numbers, so that the dimensions the combinations
// still needed leave free take all their values and not only the first.
uint32_t Scatter(int n) { return (uint32_t)n * 2654435761u; }

std::vector<Cell> CoveringDesign() {
    const Design& d = Layout();
    int full = FullSize();
    std::vector<std::vector<int>> holds((size_t)full);
    std::vector<char> possible((size_t)d.size, 0), held((size_t)d.size, 0);
    for (int n = 0; n < full; n++) {
        Holds(CellOf(n), holds[(size_t)n]);
        for (int k : holds[(size_t)n]) possible[(size_t)k] = 1;
    }
    // Which cells hold each combination, to pick the next cell from.
    std::vector<std::vector<int>> holders((size_t)d.size);
    for (int n = 0; n < full; n++)
        for (int k : holds[(size_t)n]) holders[(size_t)k].push_back(n);
    std::vector<Cell> cells;
    for (int first = 0; first < d.size; first++) {
        if (!possible[(size_t)first] || held[(size_t)first]) continue;
        int best = -1, bestGain = 0;
        for (int n : holders[(size_t)first]) {
            int gain = 0;
            for (int k : holds[(size_t)n]) gain += !held[(size_t)k];
            if (gain > bestGain || (gain == bestGain && Scatter(n) < Scatter(best))) best = n, bestGain = gain;
        }
        for (int k : holds[(size_t)best]) held[(size_t)k] = 1;
        cells.push_back(CellOf(best));
    }
    return cells;
}

Cell Make(int path, int length, int speed, int jitter, int overlap, int buffer, int ccm, int bad, int verify, int hook) {
    int v[kDims] = {path, length, speed, jitter, overlap, buffer, ccm, bad, verify, hook};
    return CellOf(Number(v));
}

// A few cells that between them take every value of every dimension, with
// judged and unjudged ones, and the cells that once fell short: a drive
// barely as fast as the card with displaced reads, where the last block is
// read while the cache is all but empty and the DOS build's join search
// must fit a 386DX-33 (106, 124, 214 of the soak before the lengths came);
// a post-pending driver fed by a drive slower than it plays; a range a
// sector longer than a half that displaced reads take below it (the play
// loop never ended); a driver's only block padded with silence; the
// lengths around the halves on the driver paths (a post-pending driver
// stopped as its last block began, back-fill and AIL 3 silenced the end of
// the first block), VERIFYDMACYCLING=0 on the driver paths (the end came a
// tick after the last block began), the direct path's last block without
// the card's interrupt (the card stood idle up to a tick) and a
// post-pending driver's without it (its end was never seen).
std::vector<Cell> Slice() {
    //           path          length               speed jitter P  buffer CCM bad VDC IRQ
    return {Make(kDirect, kOneSector, 0, 0, 0, 0, 0, 0, 1, 1),
            Make(kDirect, kUnderHalf, 1, 1, 1, 1, 1, 0, 0, 1),
            Make(kDirect, kHalf, 3, 0, 2, 0, 1, 1, 1, 0),
            Make(kDirect, kHalfAndSector, 0, 1, 2, 0, 0, 0, 0, 0),
            Make(kDirect, kTwoHalves, 2, 2, 2, 1, 1, 0, 1, 1),
            Make(kDirect, kTwoHalvesAndSector, 3, 0, 1, 0, 0, 0, 0, 0),
            Make(kDirect, kLong, 1, 1, 2, 0, 1, 0, 1, 1),
            Make(kDirect, kLong, 1, 2, 2, 0, 0, 0, 1, 1),
            Make(kDirect, kLong, 2, 2, 2, 1, 1, 0, 0, 1),
            Make(kBackFill, kOneSector, 3, 1, 1, 1, 1, 0, 1, 1),
            Make(kBackFill, kLong, 3, 0, 0, 0, 0, 0, 1, 0),
            Make(kPostPending, kUnderHalf, 0, 0, 1, 1, 0, 1, 1, 1),
            Make(kPostPending, kLong, 0, 0, 1, 0, 0, 0, 1, 1),
            Make(kPostPending, kLong, 0, 1, 2, 1, 1, 0, 1, 1),
            Make(kAil3, kOneSector, 2, 0, 0, 0, 1, 0, 0, 0),
            Make(kAil3, kHalf, 2, 1, 1, 0, 0, 0, 1, 1),
            Make(kAil3, kLong, 3, 1, 1, 0, 1, 0, 0, 1),
            Make(kPostPending, kTwoHalves, 3, 0, 1, 0, 1, 0, 1, 1),
            Make(kBackFill, kHalfAndSector, 2, 1, 1, 0, 1, 0, 1, 1),
            Make(kAil3, kTwoHalves, 3, 0, 0, 0, 0, 0, 1, 1),
            Make(kBackFill, kLong, 3, 0, 1, 0, 1, 0, 0, 1),
            Make(kPostPending, kHalfAndSector, 3, 0, 0, 1, 1, 0, 0, 0)};
}

std::string Describe(const Cell& c) {
    char buf[200];
    snprintf(buf, sizeof buf, "%s, %s (%u sectors), speed %s, jitter %s, P %d, buffer %d, CCM %d, %s, VERIFYDMACYCLING %d, HOOKSOUNDIRQ %d",
             kPathNames[c.v[kPath]], kLengthNames[c.v[kLength]], RangeSectors(c), kSpeeds[c.v[kSpeed]],
             kJitters[c.v[kJitter]], kOverlaps[c.v[kOverlap]], kBuffers[c.v[kBuffer]], c.v[kCcm],
             c.v[kBad] ? "bad sectors" : "no bad sector", c.v[kVerify], c.v[kHook]);
    return buf;
}

// ---- the disc: the demo disc's image cut around the cell's range ----

struct Disc {
    std::string bin;
    uint32_t sectors = 0;  // of the image
};

Disc FindDemoImage() {
    Disc d;
    d.bin = std::string(VESSIKO_BUILD_DIR) + "/demo/demo.bin";
    struct stat st;
    if (stat(d.bin.c_str(), &st) != 0) {
        fprintf(stderr, "soak: no demo disc at %s\n", d.bin.c_str());
        exit(2);
    }
    d.sectors = (uint32_t)(st.st_size / kSectorBytes);
    return d;
}

// The demo disc's audio runs from sector 750 to its end; the cell's range
// begins at a place of its own there, so that the cells play all of it,
// also the silent stretch stored before the demo disc's fourth track
// (sectors 5025 to 5100). A data track 1, a track 2 up to the range, the
// range as track 3 and the rest as track 4: reads displaced backwards or
// past the range's end still find audio.
uint32_t RangeStart(const Disc& disc, const Cell& c) {
    uint32_t span = disc.sectors - 750 - RangeSectors(c) - 150;
    return 750 + (uint32_t)((uint64_t)c.number * 2654435761u % span);
}

std::string CueSheet(const Disc& disc, const Cell& c) {
    uint32_t start = RangeStart(disc, c), end = start + RangeSectors(c);
    std::string cue = "FILE \"" + disc.bin + "\" BINARY\n";
    const uint32_t bounds[] = {0, 600, start, end};
    for (int t = 0; t < 4; t++) {
        char line[128];
        snprintf(line, sizeof line, "  TRACK %02d %s\n    INDEX 01 %s\n", t + 1, t == 0 ? "MODE1/2352" : "AUDIO",
                 vpc::MsfText(bounds[t]).c_str());
        cue += line;
    }
    return cue;
}

// Whether any sector of the range is all zero (digital silence).
bool HoldsSilence(const Disc& disc, const Cell& c) {
    FILE* image = fopen(disc.bin.c_str(), "rb");
    if (!image) return false;
    std::vector<uint8_t> sector(kSectorBytes);
    uint32_t from = RangeStart(disc, c), to = from + RangeSectors(c);
    bool silent = false;
    for (uint32_t s = from; s < to && !silent; s++) {
        if (fseek(image, (long)s * kSectorBytes, SEEK_SET) != 0 || fread(sector.data(), 1, sector.size(), image) != sector.size())
            break;
        silent = true;
        for (uint8_t b : sector) silent = silent && b == 0;
    }
    fclose(image);
    return silent;
}

// ---- the builds ----

enum Build { kHost, kExe, kBuilds };
const char* const kBuildNames[] = {"host", "exe"};

// The DOS build and where its heap's record lies: DOS loads the program
// right after its PSP, and its data segment follows its code (the MZ
// header's SS); the heap's free list and ReferenceSector are found by the
// symbols of its link.
struct Program {
    std::string exe;
    uint16_t dataSeg = 0;
    uint32_t heapAt = 0, heapFragments = 0, referenceAt = 0;
};
Program program;

void LoadProgram(const std::string& exe) {
    program.exe = exe;
    FILE* f = fopen(exe.c_str(), "rb");
    uint8_t header[16];
    if (!f || fread(header, 1, sizeof header, f) != sizeof header || header[0] != 'M' || header[1] != 'Z') {
        fprintf(stderr, "soak: %s is no DOS program\n", exe.c_str());
        exit(2);
    }
    fclose(f);
    program.dataSeg = (uint16_t)(vpc::kPspSeg + 0x10 + (header[14] | header[15] << 8));
    std::string elf = exe.substr(0, exe.find_last_of('/') + 1) + "vessiko.elf";
    std::vector<elfsymbols::Symbol> symbols;
    // The heap's record: the free fragments (start and size, 32 bits each)
    // and their count (16 bits) after them.
    const elfsymbols::Symbol* heap = nullptr;
    const elfsymbols::Symbol* reference = nullptr;
    if (elfsymbols::Read(elf, symbols)) {
        heap = elfsymbols::Find(symbols, "_ZN12_GLOBAL__N_14heapE");
        reference = elfsymbols::Find(symbols, "ReferenceSector");
    }
    if (!heap || heap->size < 10 || !reference) {
        fprintf(stderr, "soak: no heap record or ReferenceSector in %s (the link of %s)\n", elf.c_str(), exe.c_str());
        exit(2);
    }
    program.heapAt = heap->value;
    program.heapFragments = (heap->size - 2) / 8;
    program.referenceAt = reference->value;
}

// ---- one cell, in a child process ----

// The heap as the program leaves it: measured when it first asks MSCDEX for
// its drives (start-up, right after its heap and request area exist) and
// when it exits. The overlap check's reference sector is kept for the
// program's life; everything else must have been given back.
uint32_t heapAtStart = 0, heapAtExit = 0, keptAtExit = 0;
bool sawStart = false, sawExit = false, heapReadable = true;
bool onExe = false;
FarPtr dosVector, multiplexVector;

uint32_t HeapFree() {
    if (!onExe) return HeapMemAvail();
    uint32_t base = ((uint32_t)program.dataSeg << 4) + program.heapAt;
    uint16_t count = vpc::Read16(base + program.heapFragments * 8);
    if (count > program.heapFragments) heapReadable = false;
    uint32_t total = 0;
    for (uint16_t i = 0; i < count && i < program.heapFragments; i++) total += vpc::Read32(base + i * 8u + 4);
    return total;
}

bool ReferenceKept() {
    if (!onExe) return !IsNull(ReferenceSector);
    return vpc::Read32(((uint32_t)program.dataSeg << 4) + program.referenceAt) != 0;
}

void WatchDos(Regs& r) {
    if ((r.ax >> 8) == 0x4C && !sawExit) {
        sawExit = true;
        heapAtExit = HeapFree();
        keptAtExit = ReferenceKept() ? kSectorBytes : 0;
    }
    vpc::CallCode(dosVector, r);
}

void WatchMultiplex(Regs& r) {
    if (r.ax == 0x1500 && !sawStart) {
        sawStart = true;
        heapAtStart = HeapFree();
    }
    vpc::CallCode(multiplexVector, r);
}

void Hook(uint8_t vector, FarPtr& previous, vpc::NativeFn fn, const char* name) {
    previous = MakeFar(vpc::Read16(vector * 4u + 2), vpc::Read16(vector * 4u));
    FarPtr at = vpc::AllocNativeAddress();
    vpc::MapNative(at, fn, name);
    vpc::Write16(vector * 4u, at.off);
    vpc::Write16(vector * 4u + 2, at.seg);
}

// Hooked once the machine is built, before the program (either build) starts.
void StartWatching() {
    Hook(0x21, dosVector, WatchDos, "soak DOS watch");
    Hook(0x2F, multiplexVector, WatchMultiplex, "soak multiplex watch");
}

void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) _exit(90);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

struct Outcome {
    bool ran = false;
    int exitCode = -1;
    std::string console, report, errors;
    uint32_t heapStart = 0, heapEnd = 0, kept = 0;
    bool heapSeen = false;
    bool timedOut = false;
    double seconds = 0;
};

std::string CellDir(const std::string& root, const Cell& c, int build) {
    return root + "/" + kBuildNames[build] + "/cell" + std::to_string(c.number);
}

// Sets up the cell's directories and environment, then runs the program in
// this (child) process and writes what it left into the cell's directory.
[[noreturn]] void RunCell(const std::string& root, const Disc& disc, const Cell& c, int build) {
    std::string dir = CellDir(root, c, build), cdir = dir + "/c", pdir = dir + "/p";
    mkdir(dir.c_str(), 0755);
    mkdir(cdir.c_str(), 0755);
    mkdir(pdir.c_str(), 0755);
    std::string config = kPathConfig[c.v[kPath]];
    config += "CCM=" + std::to_string(c.v[kCcm]) + "\n";
    config += "POSERRORPROTECTION=" + std::to_string(kOverlaps[c.v[kOverlap]]) + "\n";
    config += "VERIFYDMACYCLING=" + std::to_string(c.v[kVerify]) + "\n";
    config += "HOOKSOUNDIRQ=" + std::to_string(c.v[kHook]) + "\n";
    WriteFile(cdir + "/VESKO.Cfg", config);
    if (!driverimage::Save(pdir + "/SOUNDRV.COM", driverimage::DigPak()) ||
        !driverimage::Save(pdir + "/SB16.DIG", driverimage::Ail3(driverimage::Ail3Spec())))
        _exit(91);
    WriteFile(pdir + "/DIG.INI", "DRIVER SB16.DIG\n");
    WriteFile(pdir + "/disc.cue", CueSheet(disc, c));
    uint32_t start = RangeStart(disc, c), length = RangeSectors(c);
    std::string bad = c.v[kBad] ? std::to_string(start + length / 3) + "," + std::to_string(start + 2 * length / 3 + 1) : "";
    int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    int out = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    const std::pair<const char*, std::string> env[] = {
        {"VPC_CD", pdir + "/disc.cue"},
        {"VPC_CD_SPEED", kSpeeds[c.v[kSpeed]]},
        {"VPC_CD_JITTER", kJitters[c.v[kJitter]]},
        {"VPC_CD_BUFFER", std::to_string(kBuffers[c.v[kBuffer]])},
        {"VPC_CD_BAD", bad},
        {"VPC_SEED", std::to_string(c.number + 1)},
        {"VPC_DRIVE_C", cdir},
        {"VPC_PROGRAM_DIR", pdir},
        {"VPC_PATH", "C:\\NOWHERE"},
        {"VPC_BLASTER", "A220 I5 D1 H5 T6"},
        {"VPC_PROGRAM", build == kExe ? program.exe : ""},
        {"VPC_REPORT", dir + "/report.json"},
        {"VPC_SCREEN", dir + "/screen.txt"},
        {"VPC_ECHO", "0"},
        {"VPC_TERMINAL", "0"},
        {"VPC_AUDIO", "null"},
        {"VPC_SPEED", "fast"},
    };
    // The cell again, by hand: build/vessiko under the same settings, its
    // report and screen beside the ones kept, which stay as the soak left them.
    std::string again = "#!/bin/sh\n# " + Describe(c) + "\nenv";
    for (auto& e : env) {
        std::string value = e.second;
        if (value == dir + "/report.json" || value == dir + "/screen.txt")
            value = dir + "/again-" + value.substr(dir.size() + 1);
        if (!value.empty()) again += std::string(" ") + e.first + "='" + value + "'";
    }
    again += std::string(" VPC_ECHO=1 ") + VESSIKO_BUILD_DIR + "/vessiko 3-3\n";
    WriteFile(dir + "/again.sh", again);
    for (auto& e : env) {
        if (e.second.empty())
            unsetenv(e.first);
        else
            setenv(e.first, e.second.c_str(), 1);
    }
    // A program that never ends must not take the host's memory with it
    // (its screen transcript grows): 2 GB is four times what a cell needs.
    // The address sanitizer's shadow takes far more address space than
    // that; there the time limit alone stops such a cell.
#ifndef SOAK_ADDRESS_SANITIZER
    rlimit limit = {2048ul << 20, 2048ul << 20};
    setrlimit(RLIMIT_AS, &limit);
#endif
    onExe = build == kExe;
    vpc::RegisterDevice({"soak watch", nullptr, nullptr, StartWatching, nullptr});
    vpc::RunResult r = vpc::RunProgram(ProgramMain, " 3-3");
    WriteFile(dir + "/console.txt", r.console);
    char result[128];
    snprintf(result, sizeof result, "%d %d %u %u %u\n", r.exitCode, sawStart && sawExit && heapReadable ? 1 : 0,
             heapAtStart, heapAtExit, keptAtExit);
    WriteFile(dir + "/result.txt", result);
    _exit(0);
}

Outcome Collect(const std::string& root, const Cell& c, int build) {
    std::string dir = CellDir(root, c, build);
    Outcome o;
    o.ran = true;
    o.console = ReadFile(dir + "/console.txt");
    o.report = ReadFile(dir + "/report.json");
    o.errors = ReadFile(dir + "/stderr.txt");
    std::string result = ReadFile(dir + "/result.txt");
    int seen = 0;
    if (sscanf(result.c_str(), "%d %d %u %u %u", &o.exitCode, &seen, &o.heapStart, &o.heapEnd, &o.kept) == 5)
        o.heapSeen = seen == 1;
    return o;
}

// The raw text of a field of the first play run ("" when absent).
std::string RunField(const std::string& report, const std::string& key) {
    size_t at = report.find("\"play_runs\": [");
    if (at == std::string::npos) return "";
    at = report.find('{', at);
    if (at == std::string::npos) return "";
    std::string run = report.substr(at, report.find('}', at) - at);
    size_t k = run.find("\"" + key + "\": ");
    if (k == std::string::npos) return "";
    k += key.size() + 4;
    return run.substr(k, run.find_first_of(",}", k) - k);
}

// A top-level counter of the report (-1 when absent).
long ReportNumber(const std::string& report, const std::string& key) {
    size_t k = report.find("\n  \"" + key + "\": ");
    if (k == std::string::npos) return -1;
    return atol(report.c_str() + k + key.size() + 7);
}

size_t Count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
    return n;
}

bool Exact(const Outcome& o) { return RunField(o.report, "exact_after_shift") == "true"; }

struct Verdict {
    char mark = ' ';     // '=' exact after the shift, '.' ended cleanly (exactness not due), 'X' short, ' ' not run
    std::string reason;  // what fell short
};

// host: the same cell on the host build, when this is the DOS build's.
Verdict Judge(const Cell& c, const Outcome& o, const Outcome* host) {
    if (!o.ran) return {};
    std::vector<std::string> faults;
    if (o.timedOut) faults.push_back("no end in time");
    if (o.exitCode != 0) faults.push_back("exit code " + std::to_string(o.exitCode));
    if (!o.errors.empty()) faults.push_back("machine: " + o.errors.substr(0, o.errors.find('\n')));
    // A range that one half holds plays without the play loop, and so
    // without its " done"; so does a range a little longer where displaced
    // reads take it below the half (the joins of its blocks can shorten it
    // by two reads' displacement apart).
    long bytes = (long)(RangeSectors(c) * kSectorBytes), half = (long)HalfBytes(c);
    long shortest = bytes - (kOverlaps[c.v[kOverlap]] ? 2 * kJitterBytes[c.v[kJitter]] : 0);
    size_t dones = Count(o.console, " done");
    if (bytes < half && dones != 0) faults.push_back("\" done\" after a short range");
    if (bytes >= half && (dones > 1 || (dones == 0 && shortest > half))) faults.push_back("no \" done\"");
    size_t runs = Count(o.report, "\"first_sector\""), runsDue = NoSectorReadable(c) ? 0 : 1;
    if (runs != runsDue) faults.push_back("play runs: " + std::to_string(runs));
    if (!runsDue && Count(o.console, "Error - CD cannot be read: every read of this range failed.") != 1)
        faults.push_back("no line for a range that cannot be read");
    if (!o.heapSeen)
        faults.push_back("heap not measured");
    else if (o.heapEnd + o.kept != o.heapStart)
        faults.push_back("heap " + std::to_string((long)o.heapStart - (long)(o.heapEnd + o.kept)) + " bytes short");
    bool exact = Exact(o);
    bool longer = atol(RunField(o.report, "bytes").c_str()) > bytes;
    bool due = ExactDue(c, ReportNumber(o.report, "sb_underruns"), longer);
    if (due && !exact) faults.push_back("not exact after shift " + RunField(o.report, "shift"));
    if (!due && !exact && host && host->ran && Exact(*host)) {
        faults.push_back("not exact after shift " + RunField(o.report, "shift") + " (the host build is)");
        due = true;
    }
    // DOSBox 0.74 ends itself when 16-bit DMA reads the last word of a
    // 128 KB page; the ring must stop short of it on every path.
    long pageTop = ReportNumber(o.report, "dma_page_top_words");
    if (pageTop != 0) faults.push_back("the DMA read a 128 KB page's last word " + std::to_string(pageTop) + " times");
    std::string gap = RunField(o.report, "largest_gap_ms");
    if (GapJudged(c) && runsDue && (gap.empty() || atof(gap.c_str()) >= kLongestGapMs))
        faults.push_back("the card stood idle " + (gap.empty() ? std::string("?") : gap) + " ms inside the range");
    if (!faults.empty()) {
        std::string all;
        for (auto& f : faults) all += (all.empty() ? "" : "; ") + f;
        return {'X', all};
    }
    return {due || exact ? '=' : '.', ""};
}

double Seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

struct Job {
    const Cell* cell;
    int build;
};

// Runs the jobs, at most `jobs` at a time; one that takes longer than
// `timeout` host seconds is stopped.
void RunAll(const std::string& root, const Disc& disc, const std::vector<Job>& work, int jobs, double timeout,
            std::map<int, Outcome> (&outcomes)[kBuilds]) {
    struct Child {
        pid_t pid;
        Job job;
        double started;
        bool killed;
    };
    std::vector<Child> running;
    size_t next = 0;
    while (next < work.size() || !running.empty()) {
        while (next < work.size() && (int)running.size() < jobs) {
            fflush(stdout);
            fflush(stderr);
            pid_t pid = fork();
            if (pid < 0) {
                perror("soak: fork");
                exit(2);
            }
            if (pid == 0) RunCell(root, disc, *work[next].cell, work[next].build);
            running.push_back({pid, work[next], Seconds(), false});
            next++;
        }
        int status = 0;
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done == 0) {
            double now = Seconds();
            for (Child& ch : running)
                if (now - ch.started > timeout && !ch.killed) {
                    kill(ch.pid, SIGKILL);
                    ch.killed = true;
                }
            usleep(2000);
            continue;
        }
        if (done < 0) break;
        for (size_t i = 0; i < running.size(); i++) {
            if (running[i].pid != done) continue;
            const Job& job = running[i].job;
            Outcome o = Collect(root, *job.cell, job.build);
            o.timedOut = running[i].killed;
            if (o.exitCode == -1 && WIFSIGNALED(status)) o.exitCode = 1000 + WTERMSIG(status);
            o.seconds = Seconds() - running[i].started;
            outcomes[job.build][job.cell->number] = o;
            running.erase(running.begin() + (long)i);
            break;
        }
    }
}

void RemoveTree(const std::string& root) {
    std::string command = "rm -rf '" + root + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "soak: could not remove %s\n", root.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool slice = false, verbose = false;
    int jobs = 4;
    std::vector<int> chosen;
    std::string keep, exe;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--slice")
            slice = true;
        else if (a == "--verbose")
            verbose = true;
        else if (a == "--jobs" && i + 1 < argc)
            jobs = atoi(argv[++i]);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--program" && i + 1 < argc)
            exe = argv[++i];
        else if (a == "--cells" && i + 1 < argc) {
            for (char* p = strtok(argv[++i], ","); p; p = strtok(nullptr, ",")) chosen.push_back(atoi(p));
        } else {
            fprintf(stderr,
                    "usage: vessiko_soak [--program EXE] [--slice] [--cells N,N,...] [--jobs N] [--keep DIR] [--verbose]\n");
            return 2;
        }
    }
    if (jobs < 1) jobs = 1;
    if (!exe.empty()) LoadProgram(exe);
    std::vector<Cell> cells;
    if (slice)
        cells = Slice();
    else if (!chosen.empty()) {
        for (int n : chosen)
            if (n >= 0 && n < FullSize()) cells.push_back(CellOf(n));
    } else
        cells = CoveringDesign();

    char tmpl[] = "/tmp/vessiko-soak-XXXXXX";
    if (!keep.empty() && mkdir(keep.c_str(), 0755) != 0 && errno != EEXIST) {
        perror(("soak: " + keep).c_str());
        return 2;
    }
    if (keep.empty() && !mkdtemp(tmpl)) {
        perror("soak: mkdtemp");
        return 2;
    }
    std::string root = keep.empty() ? std::string(tmpl) : keep;
    int builds = exe.empty() ? 1 : 2;
    for (int b = 0; b < builds; b++) mkdir((root + "/" + kBuildNames[b]).c_str(), 0755);
    Disc disc = FindDemoImage();
    // The DOS build's cells first: they take the longest.
    std::vector<Job> work;
    for (int b = builds - 1; b >= 0; b--)
        for (const Cell& c : cells) work.push_back({&c, b});
    std::map<int, Outcome> outcomes[kBuilds];
    double t0 = Seconds();
    RunAll(root, disc, work, jobs, 60, outcomes);
    double elapsed = Seconds() - t0;

    // The table: a line per cell, its settings and each build's mark.
    int exact[kBuilds] = {}, clean[kBuilds] = {}, failed[kBuilds] = {};
    std::map<int, Verdict> verdicts[kBuilds];
    for (const Cell& c : cells)
        for (int b = 0; b < builds; b++) {
            Verdict v = Judge(c, outcomes[b][c.number], b == kExe ? &outcomes[kHost][c.number] : nullptr);
            verdicts[b][c.number] = v;
            (v.mark == '=' ? exact[b] : v.mark == '.' ? clean[b] : failed[b])++;
        }
    printf("Fault soak: %zu cells%s, %d at a time, %.1f s\n", cells.size(),
           builds == 2 ? " on the host build and VESSIKO.EXE" : " on the host build", jobs, elapsed);
    printf("  = exact after the shift   . ended cleanly (exactness not due)   X fell short\n");
    printf("  gap: the longest the card stood idle inside the range (* judged: below %.0f ms)\n", kLongestGapMs);
    printf("  sil: the range holds digital silence, judged piecewise across the re-alignments there\n");
    printf("  VDC, IRQ: VERIFYDMACYCLING, HOOKSOUNDIRQ\n\n");
    printf("%6s %-19s %-10s %5s %-8s %2s %3s %3s %3s %3s %3s %3s  %-4s %s\n", "cell", "path", "length", "speed", "jitter",
           "P", "buf", "CCM", "bad", "VDC", "IRQ", "sil", builds == 2 ? "host exe" : "host", "gap ms");
    for (const Cell& c : cells) {
        std::string marks;
        for (int b = 0; b < builds; b++) marks += std::string(b ? "   " : "  ") + verdicts[b][c.number].mark;
        const Outcome& o = outcomes[builds - 1][c.number];
        std::string gap = RunField(o.report, "largest_gap_ms");
        printf("%6d %-19s %-10s %5s %-8s %2d %3d %3d %3s %3d %3d %3s%s  %s%s\n", c.number, kPathNames[c.v[kPath]],
               kLengthNames[c.v[kLength]], kSpeeds[c.v[kSpeed]], kJitters[c.v[kJitter]], kOverlaps[c.v[kOverlap]],
               kBuffers[c.v[kBuffer]], c.v[kCcm], c.v[kBad] ? "yes" : "-", c.v[kVerify], c.v[kHook],
               HoldsSilence(disc, c) ? "yes" : "-", marks.c_str(), gap.c_str(), GapJudged(c) ? "*" : "");
    }
    for (int b = 0; b < builds; b++)
        printf("\n%s: %d exact after the shift, %d ended cleanly, %d fell short", b == kHost ? "host build" : "VESSIKO.EXE",
               exact[b], clean[b], failed[b]);
    printf("\n");
    int failures = 0;
    for (const Cell& c : cells)
        for (int b = 0; b < builds; b++) {
            const Verdict& v = verdicts[b][c.number];
            const Outcome& o = outcomes[b][c.number];
            failures += v.mark == 'X';
            if (v.mark == 'X' || verbose)
                printf("cell %d on %s (%s): %s%s [%.1f s, %s]\n", c.number, b == kHost ? "the host build" : "VESSIKO.EXE",
                       Describe(c).c_str(), v.mark == 'X' ? "" : "ok", v.reason.c_str(), o.seconds,
                       CellDir(root, c, b).c_str());
        }
    if (failures == 0 && keep.empty())
        RemoveTree(root);
    else if (!keep.empty())
        printf("cells' consoles, reports and screens kept in %s\n", root.c_str());
    else
        printf("cells' reports and screens kept in %s\n", root.c_str());
    return failures == 0 ? 0 : 1;
}

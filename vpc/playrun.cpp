#include "playrun.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>

#include "crc32.h"
#include "disc.h"
#include "machine.h"

namespace vpc {

namespace {

// The first block's displacement is looked for this far to either side: the
// furthest a drive can be off is a whole block.
constexpr int64_t kShiftReach = 27 * kRawSectorBytes;
// The stretch of played audio matched against the disc to find it, taken
// after any silence the run begins with (silence matches anywhere).
constexpr size_t kProbeBytes = 4096;
constexpr uint32_t kWindowSectors = 32;

// The running CRC register (before the final inversion).
uint32_t Crc(uint32_t crc, const uint8_t* p, size_t n) { return ~Crc32(~crc, p, n); }

DiscAudioReader discReader = nullptr;
uint64_t (*discReaderChanges)() = nullptr;
void (*handOnGathered)() = nullptr;
void HandOnGathered() {
    if (handOnGathered) handOnGathered();
}
// Off (VPC_FAST_PATHS=0), the disc's CRC and the comparison with the
// displaced disc are always taken from the disc itself.
bool fastPaths = true;

// Reads the disc's audio at any byte position through a window of a few
// sectors, so that following the stream costs no more memory however long
// the run. Positions before the disc or past its lead-out are silence, as
// the drive returns there; `outside` tells that some were asked for.
class DiscWindow {
public:
    void Read(int64_t at, uint8_t* out, size_t n) {
        while (n > 0) {
            size_t piece = n;
            const uint8_t* data = Span(at, piece);
            memcpy(out, data, piece);
            at += (int64_t)piece;
            out += piece;
            n -= piece;
        }
    }
    // The disc's bytes from at on, in place, valid until the next read: n is
    // cut to what the window holds in a row (at most n).
    const uint8_t* Span(int64_t at, size_t& n) {
        static const uint8_t kSilence[kRawSectorBytes] = {};
        int64_t sector = at >= 0 ? at / kRawSectorBytes : (at - (int64_t)kRawSectorBytes + 1) / kRawSectorBytes;
        size_t offset = (size_t)(at - sector * kRawSectorBytes);
        const uint8_t* data = Sector(sector);
        size_t held = data ? (size_t)(first_ + (int64_t)count_ - sector) * kRawSectorBytes - offset : kRawSectorBytes - offset;
        n = std::min(n, held);
        return data ? data + offset : kSilence + offset;
    }
    bool outside = false;

private:
    const uint8_t* Sector(int64_t s) {
        if (s >= first_ && s < first_ + (int64_t)count_ && (at_ == own_.data() || discReaderChanges() == changes_))
            return at_ + (size_t)(s - first_) * kRawSectorBytes;
        count_ = 0;
        if (s < 0 || s > UINT32_MAX || !discReader) {
            outside = true;
            return nullptr;
        }
        // A whole window where the disc has it, else the one sector. The
        // windows end at multiples of their length: the drive keeps its
        // recent sectors in a ring of a multiple of it, where a window then
        // lies in one piece.
        uint32_t whole = kWindowSectors - (uint32_t)(s % kWindowSectors);
        for (uint32_t want : {whole, 1u}) {
            const uint8_t* at = discReader((uint32_t)s, want, own_);
            if (at) {
                at_ = at;
                changes_ = discReaderChanges();
                first_ = s;
                count_ = want;
                return at_;
            }
        }
        outside = true;
        return nullptr;
    }
    std::vector<uint8_t> own_;       // the window's bytes where the reader read them into it
    const uint8_t* at_ = nullptr;    // the window's bytes: own_'s, or in place
    uint64_t changes_ = 0;           // the reader's count of changes when read in place
    int64_t first_ = 0;
    uint32_t count_ = 0;
};

struct Run {
    uint32_t firstSector = UINT32_MAX;
    uint32_t endSector = 0;     // after the last sector of the range the run read
    int32_t endDisplacement = 0;  // the displacement of the latest read that reached it
    uint64_t bytes = 0;
    uint32_t crc = 0xFFFFFFFFu;
    // The disc's audio over the same stretch, taken as the stream arrives.
    // While the stream is the disc's audio byte for byte, the two CRCs are
    // one: discCrc is taken apart only from the first byte that differs.
    uint32_t discCrc = 0xFFFFFFFFu;
    bool discAsPlayed = true;
    DiscWindow plain;
    // The stream against the disc displaced by the first block's
    // displacement: silence at the start is counted, then a probe is kept
    // until the displacement is found; from then on every byte is compared
    // as it arrives.
    uint64_t leadingSilence = 0;
    std::vector<uint8_t> probe;
    bool shiftKnown = false, shiftFound = false;
    int64_t shift = 0;       // of the stretch being compared
    int64_t firstShift = 0;  // the first block's, reported
    uint64_t compared = 0;
    bool matches = true;
    uint64_t firstMismatch = UINT64_MAX;  // stream offset of the first byte that differs
    DiscWindow displaced;
    // Joins inside digital silence: the overlap holds nothing to place them
    // by, and the stream may go on at another displacement there. Where the
    // stream, silent for at least a sector, stops matching the disc, the
    // bytes after it are kept (a count of zeros, then a probe) until a
    // displacement is found, moved from the old one by the difference of two
    // of the drive's reads, that takes the disc silent across the gap and
    // matching after it; from there the comparison goes on with it.
    bool realigning = false;
    uint64_t realignFrom = 0;    // the stream offset of the first byte that differed
    uint64_t realignZeros = 0;   // zero bytes of the stream from there
    std::vector<uint8_t> realignProbe;  // the stream after them, from a whole sample
    uint64_t silentRealignments = 0;
    // The displacements the drive's reads came with: a join in silence moves
    // the stream by the difference of two of them.
    std::set<int32_t> displacements;
    bool byDriver = false;
    uint64_t trailingSilence = 0;  // zero bytes at the stream's end so far
    uint64_t largestGap = 0;       // nanoseconds: the card's longest idle stretch inside the run
};

struct PendingReads {  // reads made before the run's first sound
    uint32_t firstSector = UINT32_MAX;
    uint32_t endSector = 0;
    int32_t endDisplacement = 0;
    std::set<int32_t> displacements;
};

struct PlayRunState {
    std::vector<std::string> finished;
    Run current;
    PendingReads pending;
    bool anySound = false;
    Nanos firstSound = 0;
};

PlayRunState runs;

std::string Hex32(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "\"%08x\"", v);
    return buf;
}

int64_t RunStart(const Run& r) { return (int64_t)r.firstSector * kRawSectorBytes; }

// Compares played bytes with the displaced disc, from where the comparison
// has got to.
void Realign(Run& r, const uint8_t* data, size_t n);
void CompareSilence(Run& r, uint64_t n);

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Whether the stream's last sector before offset at was silence: the stream
// matched the displaced disc up to there, so the disc tells.
bool SilentBefore(Run& r, uint64_t at) {
    if (at < kRawSectorBytes) return false;
    uint8_t disc[kRawSectorBytes];
    DiscWindow window;
    window.Read(RunStart(r) + r.shift + (int64_t)(at - kRawSectorBytes), disc, sizeof disc);
    return AllZero(disc, sizeof disc);
}

void CompareDisplaced(Run& r, const uint8_t* data, size_t n) {
    if (r.realigning) return Realign(r, data, n);
    uint8_t disc[kRawSectorBytes];
    while (n > 0 && r.matches) {
        size_t piece = std::min(n, sizeof disc);
        r.displaced.Read(RunStart(r) + r.shift + (int64_t)r.compared, disc, piece);
        if (memcmp(disc, data, piece) != 0) {
            size_t k = 0;
            while (disc[k] == data[k]) k++;
            uint64_t at = r.compared + k;
            if (SilentBefore(r, at)) {
                r.realigning = true;
                r.realignFrom = at;
                r.realignZeros = 0;
                r.compared = at;
                return Realign(r, data + k, n - k);
            }
            r.matches = false;
            r.firstMismatch = at;
        }
        r.compared += piece;
        data += piece;
        n -= piece;
    }
}

// Which moves a join in silence can make: the differences of two of the
// displacements the reads came with, d (a multiple of 4 within the reach)
// at index (d + kShiftReach) / 4.
std::vector<bool> PossibleMoves(const Run& r) {
    std::vector<bool> moves((size_t)(kShiftReach / 2 + 1), false);
    for (int32_t a : r.displacements)
        for (int32_t b : r.displacements) {
            int64_t d = (int64_t)a - b;
            if (d % 4 == 0 && d >= -kShiftReach && d <= kShiftReach) moves[(size_t)((d + kShiftReach) / 4)] = true;
        }
    return moves;
}

// The stream's length, judged by the displacement of its last stretch:
// it ends where the last block's displacement put the range's end, but never
// runs longer than the range (the player feeds at most its length).
int64_t ExpectedBytes(const Run& r, int64_t shift) {
    int64_t range = ((int64_t)r.endSector - r.firstSector) * kRawSectorBytes;
    return std::min(range, range - shift + r.endDisplacement);
}

// Looks for the displacement the stream went on with after the silence at
// realignFrom (nearest to the old one first, forward before backward), moved
// as a join in silence can move it: the disc silent across the gap and the
// probe after it. At the run's end
// (closing) the stream's length must agree with it too. The disc is read a
// reach to either side of the gap's ends; between them, in a long gap, it
// must be silence whatever the displacement.
void ResolveRealignment(Run& r, bool closing) {
    const int64_t reach = kShiftReach;
    uint64_t from = r.realignFrom;
    int64_t gap = (int64_t)r.realignZeros;
    std::vector<uint8_t> probe;
    probe.swap(r.realignProbe);
    size_t m = probe.size();
    r.realigning = false;
    int64_t base = RunStart(r) + r.shift + (int64_t)from;  // the gap on the disc at the old displacement
    bool split = gap > 2 * reach;
    // low: from a reach before the gap; up: from a reach before its end
    // (the same area when the gap is short) to a reach after the probe.
    std::vector<uint8_t> low, up((size_t)(2 * reach) + m);
    DiscWindow window;
    window.Read(base + gap - reach, up.data(), up.size());
    bool middleSilent = true;
    if (split) {
        low.resize((size_t)(2 * reach));
        window.Read(base - reach, low.data(), low.size());
        uint8_t piece[kRawSectorBytes];
        for (int64_t at = base + reach; at < base + gap - reach && middleSilent;) {
            size_t n = (size_t)std::min<int64_t>(sizeof piece, base + gap - reach - at);
            window.Read(at, piece, n);
            middleSilent = AllZero(piece, n);
            at += (int64_t)n;
        }
    } else {
        low.resize((size_t)gap);  // from a reach before the gap to where up begins
        window.Read(base - reach, low.data(), low.size());
    }
    // Nonzero bytes before each place of the whole stretch from base - reach:
    // low's bytes, silence up to gap (split), then up's.
    std::vector<uint32_t> lowCount(low.size() + 1, 0), upCount(up.size() + 1, 0);
    for (size_t i = 0; i < low.size(); i++) lowCount[i + 1] = lowCount[i] + (low[i] != 0);
    for (size_t i = 0; i < up.size(); i++) upCount[i + 1] = upCount[i] + (up[i] != 0);
    auto nonzeroBefore = [&](int64_t v) -> uint32_t {
        if (v <= (int64_t)low.size()) return lowCount[(size_t)v];
        if (v <= gap) return lowCount.back();
        return lowCount.back() + upCount[(size_t)(v - gap)];
    };
    std::vector<bool> moves = PossibleMoves(r);
    bool found = false;
    int64_t shift = 0;
    for (int64_t d = 4; d <= reach && !found && middleSilent; d += 4) {
        for (int64_t s : {d, -d}) {
            if (!moves[(size_t)((s + reach) / 4)]) continue;
            int64_t at = reach + s;  // where the gap begins at the displacement shift + s
            if (nonzeroBefore(at + gap) != nonzeroBefore(at)) continue;
            if (m && memcmp(up.data() + at, probe.data(), m) != 0) continue;
            if (closing && m < kProbeBytes && (int64_t)r.bytes != ExpectedBytes(r, r.shift + s)) continue;
            found = true;
            shift = r.shift + s;
            break;
        }
    }
    if (!found) {
        r.matches = false;
        r.firstMismatch = from;
        return;
    }
    r.silentRealignments++;
    r.shift = shift;
    r.compared = from;
    CompareSilence(r, (uint64_t)gap);
    CompareDisplaced(r, probe.data(), m);
}

// A join in the silence at the stream's end shows only in its length: the
// stream ends where another displacement puts the range's end. Taken as a
// re-alignment when the move is the difference of two reads'
// displacements, the stream's last two sectors (and whatever it played
// beyond the new end) were silence, and so is what it left out of the disc.
void RealignAtTheEnd(Run& r) {
    if (!r.shiftFound || !r.matches || (int64_t)r.bytes == ExpectedBytes(r, r.shift)) return;
    std::vector<bool> moves = PossibleMoves(r);
    for (int64_t d = 4; d <= kShiftReach; d += 4) {
        for (int64_t s : {d, -d}) {
            if (!moves[(size_t)((s + kShiftReach) / 4)] || ExpectedBytes(r, r.shift + s) != (int64_t)r.bytes) continue;
            int64_t lo = (int64_t)r.bytes - std::max<int64_t>(2 * kRawSectorBytes, -s);
            int64_t hi = (int64_t)r.bytes + std::max<int64_t>(0, s);
            if (lo < 0) return;
            std::vector<uint8_t> disc((size_t)(hi - lo));
            DiscWindow window;
            window.Read(RunStart(r) + r.shift + lo, disc.data(), disc.size());
            if (!AllZero(disc.data(), disc.size())) return;
            r.silentRealignments++;
            r.shift += s;
            return;
        }
    }
}

void Realign(Run& r, const uint8_t* data, size_t n) {
    if (r.realignProbe.empty()) {
        size_t zeros = 0;
        while (zeros < n && data[zeros] == 0) zeros++;
        if (zeros == n) {
            r.realignZeros += n;
            return;
        }
        // The probe begins with the sample of the first byte that is not 0,
        // or where the gap begins when that is later.
        uint64_t at = r.realignFrom + r.realignZeros + zeros;
        uint64_t sampleStart = std::max(at & ~(uint64_t)3, r.realignFrom);
        r.realignProbe.assign((size_t)(at - sampleStart), 0);
        r.realignZeros = sampleStart - r.realignFrom;
        data += zeros;
        n -= zeros;
    }
    size_t take = std::min(n, kProbeBytes - r.realignProbe.size());
    r.realignProbe.insert(r.realignProbe.end(), data, data + take);
    if (r.realignProbe.size() < kProbeBytes) return;
    ResolveRealignment(r, false);
    CompareDisplaced(r, data + take, n - take);
}

void CompareSilence(Run& r, uint64_t n) {
    static const uint8_t zeros[kRawSectorBytes] = {};
    while (n > 0 && r.matches) {
        size_t piece = (size_t)std::min<uint64_t>(n, sizeof zeros);
        CompareDisplaced(r, zeros, piece);
        n -= piece;
    }
}

// The first block's displacement: where the probe (the stream after its
// leading silence) lies on the disc, looked for from the nominal place
// outward, forward before backward.
void FindShift(Run& r) {
    r.shiftKnown = true;
    if (r.firstSector == UINT32_MAX) {
        r.matches = false;
        r.firstMismatch = 0;
        return;
    }
    size_t m = r.probe.size();
    // A range shorter than the probe ends inside it, and a driver plays
    // silence after it to its block's end: only the probe's part within
    // the range is the disc's.
    int64_t range = ((int64_t)r.endSector - r.firstSector) * kRawSectorBytes - (int64_t)r.leadingSilence;
    size_t key = range > 0 && (uint64_t)range < m ? (size_t)range : m;
    int64_t from = RunStart(r) + (int64_t)r.leadingSilence - kShiftReach;
    std::vector<uint8_t> area((size_t)(2 * kShiftReach) + m);
    DiscWindow window;
    window.Read(from, area.data(), area.size());
    for (int64_t d = 0; d <= kShiftReach && !r.shiftFound; d += 4) {
        for (int64_t s : {d, -d}) {
            if (memcmp(area.data() + (size_t)(kShiftReach + s), r.probe.data(), key) == 0) {
                r.shift = r.firstShift = s;
                r.shiftFound = true;
                break;
            }
        }
    }
    if (!r.shiftFound) {
        r.matches = false;
        r.firstMismatch = 0;
    } else {
        CompareSilence(r, r.leadingSilence);
        CompareDisplaced(r, r.probe.data(), m);
    }
    std::vector<uint8_t>().swap(r.probe);
}

void FollowStream(Run& r, const uint8_t* data, size_t n) {
    if (r.shiftKnown) return CompareDisplaced(r, data, n);
    if (r.probe.empty()) {
        // Silence is skipped a sample at a time: a sample that is not all
        // zeros begins the probe.
        size_t zeros = 0;
        while (zeros < n && data[zeros] == 0) zeros++;
        uint64_t at = r.leadingSilence + zeros;  // the first byte that is not 0
        if (zeros == n) {
            r.leadingSilence = at;
            return;
        }
        uint64_t sampleStart = at & ~(uint64_t)3;
        r.probe.assign((size_t)(at - sampleStart), 0);
        r.leadingSilence = sampleStart;
        data += zeros;
        n -= zeros;
    }
    size_t take = std::min(n, kProbeBytes - r.probe.size());
    r.probe.insert(r.probe.end(), data, data + take);
    if (r.probe.size() < kProbeBytes) return;
    FindShift(r);
    CompareDisplaced(r, data + take, n - take);
}

void CloseRun() {
    Run& r = runs.current;
    if (r.bytes == 0) return;
    if (!r.shiftKnown) {
        if (r.probe.empty()) {  // silence throughout: a probe of it
            r.probe.assign((size_t)std::min<uint64_t>(r.leadingSilence, kProbeBytes), 0);
            r.leadingSilence -= r.probe.size();
        }
        FindShift(r);
    }
    if (r.realigning) ResolveRealignment(r, true);
    RealignAtTheEnd(r);
    std::string json = "{\"first_sector\": " + std::to_string(r.firstSector) + ", \"bytes\": " + std::to_string(r.bytes);
    uint32_t played = r.crc ^ 0xFFFFFFFFu;
    json += ", \"played_crc32\": " + Hex32(played);
    // Every run has both keys. A stream that runs on past the lead-out (the
    // card ran dry and played more than the range) is compared with silence
    // there, and is never exact; without a read to place it on the disc
    // there is nothing to compare with.
    bool placed = discReader && r.firstSector != UINT32_MAX;
    uint32_t d = r.discAsPlayed ? played : r.discCrc ^ 0xFFFFFFFFu;
    json += ", \"disc_crc32\": " + (placed ? Hex32(d) : std::string("null")) +
            ", \"exact\": " + (placed && !r.plain.outside && d == played ? "true" : "false");
    if (discReader && r.firstSector != UINT32_MAX) {
        // Displaced by the first block's displacement, the stream ends where
        // the last block's displacement put the range's end, but never runs
        // longer than the range: the player feeds at most its length.
        int64_t expected = ExpectedBytes(r, r.shift);
        bool exact = r.shiftFound && r.matches && (int64_t)r.bytes == expected;
        // A driver's last block may be padded: what follows the range's
        // audio must then be silence.
        if (r.byDriver && r.shiftFound && (int64_t)r.bytes > expected && expected >= 0)
            exact = r.firstMismatch >= (uint64_t)expected && r.bytes - r.trailingSilence <= (uint64_t)expected;
        json += ", \"shift\": " + (r.shiftFound ? std::to_string(r.firstShift) : std::string("null")) +
                ", \"exact_after_shift\": " + (exact ? "true" : "false") +
                ", \"silent_realignments\": " + std::to_string(r.silentRealignments);
    }
    char gap[48];
    snprintf(gap, sizeof gap, ", \"largest_gap_ms\": %.3f", (double)r.largestGap / kMilli);
    json += gap;
    runs.finished.push_back(json + "}");
    runs.current = Run();
}

void Install() {
    runs = PlayRunState();
    fastPaths = SettingInt("VPC_FAST_PATHS", 1, 0, 1) != 0;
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

void PlayRunDriverAudio(const uint8_t* data, size_t n) {
    if (n == 0) return;
    runs.current.byDriver = true;
    PlayRunAudio(data, n);
    Run& r = runs.current;
    size_t zeros = 0;
    while (zeros < n && data[n - 1 - zeros] == 0) zeros++;
    r.trailingSilence = zeros == n ? r.trailingSilence + n : zeros;
}

void PlayRunAudio(const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (!runs.anySound) {
        runs.anySound = true;
        runs.firstSound = Now();
    }
    Run& r = runs.current;
    if (r.bytes == 0) {
        r.firstSector = runs.pending.firstSector;
        r.endSector = runs.pending.endSector;
        r.endDisplacement = runs.pending.endDisplacement;
        r.displacements.swap(runs.pending.displacements);
        runs.pending = PendingReads();
    }
    uint32_t crcBefore = r.crc;
    r.crc = Crc(r.crc, data, n);
    bool asDisc = false;  // the whole piece is the disc's audio at the run's place
    if (r.firstSector != UINT32_MAX) {
        asDisc = fastPaths;
        for (size_t done = 0; done < n;) {
            size_t piece = n - done;
            const uint8_t* disc = r.plain.Span(RunStart(r) + (int64_t)(r.bytes + done), piece);
            if (fastPaths && r.discAsPlayed && memcmp(disc, data + done, piece) == 0) {
                done += piece;
                continue;
            }
            if (r.discAsPlayed) {
                r.discAsPlayed = false;
                r.discCrc = Crc(crcBefore, data, done);
            }
            asDisc = false;
            r.discCrc = Crc(r.discCrc, disc, piece);
            done += piece;
        }
    }
    // Undisplaced and matching so far, a piece that is the disc's audio
    // matches the displaced disc too: the same bytes.
    if (asDisc && r.shiftKnown && r.shiftFound && r.shift == 0 && r.matches && r.compared == r.bytes)
        r.compared += n;
    else
        FollowStream(r, data, n);
    r.bytes += n;
}

void PlayRunCardGap(uint64_t nanos) {
    if (nanos > runs.current.largestGap) runs.current.largestGap = nanos;
}

void PlayRunOutputStopped() {
    HandOnGathered();
    // A stop (or a DSP reset) before any sound leaves the reads made so far
    // to the run that is about to start; after a run they belong to it.
    if (runs.current.bytes == 0) return;
    CloseRun();
    runs.pending = PendingReads();
}

void PlayRunDiscRead(uint32_t sector, uint32_t count, int32_t displacement) {
    bool started = runs.current.bytes > 0;
    uint32_t& end = started ? runs.current.endSector : runs.pending.endSector;
    int32_t& endDisplacement = started ? runs.current.endDisplacement : runs.pending.endDisplacement;
    if (count > 0) (started ? runs.current.displacements : runs.pending.displacements).insert(displacement);
    if (count > 0 && sector + count >= end) {
        end = sector + count;
        endDisplacement = displacement;
    }
    // The range starts at the lowest sector read before its first sound: the
    // probe and the retries lie inside it, and a range may be one sector.
    if (!started && count > 0 && sector < runs.pending.firstSector) runs.pending.firstSector = sector;
}

void PlayRunSetDiscReader(DiscAudioReader reader, uint64_t (*changes)()) {
    discReader = reader;
    discReaderChanges = changes;
}

bool PlayRunStarted() { return runs.current.bytes > 0; }
void PlayRunSetGathered(void (*handOn)()) { handOnGathered = handOn; }

}  // namespace vpc

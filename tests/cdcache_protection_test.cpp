// Position-error protection end to end: a range read block by block from a
// drive whose reads come back displaced, and played out of the cache, must
// be the disc's audio without a seam wherever the displacement of two
// consecutive blocks differs by no more than the overlap can show.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "cdcache_drive.h"
#include "fixtures.h"
#include "harness.h"
#include "src/cdcache/cdcache.h"
#include "src/config/settings.h"

using namespace cachetest;

namespace {

constexpr uint32_t kSlot = RawSectorBytes;
constexpr uint32_t kLeadIn = 30;
// The drive's displacements are drawn from this seed; with it every case
// below gets the displacements it is about (checked, see `fits`).
const char kSeed[] = "15";

struct JitterCase {
    const char* name;
    uint16_t p, ccm;
    const char* jitter;    // VPC_CD_JITTER
    int reach;             // the largest displacement the drive gives
    const char* memoryKb;  // VPC_MEMORY; empty: the default machine
    uint32_t sectors;
    // What the drive's displacements must look like for the case to show
    // what it is about: joins past the overlap's reach, and how close to
    // the reach the largest difference within it comes.
    bool beyondReach;
    int closest;
    // The last block, one new sector, came back so much earlier than the
    // one before that the range's end, as it puts it, lies inside the block
    // before: the rest of that block is audio after the range.
    bool emptyLast = false;
};

const JitterCase kJitter[] = {
    // Every read displaced by up to half the reach of P = 2 (2 x 2352 - 4).
    {"every read, half the reach", 2, 0, "2348", 2348, "", 2000, false, 4000},
    {"every read, half the reach, CCM", 2, 1, "2348", 2348, "", 2000, false, 4000},
    // Four buffers: the pool runs full, the out-of-order block waits in the
    // last buffer.
    {"every read, CCM, 4 buffers", 2, 1, "2348", 2348, "300", 2000, false, 4000},
    {"every read, P = 3", 3, 1, "3524", 3524, "", 2000, false, 6000},
    // One read in ten displaced by up to the whole reach.
    {"occasional reads, the whole reach", 2, 0, "4700@0.1", 4700, "", 2000, false, 4500},
    {"occasional reads, the whole reach, CCM", 2, 1, "4700@0.1", 4700, "", 2000, false, 4500},
    // Past the reach some joins cannot be found; each is counted.
    {"every read, past half the reach", 2, 0, "2800", 2800, "", 3000, true, 4000},
    {"every read, past half the reach, CCM", 2, 1, "2800", 2800, "", 3000, true, 4000},
    // Without overlap nothing can be corrected.
    {"no overlap", 0, 1, "2348", 2348, "", 2000, true, 0},
    {"short last block, ending inside the block before", 2, 0, "2348", 2348, "", 2003, false, 4000, true},
};

struct Result {
    std::vector<int> displacement;  // of each block, in play order
    std::vector<uint8_t> played;
    int errors = -1;                 // PosErrCount
    std::string status;
    std::string fault;
};

Result Play(const JitterCase& c, const fixtures::Disc& disc) {
    Result r;
    Settings.PosErrorProtection = c.p;
    Settings.Ccm = c.ccm;
    FarPtr scratch = HeapAlloc(32768);
    if (!OpenRange(2, 2)) {
        r.fault = "not open";
        return r;
    }
    int buffers = 0;
    while (buffers < PoolEntries && !IsNull(CachePool[buffers].Buffer)) buffers++;
    // The small machine must hold exactly four buffers, with CCM still on.
    if (*c.memoryKb && (buffers != 4 || Settings.Ccm != c.ccm)) {
        r.fault = std::to_string(buffers) + " buffers";
        return r;
    }
    int64_t start = (int64_t)NextSector * kSlot;
    for (int pass = 0; pass < 100000; pass++) {
        int16_t before = FilledCount;
        ReadAhead();
        for (int16_t i = before; i < FilledCount; i++) {
            int k = (int)r.displacement.size();
            int64_t nominal = start + (int64_t)(k == 0 ? 0 : (27 - c.p) * k) * kSlot;
            int d;
            if (!FindDisplacement(disc.image, GetBytes(CachePool[i].Buffer, 64), nominal, c.reach, d)) {
                r.fault = "block " + std::to_string(k) + " not found on the disc";
                return r;
            }
            r.displacement.push_back(d);
        }
        // Less than a block per pass: the pool fills up now and then.
        size_t got = Drain(r.played, scratch, 40000);
        if (got == 0 && FilledCount == 0 && SectorsLeft <= 0) break;
    }
    if (FilledCount != 0 || SectorsLeft != 0) r.fault = "the range was not played to its end";
    r.errors = PosErrCount;
    r.status = Status();
    return r;
}

}  // namespace

TEST(PositionErrorProtection, DisplacedReadsPlayAsTheDisc) {
    for (const JitterCase& c : kJitter) {
        std::vector<fixtures::TrackSpec> tracks = {{false, kLeadIn}, {false, c.sectors}, {false, 30}};
        DriveDisc d = InsertDisc(tracks, {{"VPC_CD_JITTER", c.jitter}, {"VPC_SEED", kSeed}});
        if (*c.memoryKb) d.env.push_back({"VPC_MEMORY", c.memoryKb});
        const fixtures::Disc& disc = d.disc;
        Result r;
        harness::Outcome o = harness::RunOnMachine(
            [&c, &disc] {
                Result got = Play(c, disc);
                // The child hands its findings back as text.
                std::string s = got.fault + "|" + std::to_string(got.errors) + "|" + got.status + "|";
                for (int v : got.displacement) s += std::to_string(v) + ",";
                harness::Note(s + "|" + std::string(got.played.begin(), got.played.end()));
            },
            d.env);
        ASSERT_EQ(o.exitCode, 0) << c.name << ": " << o.errors;
        size_t a = o.notes.find('|'), b = o.notes.find('|', a + 1), e = o.notes.find('|', b + 1),
               f = o.notes.find('|', e + 1);
        ASSERT_NE(f, std::string::npos) << c.name;
        ASSERT_EQ(o.notes.substr(0, a), "") << c.name;
        r.errors = std::stoi(o.notes.substr(a + 1, b - a - 1));
        r.status = o.notes.substr(b + 1, e - b - 1);
        for (size_t at = e + 1; at < f;) {
            size_t comma = o.notes.find(',', at);
            r.displacement.push_back(std::stoi(o.notes.substr(at, comma - at)));
            at = comma + 1;
        }
        r.played.assign(o.notes.begin() + (long)f + 1, o.notes.end());
        ASSERT_FALSE(r.displacement.empty()) << c.name;

        // Where the drive's displacements say the seams must be: at joins
        // whose displacements differ by more than the search reaches (with
        // no overlap, at any difference).
        const int reach = c.p * (int)kSlot - 4;
        std::vector<long> seams;
        int closest = 0;
        for (size_t k = 1; k < r.displacement.size(); k++) {
            int diff = r.displacement[k] - r.displacement[k - 1];
            if (c.p == 0 ? diff != 0 : abs(diff) > reach)
                seams.push_back(diff);
            else if (abs(diff) > closest)
                closest = abs(diff);
        }
        // Where each block's audio ends on the disc.
        const int64_t trackStart = (int64_t)d.disc.trackStart[1] * kSlot;
        std::vector<int64_t> ends;
        for (size_t k = 0; k < r.displacement.size(); k++)
            ends.push_back(trackStart + (int64_t)std::min<uint32_t>(27 + (27 - c.p) * (uint32_t)k, c.sectors) * kSlot +
                           r.displacement[k]);
        size_t n = ends.size();
        bool emptyLast = n >= 2 && ends[n - 2] >= ends[n - 1];
        // A case whose displacements do not show what it is about needs
        // another seed.
        bool fits = !seams.empty() == c.beyondReach && closest >= c.closest && r.displacement.size() > 70 &&
                    emptyLast == c.emptyLast;
        EXPECT_TRUE(fits) << c.name << ": the drive's displacements do not fit the case (" << seams.size()
                          << " seams, closest " << closest << ")";

        // The played audio, walked against the disc from where the first
        // block began: the seams are exactly those, and it ends where the
        // last block ended, also inside the block before.
        int64_t from = trackStart + r.displacement.front();
        int64_t to = ends[n - 1];
        Walk w = WalkAudio(r.played, d.disc.image, from);
        EXPECT_FALSE(w.lost) << c.name;
        EXPECT_EQ(w.jumps, seams) << c.name;
        EXPECT_EQ(w.end, to) << c.name;
        // Each seam of a join is counted; without overlap nothing is.
        EXPECT_EQ(r.errors, c.p == 0 ? 0 : (int)seams.size()) << c.name;
        EXPECT_EQ(r.status.substr(6), std::string(7 - std::to_string(r.errors).size(), ' ') + std::to_string(r.errors))
            << c.name;
        if (!c.beyondReach) {
            std::vector<uint8_t> disc(d.disc.image.begin() + from, d.disc.image.begin() + to);
            EXPECT_TRUE(fixtures::SameAudio(r.played, disc)) << c.name << ": not the disc's audio";
        }
    }
}

// The built-in demo disc as the virtual drive serves it: a data track 1 of
// well-formed mode 1 sectors and audio tracks of music that differ from each
// other and between left and right.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "harness.h"
#include "src/platform/platform.h"
#include "vpc/disc.h"

namespace {

// The sector's EDC, bit by bit over bytes 0..2063 (reflected polynomial of
// x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1).
uint32_t Edc(const uint8_t* p) {
    uint32_t edc = 0;
    for (int i = 0; i < 2064; i++) {
        edc ^= p[i];
        for (int b = 0; b < 8; b++) edc = (edc >> 1) ^ ((edc & 1) ? 0xD8018001u : 0);
    }
    return edc;
}

struct TrackSound {
    double left, right, difference;  // RMS over a stretch from the track's middle
    std::vector<int16_t> start;      // its first samples, as a fingerprint
};

}  // namespace

TEST(DemoDisc, DataTrackAndDistinctStereoMusicTracks) {
    harness::Outcome o = harness::RunOnMachine([] {
        std::string error;
        std::unique_ptr<vpc::Disc> disc = vpc::Disc::Open("demo", error);
        if (!disc) return harness::Note("no disc: " + error);
        const std::vector<vpc::DiscTrack>& tracks = disc->Tracks();
        harness::Note(std::to_string(tracks.size()) + " tracks, " + std::to_string(disc->LeadOut() / 75) + " s;");
        uint8_t s[vpc::kRawSectorBytes];
        for (uint32_t at : {0u, 1u, 299u}) {  // data sectors: sync, header, mode, EDC
            disc->ReadRaw(at, s);
            bool sync = s[0] == 0 && s[11] == 0;
            for (int i = 1; i < 11; i++) sync = sync && s[i] == 0xFF;
            uint32_t edc = s[2064] | s[2065] << 8 | s[2066] << 16 | (uint32_t)s[2067] << 24;
            char head[32];
            snprintf(head, sizeof head, " %02X:%02X:%02X mode %d", s[12], s[13], s[14], s[15]);
            harness::Note(std::string(sync ? " sync" : " no sync") + head + (edc == Edc(s) ? " edc" : " bad edc"));
        }
        harness::Note(std::string(tracks[0].mode == vpc::TrackMode::Mode1 ? "; track 1 data" : "; track 1 not data"));
        std::vector<TrackSound> sounds;
        for (size_t i = 1; i < tracks.size(); i++) {
            uint32_t end = i + 1 < tracks.size() ? tracks[i + 1].regionStart : disc->LeadOut();
            if (tracks[i].mode != vpc::TrackMode::Audio) return harness::Note(" a data track among the audio");
            TrackSound t = {0, 0, 0, {}};
            uint32_t middle = (tracks[i].start + end) / 2, n = 0;
            for (uint32_t sector = middle; sector < middle + 150; sector++) {
                disc->ReadRaw(sector, s);
                const int16_t* v = reinterpret_cast<const int16_t*>(s);
                for (int k = 0; k < 588; k++, n++) {
                    t.left += (double)v[2 * k] * v[2 * k];
                    t.right += (double)v[2 * k + 1] * v[2 * k + 1];
                    double d = (double)v[2 * k] - v[2 * k + 1];
                    t.difference += d * d;
                }
            }
            t.left = sqrt(t.left / n);
            t.right = sqrt(t.right / n);
            t.difference = sqrt(t.difference / n);
            disc->ReadRaw(tracks[i].start + 75, s);
            t.start.assign(reinterpret_cast<const int16_t*>(s), reinterpret_cast<const int16_t*>(s) + 64);
            sounds.push_back(t);
        }
        bool loud = true, stereo = true, distinct = true;
        for (size_t i = 0; i < sounds.size(); i++) {
            loud = loud && sounds[i].left > 1000 && sounds[i].right > 1000;
            stereo = stereo && sounds[i].difference > 500;
            for (size_t j = 0; j < i; j++) distinct = distinct && sounds[i].start != sounds[j].start;
        }
        harness::Note(std::string(loud ? "; loud" : "; quiet") + (stereo ? " stereo" : " mono") +
                      (distinct ? " distinct" : " alike"));
    });
    // Seven tracks, 13775 sectors: 183 seconds.
    EXPECT_EQ(o.notes,
              "7 tracks, 183 s; sync 00:02:00 mode 1 edc sync 00:02:01 mode 1 edc sync 00:05:74 mode 1 edc; track 1 "
              "data; loud stereo distinct")
        << o.errors;
}

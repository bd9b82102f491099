// Disc images as users have them: sheets from other systems, raw files that
// do not end on a sector, WAVE_FORMAT_EXTENSIBLE files and data tracks
// stored without their sync and header.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "vpc/disc.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string Pattern(size_t n, uint8_t seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)(seed + i * 7 + i / 251);
    return s;
}

}  // namespace

// A sheet with CR-only line ends whose FILE names differ from the files in
// letter case; a data track of 2048-byte sectors; a raw audio file that ends
// inside a sector; an extensible WAVE file. The whole disc plays its two audio
// tracks exactly, the raw file's last sector padded with silence.
TEST(DiscImages, EverydayImagesPlayAsTheyAre) {
    std::string dir = harness::TempDir();
    fixtures::WriteFile(dir + "/data.iso", Pattern(20 * 2048, 1));
    fixtures::WriteBin(dir + "/Track2.BIN", 2, 30, 1000);
    fixtures::WaveFormat f;
    f.extensible = true;
    fixtures::WriteWav(dir + "/Track3.wav", 3, 25, 0, f);
    fixtures::WriteFile(dir + "/disc.cue",
                       "FILE \"DATA.ISO\" BINARY\r  TRACK 01 MODE1/2048\r    INDEX 01 00:00:00\r"
                       "FILE \"track2.bin\" BINARY\r  TRACK 02 AUDIO\r    INDEX 01 00:00:00\r"
                       "FILE \"TRACK3.WAV\" WAVE\r  TRACK 03 AUDIO\r    INDEX 01 00:00:00\r");
    std::string wav = dir + "/out.wav";
    harness::Outcome o = harness::RunVessiko("", {{"VPC_CD", dir + "/disc.cue"}, {"VPC_AUDIO", "wav:" + wav}});
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    std::vector<uint8_t> expected = Bytes(harness::ReadFile(dir + "/Track2.BIN"));
    expected.resize(31 * 2352, 0);
    std::string wave = harness::ReadFile(dir + "/Track3.wav");
    std::vector<uint8_t> third = Bytes(wave.substr(wave.size() - 25 * 2352));
    expected.insert(expected.end(), third.begin(), third.end());
    std::vector<uint8_t> played = fixtures::WavData(wav);
    EXPECT_EQ(played.size(), expected.size());
    EXPECT_TRUE(fixtures::SameAudio(played, expected));
    EXPECT_NE(o.console.find("tracks 1-end"), std::string::npos);
}

// Data tracks of each mode: the track has the length its file gives in that
// mode's sectors, and a raw read of a sector stored without sync and header
// shows them in front of the stored bytes.
TEST(DiscImages, DataTracksOfEveryModeHaveTheirSectorSize) {
    struct Case {
        const char* mode;
        uint32_t bytes;      // per sector in the file
        uint32_t dataAt;     // where the stored bytes stand in the raw sector
        uint8_t modeByte;
    } cases[] = {{"MODE1/2048", 2048, 16, 1}, {"MODE2/2336", 2336, 16, 2}, {"MODE2/2352", 2352, 0, 0}};
    for (const Case& c : cases) {
        std::string dir = harness::TempDir();
        std::string data = Pattern(7 * c.bytes + c.bytes / 2, 9);  // the last sector half stored
        fixtures::WriteFile(dir + "/d.img", data);
        fixtures::WriteBin(dir + "/a.bin", 4, 5);
        fixtures::WriteFile(dir + "/d.cue", std::string("FILE d.img BINARY\nTRACK 01 ") + c.mode +
                                               "\nINDEX 01 00:00:00\nFILE a.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n");
        std::string error;
        std::unique_ptr<vpc::Disc> disc = vpc::Disc::Open(dir + "/d.cue", error);
        ASSERT_TRUE(disc) << c.mode << ": " << error;
        ASSERT_EQ(disc->Tracks().size(), 2u) << c.mode;
        EXPECT_EQ(disc->Tracks()[1].start, 8u) << c.mode;
        EXPECT_EQ(disc->LeadOut(), 13u) << c.mode;
        std::vector<uint8_t> raw(2352);
        for (uint32_t sector : {0u, 3u, 7u}) {
            ASSERT_TRUE(disc->ReadRaw(sector, raw.data())) << c.mode;
            std::vector<uint8_t> want(2352, 0);
            if (c.dataAt) {
                for (int i = 1; i <= 10; i++) want[i] = 0xFF;
                uint32_t frame = sector + 150;
                want[12] = (uint8_t)(frame / 4500 / 10 << 4 | frame / 4500 % 10);
                want[13] = (uint8_t)(frame / 75 % 60 / 10 << 4 | frame / 75 % 60 % 10);
                want[14] = (uint8_t)(frame % 75 / 10 << 4 | frame % 75 % 10);
                want[15] = c.modeByte;
            }
            size_t from = (size_t)sector * c.bytes, n = std::min<size_t>(c.bytes, data.size() - from);
            for (size_t i = 0; i < n; i++) want[c.dataAt + i] = (uint8_t)data[from + i];
            EXPECT_TRUE(fixtures::SameAudio(raw, want)) << c.mode << " sector " << sector;
        }
        ASSERT_TRUE(disc->ReadRaw(8, raw.data()));
        EXPECT_TRUE(fixtures::SameAudio(raw, fixtures::Sector(4, 0))) << c.mode;
    }
}

// Sectors read one at a time in any order and in ranges: every raw sector
// is the file's (the second file's last one padded), a pregap the image does
// not store reads as silence, and the lead-out as nothing.
TEST(DiscImages, RawSectorsReadInAnyOrderAreTheFilesOwn) {
    std::string dir = harness::TempDir();
    fixtures::WriteBin(dir + "/a.bin", 1, 70);
    fixtures::WriteBin(dir + "/b.bin", 2, 45, 1000);
    fixtures::WriteFile(dir + "/d.cue",
                       "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                       "FILE b.bin BINARY\nTRACK 02 AUDIO\nPREGAP 00:00:10\nINDEX 01 00:00:00\n");
    std::string error;
    std::unique_ptr<vpc::Disc> disc = vpc::Disc::Open(dir + "/d.cue", error);
    ASSERT_TRUE(disc) << error;
    ASSERT_EQ(disc->LeadOut(), 70u + 10 + 46);
    std::string b = harness::ReadFile(dir + "/b.bin");
    auto expected = [&](uint32_t s) {
        if (s < 70) return fixtures::Sector(1, s);
        if (s < 80) return std::vector<uint8_t>(2352, 0);
        std::vector<uint8_t> v(2352, 0);
        size_t from = (size_t)(s - 80) * 2352;
        for (size_t i = 0; i < 2352 && from + i < b.size(); i++) v[i] = (uint8_t)b[from + i];
        return v;
    };
    std::vector<uint8_t> raw(2352);
    for (uint32_t i = 0; i < disc->LeadOut(); i++) {
        for (uint32_t s : {i, disc->LeadOut() - 1 - i, (i * 37) % disc->LeadOut()}) {
            ASSERT_TRUE(disc->ReadRaw(s, raw.data()));
            ASSERT_TRUE(fixtures::SameAudio(raw, expected(s))) << "sector " << s;
        }
    }
    EXPECT_FALSE(disc->ReadRaw(disc->LeadOut(), raw.data()));
    // Ranges across the files, the pregap and the lead-out.
    uint32_t end = disc->LeadOut();
    for (uint32_t first : {0u, 1u, 63u, 69u, 75u, 79u, 80u, 124u, 125u}) {
        for (uint32_t count : {1u, 2u, 11u, 50u, 130u}) {
            std::vector<uint8_t> range(count * 2352, 0xEE);
            EXPECT_EQ(disc->ReadRawRange(first, count, range.data()), first + count <= end) << first << "+" << count;
            for (uint32_t i = 0; i < count; i++) {
                std::vector<uint8_t> want = first + i < end ? expected(first + i) : std::vector<uint8_t>(2352, 0);
                ASSERT_TRUE(fixtures::SameAudioAt(range, (size_t)i * 2352, want.data(), want.size()))
                    << first << "+" << i;
            }
        }
    }
}

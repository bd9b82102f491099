// Disc images as users have them: sheets from other systems, raw files that
// do not end on a sector, WAVE_FORMAT_EXTENSIBLE files, data tracks stored
// without their sync and header, albums of FLAC and other audio files.
#include <gtest/gtest.h>

#include <math.h>
#include <sndfile.h>
#include <string.h>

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

namespace {

// 44.1 kHz 16-bit stereo, as rippers write a track, of random audio.
std::vector<uint8_t> WriteTrack(const std::string& path, int format, size_t frames, uint32_t seed) {
    std::vector<int16_t> samples(frames * 2);
    for (auto& v : samples) {
        seed = seed * 1103515245u + 12345u;
        v = (int16_t)(seed >> 8);
    }
    SF_INFO info = {0, 44100, 2, format, 0, 0};
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (f) {
        EXPECT_EQ(sf_writef_short(f, samples.data(), (sf_count_t)frames), (sf_count_t)frames);
        sf_close(f);
    }
    std::vector<uint8_t> bytes(samples.size() * 2);
    memcpy(bytes.data(), samples.data(), bytes.size());
    bytes.resize((bytes.size() + 2351) / 2352 * 2352, 0);  // the last sector padded, as the drive holds it
    return bytes;
}

}  // namespace

// An album as rippers make it: one FLAC file per track, CD-TEXT and ISRC
// lines, a pregap at the end of the previous file and one at the start of
// its own, a track of a WAVE file whose length is no whole number of
// sectors. The whole disc plays bit for bit on both builds, and nothing is
// said about converting.
TEST(DiscImages, AnAlbumOfFlacFilesPlaysBitForBit) {
    std::string dir = harness::TempDir();
    std::vector<uint8_t> expected;
    for (auto t : {WriteTrack(dir + "/01 One.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 60 * 588, 1),
                   WriteTrack(dir + "/02 Two.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 50 * 588 + 100, 2),
                   WriteTrack(dir + "/03 Three.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 40 * 588 + 7, 3)})
        expected.insert(expected.end(), t.begin(), t.end());
    fixtures::WriteFile(dir + "/album.cue",
                       "REM GENRE Rock\nREM DATE 1999\nCATALOG 1234567890123\nPERFORMER \"The Band\"\n"
                       "TITLE \"The Album\"\nFILE \"01 One.flac\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n"
                       "    PERFORMER \"The Band\"\n    ISRC GBAAA9900001\n    INDEX 01 00:00:00\n"
                       "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 00 00:00:50\n"
                       "FILE \"02 Two.flac\" WAVE\n    INDEX 01 00:00:00\n"
                       "FILE \"03 Three.wav\" WAVE\n  TRACK 03 AUDIO\n    FLAGS DCP\n    INDEX 00 00:00:00\n"
                       "    INDEX 01 00:00:05\n");
    for (harness::Target target : {harness::Target::Native, harness::Target::Exe}) {
        harness::Played p = harness::Play(dir + "/album.cue", "", {}, target);
        ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
        EXPECT_EQ(p.outcome.errors, "");
        EXPECT_EQ(p.audio.size(), expected.size()) << harness::TargetName(target);
        EXPECT_TRUE(p.audio == expected) << harness::TargetName(target);
    }
    // Track 3 alone starts at its INDEX 01, 5 sectors into its file.
    harness::Played third = harness::Play(dir + "/album.cue", "3");
    ASSERT_EQ(third.outcome.exitCode, 0) << third.outcome.errors;
    EXPECT_TRUE(std::equal(third.audio.begin(), third.audio.end(), expected.end() - (long)third.audio.size()));
    EXPECT_EQ(third.audio.size(), 36u * 2352);
}

// Files that are no CD audio play converted, each with one line that says so.
TEST(DiscImages, OtherAudioFilesPlayConvertedAndSaySo) {
    std::string dir = harness::TempDir();
    auto write = [&](const std::string& name, int format, int rate, int channels, size_t frames) {
        std::vector<float> samples(frames * (size_t)channels);
        for (size_t i = 0; i < samples.size(); i++) samples[i] = 0.5f * (float)sin((double)i * 0.05);
        SF_INFO info = {0, rate, channels, format, 0, 0};
        SNDFILE* f = sf_open((dir + "/" + name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << name;
        sf_writef_float(f, samples.data(), (sf_count_t)frames);
        sf_close(f);
    };
    write("hires.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 2, 96000);
    write("talk.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1, 22050);
    write("song.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 44100);
    fixtures::WriteFile(dir + "/mixed.cue",
                       "FILE hires.flac FLAC\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                       "FILE talk.ogg OGG\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n"
                       "FILE song.mp3 MP3\nTRACK 03 AUDIO\nINDEX 01 00:00:00\n");
    harness::Played p = harness::Play(dir + "/mixed.cue", "");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_EQ(p.outcome.errors,
              "vpc: drive D: hires.flac holds 96000 Hz 24-bit stereo FLAC; it plays converted to CD audio, 44100 Hz "
              "16-bit stereo\n"
              "vpc: drive D: talk.ogg holds 22050 Hz mono Vorbis; it plays converted to CD audio, 44100 Hz 16-bit "
              "stereo\n"
              "vpc: drive D: song.mp3 holds 44100 Hz stereo MP3; it plays converted to CD audio, 44100 Hz 16-bit "
              "stereo\n");
    // Each a second long: 75 sectors, the last one padded.
    EXPECT_EQ(p.audio.size(), 3u * 75 * 2352);
    EXPECT_TRUE(std::any_of(p.audio.begin(), p.audio.end(), [](uint8_t b) { return b != 0; }));
}

// A track with an INDEX 00 and no INDEX 01 starts at its INDEX 00, in one
// file or in a file of its own (sheets of one file per track).
TEST(DiscImages, ATrackWithoutIndex01StartsAtItsIndex00) {
    std::string dir = harness::TempDir();
    fixtures::WriteBin(dir + "/a.bin", 1, 100);
    fixtures::WriteBin(dir + "/b.bin", 2, 20);
    fixtures::WriteBin(dir + "/c.bin", 3, 30);
    fixtures::WriteFile(dir + "/one.cue",
                       "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 00:00:30\n"
                       "TRACK 03 AUDIO\nINDEX 00 00:00:50\nINDEX 01 00:00:60\nTRACK 04 AUDIO\nINDEX 00 00:01:05\n");
    fixtures::WriteFile(dir + "/each.cue",
                       "FILE b.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\n"
                       "FILE c.bin BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\n");
    struct Case {
        const char* cue;
        std::vector<uint32_t> starts;
        uint32_t leadOut;
    } cases[] = {{"one.cue", {0, 30, 60, 80}, 100}, {"each.cue", {0, 20}, 50}};
    for (const Case& c : cases) {
        std::string error;
        std::unique_ptr<vpc::Disc> disc = vpc::Disc::Open(dir + "/" + c.cue, error);
        ASSERT_TRUE(disc) << c.cue << ": " << error;
        std::vector<uint32_t> starts;
        for (const vpc::DiscTrack& t : disc->Tracks()) starts.push_back(t.start);
        EXPECT_EQ(starts, c.starts) << c.cue;
        EXPECT_EQ(disc->LeadOut(), c.leadOut) << c.cue;
    }
    // The program plays track 2 of one.cue from sector 30 up to where the
    // table of contents starts track 3, its INDEX 01.
    harness::Played p = harness::Play(dir + "/one.cue", "2-2");
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    std::vector<uint8_t> want;
    for (uint32_t s = 30; s < 60; s++) {
        std::vector<uint8_t> sector = fixtures::Sector(1, s);
        want.insert(want.end(), sector.begin(), sector.end());
    }
    EXPECT_TRUE(p.audio == want) << p.audio.size();
}

// CD-TEXT as sheets write it: quoted or not, a quote inside or one never
// closed, Latin-1 from older rippers, the disc's lines before its first
// TRACK (after a FILE too), each track's after its TRACK.
TEST(DiscImages, CdTextOfTheDiscAndItsTracks) {
    std::string dir = harness::TempDir();
    fixtures::WriteBin(dir + "/a.bin", 1, 40);
    fixtures::WriteFile(dir + "/d.cue",
                        "REM COMMENT \"ExactAudioCopy\nTITLE Plain Words  \nFILE a.bin BINARY\nPERFORMER \"Caf\xe9 Band\"\n"
                        "TRACK 01 AUDIO\n  TITLE \"The \"Best\" One\"\n  INDEX 01 00:00:00\n"
                        "TRACK 02 AUDIO\n  PERFORMER \"Someone \xc3\xa9lse\n  TITLE \"Tab\there\"\n  INDEX 01 00:00:20\n"
                        "TRACK 03 AUDIO\n  INDEX 01 00:00:30\n");
    std::string error;
    std::unique_ptr<vpc::Disc> disc = vpc::Disc::Open(dir + "/d.cue", error);
    ASSERT_TRUE(disc) << error;
    EXPECT_EQ(disc->Title(), "Plain Words");
    EXPECT_EQ(disc->Performer(), "Caf\xc3\xa9 Band");
    ASSERT_EQ(disc->Tracks().size(), 3u);
    EXPECT_EQ(disc->Tracks()[0].title, "The \"Best\" One");
    EXPECT_EQ(disc->Tracks()[0].performer, "");
    EXPECT_EQ(disc->Tracks()[1].title, "Tab here");
    EXPECT_EQ(disc->Tracks()[1].performer, "Someone \xc3\xa9lse");
    EXPECT_EQ(disc->Tracks()[2].title, "");
}

/*
 * Writes small disc images with their cue sheets for test cases and compares the audio that came
 * out with what those discs hold. One family fills a disc with pseudo-random samples and keeps the
 * image in memory, so that expected tracks can be cut from it; the other stamps tag, sector and
 * word number into each 32-bit word, so that a stray word can be traced to its place. The
 * comparisons all end in one routine that finds the first difference and, given a disc, turns its
 * offset into a sector and track. A helper also lays out a program folder with driver files and
 * returns the settings that point to it.
 */
#include "fixtures.h"

#include <algorithm>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "tools/driverimage.h"
#include "vpc/disc.h"

namespace fixtures {

// Both numbers are 1-based, so trackStart[last] is already the start of the track after last; the
// final track has none and ends with the image. With tracks of 250 and 150 sectors, Tracks(1, 1)
// is sectors 0 to 249 and Tracks(2, 2) is 250 to 399. first must name an existing track.
std::vector<uint8_t> Disc::Tracks(int first, int last) const {
    uint32_t from = trackStart[first - 1];
    uint32_t to = last < (int)trackStart.size() ? trackStart[last] : (uint32_t)(image.size() / kSector);
    return std::vector<uint8_t>(image.begin() + (long)from * kSector, image.begin() + (long)to * kSector);
}

Disc MakeDisc(const std::string& dir, const std::vector<TrackSpec>& tracks) {
    Disc d;
    std::string cue = "FILE \"disc.bin\" BINARY\n";
    uint32_t sector = 0;
    // The seed is fixed and the state runs on through all the tracks, so the same track list gives
    // the same bytes in every run.
    uint32_t state = 0x1234567u;
    for (size_t t = 0; t < tracks.size(); t++) {
        char line[128];
        // All tracks share one file, so each index is the running sector count: a track after 250
        // sectors starts at 00:03:25, at 75 sectors a second. A data track differs only in its
        // mode here; its sectors are filled with the same kind of bytes.
        snprintf(line, sizeof line, "  TRACK %02d %s\n    INDEX 01 %s\n", (int)t + 1,
                 tracks[t].data ? "MODE1/2352" : "AUDIO", vpc::MsfText(sector).c_str());
        cue += line;
        d.trackStart.push_back(sector);
        for (uint32_t s = 0; s < tracks[t].sectors; s++) {
            // 588 stereo samples of 4 bytes make one 2352-byte sector.
            for (int i = 0; i < 588; i++) {
                // A different walk per track and channel: never two equal stretches.
                state = state * 1103515245u + 12345u;
                // The low bits of a generator like this repeat after very few steps, so the sample
                // is taken from bits 8 to 23.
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

namespace {

// Where on the disc a byte of expected audio lies, when it is known.
struct Place {
    // Null when the position is unknown; the failure message then leaves out the disc's sector and
    // track.
    const Disc* disc = nullptr;
    uint32_t firstSector = 0;  // the expected audio's first HSG sector
};

// Walks to the first difference or to the end of the shorter side. Offsets in the message count
// from the start of the expected audio: byte 9418 is sector 4 + 10, since 4 * 2352 = 9408.
testing::AssertionResult Compare(const uint8_t* played, size_t playedBytes, const uint8_t* expected,
                                 size_t expectedBytes, const Place& place) {
    size_t common = std::min(playedBytes, expectedBytes), at = 0;
    while (at < common && played[at] == expected[at]) at++;
    if (at == common && playedBytes == expectedBytes) return testing::AssertionSuccess();
    testing::AssertionResult r = testing::AssertionFailure();
    r << playedBytes << " bytes played, " << expectedBytes << " expected; ";
    // One side is a prefix of the other. Returning here also keeps the lines below from reading
    // past the shorter one.
    if (at == common) return r << "the first " << common << " are the same";
    char values[64];
    snprintf(values, sizeof values, "%02Xh played, %02Xh expected", played[at], expected[at]);
    r << "they differ from byte " << at << " (sector " << at / kSector << " + " << at % kSector << "): " << values;
    if (place.disc) {
        uint32_t sector = place.firstSector + (uint32_t)(at / kSector);
        // Finds the last track that starts at or before the sector. With starts 0 and 3, sector 4
        // gives track 2 + 1 sectors.
        size_t track = 0;
        while (track + 1 < place.disc->trackStart.size() && place.disc->trackStart[track + 1] <= sector) track++;
        r << "; on the disc sector " << sector << ", track " << track + 1 << " + "
          << sector - place.disc->trackStart[track] << " sectors";
    }
    return r;
}

}  // namespace

testing::AssertionResult SameAudio(const uint8_t* played, size_t playedBytes, const uint8_t* expected,
                                   size_t expectedBytes) {
    return Compare(played, playedBytes, expected, expectedBytes, Place());
}

testing::AssertionResult SameAudio(const std::vector<uint8_t>& played, const std::vector<uint8_t>& expected) {
    return Compare(played.data(), played.size(), expected.data(), expected.size(), Place());
}

testing::AssertionResult SameAudioAt(const std::vector<uint8_t>& played, size_t at, const uint8_t* expected,
                                     size_t count) {
    // Clips the stretch to what was played. From byte 200 of a 100-byte stream nothing is left, so
    // the comparison fails on length instead of reading outside the vector.
    size_t there = at < played.size() ? std::min(count, played.size() - at) : 0;
    testing::AssertionResult r = Compare(played.data() + std::min(at, played.size()), there, expected, count, Place());
    if (!r) r << " (from byte " << at << " of " << played.size() << " played)";
    return r;
}

// The headers are compared too, so the offsets and sectors in a failure message count from the
// start of the file, not of its audio.
testing::AssertionResult SameAudio(const std::string& played, const std::string& expected) {
    return Compare(reinterpret_cast<const uint8_t*>(played.data()), played.size(),
                   reinterpret_cast<const uint8_t*>(expected.data()), expected.size(), Place());
}

testing::AssertionResult SameAudio(const std::vector<uint8_t>& played, const Disc& disc, int first, int last) {
    std::vector<uint8_t> expected = disc.Tracks(first, last);
    Place place;
    place.disc = &disc;
    // Compare adds this to the sector within the expected audio to get the disc's own sector.
    place.firstSector = disc.trackStart[(size_t)first - 1];
    return Compare(played.data(), played.size(), expected.data(), expected.size(), place);
}

// Walks the RIFF chunks until it meets "data". A file that cannot be opened and one without that
// chunk both give an empty vector.
std::vector<uint8_t> WavData(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
    fclose(f);
    // The first chunk follows the 12 bytes of "RIFF", the length and "WAVE".
    size_t at = 12;
    while (at + 8 <= all.size()) {
        uint32_t size;
        memcpy(&size, &all[at + 4], 4);
        if (memcmp(&all[at], "data", 4) == 0) {
            size_t end = at + 8 + size;
            // A stated length that runs past the end of the file is cut to the bytes that are
            // there.
            if (end > all.size()) end = all.size();
            out.assign(all.begin() + (long)at + 8, all.begin() + (long)end);
            return out;
        }
        // Chunks are padded to an even length that the size field does not count: a 5-byte chunk
        // takes 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return out;
}

// The register starts as all ones and is inverted at the end, so empty input gives 0. The nine
// characters "123456789" give CBF43926h.
uint32_t BitwiseCrc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// Takes one run of zeros at a time. With least 4, the bytes 1 0 0 2 0 0 0 0 3 become 1 0 0 2 3 and
// stretches is 1. least must be 1 or more, or a pass over a nonzero byte would not advance.
std::vector<uint8_t> WithoutSilence(const std::vector<uint8_t>& audio, size_t least, size_t& stretches) {
    std::vector<uint8_t> kept;
    stretches = 0;
    size_t at = 0;
    while (at < audio.size()) {
        size_t zeros = 0;
        while (at + zeros < audio.size() && audio[at + zeros] == 0) zeros++;
        if (zeros >= least) {
            stretches++;
        } else {
            kept.insert(kept.end(), audio.begin() + (long)at, audio.begin() + (long)(at + zeros));
            if (at + zeros < audio.size()) kept.push_back(audio[at + zeros]);
            // Steps over the nonzero byte that ended the run and was kept with it.
            zeros++;
        }
        at += zeros;
    }
    return kept;
}

// Only the first probe bytes of a are compared, and an a shorter than that gives -1. The step of 4
// is one 16-bit stereo sample, so a match at another alignment is not found.
long FindOffset(const std::vector<uint8_t>& b, const std::vector<uint8_t>& a, size_t probe) {
    if (a.size() < probe) return -1;
    for (size_t at = 0; at + probe <= b.size(); at += 4)
        if (memcmp(&b[at], &a[0], probe) == 0) return (long)at;
    return -1;
}

// ---- patterned images ----
uint32_t Word(uint8_t tag, uint32_t sector, uint32_t word) {
    // 4 bits of tag, 18 of sector, 10 of word: Word(2, 5, 3) is 20001403h. Sector numbers from
    // 262144 on wrap round.
    return (uint32_t)tag << 28 | (sector & 0x3FFFF) << 10 | word;
}

std::vector<uint8_t> Sector(uint8_t tag, uint32_t sector) {
    std::vector<uint8_t> s(kSector, 0);
    if (tag == 0) return s;
    for (uint32_t w = 0; w < kSector / 4; w++) {
        uint32_t v = Word(tag, sector, w);
        // Low byte first, so the left sample of each pair holds the low half of the word.
        for (int i = 0; i < 4; i++) s[w * 4 + i] = (uint8_t)(v >> (8 * i));
    }
    return s;
}

// The three outputs are set even when the result is false. Ten bits could hold words up to 1023,
// but a sector has only 588.
bool Decode(uint32_t value, uint8_t& tag, uint32_t& sector, uint32_t& word) {
    tag = (uint8_t)(value >> 28);
    sector = value >> 10 & 0x3FFFF;
    word = value & 0x3FF;
    return tag != 0 && word < kSector / 4;
}

namespace {

void Put(FILE* f, const void* data, size_t n) {
    if (fwrite(data, 1, n, f) != n) abort();
}
// Written in the host's byte order, which must be little-endian for the RIFF fields to be right.
void Put32(FILE* f, uint32_t v) { Put(f, &v, 4); }
void Put16(FILE* f, uint16_t v) { Put(f, &v, 2); }

void PutAudio(FILE* f, uint8_t tag, uint32_t sectors, uint32_t extraBytes) {
    for (uint32_t s = 0; s < sectors; s++) Put(f, Sector(tag, s).data(), kSector);
    // The extra bytes begin the next sector of the pattern, so it runs on unbroken. They come from
    // a single sector's buffer, so extraBytes may be at most 2352.
    if (extraBytes) Put(f, Sector(tag, sectors).data(), extraBytes);
}

}  // namespace

void WriteBin(const std::string& path, uint8_t tag, uint32_t sectors, uint32_t extraBytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    PutAudio(f, tag, sectors, extraBytes);
    fclose(f);
}

void WriteWav(const std::string& path, uint8_t tag, uint32_t sectors, uint32_t extraBytes, const WaveFormat& w) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    uint32_t data = sectors * kSector + extraBytes;
    Put(f, "RIFF", 4);
    // Counts all that follows this field: 20 sectors and 100 bytes of plain audio give 47140 + 36
    // = 47176. dataLengthDelta is left out.
    Put32(f, 4 + 8 + (w.extensible ? 40 : 16) + 8 + data + (w.listChunkFirst ? 8 + 5 + 1 : 0));
    Put(f, "WAVE", 4);
    if (w.listChunkFirst) {
        Put(f, "LIST", 4);
        Put32(f, 5);
        Put(f, "abcde\0", 6);  // odd length: one pad byte
    }
    Put(f, "fmt ", 4);
    Put32(f, w.extensible ? 40 : 16);
    Put16(f, w.extensible ? 0xFFFE : w.format);
    Put16(f, w.channels);
    Put32(f, w.rate);
    Put32(f, w.rate * w.channels * w.bits / 8);
    Put16(f, (uint16_t)(w.channels * w.bits / 8));
    Put16(f, w.bits);
    if (w.extensible) {
        // The extension's 22 bytes are 2 of valid bits, 4 of channel mask and 16 of sub-format,
        // whose first two bytes are the format itself.
        Put16(f, 22);
        Put16(f, w.validBits);
        Put32(f, w.channels == 2 ? 3 : 4);  // front left and right, or centre
        Put16(f, w.format);
        Put(f, "\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71", 14);
    }
    Put(f, "data", 4);
    // Only the stated length shifts; the audio written stays the same, so a file can claim more or
    // less than it holds.
    Put32(f, (uint32_t)((int64_t)data + w.dataLengthDelta));
    PutAudio(f, tag, sectors, extraBytes);
    fclose(f);
}

void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    Put(f, text.data(), text.size());
    fclose(f);
}

// Truncating first drops old contents; the length is then set without writing, and the gap reads
// as zeros.
void WriteSparse(const std::string& path, uint64_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, (off_t)bytes) != 0) abort();
    close(fd);
}

// Each file has its own tag, and its pattern counts sectors from the file's start: HSG sector 54
// holds sector 0 of tag 3. The WAVE file's last 100 bytes take up a whole sector, which makes
// track 3 21 sectors long.
std::string MixedDisc(const std::string& dir) {
    WriteBin(dir + "/a.bin", 1, 30);
    WriteWav(dir + "/b.wav", 2, 20, 100);
    WriteBin(dir + "/c bin.bin", 3, 12);
    WriteFile(dir + "/mixed.cue",
              "REM a small disc of every kind of track\r\n"
              "FILE \"a.bin\" BINARY\r\n"
              "  TRACK 01 MODE1/2352\r\n"
              "    INDEX 01 00:00:00\r\n"
              "  TRACK 02 AUDIO\r\n"
              "    TITLE \"two\"\r\n"
              "    INDEX 00 00:00:10\r\n"
              "    INDEX 01 00:00:15\r\n"
              "FILE \"b.wav\" WAVE\r\n"
              "  TRACK 03 AUDIO\r\n"
              "    PREGAP 00:00:03\r\n"
              "    INDEX 01 00:00:00\r\n"
              "FILE \"c bin.bin\" BINARY\r\n"
              "  TRACK 04 AUDIO\r\n"
              "    INDEX 01 00:00:00\r\n");
    return dir + "/mixed.cue";
}

std::string ManyTracksDisc(const std::string& dir, int tracks, uint32_t sectors) {
    WriteBin(dir + "/many.bin", 6, (uint32_t)tracks * sectors);
    std::string cue = "FILE many.bin BINARY\n";
    for (int t = 1; t <= tracks; t++) {
        char line[64];
        std::string at = vpc::MsfText((uint32_t)(t - 1) * sectors);
        snprintf(line, sizeof line, "TRACK %02d AUDIO\nINDEX 01 %s\n", t, at.c_str());
        cue += line;
    }
    WriteFile(dir + "/many.cue", cue);
    return dir + "/many.cue";
}

harness::Env DriverEnv(const std::string& config) {
    std::string pdir = harness::TempDir();
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    driverimage::Ail3Spec ail;
    // The same card settings as in the BLASTER string below; the two have to change together.
    ail.defaults = {0x220, 5, 1, 5};
    // A failed save marks the test as failed, but the function still goes on and returns the
    // settings.
    EXPECT_TRUE(driverimage::Save(pdir + "/VESKO.CFG", bytes(config)));
    EXPECT_TRUE(driverimage::Save(pdir + "/DIG.INI", bytes("DRIVER SB16.DIG\n")));
    EXPECT_TRUE(driverimage::Save(pdir + "/SB16.DIG", driverimage::Ail3(ail)));
    EXPECT_TRUE(driverimage::Save(pdir + "/SOUNDRV.COM", driverimage::DigPak("")));
    return {{"VPC_DRIVE_C", harness::TempDir()},
            {"VPC_PROGRAM_DIR", pdir},
            {"VPC_PATH", "C:\\NOWHERE"},
            {"VPC_BLASTER", "A220 I5 D1 H5 T6"}};
}

}  // namespace fixtures

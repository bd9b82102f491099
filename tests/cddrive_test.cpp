// The virtual CD-ROM drive and MSCDEX through the device interface, as a
// program would reach them: INT 2Fh functions 15xxh and raw device requests
// (built here byte by byte) against small fixture images.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "src/platform/platform.h"
#include "vpc/device_request.h"
#include "vpc/machine.h"

namespace {

using harness::Hex;
using harness::Note;

constexpr uint8_t kDriveD = 3, kDriveE = 4;

// A device request of the given length and command, zero elsewhere, in the
// program's heap; Send hands it to MSCDEX (INT 2Fh AX=1510h) and returns the
// status word.
struct Request {
    FarPtr at;
    uint8_t length;
    vpc::DeviceRequest header;
    Request(uint8_t bytes, uint8_t command) : at(HeapAlloc(bytes)), length(bytes), header(vpc::DeviceRequest::At(at)) {
        FillBytes32(at, length, 0);
        header.SetLength(length);
        header.SetCommand(command);
    }
    ~Request() { HeapFree(at, length); }
    uint16_t Send(uint8_t drive) {
        Regs r = {};
        r.ax = 0x1510;
        r.cx = drive;
        r.es = at.seg;
        r.bx = at.off;
        Interrupt(0x2F, r);
        return header.Status();
    }
};

// IOCTL INPUT (command 3) or OUTPUT (12) with a control block; the block
// comes back as the driver left it.
uint16_t Ioctl(uint8_t drive, uint8_t command, std::vector<uint8_t>& block) {
    FarPtr b = HeapAlloc((uint16_t)block.size());
    CopyToFar(b, block.data(), (uint16_t)block.size());
    Request q(26, command);
    q.header.SetTransfer(b);
    q.header.SetCount((uint16_t)block.size());
    uint16_t status = q.Send(drive);
    CopyFromFar(block.data(), b, (uint16_t)block.size());
    HeapFree(b, (uint16_t)block.size());
    return status;
}

std::vector<uint8_t> Input(uint8_t drive, uint8_t code, uint16_t length, uint16_t* status = nullptr,
                           uint8_t arg = 0) {
    std::vector<uint8_t> block(length, 0);
    block[0] = code;
    if (length > 1) block[1] = arg;
    uint16_t s = Ioctl(drive, 3, block);
    if (status) *status = s;
    return block;
}

std::string Msf(const uint8_t* p) {  // frame, second, minute
    char b[16];
    snprintf(b, sizeof b, "%02u:%02u:%02u", p[2], p[1], p[0]);
    return b;
}

// The table of contents as the drive reports it: "lowest-highest lead-out;
// track start control; ...".
std::string Toc(uint8_t drive) {
    uint16_t status;
    std::vector<uint8_t> d = Input(drive, 10, 7, &status);
    if (status & 0x8000) return "error " + Hex(status, 4);
    std::string s = std::to_string(d[1]) + "-" + std::to_string(d[2]) + " " + Msf(&d[3]);
    for (int t = d[1]; t <= d[2]; t++) {
        std::vector<uint8_t> b = Input(drive, 11, 7, &status, (uint8_t)t);
        s += "; " + std::to_string(b[1]) + " " + Msf(&b[2]) + " " + Hex(b[6], 2);
    }
    return s;
}

// READ LONG into a buffer prefilled with AAh; returns the status.
uint16_t ReadLong(uint8_t drive, uint32_t start, uint16_t count, FarPtr dest, uint8_t mode = 1,
                  uint8_t addressing = 0, bool fill = true) {
    if (fill) FillBytes32(dest, (uint32_t)count * fixtures::kSector + 16, 0xAA);
    Request q(27, 128);
    q.header.SetAddressing(addressing);
    q.header.SetTransfer(dest);
    q.header.SetCount(count);
    q.header.SetStart(start);
    q.header.SetReadMode(mode);
    return q.Send(drive);
}

// What each sector of a read holds: "f.s" for sector s of the file tagged f,
// "0" for silence, "-" for untouched bytes, "?" for anything else.
std::string Describe(FarPtr dest, uint16_t count) {
    std::string s;
    for (uint16_t i = 0; i < count; i++) {
        std::vector<uint8_t> got(fixtures::kSector);
        CopyFromFar(got.data(), FarAdd(dest, (uint16_t)(i * fixtures::kSector)), (uint16_t)fixtures::kSector);
        uint32_t first = got[0] | got[1] << 8 | got[2] << 16 | (uint32_t)got[3] << 24;
        uint8_t tag;
        uint32_t sector, word;
        std::string what = "?";
        if (got == std::vector<uint8_t>(fixtures::kSector, 0))
            what = "0";
        else if (got == std::vector<uint8_t>(fixtures::kSector, 0xAA))
            what = "-";
        else if (fixtures::Decode(first, tag, sector, word) && word == 0 && got == fixtures::Sector(tag, sector))
            what = std::to_string(tag) + "." + std::to_string(sector);
        else if (fixtures::Decode(first, tag, sector, word)) {
            // a WAVE's last, short sector: its audio, then zeros
            std::vector<uint8_t> want = fixtures::Sector(tag, sector);
            size_t n = 0;
            while (n < got.size() && got[n] == want[n]) n++;
            bool zeros = true;
            for (size_t k = n; k < got.size(); k++) zeros = zeros && got[k] == 0;
            if (zeros) what = std::to_string(tag) + "." + std::to_string(sector) + "/" + std::to_string(n);
        }
        s += (i ? " " : "") + what;
    }
    return s;
}

struct Fixture {
    std::string dir = harness::TempDir();
    std::string mixed = fixtures::MixedDisc(dir);
};

}  // namespace

// ---- MSCDEX ----

TEST(VirtualMscdex, DriveCountLettersCheckAndVersion) {
    struct Case {
        const char* drives;
        const char* version;
        const char* expected;
    };
    const Case cases[] = {
        {"", "", "count 1 first 3 list 03 00 00 check D 5AD8 ADAD C 0000 ADAD version 0217"},
        {"D,E", "2.10", "count 2 first 3 list 03 04 00 check D 5AD8 ADAD C 0000 ADAD version 020A"},
        {"F,e", "2.0", "count 2 first 4 list 04 05 00 check D 0000 ADAD C 0000 ADAD version 0200"},
        {"", "absent", "count 0 first 0 list 00 00 00 check D 150B 0000 C 150B 0000 version 0000"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                Regs r = {};
                r.ax = 0x1500;
                Interrupt(0x2F, r);
                Note("count " + std::to_string(r.bx) + " first " + std::to_string(r.cx));
                FarPtr list = HeapAlloc(256);
                FillBytes32(list, 256, 0);
                r = Regs();
                r.ax = 0x150D;
                r.es = list.seg;
                r.bx = list.off;
                Interrupt(0x2F, r);
                Note(" list " + Hex(PeekB(list), 2) + " " + Hex(PeekB(FarAdd(list, 1)), 2) + " " +
                     Hex(PeekB(FarAdd(list, 2)), 2));
                for (uint8_t drive : {kDriveD, (uint8_t)2}) {
                    r = Regs();
                    r.ax = 0x150B;
                    r.cx = drive;
                    Interrupt(0x2F, r);
                    Note(std::string(drive == kDriveD ? " check D " : " C ") + Hex(r.ax, 4) + " " + Hex(r.bx, 4));
                }
                r = Regs();
                r.ax = 0x150C;
                Interrupt(0x2F, r);
                Note(" version " + Hex(r.bx, 4));
            },
            {{"VPC_CD_DRIVES", c.drives}, {"VPC_MSCDEX", c.version}, {"VPC_CD", "none"}});
        EXPECT_EQ(o.notes, c.expected) << c.drives << " " << c.version << o.errors;
    }
}

TEST(VirtualMscdex, DeliversRequestsToTheDriveOfCxOnlyFromVersion210) {
    Fixture f;
    harness::Outcome o = harness::RunOnMachine(
        [] {
            Note(Toc(kDriveD) + " | " + Toc(kDriveE) + " | ");
            uint16_t status;
            Input(5, 6, 5, &status);  // F: is no CD drive: MSCDEX refuses, nothing reaches the driver
            Note(Hex(status, 4));
        },
        {{"VPC_CD_DRIVES", "D,E"}, {"VPC_CD", "none"}, {"VPC_CD_E", f.mixed}});
    EXPECT_EQ(o.notes, "error 8102 | 1-4 00:02:66; 1 00:02:00 40; 2 00:02:15 00; 3 00:02:33 00; 4 00:02:54 00 | 0000")
        << o.errors;
    EXPECT_EQ(harness::ReportNumber(o.report, "mscdex_requests"), 6);

    // Version 2.0 has no 1510h: the request comes back as it went.
    o = harness::RunOnMachine(
        [] {
            uint16_t status;
            std::vector<uint8_t> b = Input(kDriveD, 10, 7, &status);
            Note(Hex(status, 4) + " " + Hex(b[1], 2) + Hex(b[2], 2));
        },
        {{"VPC_MSCDEX", "2.0"}, {"VPC_CD", f.mixed}});
    EXPECT_EQ(o.notes, "0000 0000") << o.errors;
}

// ---- the device driver ----

namespace {

// IOCTL input 10 (audio disk info) sent straight to a driver's entries with
// the given subunit byte: "status lowest-highest".
std::string DirectDiskInfo(FarPtr header, uint8_t subunit) {
    FarPtr block = HeapAlloc(7);
    FillBytes32(block, 7, 0);
    PokeB(block, 10);
    std::string s;
    {
        Request q(26, 3);
        q.header.SetSubunit(subunit);
        q.header.SetTransfer(block);
        q.header.SetCount(7);
        Regs r = {};
        r.es = q.at.seg;
        r.bx = q.at.off;
        FarCall(MakeFar(header.seg, PeekW(FarAdd(header, 6))), r, false);
        r = Regs();
        FarCall(MakeFar(header.seg, PeekW(FarAdd(header, 8))), r, false);
        s = Hex(q.header.Status(), 4) + " " + std::to_string(PeekB(FarAdd(block, 1))) + "-" +
            std::to_string(PeekB(FarAdd(block, 2)));
    }
    HeapFree(block, 7);
    return s;
}

}  // namespace

TEST(VirtualCdDriver, DeviceHeaderNamesEntriesThatServeRequestsDirectly) {
    Fixture f;
    harness::Outcome o = harness::RunOnMachine(
        [] {
            std::vector<uint8_t> b = Input(kDriveD, 0, 5);
            FarPtr header = MakeFar((uint16_t)(b[3] | b[4] << 8), (uint16_t)(b[1] | b[2] << 8));
            std::string name;
            for (uint16_t i = 0; i < 8; i++) name += (char)PeekB(FarAdd(header, (uint16_t)(10 + i)));
            Note("attr " + Hex(PeekW(FarAdd(header, 4)), 4) + " name [" + name + "] units " +
                 std::to_string(PeekB(FarAdd(header, 0x15))));
            // Unit 1 (E:) straight through the entries, without MSCDEX; there
            // is no unit 2, and its control block stays as it was.
            Note(" unit 1 " + DirectDiskInfo(header, 1) + " unit 2 " + DirectDiskInfo(header, 2));
        },
        {{"VPC_CD_DRIVES", "D,E"}, {"VPC_CD", "none"}, {"VPC_CD_E", f.mixed}});
    EXPECT_EQ(o.notes, "attr C800 name [MSCD001 ] units 2 unit 1 0100 1-4 unit 2 8101 0-0") << o.errors;
    EXPECT_EQ(harness::ReportNumber(o.report, "mscdex_requests"), 1);
    EXPECT_NE(o.report.find("\"cd_requests_per_drive\": {\"D\": 1, \"E\": 1}"), std::string::npos) << o.report;
}

TEST(VirtualCdDriver, TablesOfContentsOfCueLayouts) {
    struct Case {
        const char* cue;
        const char* expected;
    };
    // p.bin: 8 sectors (tag 4), q.bin: 5 (tag 5), r.wav: 3 sectors and 4 bytes (tag 2)
    const Case cases[] = {
        // a track's pregap ends one file and INDEX 01 begins the next; POSTGAP after the last
        {"FILE p.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 00:00:06\n"
         "FILE q.bin BINARY\nINDEX 01 00:00:00\nPOSTGAP 00:00:02\n",
         "1-2 00:02:15; 1 00:02:00 00; 2 00:02:08 00"},
        // INDEX 00 on track 1, an INDEX 02 that changes nothing, lower case and blank lines
        {"file p.bin binary\n\n  track 01 audio\n    index 00 00:00:00\n    index 01 00:00:02\n"
         "    index 02 00:00:04\n  track 02 audio\n    index 01 00:00:05\n",
         "1-2 00:02:08; 1 00:02:02 00; 2 00:02:05 00"},
        // a disc that does not start at track 1, a WAVE file, a data track last
        {"FILE r.wav WAVE\nTRACK 05 AUDIO\nINDEX 01 00:00:00\nFILE q.bin BINARY\nTRACK 06 MODE1/2352\n"
         "PREGAP 00:01:00\nINDEX 01 00:00:00\n",
         "5-6 00:03:09; 5 00:02:00 00; 6 00:03:04 40"},
        // a WAVE file holding two tracks
        {"FILE r.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:03\n",
         "1-2 00:02:04; 1 00:02:00 00; 2 00:02:03 00"},
    };
    std::string dir = harness::TempDir();
    fixtures::WriteBin(dir + "/p.bin", 4, 8);
    fixtures::WriteBin(dir + "/q.bin", 5, 5);
    fixtures::WriteWav(dir + "/r.wav", 2, 3, 4, {1, 2, 44100, 16, true, 0});
    for (const Case& c : cases) {
        fixtures::WriteFile(dir + "/t.cue", c.cue);
        harness::Outcome o = harness::RunOnMachine([] { Note(Toc(kDriveD)); }, {{"VPC_CD", dir + "/t.cue"}});
        EXPECT_EQ(o.notes, c.expected) << c.cue << o.errors;
    }
}

TEST(VirtualCdDriver, ReadLongServesRawSectorsOfEveryKindOfTrack) {
    Fixture f;
    struct Case {
        uint32_t start;
        uint16_t count;
        uint8_t mode, addressing;
        const char* expected;
    };
    const Case cases[] = {
        {0, 2, 1, 0, "0000 1.0 1.1"},                     // the data track, raw
        {9, 7, 1, 0, "0000 1.9 1.10 1.11 1.12 1.13 1.14 1.15"},  // into track 2's stored pregap
        {28, 6, 1, 0, "0000 1.28 1.29 0 0 0 2.0"},        // PREGAP: silence the image does not hold
        {52, 3, 1, 0, "0000 2.19 2.20/100 3.0"},          // the WAVE's short last sector, the next file
        {64, 3, 1, 0, "8008 3.10 3.11 -"},                // past the lead-out: what came before is kept
        {66, 1, 1, 0, "8008 -"},
        {0xFFFFFFF0u, 2, 1, 0, "8008 - -"},
        {5, 0, 1, 0, "0000"},
        {0x000236, 2, 1, 1, "0000 3.0 3.1"},              // Red Book 00:02:54: track 4
        {0x000100, 1, 1, 1, "8008 -"},                    // Red Book 00:01:00 lies in the lead-in
        {20, 1, 0, 0, "800B -"},                          // cooked reading of audio
        {20, 1, 2, 0, "800C -"},                          // no such read mode
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [&c] {
                FarPtr dest = HeapAlloc(8 * fixtures::kSector + 16);
                uint16_t status = ReadLong(kDriveD, c.start, c.count, dest, c.mode, c.addressing);
                Note(Hex(status & 0xFEFF, 4) + (c.count ? " " : "") + Describe(dest, c.count));
            },
            {{"VPC_CD", f.mixed}});
        EXPECT_EQ(o.notes, c.expected) << "start " << c.start << " count " << c.count << o.errors;
    }
}

TEST(VirtualCdDriver, StatusMediaChangeChannelsAndQChannel) {
    Fixture f;
    auto body = [] {
        uint16_t status;
        std::vector<uint8_t> b = Input(kDriveD, 6, 5, &status);
        Note("params " + Hex(b[4], 2) + Hex(b[3], 2) + Hex(b[2], 2) + Hex(b[1], 2) + ";");
        Note(" media");
        for (int i = 0; i < 3; i++) {
            b = Input(kDriveD, 9, 2, &status);
            Note(" " + Hex(status, 4) + ":" + Hex(b[1], 2));
        }
        std::vector<uint8_t> ch = Input(kDriveD, 4, 9, &status);
        Note("; channels");
        for (int i = 1; i < 9; i++) Note(" " + Hex(ch[i], 2));
        std::vector<uint8_t> out = {3, 1, 0x80, 0, 0x40, 2, 0, 3, 0};
        uint16_t s = Ioctl(kDriveD, 12, out);
        ch = Input(kDriveD, 4, 9, &status);
        Note(" set " + Hex(s, 4));
        for (int i = 1; i < 9; i++) Note(" " + Hex(ch[i], 2));
        // Q channel after a read that ends in track 3's PREGAP, then in track 4
        FarPtr dest = HeapAlloc(4 * fixtures::kSector + 16);
        for (uint32_t at : {29u, 58u}) {
            ReadLong(kDriveD, at, 2, dest);
            std::vector<uint8_t> q(11, 0);
            q[0] = 12;
            q[1] = 1;
            Ioctl(kDriveD, 3, q);
            Note("; q");
            for (int i = 1; i < 11; i++) Note(" " + Hex(q[i], 2));
        }
        // codes the driver does not know, and blocks too short for their code
        uint16_t unknown, shortBlock, unknownOut, unknownCommand;
        Input(kDriveD, 7, 5, &unknown);
        Input(kDriveD, 10, 6, &shortBlock);
        std::vector<uint8_t> five = {5, 0};
        unknownOut = Ioctl(kDriveD, 12, five);
        Request q(13, 0x55);
        unknownCommand = q.Send(kDriveD);
        Note("; " + Hex(unknown, 4) + " " + Hex(shortBlock, 4) + " " + Hex(unknownOut, 4) + " " + Hex(unknownCommand, 4));
    };
    harness::Outcome o = harness::RunOnMachine(body, {{"VPC_CD", f.mixed}, {"VPC_CD_CHANGED", "2"}});
    // The head sits on the sector after the read: 31 lies in track 3's pregap
    // (2 frames before INDEX 01, counting down), 60 is 6 frames into track 4,
    // absolute Red Book 00:02:60.
    EXPECT_EQ(o.notes,
              "params 00000316; media 0100:FF 0100:FF 0100:01; channels 00 FF 01 FF 02 00 03 00 set 0100 01 80 00 40 02 "
              "00 03 00; q 01 03 00 00 00 02 00 00 02 1F; q 01 04 01 00 00 06 00 00 02 3C; 8103 8105 8103 8103")
        << o.errors;

    o = harness::RunOnMachine(body, {{"VPC_CD", "none"}});
    EXPECT_EQ(o.notes.substr(0, o.notes.find(" channels")), "params 00000B16; media 8102:00 8102:00 8102:00;");
}

TEST(VirtualCdDriver, DrivePlayingOnItsOwnIsBusyUntilStopped) {
    Fixture f;
    harness::Outcome o = harness::RunOnMachine(
        [] {
            FarPtr dest = HeapAlloc(fixtures::kSector + 16);
            uint16_t status;
            auto audio = [&] {
                std::vector<uint8_t> b = Input(kDriveD, 15, 11, &status);
                return Hex(status, 4) + " " + Hex(b[1], 2) + " " + Msf(&b[3]) + "-" + Msf(&b[7]);
            };
            Note("playing " + audio());
            Note("; read " + Hex(ReadLong(kDriveD, 40, 1, dest), 4));
            Request stop(13, 133);
            Note("; stop " + Hex(stop.Send(kDriveD), 4));
            Note("; paused " + audio());
            Note("; read " + Hex(ReadLong(kDriveD, 40, 1, dest), 4));
            Note(" " + Describe(dest, 1));
            Note("; stop " + Hex(stop.Send(kDriveD), 4));
            Note("; " + audio());
        },
        {{"VPC_CD", f.mixed}, {"VPC_CD_PLAYING", "1"}});
    // It plays from the first audio track (2, at 00:02:15) to the lead-out.
    EXPECT_EQ(o.notes,
              "playing 0300 00 00:02:15-00:02:66; read 8302; stop 0100; paused 0100 01 00:02:15-00:02:66; read 0100 2.7; "
              "stop 0100; 0100 00 00:02:15-00:02:66")
        << o.errors;
}

TEST(VirtualCdDriver, ReadingTakesSeekAndTransferTimeAtTheSetSpeed) {
    std::string cue = fixtures::ManyTracksDisc(harness::TempDir(), 1, 400);
    struct Case {
        const char* speed;
        const char* seek;
        uint32_t from, count;
        uint64_t lowMs, highMs;
    };
    const Case cases[] = {
        {"1", "0", 0, 75, 1000, 1010},   // 1x: 75 sectors a second
        {"4", "0", 0, 75, 250, 255},
        {"4", "100", 300, 27, 100, 114},  // a short seek back costs at least a tenth of a full stroke
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [&c] {
                FarPtr dest = HeapAlloc((uint16_t)(27 * fixtures::kSector));
                ReadLong(kDriveD, c.from, 1, dest);
                vpc::Nanos t0 = vpc::Now();
                for (uint32_t done = 0; done < c.count; done += 27)
                    ReadLong(kDriveD, done, (uint16_t)std::min<uint32_t>(c.count - done, 27), dest, 1, 0, false);
                Note(std::to_string((vpc::Now() - t0) / vpc::kMilli));
            },
            {{"VPC_CD", cue}, {"VPC_CD_SPEED", c.speed}, {"VPC_CD_SEEK", c.seek}});
        uint64_t ms = std::stoull(o.notes);
        EXPECT_GE(ms, c.lowMs) << c.speed << " " << c.seek << o.errors;
        EXPECT_LE(ms, c.highMs) << c.speed << " " << c.seek;
    }
}

namespace {

// The displacement, in bytes, of each of `reads` READ LONGs of two sectors
// at sector 5 of the one-file disc, told from the first word that came back.
std::string Displacements(int reads) {
    FarPtr dest = HeapAlloc(2 * fixtures::kSector + 16);
    std::string s;
    for (int i = 0; i < reads; i++) {
        ReadLong(kDriveD, 5, 2, dest);
        uint8_t tag;
        uint32_t sector, word;
        if (!fixtures::Decode(PeekD(dest), tag, sector, word)) return s + " ?";
        s += " " + std::to_string(((int)sector * 588 + (int)word - 5 * 588) * 4);
    }
    return s;
}

std::vector<int> Numbers(const std::string& s) {
    std::vector<int> v;
    size_t at = 0;
    while (at < s.size()) {
        size_t used;
        v.push_back(std::stoi(s.substr(at), &used));
        at += used;
    }
    return v;
}

}  // namespace

TEST(VirtualCdDriver, DisplacedReadsAreSeededWithinTheirBoundsAndCounted) {
    std::string cue = fixtures::ManyTracksDisc(harness::TempDir(), 1, 20);
    auto run = [&](const char* jitter, const char* seed) {
        harness::Outcome o = harness::RunOnMachine([] { Note(Displacements(40)); },
                                                   {{"VPC_CD", cue}, {"VPC_CD_JITTER", jitter}, {"VPC_SEED", seed}});
        EXPECT_EQ(o.notes.find('?'), std::string::npos) << o.errors;
        std::vector<int> shifts = Numbers(o.notes);
        EXPECT_EQ(shifts.size(), 40u);
        long displaced = 0;
        for (int s : shifts) displaced += s != 0;
        EXPECT_EQ(harness::ReportNumber(o.report, "cd_displaced_reads"), displaced) << o.report;
        return shifts;
    };
    std::vector<int> a = run("64", "7"), b = run("64", "7"), c = run("64", "8");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    int nonzero = 0, lowest = 0, highest = 0;
    for (int s : a) {
        nonzero += s != 0;
        lowest = std::min(lowest, s);
        highest = std::max(highest, s);
    }
    EXPECT_GE(nonzero, 30);  // 1 in 33 reads lands on the sector by chance
    EXPECT_GE(lowest, -64);
    EXPECT_LE(highest, 64);
    EXPECT_LT(lowest, -32);
    EXPECT_GT(highest, 32);

    for (int s : run("64@0", "7")) EXPECT_EQ(s, 0);
    int half = 0;
    for (int s : run("2352@0.5", "7")) half += s != 0;
    EXPECT_GT(half, 8);
    EXPECT_LT(half, 32);
}

TEST(VirtualCdDriver, BadSectorsFailAfterTransferringTheSectorsBeforeThem) {
    std::string cue = fixtures::ManyTracksDisc(harness::TempDir(), 1, 20);
    harness::Outcome o = harness::RunOnMachine(
        [] {
            FarPtr dest = HeapAlloc(6 * fixtures::kSector + 16);
            const uint32_t starts[] = {5, 8, 9, 10};
            const uint16_t counts[] = {6, 1, 3, 3};
            for (int i = 0; i < 4; i++) {
                uint16_t status = ReadLong(kDriveD, starts[i], counts[i], dest);
                Note(Hex(status, 4) + " " + Describe(dest, counts[i]) + "; ");
            }
        },
        {{"VPC_CD", cue}, {"VPC_CD_BAD", "7,9"}});
    EXPECT_EQ(o.notes, "8104 6.5 6.6 - - - -; 0100 6.8; 8104 - - -; 0100 6.10 6.11 6.12; ") << o.errors;
    EXPECT_EQ(harness::ReportNumber(o.report, "cd_read_long_requests"), 4);
    EXPECT_EQ(harness::ReportNumber(o.report, "cd_sectors_read"), 6);
    EXPECT_EQ(harness::ReportNumber(o.report, "cd_requests"), 4);
}

namespace {

// The displacement of each sector of a read of `count` sectors at `start`,
// told from the first word of its slot.
std::string SlotDisplacements(FarPtr dest, uint32_t start, uint16_t count) {
    std::string s;
    for (uint16_t i = 0; i < count; i++) {
        uint8_t tag;
        uint32_t sector, word;
        if (!fixtures::Decode(PeekD(FarAdd(dest, (uint16_t)(i * fixtures::kSector))), tag, sector, word)) return s + " ?";
        s += " " + std::to_string(((int)sector * 588 + (int)word - (int)(start + i) * 588) * 4);
    }
    return s;
}

}  // namespace

// The read buffer keeps the last sectors of a request as they were read: a
// request that begins inside it gets them with their old displacement and
// only the rest is read, displaced anew; one that begins elsewhere is read
// whole. Served from the buffer alone, a request costs no reading time.
TEST(VirtualCdDriver, ReadBufferServesItsSectorsWithTheirOldDisplacement) {
    std::string cue = fixtures::ManyTracksDisc(harness::TempDir(), 1, 40);
    auto body = [] {
        FarPtr dest = HeapAlloc(6 * fixtures::kSector + 16);
        const struct {
            uint32_t start;
            uint16_t count;
        } reads[] = {{5, 6}, {9, 4}, {11, 2}, {20, 2}};
        for (auto& r : reads) {
            vpc::Nanos t0 = vpc::Now();
            uint16_t status = ReadLong(kDriveD, r.start, r.count, dest);
            Note(Hex(status, 4) + "|" + SlotDisplacements(dest, r.start, r.count) + "|" +
                 std::to_string((vpc::Now() - t0) / vpc::kMilli) + ";");
        }
    };
    harness::Env env = {{"VPC_CD", cue}, {"VPC_CD_JITTER", "64"}, {"VPC_SEED", "7"}, {"VPC_CD_SEEK", "0"}};
    harness::Outcome none = harness::RunOnMachine(body, env);
    env.push_back({"VPC_CD_BUFFER", "4"});
    harness::Outcome four = harness::RunOnMachine(body, env);
    ASSERT_EQ(four.notes.find('?'), std::string::npos) << four.notes << four.errors;
    // Each read: "status|the displacement of each slot|milliseconds it took;".
    auto split = [](const std::string& notes) {
        std::vector<std::vector<int>> reads;
        for (size_t at = 0; at < notes.size();) {
            size_t bar = notes.find('|', at), bar2 = notes.find('|', bar + 1), end = notes.find(';', at);
            EXPECT_EQ(notes.substr(at, 4), "0100");
            std::vector<int> v = Numbers(notes.substr(bar + 1, bar2 - bar - 1));
            v.push_back(std::stoi(notes.substr(bar2 + 1, end - bar2 - 1)));
            reads.push_back(v);
            at = end + 1;
        }
        return reads;
    };
    std::vector<std::vector<int>> reads = split(four.notes);
    ASSERT_EQ(reads.size(), 4u);
    std::vector<int> first = reads[0], second = reads[1], third = reads[2];
    // 5..10 at one displacement; 9 and 10 again from the buffer, 11 and 12 anew
    EXPECT_EQ(second[0], first[0]) << four.notes;
    EXPECT_EQ(second[1], first[0]);
    EXPECT_NE(second[2], first[0]);
    EXPECT_EQ(second[3], second[2]);
    // 11 and 12 were the last read: the buffer (9..12) serves them whole, at once
    EXPECT_EQ(third[0], second[2]);
    EXPECT_EQ(third[1], second[2]);
    EXPECT_EQ(third[2], 0) << "ms";
    EXPECT_EQ(harness::ReportNumber(four.report, "cd_buffered_sectors"), 4);
    EXPECT_EQ(harness::ReportNumber(four.report, "cd_buffer_seams"), 1);
    EXPECT_EQ(harness::ReportNumber(four.report, "cd_sectors_read"), 6 + 2 + 2);
    // Without a buffer every read is displaced as a whole.
    EXPECT_EQ(harness::ReportNumber(none.report, "cd_buffered_sectors"), 0);
    EXPECT_EQ(harness::ReportNumber(none.report, "cd_sectors_read"), 6 + 4 + 2 + 2);
    std::vector<int> plain = split(none.notes)[1];
    EXPECT_EQ(plain[0], plain[3]) << none.notes;
    EXPECT_GT(split(none.notes)[2][2], 0);
}


// One driver per drive: each drive's own driver (MSCD001, MSCD002, a segment
// apart) has one unit, 0; MSCDEX puts unit 0 into the request for either, and
// its drive device list (1501h) says so. One driver for both: units 0 and 1.
TEST(VirtualCdDriver, OneDriverPerDriveServesItAsUnitZero) {
    Fixture f;
    auto body = [] {
        for (uint8_t drive : {kDriveD, kDriveE}) {
            std::vector<uint8_t> b = Input(drive, 0, 5);
            FarPtr header = MakeFar((uint16_t)(b[3] | b[4] << 8), (uint16_t)(b[1] | b[2] << 8));
            std::string name;
            for (uint16_t i = 0; i < 8; i++) name += (char)PeekB(FarAdd(header, (uint16_t)(10 + i)));
            Note(std::string(drive == kDriveD ? "D" : "; E") + " " + Hex(header.seg, 4) + " [" + name + "] units " +
                 std::to_string(PeekB(FarAdd(header, 0x15))) + " letter " + std::to_string(PeekB(FarAdd(header, 0x14))) +
                 " unit0 " + DirectDiskInfo(header, 0) + " unit1 " + DirectDiskInfo(header, 1));
        }
        FarPtr list = HeapAlloc(16);
        FillBytes32(list, 16, 0);
        Regs r = {};
        r.ax = 0x1501;
        r.es = list.seg;
        r.bx = list.off;
        Interrupt(0x2F, r);
        Note("; list");
        for (uint16_t i = 0; i < 2; i++)
            Note(" " + Hex(PeekB(FarAdd(list, (uint16_t)(5 * i))), 2) + "@" + Hex(PeekW(FarAdd(list, (uint16_t)(5 * i + 3))), 4) +
                 ":" + Hex(PeekW(FarAdd(list, (uint16_t)(5 * i + 1))), 4));
    };
    harness::Env env = {{"VPC_CD_DRIVES", "D,E"}, {"VPC_CD", "none"}, {"VPC_CD_E", f.mixed}};
    harness::Outcome one = harness::RunOnMachine(body, env);
    EXPECT_EQ(one.notes,
              "D 0300 [MSCD001 ] units 2 letter 4 unit0 8102 0-0 unit1 0100 1-4; "
              "E 0300 [MSCD001 ] units 2 letter 4 unit0 8102 0-0 unit1 0100 1-4; list 00@0300:0000 01@0300:0000")
        << one.errors;
    env.push_back({"VPC_CD_DRIVERS", "separate"});
    harness::Outcome separate = harness::RunOnMachine(body, env);
    EXPECT_EQ(separate.notes,
              "D 0300 [MSCD001 ] units 1 letter 4 unit0 8102 0-0 unit1 8101 0-0; "
              "E 0310 [MSCD002 ] units 1 letter 5 unit0 0100 1-4 unit1 8101 0-0; list 00@0300:0000 00@0310:0000")
        << separate.errors;
}

// What the drive says after a disc change, as real drives answer: "changed"
// a few times, "don't know" always or a few times, or "changed" once with the
// first request that needs the disc failing once with the disc-changed
// error (the driver's own records, such as the device status, still answer).
TEST(VirtualCdDriver, MediaChangeAnswersAndTheFailedFirstRequest) {
    Fixture f;
    auto body = [] {
        uint16_t status;
        for (int i = 0; i < 3; i++) {
            std::vector<uint8_t> b = Input(kDriveD, 9, 2, &status);
            Note(Hex(status, 4) + ":" + Hex(b[1], 2) + " ");
        }
        Input(kDriveD, 6, 5, &status);
        Note("status " + Hex(status, 4));
        for (int i = 0; i < 2; i++) {
            std::vector<uint8_t> b = Input(kDriveD, 10, 7, &status);
            Note(" info " + Hex(status, 4) + " " + std::to_string(b[2]));
        }
    };
    struct Case {
        const char* setting;
        const char* expected;
    } cases[] = {
        {"2", "0100:FF 0100:FF 0100:01 status 0100 info 0100 4 info 0100 4"},
        {"unknown", "0100:00 0100:00 0100:00 status 0100 info 0100 4 info 0100 4"},
        {"unknown:2", "0100:00 0100:00 0100:01 status 0100 info 0100 4 info 0100 4"},
        {"swap", "0100:FF 0100:01 0100:01 status 0100 info 810F 0 info 0100 4"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(body, {{"VPC_CD", f.mixed}, {"VPC_CD_CHANGED", c.setting}});
        EXPECT_EQ(o.notes, c.expected) << c.setting << o.errors;
    }
    // A READ LONG can be the first request that fails.
    harness::Outcome o = harness::RunOnMachine(
        [] {
            FarPtr dest = HeapAlloc(2 * fixtures::kSector + 16);
            for (int i = 0; i < 2; i++) {
                uint16_t status = ReadLong(kDriveD, 12, 2, dest);
                Note(Hex(status, 4) + " " + Describe(dest, 2) + "; ");
            }
        },
        {{"VPC_CD", f.mixed}, {"VPC_CD_CHANGED", "swap"}});
    EXPECT_EQ(o.notes, "810F - -; 0100 1.12 1.13; ") << o.errors;
}

// The last sectors before the lead-out that a drive cannot read, and a drive
// still seeking: busy in what the driver answers at once, while a request
// that needs the disc waits for the seek to end. SEEK starts such a seek.
TEST(VirtualCdDriver, UnreadableTailAndTheBusyBitOfASeekingDrive) {
    std::string cue = fixtures::ManyTracksDisc(harness::TempDir(), 1, 40);
    harness::Outcome o = harness::RunOnMachine(
        [] {
            FarPtr dest = HeapAlloc(4 * fixtures::kSector + 16);
            const struct {
                uint32_t start;
                uint16_t count;
            } reads[] = {{34, 4}, {36, 2}, {37, 1}};
            for (auto& r : reads) {
                uint16_t status = ReadLong(kDriveD, r.start, r.count, dest);
                Note(Hex(status, 4) + " " + Describe(dest, r.count) + "; ");
            }
        },
        {{"VPC_CD", cue}, {"VPC_CD_TAIL_BAD", "3"}});
    EXPECT_EQ(o.notes, "8108 6.34 6.35 6.36 -; 8108 6.36 -; 8108 -; ") << o.errors;

    o = harness::RunOnMachine(
        [] {
            FarPtr dest = HeapAlloc(fixtures::kSector + 16);
            uint16_t status;
            auto time = [] { return std::to_string(vpc::Now() / vpc::kMilli); };
            Input(kDriveD, 6, 5, &status);
            Note(time() + " status " + Hex(status, 4));
            Note("; " + time());
            uint16_t read = ReadLong(kDriveD, 10, 1, dest);
            Note(" read " + Hex(read, 4) + " " + Describe(dest, 1) + " " + time());
            Input(kDriveD, 6, 5, &status);
            Note(" status " + Hex(status, 4));
            Request seek(24, 131);
            seek.header.SetStart(39);
            Note("; seek " + Hex(seek.Send(kDriveD), 4));
            Input(kDriveD, 6, 5, &status);
            Note(" status " + Hex(status, 4));
            vpc::Nanos t0 = vpc::Now();
            ReadLong(kDriveD, 39, 1, dest);
            Note(" read after " + std::to_string((vpc::Now() - t0) / vpc::kMilli) + "ms");
            Input(kDriveD, 6, 5, &status);
            Note(" status " + Hex(status, 4));
        },
        {{"VPC_CD", cue}, {"VPC_CD_SEEKING", "500"}, {"VPC_CD_SEEK", "1000"}});
    // The read waits until 500 ms, then seeks to 10 and reads (603 ms). A
    // seek across the disc's 40 sectors costs a tenth of the full stroke, and
    // the read behind it waits for it.
    EXPECT_EQ(o.notes.substr(0, o.notes.find(" read after")),
              "0 status 0300; 0 read 0100 6.10 603 status 0100; seek 0300 status 0300")
        << o.notes << o.errors;
    int after = std::stoi(o.notes.substr(o.notes.find(" read after") + 12));
    EXPECT_GE(after, 100) << o.notes;
    EXPECT_LE(after, 110) << o.notes;
    EXPECT_NE(o.notes.find("ms status 0100"), std::string::npos) << o.notes;
}

namespace {

// What each slot of a read holds, word by word: runs of words of sector s of
// file t in their own place ("t.s"), of silence ("0"), of untouched bytes
// ("-") or of anything else ("?"); a run after the first is shown with the
// word it starts at ("6.10+-@250": 250 words of 6.10, the rest untouched).
std::string Slots(FarPtr dest, uint16_t count) {
    std::string s;
    for (uint16_t i = 0; i < count; i++) {
        std::vector<uint8_t> got(fixtures::kSector);
        CopyFromFar(got.data(), FarAdd(dest, (uint16_t)(i * fixtures::kSector)), (uint16_t)fixtures::kSector);
        std::string slot, run;
        for (uint32_t w = 0; w < fixtures::kSector / 4; w++) {
            uint32_t v = got[4 * w] | got[4 * w + 1] << 8 | got[4 * w + 2] << 16 | (uint32_t)got[4 * w + 3] << 24;
            uint8_t tag;
            uint32_t sector, word;
            std::string what = v == 0xAAAAAAAAu ? "-" : v == 0 ? "0" : "?";
            if (fixtures::Decode(v, tag, sector, word) && word == w) what = std::to_string(tag) + "." + std::to_string(sector);
            if (what == run) continue;
            slot += w == 0 ? what : "+" + what + "@" + std::to_string(w);
            run = what;
        }
        s += (i ? " " : "") + slot;
    }
    return s;
}

}  // namespace

// An image that ends inside its last sector (10 sectors and 1000 bytes).
// Padded, the sector reads as its bytes and silence. As DOSBox has it, the
// sector is counted whole and its read fails after its bytes; its image
// then fails every read; and a failed read hands over what its transfer
// buffer held before (the previous request's bytes, beyond them noise).
TEST(VirtualCdDriver, PartialLastSectorStickyFailuresAndStaleTransfers) {
    std::string dir = harness::TempDir();
    fixtures::WriteBin(dir + "/p.bin", 6, 10, 1000);
    fixtures::WriteFile(dir + "/p.cue", "FILE p.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    struct Case {
        const char* partial;
        const char* sticks;
        const char* transfer;
        const char* notes;
        int failed;
    } cases[] = {
        {"pad", "0", "keep", "0100 6.0 6.1 6.2 6.3 6.4; 0100 6.8 6.9 6.10+0@250; 0100 6.2 6.3 6.4 6.5", 0},
        {"fail", "0", "keep", "0100 6.0 6.1 6.2 6.3 6.4; 810B 6.8 6.9 6.10+-@250; 0100 6.2 6.3 6.4 6.5", 1},
        {"fail", "1", "keep", "0100 6.0 6.1 6.2 6.3 6.4; 810B 6.8 6.9 6.10+-@250; 810B - - - -", 2},
        {"fail", "0", "stale", "0100 6.0 6.1 6.2 6.3 6.4; 810B 6.8 6.9 6.10+6.2@250; 0100 6.2 6.3 6.4 6.5", 1},
        {"fail", "1", "stale", "0100 6.0 6.1 6.2 6.3 6.4; 810B 6.8 6.9 6.10+6.2@250; 810B 6.8 6.9 6.10+6.2@250 ?", 2},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                FarPtr dest = HeapAlloc(5 * fixtures::kSector + 16);
                const uint32_t starts[] = {0, 8, 2};
                const uint16_t counts[] = {5, 3, 4};
                for (int i = 0; i < 3; i++) {
                    uint16_t status = ReadLong(kDriveD, starts[i], counts[i], dest);
                    Note(std::string(i ? "; " : "") + Hex(status, 4) + " " + Slots(dest, counts[i]));
                }
            },
            {{"VPC_CD", dir + "/p.cue"}, {"VPC_CD_PARTIAL_SECTOR", c.partial}, {"VPC_CD_FAIL_STICKS", c.sticks},
             {"VPC_CD_FAILED_TRANSFER", c.transfer}});
        std::string what = std::string(c.partial) + " " + c.sticks + " " + c.transfer;
        EXPECT_EQ(o.notes, c.notes) << what << o.errors;
        EXPECT_EQ(harness::ReportNumber(o.report, "cd_failed_reads"), c.failed) << what;
    }
}

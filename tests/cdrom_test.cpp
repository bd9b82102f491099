// The CD-ROM layer of the system against the virtual drive: the requests it
// builds and where it sends them, drive selection, the MSCDEX check, the
// table of contents and track sectors, and the program's start-up messages.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "src/cdrom/cdrom.h"
#include "src/config/settings.h"
#include "src/platform/platform.h"
#include "vpc/device_request.h"
#include "vpc/machine.h"

namespace {

using harness::Hex;
using harness::Note;

// ---- spies on the two roads a request can take ----
// "M<drive>" marks a request handed to INT 2Fh AX=1510h, "S<unit>" one that
// reaches the driver's strategy entry (through MSCDEX or directly), each
// with the header as it arrived.

std::string spyLog;
// While this is off, the log holds only the bare marks; turning it on adds the header bytes to the
// M marks and leaves the S marks short.
bool spyHeaders = false;
// The INT 2Fh handler found at installation. The spy passes each call on to it, so MSCDEX still
// answers.
FarPtr previousMultiplex;
// Segment of the CD driver's device header. Offset 6 in it is the word that names the strategy
// entry.
constexpr uint16_t kDeviceSeg = 0x0300;

// Renders the header at h as hex, as many bytes as its own length byte says. A header without a
// valid length in its first byte would give a meaningless dump.
std::string HeaderBytes(FarPtr h) {
    vpc::DeviceRequest request = vpc::DeviceRequest::At(h);
    std::string s;
    for (uint8_t i = 0; i < request.Length(); i++) {
        // These offsets begin the status, the reserved area, the addressing byte, the count, the
        // start sector and the trailing bytes. An audio stop has only 13 bytes, so it shows just
        // the first three groups.
        if (i == 3 || i == 5 || i == 13 || i == 18 || i == 20 || i == 24) s += " ";  // field by field
        // The transfer address depends on where the buffer lies in memory, so its four bytes are
        // masked to keep the expected strings stable.
        s += i >= 14 && i < 18 ? "pp" : Hex(PeekB(FarAdd(h, i)), 2);  // the transfer address
    }
    // 26 is the 1A at the front of the dumps. The count field then gives the control block's size:
    // 0500 means five bytes follow the bar, 06 00 00 00 00 for the status request.
    if (request.Length() == 26) {  // IOCTL: the control block as sent
        s += " |";
        for (uint16_t i = 0; i < request.Count(); i++) s += " " + Hex(PeekB(FarAdd(request.Transfer(), i)), 2);
    }
    return s;
}

// Hooks both roads on the machine now running. Direct calls are seen only if this comes before
// InitCdAccess, which obtains the driver's entries; requests through INT 2Fh are seen whichever
// comes first.
void InstallSpies() {
    spyLog.clear();
    // Must be saved before the vector is replaced, or the spy would chain to itself.
    previousMultiplex = GetVector(0x2F);
    vpc::NativeVector(
        0x2F,
        [](Regs& r) {
            // Other multiplex functions pass through unlogged. CX holds the drive number, counted
            // from A: as 0, so D: is logged as M3.
            if (r.ax == 0x1510)
                spyLog += "M" + std::to_string(r.cx) + (spyHeaders ? " " + HeaderBytes(MakeFar(r.es, r.bx)) : "") + ";";
            vpc::CallCode(previousMultiplex, r);
        },
        "multiplex spy");
    // The device header's entries go through the spy first.
    static FarPtr pending;
    // The spy sits at offset 0x40 of the header's segment, and passes the call to the strategy
    // routine at 0x20 with the registers unchanged.
    vpc::MapNative(MakeFar(kDeviceSeg, 0x0040),
                   [](Regs& r) {
                       pending = MakeFar(r.es, r.bx);
                       // Byte 1 of the header is the unit. It is read here, after MSCDEX may have
                       // replaced it, so M3;S0; can follow from a header that was sent with unit
                       // 1.
                       spyLog += "S" + std::to_string(PeekB(FarAdd(pending, 1))) + ";";
                       vpc::CallCode(MakeFar(kDeviceSeg, 0x0020), r);
                   },
                   "strategy spy");
    // Written after the spy is mapped, so the header does not name an entry with nothing behind
    // it.
    PokeW(MakeFar(kDeviceSeg, 6), 0x0040);
}

// Returns the marks gathered since the last call and empties the log, so each step of a test shows
// only its own requests. Calling it for its effect alone drops the marks of preparatory steps.
std::string TakeLog() {
    std::string s = spyLog;
    spyLog.clear();
    return s;
}

std::string Toc() {
    std::string s = std::to_string(DiscToc.LowestTrack) + "-" + std::to_string(DiscToc.HighestTrack) + " lead-out " +
                    std::to_string(DiscToc.LeadOutFrames) + " starts";
    // With no table both track numbers are 0; starting at 1 then prints no starts. The limit of 99
    // keeps the index in the range of real track numbers even if the table holds a larger one.
    for (int t = DiscToc.LowestTrack > 0 ? DiscToc.LowestTrack : 1; t <= DiscToc.HighestTrack && t <= 99; t++)
        s += " " + std::to_string(DiscToc.TrackStart[t]);
    return s;
}

// Formats a track as start+length/sectors to the lead-out. For starts 165 and 183 and lead-out 216
// the result is 15+18/51: 165-150, 183-165 and 216-165.
std::string Sectors(uint8_t track) {
    uint32_t start = 0xEEEEEEEE, length = 0xEEEEEEEE, toEnd = 0xEEEEEEEE;
    bool ok = TrackSectors(track, start, length, toEnd);
    // The three outputs begin with a marker value. If TrackSectors fails but has changed one of
    // them, "none!" appears instead of "none" and the comparison fails.
    if (!ok) return "none" + std::string(start == 0xEEEEEEEE && length == 0xEEEEEEEE && toEnd == 0xEEEEEEEE ? "" : "!");
    return std::to_string(start) + "+" + std::to_string(length) + "/" + std::to_string(toEnd);
}

// Shows the globals that ReadToc leaves behind. The table is printed even when it is marked
// invalid, so stale or cleared contents are visible too.
std::string DiscState() {
    return std::string(AudioDiscFound ? "audio" : "not audio") + " first " + std::to_string(FirstAudioTrack) +
           (TocValid ? " valid " : " invalid ") + Toc();
}

}  // namespace

// ---- requests ----

TEST(CdRequests, HeadersAndControlBlocksAsTheyReachTheDriver) {
    std::string dir = harness::TempDir();
    std::string cue = fixtures::MixedDisc(dir);
    harness::Outcome o = harness::RunOnMachine(
        [] {
            InitCdAccess();
            InstallSpies();
            spyHeaders = true;
            Settings.DirectDriverCall = 0;
            Settings.CdSubunit = 1;  // set without re-selecting: the drive number stays D:'s
            // The table has to be read first, because CdAudioStatus sends nothing until an audio
            // disc is known. The requests this makes are dropped by the next line.
            ReadToc();
            TakeLog();
            CdDeviceStatus();
            Note("status " + TakeLog() + "\n");
            RedBook start;
            uint8_t control;
            // Track 4 shows up as the second byte of the control block, after the code 0B.
            CdAudioTrackInfo(4, start, control);
            Note("track " + TakeLog() + "\n");
            uint8_t q[8];
            CdQChannelInfo(q);
            Note("q " + TakeLog() + "\n");
            uint16_t s;
            uint32_t a, b;
            CdAudioStatus(s, a, b);
            Note("audio " + TakeLog() + "\n");
            // Eight different values reveal a swapped or dropped byte in the block that follows
            // the code 03.
            const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            CdAudioChannelControl(eight);
            Note("control " + TakeLog() + "\n");
            CdStopAudio();
            Note("stop " + TakeLog() + "\n");
            // 27 bytes is the length of a long read header, the 1B at the start of the last
            // expected line.
            ReadRequest = HeapAlloc(27);
            FarPtr dest = HeapAlloc(2 * 2352);
            // The sector number arrives low byte first, as 45230100. It lies far beyond this disc,
            // whose lead-out is at frame 216, so the read is expected to fail; only the header
            // matters here.
            Note(CdReadLong(dest, 0x12345, 2) ? "read ok " : "read failed ");
            Note(TakeLog() + "\n");
        },
        {{"VPC_CD", cue}, {"VPC_CD_DRIVES", "D,E"}, {"VPC_CD_E", cue}});
    // MSCDEX puts the unit of drive D: (0) into the header before the driver sees it.
    EXPECT_EQ(o.notes,
              "status M3 1A0103 0000 0000000000000000 00pppppppp 0500 00000000 0000 | 06 00 00 00 00;S0;\n"
              "track M3 1A0103 0000 0000000000000000 00pppppppp 0700 00000000 0000 | 0B 04 00 00 00 00 00;S0;\n"
              "q M3 1A0103 0000 0000000000000000 00pppppppp 0B00 00000000 0000 | 0C 01 00 00 00 00 00 00 00 00 00;S0;\n"
              "audio M3 1A0103 0000 0000000000000000 00pppppppp 0B00 00000000 0000 | 0F 00 00 00 00 00 00 00 00 00 00;S0;\n"
              "control M3 1A010C 0000 0000000000000000 00pppppppp 0900 00000000 0000 | 03 01 02 03 04 05 06 07 08;S0;\n"
              "stop M3 0D0185 0000 0000000000000000;S0;\n"
              "read failed M3 1B0180 0000 0000000000000000 00pppppppp 0200 45230100 010000;S0;\n")
        << o.errors;
}

// Runs the same four steps under three values of the setting. A lone S0 means the driver was
// called directly, M3;S0 that the request went through MSCDEX. The value -1 is expected to behave
// like 1.
TEST(CdRequests, DeliveryFollowsDirectDriverCallAndTheEntriesFound) {
    struct Case {
        const char* direct;
        const char* expected;
    };
    const Case cases[] = {
        // the device-header request at start goes through MSCDEX; later ones straight to the driver
        {"1", "init M3;S0; status S0; reselect S0; status S0;"},
        {"0", "init M3;S0; status M3;S0; reselect M3;S0; status M3;S0;"},
        {"-1", "init M3;S0; status S0; reselect S0; status S0;"},
    };
    std::string cue = fixtures::MixedDisc(harness::TempDir());
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                // Comes before InitCdAccess so that the strategy entry found there is already the
                // spy's.
                InstallSpies();
                LoadSettings("VESKO.Cfg");  // DIRECTDRIVERCALL from the switch; no CDSUBUNIT yet
                InitCdAccess();
                Note("init " + TakeLog());
                CdDeviceStatus();
                Note(" status " + TakeLog());
                // Selecting the drive again sends one request of its own, and by then it follows
                // the setting, unlike the one at start.
                SelectCdDrive();
                Note(" reselect " + TakeLog());
                CdDeviceStatus();
                Note(" status " + TakeLog());
                // Bit 15 of the status word is the error bit. No expected string contains "
                // failed", so an error in the last request breaks the comparison.
                Note(RequestStatus & 0x8000 ? " failed" : "");
            },
            {{"VPC_CD", cue}}, std::string(" /DIRECTDRIVERCALL=") + c.direct);
        EXPECT_EQ(o.notes, c.expected) << c.direct << o.errors;
    }
}

// With two sectors a track, reading sector 17 leaves the head at 18, which is in track 18/2+1 =
// 10. The drive reports that as BCD 0x10, which would read as 16 if left unconverted; track 12
// would likewise read as 18.
TEST(CdRequests, QChannelTrackIsConvertedFromBcd) {
    std::string cue = fixtures::ManyTracksDisc(harness::TempDir(), 12, 2);
    harness::Outcome o = harness::RunOnMachine(
        [] {
            InitCdAccess();
            ReadRequest = HeapAlloc(27);
            FarPtr dest = HeapAlloc(2352);
            for (uint32_t sector : {1u, 17u, 18u, 22u}) {  // read one sector, the head stays behind it
                CdReadLong(dest, sector, 1);
                uint8_t info[8];
                CdQChannelInfo(info);
                Note(std::to_string(info[0]) + " ");
            }
        },
        {{"VPC_CD", cue}});
    EXPECT_EQ(o.notes, "2 10 10 12 ") << o.errors;
}

// ReadRequest is not allocated here, unlike in the other read tests. A header built through a null
// far pointer would land at 0000:0000, on the interrupt vectors, so the first vector is compared
// before and after while the read must still deliver its data.
TEST(CdRequests, ReadLongWithoutAnOpenRangeLeavesTheVectorTableAlone) {
    std::string cue = fixtures::ManyTracksDisc(harness::TempDir(), 1, 4);
    harness::Outcome o = harness::RunOnMachine(
        [] {
            InitCdAccess();
            uint32_t vector0 = PeekD(MakeFar(0, 0));
            FarPtr dest = HeapAlloc(2352);
            bool ok = CdReadLong(dest, 1, 1);
            Note(std::string(ok ? "ok" : "failed") + (PeekD(MakeFar(0, 0)) == vector0 ? " intact" : " overwritten") +
                 (PeekD(dest) == fixtures::Word(6, 1, 0) ? " data" : " no data"));
        },
        {{"VPC_CD", cue}});
    EXPECT_EQ(o.notes, "ok intact data") << o.errors;
}

// D: and G: are drives 3 and 6. Index 2 is the first one past the list and 255 the largest a
// uint8_t can hold; both must give 0.
TEST(CdRequests, DriveLetterListIsZeroFilledPastTheLastDrive) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            for (uint8_t i : {0, 1, 2, 255}) Note(std::to_string(CdDriveLetter(i)) + " ");
        },
        {{"VPC_CD_DRIVES", "D,G"}, {"VPC_CD", "none"}});
    EXPECT_EQ(o.notes, "3 6 0 0 ") << o.errors;
}

// Follows one drive from unknown disc to playing to paused. Before ReadToc neither call sends
// anything, hence the two spaces after "not sent". While playing, the stop costs two requests, the
// status query and the stop itself; once paused, only the query is sent.
TEST(CdRequests, AudioStatusIsSentOnlyForAnAudioDiscAndStopSparesAPausedDrive) {
    std::string cue = fixtures::MixedDisc(harness::TempDir());
    harness::Outcome o = harness::RunOnMachine(
        [] {
            InstallSpies();
            InitCdAccess();
            TakeLog();
            uint16_t s = 0;
            uint32_t a = 0, b = 0;
            Note(CdAudioStatus(s, a, b) ? "sent " : "not sent ");
            CdStopUnlessPaused();
            Note(TakeLog());
            ReadToc();
            ReadRequest = HeapAlloc(27);
            FarPtr dest = HeapAlloc(2352);
            // The drive starts out playing, and the read is expected to fail until the audio has
            // been stopped. The same read succeeds further down.
            Note(std::string(" read ") + (CdReadLong(dest, 40, 1) ? "ok" : "failed"));
            CdDeviceStatus();
            // Bit 9 of the status word is the busy bit, which a CD driver sets while audio plays.
            Note(std::string(" busy ") + (RequestStatus & 0x0200 ? "1" : "0"));
            TakeLog();
            CdStopUnlessPaused();  // playing: audio status, then stop
            Note(" " + TakeLog());
            CdDeviceStatus();
            Note(std::string(" busy ") + (RequestStatus & 0x0200 ? "1" : "0"));
            Note(std::string(" read ") + (CdReadLong(dest, 40, 1) ? "ok" : "failed"));
            TakeLog();
            CdStopUnlessPaused();  // paused now: only the audio status
            Note(" " + TakeLog());
        },
        {{"VPC_CD", cue}, {"VPC_CD_PLAYING", "1"}});
    EXPECT_EQ(o.notes, "not sent  read failed busy 1 S0;S0; busy 0 read ok S0;") << o.errors;
}

// ---- drive selection and the MSCDEX check ----

TEST(CdDrives, SelectionByCdSubunitFromTheConfiguration) {
    std::string dir = harness::TempDir();
    std::string mixed = fixtures::MixedDisc(dir);
    std::string many = fixtures::ManyTracksDisc(dir, 3, 5);
    struct Case {
        const char* drives;
        const char* config;
        const char* output;
        const char* after;  // what the requests reach afterwards
    };
    // In the first row M3;S0 is the device header request at start, the first S1 the one made on
    // selection, and the second S1 the disk information request. In the third row both CDSUBUNIT
    // lines take effect in turn, and going back to subunit 0 prints nothing.
    const Case cases[] = {
        {"D,E", "CDSUBUNIT=1\n", "\r\nCD drive E: is selected.\r\n", "drive 4 1-3 M3;S0;S1;S1;"},
        {"D,E", "CDSUBUNIT=2\n", "\r\nError - invalid CD subunit number (2). Maximum value is 1\r\n",
         "drive 3 1-4 M3;S0;S2;M3;S0;"},  // the device-header request to unit 2 failed: back to MSCDEX
        {"D,E", "CDSUBUNIT=1\nCDSUBUNIT=0\n", "\r\nCD drive E: is selected.\r\n", "drive 3 1-4 M3;S0;S1;S0;S0;"},
        {"D", "CDSUBUNIT=1\n", "\r\nError - invalid CD subunit number (1). Maximum value is 0\r\n",
         "drive 3 1-4 M3;S0;S1;M3;S0;"},
        {"E,F,G", "CDSUBUNIT=2\n", "\r\nCD drive G: is selected.\r\n", "drive 6 error M4;S0;S2;S2;"},
    };
    for (const Case& c : cases) {
        std::string cfgDir = harness::TempDir();
        fixtures::WriteFile(cfgDir + "/VESKO.Cfg", c.config);
        harness::Outcome o = harness::RunOnMachine(
            [] {
                InstallSpies();
                // Has to precede LoadSettings here: the selection is made while the file is read,
                // and it needs the drive count and the first drive.
                InitCdAccess();
                LoadSettings("VESKO.Cfg");
                uint8_t lowest = 0, highest = 0;
                RedBook leadOut;
                CdAudioDiskInfo(lowest, highest, leadOut);
                // The log was not emptied since the start, so it shows the whole path. G: has no
                // disc, so its row reads "error" in place of track numbers.
                Note("drive " + std::to_string(SelectedDrive) + " " +
                     (RequestStatus & 0x8000 ? std::string("error") :
                                               std::to_string(lowest) + "-" + std::to_string(highest)) +
                     " " + TakeLog());
            },
            {{"VPC_CD_DRIVES", c.drives}, {"VPC_CD", mixed}, {"VPC_CD_E", many}, {"VPC_DRIVE_C", cfgDir}});
        EXPECT_EQ(o.dosOut, c.output) << c.drives << " " << c.config;
        EXPECT_EQ(o.notes, c.after) << c.drives << " " << c.config << o.errors;
    }
}

// INT 2Fh AX=1510h exists only from MSCDEX 2.10 on, so under 2.0 the request for the device header
// gets no answer. The entries must then stay null, while MSCDEX and its one drive still count as
// present.
TEST(CdDrives, UnansweredDeviceHeaderRequestLeavesRequestsWithMscdex) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            InitCdAccess();
            Note(std::string(IsNull(DriverEntry.Strategy) ? "no entries" : "entries") + " count " +
                 std::to_string(CdDriveCount) + (CheckMscdex(false) ? " present" : " absent"));
        },
        {{"VPC_MSCDEX", "2.0"}});
    EXPECT_EQ(o.notes, "no entries count 1 present") << o.errors;
    EXPECT_EQ(o.dosOut, "");  // the version is checked only when asked to
}

// The program's output up to its first announcement, then only the further
// announcements: what each play run prints is not the start-up's.
std::string StartUpAndAnnouncements(const std::string& out) {
    size_t at = out.find("\r\ntracks ");
    // A run that ends before any announcement, such as the one without MSCDEX, is compared whole.
    if (at == std::string::npos) return out;
    std::string kept;
    size_t from = 0;
    while (at != std::string::npos) {
        // Skips the line break that leads the announcement, so that the search finds the one that
        // ends it.
        size_t end = out.find("\r\n", at + 2);
        // The first pass starts at 0 and so keeps the banner and any messages. Later passes start
        // at the announcement itself, which drops what was printed in between.
        kept += out.substr(from, end + 2 - from);
        at = out.find("\r\ntracks ", end);
        from = at;
    }
    return kept;
}

TEST(CdDrives, StartUpMessagesOfTheProgram) {
    const char* banner = "\r\n=== Vessiko v1.0i - digital audio CD player ===\r\n";
    struct Case {
        const char* mscdex;
        const char* drives;
        const char* args;
        int exitCode;
        const char* afterBanner;
    };
    // The minor version counts as a number: 2.9 is older than 2.10, and 3.0 passes although its
    // minor part is 0. An old version prints an error but playing goes on with exit code 0; only a
    // missing MSCDEX ends the program with 1.
    const Case cases[] = {
        {"", "", "", 0, "\r\ntracks 1-end\r\n"},
        {"2.10", "", "3", 0, "\r\ntracks 3-end\r\n"},
        {"2.0", "", "", 0, "\r\nError - MSCDEx version is 2.0. Version 2.10+ required.\r\n\r\ntracks 1-end\r\n"},
        {"2.9", "", "", 0, "\r\nError - MSCDEx version is 2.9. Version 2.10+ required.\r\n\r\ntracks 1-end\r\n"},
        {"1.99", "", "", 0, "\r\nError - MSCDEx version is 1.99. Version 2.10+ required.\r\n\r\ntracks 1-end\r\n"},
        {"3.0", "", "", 0, "\r\ntracks 1-end\r\n"},
        {"", "D,E", "-CDSUBUNIT=1 4", 0, "\r\nCD drive E: is selected.\r\n\r\ntracks 0-0\r\n\r\ntracks 4-end\r\n"},
        {"", "D,E", "/CDSUBUNIT=2",  0,
         "\r\nError - invalid CD subunit number (2). Maximum value is 1\r\n\r\ntracks 0-0\r\n"},
        // without MSCDEX nothing else happens: the configuration (which would
        // select E:) is not read
        {"absent", "D,E", "3", 1, "Error - MSCDEX is not found - install it.\r\n"},
    };
    // Subunit 0 is the first drive, and choosing it prints nothing, so this file adds no text to
    // the expected output.
    std::string cfgDir = harness::TempDir();
    fixtures::WriteFile(cfgDir + "/VESKO.Cfg", "CDSUBUNIT=0\n");
    std::string absentDir = harness::TempDir();
    fixtures::WriteFile(absentDir + "/VESKO.Cfg", "CDSUBUNIT=1\n");
    for (const Case& c : cases) {
        bool absent = std::string(c.mscdex) == "absent";
        harness::Outcome o = harness::RunVessiko(c.args, {{"VPC_MSCDEX", c.mscdex},
                                                          {"VPC_CD_DRIVES", c.drives},
                                                          {"VPC_DRIVE_C", absent ? absentDir : cfgDir}});
        EXPECT_EQ(o.exitCode, c.exitCode) << c.mscdex << " " << c.args << o.errors;
        // One operand has to be a std::string, as two C strings cannot be added.
        EXPECT_EQ(StartUpAndAnnouncements(o.dosOut), banner + std::string(c.afterBanner)) << c.mscdex << " " << c.args;
    }
}

// ---- table of contents and track sectors ----

TEST(CdToc, TableOfContentsAndTrackSectorsOfFixtureDiscs) {
    std::string dir = harness::TempDir();
    std::string mixed = fixtures::MixedDisc(dir);
    // Track 1 at 00:02:00, track 2 at 05:00:00 (HSG 22350), 150 sectors long.
    fixtures::WriteSparse(dir + "/long.bin", (22350 + 150) * 2352ull);
    // 04:58:00 in the file is 298 * 75 = 22350 sectors. On the disc the track starts 150 frames
    // later, at frame 22500, which is exactly 05:00:00, so seconds and frames are both zero there.
    fixtures::WriteFile(dir + "/long.cue",
                       "FILE long.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 04:58:00\n");
    struct Case {
        std::string cue;
        const char* state;
        const char* sectors;
    };
    // A track's length runs to the next track's start, and the last one's to the lead-out: track 4
    // of the mixed disc has 216-204 = 12 sectors, equal to its distance to the end. The first
    // audio track there is 2.
    const Case cases[] = {
        {mixed, "audio first 2 valid 1-4 lead-out 216 starts 150 165 183 204",
         "0+15/66 15+18/51 33+21/33 54+12/12"},
        {dir + "/long.cue", "audio first 1 valid 1-2 lead-out 22650 starts 150 22500", "0+22350/22500 22350+150/150"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                InitCdAccess();
                ReadToc();
                Note(DiscState() + "\n");
                for (int t = DiscToc.LowestTrack; t <= DiscToc.HighestTrack; t++)
                    Note((t > DiscToc.LowestTrack ? " " : "") + Sectors((uint8_t)t));
            },
            {{"VPC_CD", c.cue}});
        EXPECT_EQ(o.notes, c.state + std::string("\n") + c.sectors) << c.cue << o.errors;
    }
}

// D: is read first to fill the table. Afterwards the numbers from D: stay in place and remain
// marked valid, but with AudioDiscFound off TrackSectors must refuse them, so old positions are
// not applied to another disc.
TEST(CdToc, DiscsWithoutAudioLeaveTheEarlierTable) {
    std::string dir = harness::TempDir();
    std::string mixed = fixtures::MixedDisc(dir);
    fixtures::WriteFile(dir + "/data.cue", "FILE a.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
    harness::Outcome o = harness::RunOnMachine(
        [] {
            InitCdAccess();
            ReadToc();
            Note("D: " + DiscState() + " " + Sectors(3) + "\n");
            for (uint8_t unit : {1, 2}) {  // E: holds a data disc, F: none
                Settings.CdSubunit = unit;
                // Storing the subunit alone does not switch the drive; this call does.
                SelectCdDrive();
                ReadToc();
                // The data disc answers its requests and merely holds no audio, whereas the empty
                // drive ends with the error bit set. Only the status tells the two apart.
                Note(std::string(unit == 1 ? "E: " : "F: ") + DiscState() + " " + Sectors(3) +
                     (RequestStatus & 0x8000 ? " failed\n" : "\n"));
            }
        },
        {{"VPC_CD_DRIVES", "D,E,F"}, {"VPC_CD", mixed}, {"VPC_CD_E", dir + "/data.cue"}});
    EXPECT_EQ(o.notes,
              "D: audio first 2 valid 1-4 lead-out 216 starts 150 165 183 204 33+21/33\n"
              "E: not audio first 2 valid 1-4 lead-out 216 starts 150 165 183 204 none\n"
              "F: not audio first 2 valid 1-4 lead-out 216 starts 150 165 183 204 none failed\n")
        << o.errors;
}

TEST(CdToc, MediaChangesAreWaitedOutButNotForEver) {
    std::string cue = fixtures::MixedDisc(harness::TempDir());
    struct Case {
        const char* changes;
        const char* expected;
    };
    // The rows enclose the limit: 99 reported changes are still waited out, and with 100 ReadToc
    // gives up and leaves the table empty and invalid.
    const Case cases[] = {
        {"3", "audio first 2 valid 1-4 lead-out 216 starts 150 165 183 204 54+12/12"},
        {"99", "audio first 2 valid 1-4 lead-out 216 starts 150 165 183 204 54+12/12"},
        {"100", "not audio first 0 invalid 0-0 lead-out 0 starts none"},
        {"1000000000", "not audio first 0 invalid 0-0 lead-out 0 starts none"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                InitCdAccess();
                ReadToc();
                Note(DiscState() + " " + Sectors(4));
            },
            {{"VPC_CD", cue}, {"VPC_CD_CHANGED", c.changes}});
        EXPECT_EQ(o.notes, c.expected) << c.changes << o.errors;
        // Bounds the effort as well as the result. Even a drive that keeps reporting changes may
        // cost fewer than 120 requests, start-up included.
        EXPECT_LT(harness::ReportNumber(o.report, "cd_requests"), 120) << c.changes;
    }
}

// Asks for the same track before and after ReadToc. The first answer must be a plain "none", with
// the outputs untouched.
TEST(CdToc, TrackSectorsWritesNothingWithoutAValidTable) {
    std::string cue = fixtures::MixedDisc(harness::TempDir());
    harness::Outcome o = harness::RunOnMachine(
        [] {
            InitCdAccess();
            Note(Sectors(2) + " ");  // no table yet
            ReadToc();
            Note(Sectors(2) + " ");
        },
        {{"VPC_CD", cue}});
    EXPECT_EQ(o.notes, "none 15+18/51 ") << o.errors;
}

namespace {

// A faulty driver behind DriverEntry: it reports the lowest and highest
// track given, every track as audio at frame 150 + its number, the lead-out
// at 05:00:00, and logs the tracks asked for.
uint8_t fakeLowest, fakeHighest, fakeMedia = 1;
std::string fakeAsked;
// The strategy call carries the header's address and the interrupt call does not, so it is kept
// here between the two.
FarPtr fakePending;

// Answers the request stored by the strategy entry. Command 3 is IOCTL input, where the first byte
// of the control block selects the query; other commands are reported as done without any action.
void FakeInterrupt(Regs&) {
    vpc::DeviceRequest request = vpc::DeviceRequest::At(fakePending);
    FarPtr block = request.Transfer();
    // Bit 8 is the done bit. It stands alone unless the query is unknown.
    uint16_t status = 0x0100;
    if (request.Command() == 3) {
        switch (PeekB(block)) {
            // Answers the media check: 1 means the disc is unchanged, 0xFF that it was changed.
            case 9: PokeB(FarAdd(block, 1), fakeMedia); break;
            case 10:
                PokeB(FarAdd(block, 1), fakeLowest);
                PokeB(FarAdd(block, 2), fakeHighest);
                // Stored low byte first, this gives frame 0, second 0, minute 5.
                PokeD(FarAdd(block, 3), 0x00050000);  // 05:00:00
                break;
            case 11: {
                uint8_t t = PeekB(FarAdd(block, 1));
                fakeAsked += " " + std::to_string(t);
                // Splits the position into frames and seconds. Track 97 starts at frame 247, which
                // is 3 seconds and 22 frames; up to track 255 the sum stays below a minute, so the
                // minute is a constant 0.
                PokeB(FarAdd(block, 2), (uint8_t)((150 + t) % 75));  // frame 150 + t
                PokeB(FarAdd(block, 3), (uint8_t)((150 + t) / 75));
                PokeB(FarAdd(block, 4), 0);
                // A control byte with bit 6 clear marks an audio track.
                PokeB(FarAdd(block, 6), 0);
                break;
            }
            // Error bit and done bit together with error code 3, unknown command.
            default: status = 0x8103;
        }
    }
    request.SetStatus(status);
}

// Writes the entries straight into DriverEntry, without InitCdAccess, so that requests go to the
// fake and MSCDEX is not involved.
void InstallFakeDriver() {
    FarPtr strategy = vpc::AllocNativeAddress(), interrupt = vpc::AllocNativeAddress();
    vpc::MapNative(strategy, [](Regs& r) { fakePending = MakeFar(r.es, r.bx); }, "fake strategy");
    vpc::MapNative(interrupt, FakeInterrupt, "fake interrupt");
    DriverEntry.Strategy = strategy;
    DriverEntry.Interrupt = interrupt;
}

}  // namespace

TEST(CdToc, TrackNumbersOutsideOneToNinetyNineFromAFaultyDriverAreRejected) {
    struct Case {
        uint8_t lowest, highest;
        const char* expected;
    };
    // In the rejected rows nothing follows "asked": the range must be checked before the first
    // track query. Besides values outside 1 to 99 there is a reversed range, 5 to 3, and an upper
    // end of 255, which a uint8_t counter can never pass. In the accepted rows the lowest track is
    // asked for twice.
    const Case cases[] = {
        {1, 3, "audio first 1 valid 1-3 asked 1 1 2 3"},
        {97, 99, "audio first 97 valid 97-99 asked 97 97 98 99 99+22251/22251 changed none"},
        {0, 3, "not audio first 0 invalid asked"},
        {98, 100, "not audio first 0 invalid asked"},
        {1, 255, "not audio first 0 invalid asked"},
        {200, 255, "not audio first 0 invalid asked"},
        {5, 3, "not audio first 0 invalid asked"},
    };
    for (const Case& c : cases) {
        // The lambda captures nothing, so the case reaches the driver through globals. The
        // expected strings also rely on a run's changes to fakeAsked and fakeMedia not carrying
        // over to the next case.
        fakeLowest = c.lowest;
        fakeHighest = c.highest;
        harness::Outcome o = harness::RunOnMachine([] {
            InstallFakeDriver();
            ReadToc();
            Note(std::string(AudioDiscFound ? "audio" : "not audio") + " first " + std::to_string(FirstAudioTrack) +
                 (TocValid ? " valid " + std::to_string(DiscToc.LowestTrack) + "-" + std::to_string(DiscToc.HighestTrack)
                           : std::string(" invalid")) +
                 " asked" + fakeAsked);
            // Only the row 97 to 99 gets here. Track 99 starts at frame 249, so it has sector 99
            // and 22500-249 = 22251 sectors up to the lead-out.
            if (TocValid && DiscToc.HighestTrack == 99) {
                Note(" " + Sectors(99));
                // From now on the disc counts as changed. TrackSectors must notice this by itself
                // and refuse, although the table was valid a moment ago.
                fakeMedia = 0xFF;
                Note(" changed " + Sectors(99));
            }
        });
        EXPECT_EQ(o.notes, c.expected) << (int)c.lowest << "-" << (int)c.highest << o.errors;
    }
}

TEST(CdMemory, MoveBytes32CopiesOverlappingAreasAndFillBytes32Fills) {
    harness::Outcome o = harness::RunOnMachine([] {
        FarPtr area = HeapAlloc(64);
        struct Move {
            uint16_t from, to, count;
        };
        // The moves overlap upwards and downwards, touch without overlapping, copy an area onto
        // itself and copy nothing. A count of 13 is three groups of four bytes and one over, so
        // the odd byte is covered too.
        for (Move m : {Move{0, 3, 13}, Move{3, 0, 13}, Move{0, 8, 8}, Move{5, 5, 6}, Move{0, 1, 0}}) {
            // Refilled before each move, so that one result does not feed the next.
            for (uint16_t i = 0; i < 64; i++) PokeB(FarAdd(area, i), (uint8_t)('a' + i % 26));
            MoveBytes32(FarAdd(area, m.from), FarAdd(area, m.to), m.count);
            std::string s;
            // The largest target ends at offset 15, so showing 20 bytes also reveals writes past
            // the end.
            for (uint16_t i = 0; i < 20; i++) s += (char)PeekB(FarAdd(area, i));
            Note(s + " ");
        }
        // The last move copied nothing, so the letters are intact here. Seven bytes from offset 1
        // leave the "a" in front and the "i" at offset 8 unchanged.
        FillBytes32(FarAdd(area, 1), 7, '*');
        std::string s;
        for (uint16_t i = 0; i < 10; i++) s += (char)PeekB(FarAdd(area, i));
        Note(s);
    });
    EXPECT_EQ(o.notes,
              "abcabcdefghijklmqrst defghijklmnopnopqrst abcdefghabcdefghqrst abcdefghijklmnopqrst "
              "abcdefghijklmnopqrst a*******ij")
        << o.errors;
}

// Handing ring halves to a DigPak driver block by block: the one-block
// queue, the driver's refusals and its busy words, and the paths on which
// posting must do nothing at all.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "src/config/settings.h"
#include "src/platform/platform.h"
#include "src/soundblaster/soundblaster.h"
#include "src/soundblaster/wavheader.h"
#include "vpc/machine.h"

namespace {

// A stand-in DigPak play interface on INT 66h: it answers 0695h with the
// next of a list of replies and notes each block it was shown.
struct DriverLog {
    std::string calls;
    std::string replies;  // one digit per call; '0' when used up
    size_t next = 0;
};
DriverLog* driverLog;

void InstallDriver(DriverLog& log) {
    driverLog = &log;
    vpc::NativeVector(
        0x66,
        [](Regs& r) {
            DriverLog& l = *driverLog;
            char buf[80];
            FarPtr rec = MakeFar(r.ds, r.si);
            snprintf(buf, sizeof buf, "%04X %04X:%04X len %u status %04X:%04X rate %u;", r.ax, PeekW(FarAdd(rec, 2)),
                     PeekW(rec), PeekW(FarAdd(rec, 4)), PeekW(FarAdd(rec, 8)), PeekW(FarAdd(rec, 6)),
                     PeekW(FarAdd(rec, 10)));
            l.calls += buf;
            r.ax = (uint16_t)(l.next < l.replies.size() ? l.replies[l.next++] - '0' : 0);
        },
        "DigPak play interface");
}

void PrepareDigPak(uint8_t postPending) {
    Settings.UseDigPak = 1;
    Settings.UsePostPendingTech = postPending;
    SoundRecord = HeapAlloc(16);
    WavHeader.SamplesPerSec = 44100;
    Running = false;
    DigPakPosting = DigPakPostingRecord{0, 0, 0, 0, -1, {{0, 0}, {0, 0}}};
}

void Line(const std::string& text) { harness::Note(text + "\n"); }

std::string State() {
    char buf[64];
    snprintf(buf, sizeof buf, "queue %d %05X/%u outstanding %d", DigPakPosting.QueueCount,
             (unsigned)DigPakPosting.QueuedAddress, DigPakPosting.QueuedLength, DigPakPosting.PostedOutstanding);
    return buf;
}

TEST(BlockPosting, QueueRefusalsAndDrops) {
    harness::Outcome o = harness::RunOnMachine([] {
        static DriverLog log;
        log = DriverLog();
        log.replies = "21";
        InstallDriver(log);
        PrepareDigPak(1);
        FarPtr rec = SoundRecord;

        // Filled before the output starts: kept for the start to post.
        PostBlock(0x23450, 32768);
        Line("before start: " + State() + " | " + log.calls);
        Running = true;
        // The driver refuses the first offer: the block stays queued.
        PostBlock(0, 0);
        Line("refused: " + State());
        // The retry on a later tick gets it through.
        PostBlock(0, 0);
        Line("taken: " + State());
        char buf[32];
        snprintf(buf, sizeof buf, "record %04X:%04X", rec.seg, rec.off);
        Line(buf);
        Line(log.calls);

        // A busy driver: one block waits, a second is dropped.
        FarPtr busyWord = HeapAlloc(8);
        PokeW(busyWord, 1);
        DigPakPosting.BusyWord[0] = busyWord;
        Line(std::string("ready while busy: ") + (OutputReady() ? "yes" : "no"));
        PostBlock(0x30000, 100);
        PostBlock(0x40000, 200);
        Line("busy: " + State());
        PokeW(busyWord, 0);
        Line(std::string("ready with a block waiting: ") + (OutputReady() ? "yes" : "no"));
        log.calls.clear();
        PostBlock(0, 0);
        Line("idle again: " + State() + " | " + log.calls);
        // Nothing waits and the driver is idle: a retry calls nothing.
        log.calls.clear();
        PostBlock(0, 0);
        Line("empty retry: " + State() + " | " + log.calls);
        Line(std::string("ready: ") + (OutputReady() ? "yes" : "no"));
    });
    ASSERT_EQ(o.exitCode, 0) << o.console;
    std::string rec = o.notes.substr(o.notes.find("record ") + 7, 9);  // SSSS:OOOO
    char status[16];
    unsigned seg = std::stoul(rec.substr(0, 4), nullptr, 16), off = std::stoul(rec.substr(5, 4), nullptr, 16);
    snprintf(status, sizeof status, "%04X:%04X", seg, off + 12);
    std::string block = std::string("0695 2345:0000 len 32768 status ") + status + " rate 44100;";
    EXPECT_EQ(o.notes,
              "before start: queue 1 23450/32768 outstanding -1 | \n"
              "refused: queue 1 23450/32768 outstanding -1\n"
              "taken: queue 0 23450/32768 outstanding 0\n"
              "record " + rec + "\n" +
              block + block + "\n"
              "ready while busy: no\n"
              "busy: queue 1 30000/100 outstanding 0\n"
              "ready with a block waiting: no\n"
              "idle again: queue 0 30000/100 outstanding 1 | 0695 3000:0000 len 100 status " + status + " rate 44100;\n"
              "empty retry: queue 0 30000/100 outstanding 1 | \n"
              "ready: yes\n");
}

// The direct path, and the DigPak path playing the whole ring (back-fill):
// posting calls nothing and keeps nothing.
TEST(BlockPosting, OtherPathsPostNothing) {
    struct Case {
        uint8_t useDigPak, postPending;
    } cases[] = {{0, 1}, {1, 0}, {0, 0}};
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine([c] {
            static DriverLog log;
            log = DriverLog();
            InstallDriver(log);
            PrepareDigPak(c.postPending);
            Settings.UseDigPak = c.useDigPak;
            PostBlock(0x23450, 32768);
            Running = true;
            PostBlock(0x23450, 32768);
            PostBlock(0, 0);
            Line(State() + " | " + log.calls);
            Line(std::string("ready: ") + (OutputReady() ? "yes" : "no"));
        });
        ASSERT_EQ(o.exitCode, 0) << o.console;
        EXPECT_EQ(o.notes, "queue 0 00000/0 outstanding -1 | \nready: yes\n")
            << "USEDIGPAK " << int(c.useDigPak) << " USEPOSTPENDINGTECH " << int(c.postPending);
    }
}

}  // namespace

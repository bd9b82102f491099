// The clock check against the CMOS clock and the time-slice release, on the
// virtual PC's CMOS and DOS clocks.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "src/clock/clock.h"
#include "src/platform/platform.h"
#include "vpc/machine.h"

namespace {

// Records the DOS Set Date and Set Time calls ("D y-m-d", "T h:m:s.hh") and
// passes them on to DOS.
void SpyOnDosClockSets() {
    static FarPtr previous;
    previous = MakeFar(vpc::Read16(0x21 * 4 + 2), vpc::Read16(0x21 * 4));
    vpc::NativeVector(
        0x21,
        [](Regs& r) {
            char buf[64];
            if (HighByte(r.ax) == 0x2B) {
                snprintf(buf, sizeof buf, "D %d-%d-%d ", r.cx, HighByte(r.dx), LowByte(r.dx));
                harness::Note(buf);
            } else if (HighByte(r.ax) == 0x2D) {
                snprintf(buf, sizeof buf, "T %d:%d:%d.%d ", HighByte(r.cx), LowByte(r.cx), HighByte(r.dx),
                         LowByte(r.dx));
                harness::Note(buf);
            }
            vpc::CallCode(previous, r);
        },
        "DOS clock spy");
}

struct DriftCase {
    const char* clock;
    const char* ahead;
    const char* mode;
    int32_t limit;
    const char* expected;  // the sets made, empty when the DOS clock is left alone
};

}  // namespace

TEST(ClockCheck, SetsTheDosClockFromTheCmosClockWhenTheyDriftApart) {
    const DriftCase cases[] = {
        {"2026-12-22 13:00:00", "3", "bcd24", 2, "D 2026-12-22 T 13:0:3.0 "},
        {"2026-12-22 13:00:00", "2", "bcd24", 2, ""},
        {"2026-12-22 13:00:00", "-3", "bcd24", 2, "D 2026-12-22 T 12:59:57.0 "},
        {"2026-12-22 13:00:00", "0", "bcd24", -1, "D 2026-12-22 T 13:0:0.0 "},
        {"2026-12-22 13:00:00", "0", "bcd24", 0, ""},
        // Across midnight the times of day differ by nearly a day.
        {"2026-12-31 23:59:59", "2", "bcd24", 2, "D 2027-1-1 T 0:0:1.0 "},
        {"2026-12-22 09:15:00", "100000", "bin24", 2, "D 2026-12-23 T 13:1:40.0 "},
        // The 12-hour format: 12h is midnight, 92h noon, 81h 1 PM.
        {"2026-12-22 00:30:00", "0", "bcd12", -1, "D 2026-12-22 T 0:30:0.0 "},
        {"2026-12-22 12:30:00", "0", "bcd12", -1, "D 2026-12-22 T 12:30:0.0 "},
        {"2026-12-22 13:30:00", "0", "bcd12", -1, "D 2026-12-22 T 13:30:0.0 "},
        {"2026-12-22 23:30:00", "0", "bin12", -1, "D 2026-12-22 T 23:30:0.0 "},
        {"2026-12-22 12:30:00", "0", "bin12", -1, "D 2026-12-22 T 12:30:0.0 "},
        {"2026-12-22 00:30:00", "0", "bin12", -1, "D 2026-12-22 T 0:30:0.0 "},
    };
    for (const DriftCase& c : cases) {
        int32_t limit = c.limit;
        harness::Outcome o = harness::RunOnMachine(
            [limit] {
                SpyOnDosClockSets();
                vpc::Spend(vpc::kSecond / 2);  // both clocks halfway through a second
                CheckClock(limit);
            },
            {{"VPC_CLOCK", c.clock}, {"VPC_CMOS_AHEAD", c.ahead}, {"VPC_CMOS_MODE", c.mode}});
        EXPECT_EQ(o.notes, c.expected) << c.clock << " ahead " << c.ahead << " " << c.mode << " limit " << c.limit
                                       << o.errors;
    }
}

TEST(ClockCheck, AStuckCmosClockLeavesTheDosClockAloneAndDoesNotHang) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            SpyOnDosClockSets();
            vpc::Nanos t0 = vpc::Now();
            CheckClock(-1);
            harness::Note("took " + std::to_string((vpc::Now() - t0) / vpc::kMilli) + " ms");
        },
        {{"VPC_CMOS_STUCK", "1"}});
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    ASSERT_EQ(o.notes.substr(0, 5), "took ") << o.notes;
    EXPECT_LT(std::stol(o.notes.substr(5)), 50) << o.notes;
}

namespace {

// A CMOS clock at 2026-12-31 23:59:59 that turns to New Year just before its
// data port is read for the rolloverAt-th time (counting from 0).
struct RolloverCmos {
    uint8_t index = 0;
    int reads = 0;
    int rolloverAt = 0;
};
RolloverCmos rollover;

uint8_t RolloverRead(uint16_t port) {
    if (port == 0x70) return 0xFF;
    bool after = rollover.reads++ >= rollover.rolloverAt;
    switch (rollover.index) {
        case 0x00: return after ? 0x00 : 0x59;
        case 0x02: return after ? 0x00 : 0x59;
        case 0x04: return after ? 0x00 : 0x23;
        case 0x07: return after ? 0x01 : 0x31;
        case 0x08: return after ? 0x01 : 0x12;
        case 0x09: return after ? 0x27 : 0x26;
        case 0x0A: return 0x26;
        case 0x0B: return 0x02;
        case 0x32: return 0x20;
        default: return 0;
    }
}

}  // namespace

TEST(ClockCheck, TheCorrectionIsNeverAMixOfTwoSeconds) {
    harness::Outcome o = harness::RunOnMachine([] {
        vpc::UnmapPorts(0x70, 0x71);
        vpc::MapPorts(0x70, 0x71, RolloverRead, [](uint16_t port, uint8_t v) {
            if (port == 0x70) rollover.index = v & 0x7F;
        });
        SpyOnDosClockSets();
        for (int at = 0; at <= 40; at++) {
            rollover = RolloverCmos();
            rollover.rolloverAt = at;
            CheckClock(-1);
            harness::Note("\n");
        }
    });
    std::string before = "D 2026-12-31 T 23:59:59.0 ", after = "D 2027-1-1 T 0:0:0.0 ";
    int seenBefore = 0, seenAfter = 0;
    size_t start = 0;
    for (int at = 0; at <= 40; at++) {
        size_t end = o.notes.find('\n', start);
        ASSERT_NE(end, std::string::npos) << o.notes << o.errors;
        std::string line = o.notes.substr(start, end - start);
        start = end + 1;
        EXPECT_TRUE(line == before || line == after) << "rollover at read " << at << ": " << line;
        seenBefore += line == before;
        seenAfter += line == after;
    }
    // The rollover moved through every read of the check, both outcomes occur.
    EXPECT_GT(seenBefore, 0);
    EXPECT_GT(seenAfter, 0);
}

TEST(TimeSlice, ReleasedOnlyWhereAHostTakesIt) {
    for (const char* windows : {"1", "0"}) {
        harness::Outcome o = harness::RunOnMachine([] { harness::Note(ReleaseTimeSlice() ? "released" : "kept"); },
                                                   {{"VPC_WINDOWS", windows}});
        bool present = std::string(windows) == "1";
        EXPECT_EQ(o.notes, present ? "released" : "kept");
        if (present) EXPECT_EQ(harness::ReportNumber(o.report, "windows_slice_releases"), 1);
    }
}

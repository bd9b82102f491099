// Track arguments and their announcement; the run-time error of an
// exhausted heap.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "src/driver/driver.h"
#include "src/platform/platform.h"

namespace {

// One row: an argument, the range it must parse to, and the text announced for that range. A last
// of 0 is what a missing or unconvertible end gives.
struct ArgCase {
    const char* arg;
    int32_t first, last;
    const char* announced;
};

// In these rows "end" is announced exactly where last is below first, so 7-3 reads "tracks 7-end"
// while 0-0 and -1-0 print both numbers. Only the first dash splits: "1-2-3" leaves "2-3" as the
// end, which does not convert and gives 0.
const ArgCase kArgs[] = {
    {"5", 5, 0, "tracks 5-end"},
    {"3-7", 3, 7, "tracks 3-7"},
    {"7-3", 7, 3, "tracks 7-end"},
    {"3-", 3, 0, "tracks 3-end"},
    {"-4", 0, 4, "tracks 0-4"},
    {"1-2-3", 1, 0, "tracks 1-end"},
    {"$A", 10, 0, "tracks 10-end"},
    {"$a-$F", 10, 15, "tracks 10-15"},
    {"abc", 0, 0, "tracks 0-0"},
    {"-CCM=0", 0, 0, "tracks 0-0"},
    {"/CCM=0", 0, 0, "tracks 0-0"},
    {"+12", 12, 0, "tracks 12-end"},
    {"2147483647", 2147483647, 0, "tracks 2147483647-end"},
    {"2147483648", 0, 0, "tracks 0-0"},                      // outside the signed 32-bit range
    {"-2147483648", 0, 0, "tracks 0-0"},  // negative: split at the dash, "2147483648" does not convert
    {"$FFFFFFFF", -1, 0, "tracks -1-0"},                    // eight digits from 8 up: negative
    {"$100000000", 0, 0, "tracks 0-0"},                     // more than 32 bits
    {"$", 0, 0, "tracks 0-0"},
    {"256", 256, 0, "tracks 256-end"},
};

}  // namespace

// The body runs in a forked child, where a failed EXPECT would be lost, so it only notes its
// results and the parent compares them as one string.
TEST(TrackArguments, ParseAndAnnounce) {
    harness::Outcome o = harness::RunOnMachine([] {
        for (const ArgCase& c : kArgs) {
            Text arg;
            SetText(arg, c.arg);
            TrackRange r = ParseTrackArgument(arg);
            Text line;
            TrackAnnouncement(r, line);
            harness::Note(std::string(c.arg) + " " + std::to_string(r.first) + " " + std::to_string(r.last) + " " +
                          std::string(line.ch, line.len) + "\n");
        }
    });
    std::string expected;
    for (const ArgCase& c : kArgs)
        expected += std::string(c.arg) + " " + std::to_string(c.first) + " " + std::to_string(c.last) + " " +
                    c.announced + "\n";
    EXPECT_EQ(o.notes, expected);
}

TEST(TrackArguments, ConversionAcceptsLeadingBlanksOnly) {
    harness::Outcome o = harness::RunOnMachine([] {
        const char* inputs[] = {"  42", "42 ", "4 2", "-", "+", " -$10"};
        for (const char* s : inputs) {
            Text t;
            SetText(t, s);
            // 99 is a value no input yields, so the 0 noted after each "no" shows that a failed
            // conversion overwrites v.
            int32_t v = 99;
            bool ok = ConvertNumber(t, v);
            harness::Note(std::string(ok ? "ok " : "no ") + std::to_string(v) + ";");
        }
    });
    EXPECT_EQ(o.notes, "ok 42;no 0;no 0;no 0;no 0;ok -16;");
}

TEST(Heap, ExhaustionEndsTheProgramWithRunTimeError203) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            // The loop has no exit of its own: the test ends only because a failing HeapAlloc ends
            // the program.
            for (;;) HeapAlloc(60000);
        },
        {{"VPC_MEMORY", "200"}});
    EXPECT_EQ(o.exitCode, 203);
    // 62 is 22 characters of message, 9 of address (four digits, a colon, four digits) and 31 of
    // closing text. The ASSERT stops a shorter output before substr(31) could throw.
    ASSERT_EQ(o.dosOut.size(), 62u) << o.dosOut;
    EXPECT_EQ(o.dosOut.substr(0, 22), "Internal error 203 at ");
    EXPECT_EQ(o.dosOut.substr(31), ". Please report to Tressmark.\r\n");
    EXPECT_EQ(o.dosOut.substr(22, 5), "0810:");  // the program's code segment
}

TEST(Heap, BlocksAreEightByteGranulesLowestFirstAndCoalesce) {
    harness::Outcome o = harness::RunOnMachine([] {
        FarPtr a = HeapAlloc(5), b = HeapAlloc(8), c = HeapAlloc(100);
        uint32_t pa = PhysicalAddress(a);
        harness::Note(std::to_string(PhysicalAddress(b) - pa) + " " + std::to_string(PhysicalAddress(c) - pa) + " ");
        harness::Note(std::to_string(pa % 8) + " " + std::to_string(a.off) + " ");
        // Taken while a, b and c are all held. d takes the place of a, so the final gain is the
        // three rounded sizes: 8 + 8 + 104 = 120.
        uint32_t before = HeapMemAvail();
        HeapFree(a, 5);
        FarPtr d = HeapAlloc(8);  // the freed granule is reused first
        harness::Note(std::to_string(PhysicalAddress(d) == pa) + " ");
        HeapFree(d, 8);
        HeapFree(b, 8);
        HeapFree(c, 100);
        // The largest free block equals the total free only if the freed pieces have merged into
        // one.
        harness::Note(std::to_string(HeapMemAvail() - before) + " " +
                      std::to_string(HeapMaxAvail() == HeapMemAvail()));
    });
    EXPECT_EQ(o.notes, "8 16 0 0 1 120 1");
}

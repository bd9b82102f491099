// Keyboard and screen primitives of the play run.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "src/console/console.h"
#include "src/platform/platform.h"
#include "vpc/machine.h"

// The keys arrive by machine time, F11 at 0.5 and x at 0.6 seconds, so nothing is waiting until a
// second has been spent. Peeking twice must give the same code; 2D78 is the scan code of x with
// its character 78h.
TEST(Console, PeekKeyLeavesTheKeyAndReadKeyRemovesIt) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            harness::Note(std::to_string(KeyPressed()) + " " + std::to_string(PeekKey()) + ";");
            vpc::Spend(vpc::kSecond);
            char buf[64];
            snprintf(buf, sizeof buf, "%d %04X %04X;", KeyPressed(), PeekKey(), PeekKey());
            harness::Note(buf);
            ReadKey();
            snprintf(buf, sizeof buf, "%d %04X;", KeyPressed(), PeekKey());
            harness::Note(buf);
        },
        {{"VPC_KEYS", "0.5=F11,0.6=x"}});
    EXPECT_EQ(o.notes, "0 0;1 8500 8500;1 2D78;");
}

TEST(Console, PutStringWritesThroughTheBiosOnly) {
    harness::Outcome o = harness::RunOnMachine([] {
        Text empty;
        empty.len = 0;
        PutString(empty);
        Text t;
        SetText(t, "ab\r\nc");
        PutString(t);
    });
    EXPECT_EQ(o.console, "ab\r\nc");
    EXPECT_EQ(o.dosOut, "");  // not standard output
    // On the screen the carriage return and line feed have moved the cursor, so c starts the
    // second row.
    EXPECT_EQ(o.screen.substr(0, 5), "ab\nc\n");
}

TEST(Console, TextsNeverGrowPast255Characters) {
    harness::Outcome o = harness::RunOnMachine([] {
        Text a, b;
        SetText(a, "");
        SetText(b, "0123456789");
        // Thirty appends would make 300 characters. The text stops at 255, so positions 250 to 254
        // hold 01234, and the later AppendDecimal finds no room.
        for (int i = 0; i < 30; i++) AppendText(a, b);
        AppendDecimal(a, -5, 4);
        harness::Note(std::to_string(a.len) + " " + std::string(a.ch + 250, 5));
        Text n;
        n.len = 0;
        // The width pads on the left and counts the sign: -42 in 6 gets three blanks. It never
        // cuts, so 123456 keeps all its digits in a width of 3.
        AppendDecimal(n, -42, 6);
        AppendDecimal(n, 123456, 3);
        harness::Note(" [" + std::string(n.ch, n.len) + "]");
    });
    EXPECT_EQ(o.notes, "255 01234 [   -42123456]");
}

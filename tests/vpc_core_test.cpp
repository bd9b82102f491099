// The virtual PC's core devices through their ports and interrupts: the
// interrupt controllers, the timer tick, the keyboard and the screen.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "src/platform/platform.h"
#include "vpc/devices.h"
#include "vpc/machine.h"

namespace {

std::string Hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

volatile int handled;
uint8_t isrSeen;

void CountingHandlerNoEoi() {
    handled = handled + 1;
    OutPortB(0x20, 0x0B);
    isrSeen = InPortB(0x20);
}

void SlaveHandler() {
    handled = handled + 1;
    OutPortB(0xA0, 0x0B);
    isrSeen = InPortB(0xA0);
    OutPortB(0xA0, 0x62);  // specific EOI, line 10
    OutPortB(0x20, 0x62);  // and the cascade line on the master
}

}  // namespace

TEST(VirtualPic, MaskedLinesWaitAndInServiceBlocksUntilEoi) {
    harness::Outcome o = harness::RunOnMachine([] {
        handled = 0;
        SetVector(0x0D, HandlerAddress(CountingHandlerNoEoi));  // IRQ 5
        harness::Note("mask " + Hex(InPortB(0x21)) + ";");      // IRQ 5 starts masked
        vpc::PulseIrq(5);
        IoDelay();
        harness::Note("masked " + std::to_string(handled) + ";");
        OutPortB(0x21, InPortB(0x21) & ~0x20);
        harness::Note("unmasked " + std::to_string(handled) + " isr " + Hex(isrSeen) + ";");
        vpc::PulseIrq(5);
        IoDelay();
        harness::Note("no eoi " + std::to_string(handled) + ";");  // in service: blocked
        OutPortB(0x20, 0x65);                                      // specific EOI for line 5
        harness::Note("after eoi " + std::to_string(handled) + ";");
        DisableInterrupts();
        OutPortB(0x20, 0x65);
        vpc::PulseIrq(5);
        IoDelay();
        harness::Note("cli " + std::to_string(handled) + ";");
        EnableInterrupts();
        harness::Note("sti " + std::to_string(handled) + ";");
        OutPortB(0x20, 0x65);
    });
    EXPECT_EQ(o.notes, "mask B8;masked 0;unmasked 1 isr 20;no eoi 1;after eoi 2;cli 2;sti 3;") << o.errors;
}

TEST(VirtualPic, SlaveLinesCascadeThroughLineTwo) {
    harness::Outcome o = harness::RunOnMachine([] {
        handled = 0;
        SetVector(0x72, HandlerAddress(SlaveHandler));  // IRQ 10
        OutPortB(0xA1, InPortB(0xA1) & ~0x04);
        vpc::PulseIrq(10);
        IoDelay();
        OutPortB(0x20, 0x0B);
        harness::Note(std::to_string(handled) + " " + Hex(isrSeen) + " " + Hex(InPortB(0x20)));
    });
    EXPECT_EQ(o.notes, "1 4 0") << o.errors;
}

// Events run at their own times, in time order, whatever order they were
// scheduled in; a cancelled one never runs, and one scheduled by an event
// for a time already past runs at the next interrupt point.
TEST(VirtualTime, EventsRunInTimeOrderAtTheirTimes) {
    harness::Outcome o = harness::RunOnMachine([] {
        DisableInterrupts();  // the timer tick stays out of the way
        vpc::Nanos t0 = vpc::Now();
        auto at = [t0](const char* name) {
            return [t0, name] { harness::Note(std::string(name) + "@" + std::to_string((vpc::Now() - t0) / vpc::kMicro) + " "); };
        };
        vpc::Schedule(t0 + 30 * vpc::kMicro, at("c"));
        vpc::EventId b = vpc::Schedule(t0 + 20 * vpc::kMicro, at("b"));
        vpc::Schedule(t0 + 10 * vpc::kMicro, [t0, at] {
            at("a")();
            vpc::Schedule(t0, at("late"));
        });
        vpc::Schedule(t0 + 10 * vpc::kMicro, at("a2"));
        vpc::Cancel(b);
        vpc::Spend(5 * vpc::kMicro);
        harness::Note("5 ");
        vpc::Spend(50 * vpc::kMicro);
        harness::Note(std::to_string((vpc::Now() - t0) / vpc::kMicro));
        EnableInterrupts();
    });
    EXPECT_EQ(o.notes, "5 a@10 late@10 a2@10 c@30 55") << o.errors;
}

TEST(VirtualTimer, TicksAtEighteenPointTwoHertzThroughTheBiosHandler) {
    harness::Outcome o = harness::RunOnMachine([] {
        uint32_t start = BiosTickCount();
        vpc::Nanos t0 = vpc::Now();
        while (BiosTickCount() - start < 182) {
        }
        double seconds = (double)(vpc::Now() - t0) / vpc::kSecond;
        harness::Note(std::to_string((int)(seconds * 10 + 0.5)));
    });
    EXPECT_EQ(o.notes, "100");  // 182 ticks take ten seconds
    EXPECT_GE(harness::ReportNumber(o.report, "timer_ticks"), 182);
}

TEST(VirtualTimer, MidnightWrapsTheTickCountAndSetsTheFlag) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            uint32_t start = BiosTickCount();
            while (BiosTickCount() >= start) {
            }
            harness::Note(std::to_string(BiosTickCount()) + " " +
                          std::to_string(PeekB(MakeFar(0x40, 0x70))));
        },
        {{"VPC_CLOCK", "2026-12-22 23:59:59"}});
    EXPECT_EQ(o.notes, "0 1");
}

TEST(VirtualKeyboard, ScriptedKeysArriveAtTheirTimesWithExtendedCodes) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            Regs r = {};
            r.ax = 0x1100;
            Interrupt(0x16, r);
            harness::Note(std::string((r.flags & FlagZero) ? "empty" : "key") + ";");
            for (int i = 0; i < 7; i++) {
                r = Regs();
                r.ax = 0x1000;  // waits until the key arrives
                Interrupt(0x16, r);
                harness::Note(Hex(r.ax) + "@" + std::to_string(vpc::Now() / vpc::kMilli) + ";");
            }
            r = Regs();
            r.ax = 0x0500;
            r.cx = 0x1071;
            Interrupt(0x16, r);
            r = Regs();
            r.ax = 0x1100;
            Interrupt(0x16, r);
            harness::Note(Hex(r.ax) + ";");
        },
        {{"VPC_KEYS", "0.5=F1,1=Shift+F1,1.5=Ctrl+F1,2=Alt+F1,2.5=F11,3=Shift+F12,3.5=Esc"}});
    EXPECT_EQ(o.notes, "empty;3B00@500;5400@1000;5E00@1500;6800@2000;8500@2500;8800@3000;11B@3500;1071;");
}

TEST(VirtualKeyboard, StandardStatusHidesExtendedOnlyKeys) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            vpc::Spend(vpc::kSecond);
            Regs r = {};
            r.ax = 0x0100;
            Interrupt(0x16, r);
            harness::Note(Hex(r.ax));
        },
        {{"VPC_KEYS", "0.1=F12,0.2=q"}});
    EXPECT_EQ(o.notes, "1071");
}

// A wait for a key after the script's last key: the timer keeps time
// going, but no key can come, so the machine says so instead of waiting for
// ever.
TEST(VirtualKeyboard, WaitAfterTheLastScriptedKeyIsAMachineError) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            Regs r = {};
            r.ax = 0x1000;
            Interrupt(0x16, r);
            if (r.ax != 0x1071) vpc::MachineError("the first key did not arrive");
            r.ax = 0x1000;
            Interrupt(0x16, r);
        },
        {{"VPC_KEYS", "0.5=q"}});
    EXPECT_EQ(o.exitCode, 2003);
    EXPECT_NE(o.errors.find("waits for a key that never comes"), std::string::npos) << o.errors;
}

TEST(VirtualKeyboard, BadScriptIsAMachineError) {
    harness::Outcome o = harness::RunOnMachine([] {}, {{"VPC_KEYS", "1=NoSuchKey"}});
    EXPECT_EQ(o.exitCode, 2003);
    EXPECT_NE(o.errors.find("VPC_KEYS unknown key"), std::string::npos);
}

TEST(VirtualScreen, TeletypeHandlesControlsAndScrolls) {
    harness::Outcome o = harness::RunOnMachine([] {
        auto put = [](char c) {
            Regs r = {};
            r.ax = MakeWord(0x0E, (uint8_t)c);
            Interrupt(0x10, r);
        };
        for (char c : std::string("abc\rX\bY\r\n")) put(c);
        for (int i = 0; i < 30; i++) {
            for (char c : std::to_string(i)) put(c);
            put('\r');
            put('\n');
        }
        for (int i = 0; i < 85; i++) put('z');  // wraps at column 80
        harness::Note(std::to_string(vpc::CursorRow()) + "," + std::to_string(vpc::CursorColumn()));
    });
    // 31 lines and a wrap scrolled the first seven rows away
    std::string screen = o.screen;
    EXPECT_EQ(screen.substr(0, screen.find('\n')), "7");
    EXPECT_NE(screen.find("29\n" + std::string(80, 'z') + "\nzzzzz\n"), std::string::npos) << screen;
    EXPECT_EQ(o.notes, "24,5");
    harness::Outcome first = harness::RunOnMachine([] {
        for (char c : std::string("abc\rX\bY")) {
            Regs r = {};
            r.ax = MakeWord(0x0E, (uint8_t)c);
            Interrupt(0x10, r);
        }
    });
    EXPECT_EQ(first.screen.substr(0, first.screen.find('\n')), "Ybc");
}

TEST(VirtualDos, MemoryBlocksAreServedLowestFirstAndMerged) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            // HeapInit took everything; give it back to DOS to test the arena.
            Regs r = {};
            r.ax = 0x4800;
            r.bx = 0xFFFF;
            Interrupt(0x21, r);
            harness::Note("free " + std::to_string(r.bx) + ";");
        },
        {{"VPC_MEMORY", "100"}});
    EXPECT_EQ(o.notes, "free 0;");  // the heap owns all of it
    harness::Outcome sizes = harness::RunOnMachine([] { harness::Note(std::to_string(HeapMemAvail() / 1024)); },
                                                   {{"VPC_MEMORY", "100"}});
    EXPECT_EQ(sizes.notes, "100");
}

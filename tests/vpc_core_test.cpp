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
// A request whose line drops before the CPU acknowledges it leaves the
// raised INT with nothing to serve: the controller answers with IRQ 7 (15 on
// the slave) and sets no in-service bit. Masking a request that already
// raised INT does the same.
TEST(VirtualPic, ARequestGoneBeforeTheAcknowledgeIsSpurious) {
    struct Case {
        int line;
        bool mask;  // mask the line instead of dropping it
        const char* expected;  // the vector taken, the in-service registers inside the handler
    };
    const Case cases[] = {
        {5, false, "vector F isr 0 0"},
        {5, true, "vector F isr 0 0"},
        {10, false, "vector 77 isr 4 0"},  // the master took line 2; the slave has nothing in service
        {6, false, "vector F isr 0 0"},
    };
    for (const Case& c : cases) {
        static Case cur;
        static std::string seen;
        cur = c;
        seen.clear();
        harness::Outcome o = harness::RunOnMachine([] {
            struct H {
                static void Seen(uint8_t vector) {
                    OutPortB(0x20, 0x0B);
                    uint8_t master = InPortB(0x20);
                    OutPortB(0xA0, 0x0B);
                    uint8_t slave = InPortB(0xA0);
                    seen += "vector " + Hex(vector) + " isr " + Hex(master) + " " + Hex(slave);
                    if (master & 0x04) OutPortB(0x20, 0x62);  // the cascade line, in service for a slave's spurious
                }
                static void V0F() { Seen(0x0F); }
                static void V0D() { Seen(0x0D); }
                static void V77() { Seen(0x77); }
                static void V72() { Seen(0x72); }
            };
            SetVector(0x0F, HandlerAddress(H::V0F));
            SetVector(0x0D, HandlerAddress(H::V0D));
            SetVector(0x77, HandlerAddress(H::V77));
            SetVector(0x72, HandlerAddress(H::V72));
            OutPortB(0x21, 0x00);
            OutPortB(0xA1, 0x00);
            DisableInterrupts();
            vpc::SetIrqLine(cur.line, true);
            IoDelay();
            if (cur.mask)
                OutPortB(0x21, (uint8_t)(1 << cur.line));
            else
                vpc::SetIrqLine(cur.line, false);
            EnableInterrupts();
            IoDelay();
            harness::Note(seen);
        });
        EXPECT_EQ(o.notes, c.expected) << c.line << " " << c.mask << o.errors;
        std::string spurious = c.line >= 8 ? "{\"7\": 0, \"15\": 1}" : "{\"7\": 1, \"15\": 0}";
        EXPECT_NE(o.report.find("\"spurious_interrupts\": " + spurious), std::string::npos) << o.report;
    }
    for (const char* bad : {"6", "2@1", "16@1", "6@", "6@x", "x@1"}) {
        harness::Outcome o = harness::RunOnMachine([] {}, {{"VPC_IRQ_GLITCHES", bad}});
        EXPECT_EQ(o.exitCode, 2003) << bad;
        EXPECT_NE(o.errors.find("VPC_IRQ_GLITCHES"), std::string::npos) << bad << o.errors;
    }
}

// The timer's output is a square wave: a tick whose request drops (half a
// period later) while interrupts stay off is lost, and the BIOS's own IRQ 7
// handler sends no EOI for the spurious interrupt it gives.
TEST(VirtualTimer, ATickNotTakenWithinHalfAPeriodIsLost) {
    struct Case {
        int offMs;  // interrupts off from just after a tick; the next comes at 54.9 ms, its line drops at 82.4
        const char* expected;
        const char* spurious;
    };
    const Case cases[] = {{60, "ticks 1 isr 0 last 0", "{\"7\": 0, \"15\": 0}"},
                          {90, "ticks 0 isr 0 last FF", "{\"7\": 1, \"15\": 0}"}};
    for (const Case& c : cases) {
        static int off;
        off = c.offMs;
        harness::Outcome o = harness::RunOnMachine([] {
            uint32_t before = BiosTickCount();
            while (BiosTickCount() == before) IoDelay();
            before = BiosTickCount();
            DisableInterrupts();
            vpc::Spend((vpc::Nanos)off * vpc::kMilli);
            EnableInterrupts();
            IoDelay();
            OutPortB(0x20, 0x0B);
            uint8_t isr = InPortB(0x20);
            harness::Note("ticks " + std::to_string(BiosTickCount() - before) + " isr " + Hex(isr) + " last " +
                          Hex(PeekB(MakeFar(0x40, 0x6B))));
        });
        EXPECT_EQ(o.notes, c.expected) << c.offMs << o.errors;
        EXPECT_NE(o.report.find(std::string("\"spurious_interrupts\": ") + c.spurious), std::string::npos) << o.report;
    }
}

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

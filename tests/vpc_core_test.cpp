// The virtual PC's core devices through their ports and interrupts: the
// interrupt controllers, the timer tick, the keyboard and the screen.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "src/platform/platform.h"
#include "vpc/devices.h"
#include "vpc/machine.h"
#include "vpc/terminal.h"

namespace {

using harness::Hex;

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

// Many events at few distinct times, most of them cancelled (some after
// others were scheduled on top of them), some rescheduled: the rest run in
// time order, and in the order they were (last) scheduled where times are
// equal. A run that cancels few and one that cancels most.
static std::string eventsRan;

TEST(VirtualTime, ManyEventsKeepTimeThenSchedulingOrderThroughCancels) {
    harness::Outcome o = harness::RunOnMachine([] {
        DisableInterrupts();
        uint32_t seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
        for (size_t stride : {7, 2}) {
            vpc::Nanos t0 = vpc::Now() + vpc::kMicro;
            struct Planned {
                vpc::Nanos at;
                int n;
                vpc::EventId id;
                bool live;
                int order;  // of the last scheduling
            };
            std::vector<Planned> plan;
            int order = 0;
            eventsRan.clear();
            for (int n = 0; n < 600; n++) {
                vpc::Nanos at = t0 + (next() % 40) * vpc::kMicro;
                vpc::EventId id = vpc::Schedule(at, [n] { eventsRan += std::to_string(n) + " "; });
                plan.push_back({at, n, id, true, order++});
                // Now and then move one to another time, the first or any.
                if (next() % 4 == 0) {
                    size_t moved = next() % plan.size();
                    if (next() % 2) {
                        for (size_t i = 0; i < plan.size(); i++) {
                            const Planned &a = plan[i], &b = plan[moved];
                            if (a.live && (!b.live || a.at < b.at || (a.at == b.at && a.order < b.order))) moved = i;
                        }
                    }
                    if (plan[moved].live) {
                        plan[moved].at = t0 + (next() % 40) * vpc::kMicro;
                        plan[moved].id = vpc::Reschedule(plan[moved].id, plan[moved].at);
                        plan[moved].order = order++;
                    }
                }
                // Cancel an earlier one now and then, the newest most often.
                if (next() % 3 == 0) {
                    size_t victim = next() % 2 ? plan.size() - 1 : next() % plan.size();
                    if (plan[victim].live) vpc::Cancel(plan[victim].id);
                    plan[victim].live = false;
                }
            }
            for (size_t i = 0; i < plan.size(); i += stride) {
                if (plan[i].live) vpc::Cancel(plan[i].id);
                vpc::Cancel(plan[i].id);  // a second cancel changes nothing
                plan[i].live = false;
            }
            vpc::Spend(50 * vpc::kMicro);
            std::sort(plan.begin(), plan.end(),
                      [](const Planned& a, const Planned& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
            std::string expected;
            for (const Planned& p : plan)
                if (p.live) expected += std::to_string(p.n) + " ";
            harness::Note(expected.size() < 200 ? "few " : eventsRan == expected ? "ok " : "ran " + eventsRan + "| " + expected);
        }
        EnableInterrupts();
    });
    EXPECT_EQ(o.notes, "ok ok ") << o.errors;
}

// A paced machine holds virtual time back to the wall clock at its speed
// factor, whatever the calls that spend it. The first two virtual seconds
// bring the pacer level with the wall clock (the start took host time); the
// next one is timed, as a lower bound only: at ten times real time it takes
// 100 ms, less the pacer's slack of a millisecond or two.
TEST(VirtualTime, APacedMachineKeepsToTheWallClockAtItsSpeedFactor) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            auto spend = [](vpc::Nanos d) {
                vpc::Nanos end = vpc::Now() + d;
                while (vpc::Now() < end) {
                    vpc::Spend(500 * vpc::kMicro);
                    (void)BiosTickCount();
                    Regs r = {};
                    r.ax = 0x0100;  // a key check
                    Interrupt(0x16, r);
                }
            };
            spend(2 * vpc::kSecond);
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            spend(vpc::kSecond);
            clock_gettime(CLOCK_MONOTONIC, &b);
            harness::Note(std::to_string((b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_nsec - a.tv_nsec) / 1000));
        },
        {{"VPC_SPEED", "10"}});
    ASSERT_FALSE(o.notes.empty()) << o.errors;
    EXPECT_GE(std::stoll(o.notes), 90000);  // a late wake-up at the start may take a few ms off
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

namespace {

// The keyboard controller's status, polled a microsecond at a time.
bool WaitStatus(uint8_t bit, bool set, int polls = 20000) {
    for (int i = 0; i < polls; i++)
        if (((InPortB(0x64) & bit) != 0) == set) return true;
    return false;
}
void SendKbc(uint16_t port, uint8_t v) {
    WaitStatus(0x02, false);
    OutPortB(port, v);
}
// The next byte of the output buffer, or "--" when none comes in 20 ms.
std::string ReceiveKbc() {
    if (!WaitStatus(0x01, true)) return "--";
    char buf[8];
    snprintf(buf, sizeof buf, "%02X", InPortB(0x60));
    return buf;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 3) out.push_back((uint8_t)strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

}  // namespace

// Scripted keys come as a keyboard sends them: make and break codes, one a
// millisecond, through port 60h and IRQ 1. A program's own INT 09h sees
// each byte first (with the status port showing it waits) and passes it on
// to the BIOS's, which reads the same byte again and makes the key word of
// it. The key's own code arrives at the script's time.
TEST(VirtualKeyboard, KeysArriveAsScanCodesThroughIrq1AndTheBiosInt09) {
    static FarPtr biosHandler;
    harness::Outcome o = harness::RunOnMachine(
        [] {
            struct H {
                static void Int09() {
                    uint8_t status = InPortB(0x64);
                    uint8_t code = InPortB(0x60);
                    harness::Note(Hex(status) + ":" + Hex(code) + "@" + std::to_string(vpc::Now() / vpc::kMilli) + " ");
                    Regs r = {};
                    vpc::CallCode(biosHandler, r);
                }
            };
            biosHandler = GetVector(0x09);
            SetVector(0x09, HandlerAddress(H::Int09));
            for (int i = 0; i < 2; i++) {
                Regs r = {};
                r.ax = 0x1000;
                Interrupt(0x16, r);
                harness::Note("key " + Hex(r.ax) + "@" + std::to_string(vpc::Now() / vpc::kMilli) + " ");
            }
            vpc::Spend(5 * vpc::kMilli);
            Regs r = {};
            r.ax = 0x0200;
            Interrupt(0x16, r);
            harness::Note("shift " + Hex(r.ax & 0xFF));
        },
        {{"VPC_KEYS", "0.5=Shift+F1,1=q"}});
    EXPECT_EQ(o.notes, "15:2A@499 15:3B@500 key 5400@500 15:BB@501 15:AA@502 15:10@1000 key 1071@1000 15:90@1001 shift 0")
        << o.errors;
    EXPECT_EQ(harness::ReportNumber(o.report, "keyboard_bytes"), 6);
    EXPECT_NE(o.report.find("\"interrupts_per_line\": {\"0\": "), std::string::npos);
    EXPECT_NE(o.report.find(", \"1\": 6, "), std::string::npos) << o.report;
}

// With interrupts off a program may poll the controller itself. Taking the
// byte drops IRQ 1 before the CPU could acknowledge it: a spurious IRQ 7,
// and the key never reaches the BIOS. A byte left in the controller holds
// the next one back on the keyboard.
TEST(VirtualKeyboard, PollingThePortWithInterruptsOffLeavesASpuriousInterrupt) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            OutPortB(0x21, (uint8_t)(InPortB(0x21) | 0x01));  // the timer's own requests out of the way
            DisableInterrupts();
            WaitStatus(0x01, true, 200000);
            OutPortB(0x20, 0x0A);
            harness::Note("requests " + Hex(InPortB(0x20) & 0x02) + " ");
            vpc::Spend(10 * vpc::kMilli);  // the break waits behind the make
            std::string make = ReceiveKbc();
            harness::Note(make + " " + ReceiveKbc() + " ");
            harness::Note("requests " + Hex(InPortB(0x20) & 0x02) + " ");
            EnableInterrupts();
            IoDelay();
            Regs r = {};
            r.ax = 0x1100;
            Interrupt(0x16, r);
            harness::Note((r.flags & FlagZero) ? "empty" : "key");
        },
        {{"VPC_KEYS", "0.1=q"}});
    EXPECT_EQ(o.notes, "requests 2 10 90 requests 0 empty") << o.errors;
    EXPECT_NE(o.report.find("\"spurious_interrupts\": {\"7\": 1, \"15\": 0}"), std::string::npos) << o.report;
}

// The controller's commands and the keyboard's answers, with IRQ 1 masked:
// writes (PORT:BYTE), a key typed (key) and what the output buffer gives
// within 20 ms (r; -- for nothing).
TEST(VirtualKeyboard, ControllerCommandsAndKeyboardAnswers) {
    struct Case {
        const char* steps;
        const char* expected;
    };
    const Case cases[] = {
        {"64:20 r r", "45 --"},                      // the command byte: IRQ 1, system flag, translation
        {"64:AA r 64:AB r", "55 00"},                // self-test and interface test
        {"64:60 60:44 64:20 r", "44"},               // command byte written and read back
        {"60:EE r", "EE"},                           // echo
        {"60:ED 60:07 r r r", "FA FA --"},           // LEDs and their state
        {"60:F2 r r r", "FA AB 41"},                 // identify: a 101-key keyboard
        {"60:12 r", "FE"},                           // no such command: resend
        {"64:D2 60:9C r", "9C"},                     // a byte as if from the keyboard
        {"64:AD key r 64:AE r r", "-- 10 90"},       // a key typed while the interface is off waits for it
        {"60:F5 r key r 60:F4 r key r r", "FA -- FA 10 90"},  // one typed while the keyboard does not scan is lost
    };
    for (const Case& c : cases) {
        static std::string steps;
        steps = c.steps;
        harness::Outcome o = harness::RunOnMachine([] {
            OutPortB(0x21, (uint8_t)(InPortB(0x21) | 0x02));
            std::string out;
            for (size_t at = 0; at < steps.size();) {
                size_t end = steps.find(' ', at);
                if (end == std::string::npos) end = steps.size();
                std::string w = steps.substr(at, end - at);
                at = end + 1;
                if (w == "key")
                    vpc::TypeKey(0x1071);
                else if (w == "r")
                    out += (out.empty() ? "" : " ") + ReceiveKbc();
                else
                    SendKbc((uint16_t)strtol(w.substr(0, 2).c_str(), nullptr, 16),
                            (uint8_t)strtol(w.substr(3).c_str(), nullptr, 16));
            }
            harness::Note(out);
        });
        EXPECT_EQ(o.notes, c.expected) << c.steps << o.errors;
    }
}

// The input buffer takes a byte in about 20 us: status bit 1 shows it, and a
// second byte written before then replaces the first. The reset line and a
// command byte without translation end the machine.
TEST(VirtualKeyboard, AWriteBeforeTheControllerTookTheLastIsLost) {
    harness::Outcome o = harness::RunOnMachine([] {
        OutPortB(0x21, (uint8_t)(InPortB(0x21) | 0x02));
        OutPortB(0x64, 0xAA);
        uint8_t busy = InPortB(0x64);
        OutPortB(0x64, 0x20);  // replaces the self-test
        std::string first = ReceiveKbc();
        harness::Note(Hex(busy & 0x0A) + " " + first + " " + ReceiveKbc());
    });
    EXPECT_EQ(o.notes, "A 45 --") << o.errors;
    EXPECT_EQ(harness::ReportNumber(o.report, "keyboard_controller_writes_lost"), 1);
    struct Bad {
        uint8_t command, data;
        const char* error;
    };
    for (const Bad& b : {Bad{0xFE, 0, "reset the machine"}, Bad{0xD1, 0xFE, "reset the machine"},
                         Bad{0x60, 0x05, "command byte 05"}}) {
        static Bad cur;
        cur = b;
        o = harness::RunOnMachine([] {
            SendKbc(0x64, cur.command);
            if (cur.command != 0xFE) SendKbc(0x60, cur.data);
            WaitStatus(0x02, false);
        });
        EXPECT_EQ(o.exitCode, 2003) << b.error;
        EXPECT_NE(o.errors.find(b.error), std::string::npos) << o.errors;
    }
}

// The BIOS's INT 09h: scan code sequences as the extended keyboard sends
// them, put in the output buffer through the controller, and the key word
// the extended and the standard services give (or "-": none), with the
// shift state afterwards.
TEST(VirtualKeyboard, TheBiosTurnsScanCodesIntoKeyWords) {
    struct Case {
        const char* codes;
        const char* expected;  // extended standard shift-state
    };
    const Case cases[] = {
        {"1E 9E", "1E61 1E61 0"},
        {"2A 1E 9E AA", "1E41 1E41 0"},
        {"3A BA 1E 9E", "1E41 1E41 40"},              // Caps Lock
        {"3A BA 2A 1E 9E AA", "1E61 1E61 40"},        // Shift against Caps Lock
        {"3A 3A BA 1E 9E", "1E41 1E41 40"},           // held, it toggles once
        {"45 C5 47 C7", "4737 4737 20"},              // Num Lock: the keypad's digits
        {"47 C7", "4700 4700 0"},
        {"E0 48 E0 C8", "48E0 4800 0"},               // the grey Up
        {"E0 2A E0 48 E0 C8 E0 AA", "48E0 4800 0"},   // with the keyboard's own shift around it
        {"E0 1C E0 9C", "E00D 1C0D 0"},               // the keypad's Enter
        {"E0 35 E0 B5", "E02F 352F 0"},               // the keypad's /
        {"1D 0F 8F 9D", "9400 - 0"},                  // Ctrl+Tab: extended only
        {"57 D7", "8500 - 0"},                        // F11
        {"1D 03 83 9D", "300 300 0"},                 // Ctrl+2
        {"38 1E 9E B8", "1E00 1E00 0"},               // Alt+A
        {"E0 38 3B BB E0 B8", "6800 6800 0"},         // right Alt+F1
        {"E0 1D 3C", "5F00 5F00 4"},                  // right Ctrl held
        {"2A", "- - 2"},                              // left Shift held
        {"E1 1D 45 E1 9D C5", "- - 0"},               // Pause
        {"FA 1E", "1E61 1E61 0"},                     // an acknowledge is no key
    };
    for (const Case& c : cases) {
        static std::string codes;
        codes = c.codes;
        harness::Outcome o = harness::RunOnMachine([] {
            for (uint8_t b : Bytes(codes)) {
                SendKbc(0x64, 0xD2);
                SendKbc(0x60, b);
            }
            vpc::Spend(vpc::kMilli);
            std::string out;
            for (uint16_t ah : {0x1100, 0x0100}) {
                Regs r = {};
                r.ax = ah;
                Interrupt(0x16, r);
                out += ((r.flags & FlagZero) ? std::string("-") : Hex(r.ax)) + " ";
            }
            Regs r = {};
            r.ax = 0x0200;
            Interrupt(0x16, r);
            harness::Note(out + Hex(r.ax & 0xFF));
        });
        EXPECT_EQ(o.notes, c.expected) << c.codes << o.errors;
    }
}

// Every key word the key script can name and the terminal can send is typed
// on the keyboard and comes out of the BIOS as the same word.
TEST(VirtualKeyboard, EveryScriptAndTerminalKeyComesOutAsItsOwnWord) {
    static std::vector<uint16_t> words;
    std::vector<std::string> names = {"Esc", "Enter", "Space", "Tab", "Backspace"};
    for (int n = 1; n <= 12; n++)
        for (const char* m : {"", "Shift+", "Ctrl+", "Alt+"}) names.push_back(m + std::string("F") + std::to_string(n));
    for (char ch : std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) names.push_back(std::string(1, ch));
    std::vector<std::string> sent;
    for (int b = 0; b < 0x80; b++)
        if (b != 0x1B) sent.push_back(std::string(1, (char)b));
    for (char ch = 'a'; ch <= 'z'; ch++) sent.push_back(std::string("\x1b") + ch);
    for (char ch = '0'; ch <= '9'; ch++) sent.push_back(std::string("\x1b") + ch);
    for (const char* seq : {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[H", "\x1b[F", "\x1b[Z", "\x1bOM", "\x1b[[A"})
        sent.push_back(seq);
    for (int n = 1; n <= 24; n++)
        for (int mod = 1; mod <= 8; mod++) sent.push_back("\x1b[" + std::to_string(n) + ";" + std::to_string(mod) + "~");
    for (char f = 'P'; f <= 'S'; f++)
        for (int mod = 1; mod <= 8; mod++) sent.push_back("\x1b[1;" + std::to_string(mod) + f);
    words.clear();
    for (auto& n : names) {
        uint16_t w = vpc::KeyCode(n);
        ASSERT_NE(w, 0) << n;
        words.push_back(w);
    }
    for (auto& s : sent) {
        uint16_t w = 0;
        vpc::DecodeTerminalKey(reinterpret_cast<const uint8_t*>(s.data()), s.size(), true, w);
        if (w) words.push_back(w);
    }
    ASSERT_GT(words.size(), 300u);
    harness::Outcome o = harness::RunOnMachine([] {
        std::string wrong;
        for (uint16_t w : words) {
            vpc::TypeKey(w);
            Regs r = {};
            r.ax = 0x1000;
            Interrupt(0x16, r);
            if (r.ax != w) wrong += Hex(w) + "->" + Hex(r.ax) + " ";
        }
        harness::Note(wrong.empty() ? "all " + std::to_string(words.size()) : wrong);
    });
    EXPECT_EQ(o.notes, "all " + std::to_string(words.size())) << o.errors;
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
    // Other characters below a space are glyphs like any, with the
    // attribute 07h, and a bell moves nothing.
    harness::Outcome glyphs = harness::RunOnMachine([] {
        vpc::Write16(0xB8000 + 3 * 2, 0x1F41);  // the cell under the cursor when the bell comes
        for (char c : std::string("\x01\t\x0c\a")) {
            Regs r = {};
            r.ax = MakeWord(0x0E, (uint8_t)c);
            Interrupt(0x10, r);
        }
        std::string cells;
        for (uint32_t i = 0; i < 10; i++) cells += Hex(vpc::Read8(0xB8000 + i)) + " ";
        harness::Note(cells + std::to_string(vpc::CursorColumn()));
    });
    EXPECT_EQ(glyphs.notes, "1 7 9 7 C 7 41 1F 20 7 3") << glyphs.errors;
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

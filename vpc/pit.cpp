// 8253/8254 timer, channel 0 only (the system tick): counts the 1.193182 MHz
// input down from its reload value in mode 3 as the BIOS sets it, a square
// wave on IRQ 0: high for the first half of each period (the rising edge is
// the tick's request), low for the second.
#include "devices.h"
#include "machine.h"

namespace vpc {

namespace {

constexpr double kInputHz = 1193182.0;

struct PitState {
    uint32_t reload = 65536;
    Nanos periodStart = 0;
    EventId next = 0;
    bool lowByteNext = true;
    uint16_t pending = 0;
    uint16_t latched = 0;
    bool latchValid = false;
    bool latchLowNext = true;
    uint64_t ticks = 0;
};

PitState pit;

Nanos Period() { return (Nanos)(pit.reload * 1e9 / kInputHz); }

void Arm() {
    pit.next = Schedule(pit.periodStart + Period(), [] {
        pit.periodStart += Period();
        pit.ticks++;
        SetIrqLine(0, true);
        pit.next = Schedule(pit.periodStart + Period() / 2, [] {
            SetIrqLine(0, false);
            Arm();
        });
    });
}

uint16_t CurrentCount() {
    Nanos into = Now() - pit.periodStart;
    uint32_t elapsed = (uint32_t)(into * kInputHz / 1e9);
    uint32_t c = pit.reload - (elapsed % pit.reload);
    return (uint16_t)c;
}

}  // namespace

void PitInstall() {
    pit = PitState();
    Arm();
    MapPorts(
        0x40, 0x43,
        [](uint16_t port) -> uint8_t {
            if (port != 0x40) return 0xFF;
            if (!pit.latchValid) {
                pit.latched = CurrentCount();
                pit.latchValid = true;
                pit.latchLowNext = true;
            }
            if (pit.latchLowNext) {
                pit.latchLowNext = false;
                return (uint8_t)pit.latched;
            }
            pit.latchValid = false;
            return (uint8_t)(pit.latched >> 8);
        },
        [](uint16_t port, uint8_t v) {
            if (port == 0x43) {
                if ((v >> 6) != 0) return;  // only channel 0 is modelled
                if (((v >> 4) & 3) == 0) {  // counter latch
                    pit.latched = CurrentCount();
                    pit.latchValid = true;
                    pit.latchLowNext = true;
                } else {
                    pit.lowByteNext = true;
                }
                return;
            }
            if (port != 0x40) return;
            if (pit.lowByteNext) {
                pit.pending = v;
                pit.lowByteNext = false;
                return;
            }
            pit.pending = (uint16_t)(pit.pending | (v << 8));
            pit.lowByteNext = true;
            pit.reload = pit.pending ? pit.pending : 65536;
            Cancel(pit.next);
            SetIrqLine(0, false);  // a new count starts the wave afresh
            pit.periodStart = Now();
            Arm();
        });
}

uint64_t PitTicks() { return pit.ticks; }

}  // namespace vpc

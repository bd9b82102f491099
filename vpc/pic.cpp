// 8259A pair as initialised by the BIOS: vectors 08h-0Fh and 70h-77h, fully
// nested priority, edge-triggered, slave on master line 2.
//
// Edge-triggered as on the AT: a rising edge sets the request, and the line
// must stay high until the CPU acknowledges it. Once a controller has raised
// its INT output it keeps it up until the acknowledge; a request that went
// away meanwhile (its line dropped, or it was masked) leaves nothing to
// serve, and the controller answers with its lowest-priority vector, IRQ 7
// (IRQ 15 on the slave, whose master then has line 2 in service), without
// setting an in-service bit: a spurious interrupt.
//
// VPC_IRQ_GLITCHES (LINE@SECONDS,...): a device's line rises and falls again
// at once at those times, as noise or a request withdrawn would.
#include "pic.h"

#include <stdlib.h>

#include <string>

#include "machine.h"

namespace vpc {

namespace {

struct Controller {
    uint8_t imr = 0;
    uint8_t irr = 0;
    uint8_t isr = 0;
    uint8_t lines = 0;      // current input levels
    uint8_t heldLines = 0;  // lines a device holds high until they are acknowledged (PulseIrq)
    uint8_t vectorBase = 0;
    bool intr = false;      // the INT output, up from a request until the acknowledge
    bool readIsr = false;   // OCW3: the command port reads the ISR instead of the IRR
    int icwStep = 0;        // initialisation sequence in progress (ICW2..ICW4)
    bool expectIcw4 = false;
};

struct PicState {
    Controller c[2];
    uint64_t delivered[16] = {};
    uint64_t spurious[2] = {};  // IRQ 7, IRQ 15
    uint64_t glitches = 0;
};

PicState pic;

// Highest-priority set bit of a mask, lowest line number first.
int Highest(uint8_t bits) {
    for (int i = 0; i < 8; i++)
        if (bits & (1 << i)) return i;
    return -1;
}

// The request a controller would present now: unmasked and of a higher
// priority than the one in service. The slave's INT is the master's line 2.
int Presentable(int idx) {
    Controller& c = pic.c[idx];
    uint8_t req = (uint8_t)(c.irr & ~c.imr);
    if (idx == 0 && pic.c[1].intr && !(c.imr & 0x04)) req |= 0x04;
    int r = Highest(req);
    if (r < 0) return -1;
    int serving = Highest(c.isr);
    if (serving >= 0 && serving <= r) return -1;
    return r;
}

// Raises the INT outputs for what can be presented (the slave first, since
// its INT is a request at the master). INT comes down only at an acknowledge.
void Evaluate() {
    for (int idx = 1; idx >= 0; idx--) {
        Controller& c = pic.c[idx];
        if (!c.intr && Presentable(idx) >= 0) {
            c.intr = true;
            InterruptStateChanged();
        }
    }
}

void EndOfInterrupt(Controller& c, uint8_t ocw2) {
    int cmd = ocw2 >> 5;
    if (cmd == 3) {  // specific EOI
        c.isr &= (uint8_t)~(1 << (ocw2 & 7));
    } else if (cmd == 1) {  // non-specific EOI
        int h = Highest(c.isr);
        if (h >= 0) c.isr &= (uint8_t)~(1 << h);
    }
}

void WriteCommand(int idx, uint8_t v) {
    Controller& c = pic.c[idx];
    InterruptStateChanged();
    if (v & 0x10) {  // ICW1
        c.imr = 0;
        c.isr = 0;
        c.irr = 0;
        c.intr = false;
        c.readIsr = false;
        c.icwStep = 2;
        c.expectIcw4 = (v & 1) != 0;
        return;
    }
    if (v & 0x08) {  // OCW3
        if (v & 0x02) c.readIsr = (v & 0x01) != 0;
        return;
    }
    EndOfInterrupt(c, v);  // OCW2
    Evaluate();
}

void WriteData(int idx, uint8_t v) {
    Controller& c = pic.c[idx];
    InterruptStateChanged();
    if (c.icwStep == 2) {
        c.vectorBase = v & 0xF8;
        c.icwStep = 3;
        return;
    }
    if (c.icwStep == 3) {
        c.icwStep = c.expectIcw4 ? 4 : 0;
        return;
    }
    if (c.icwStep == 4) {
        c.icwStep = 0;
        return;
    }
    c.imr = v;  // OCW1
    Evaluate();
}

// The request line is acknowledged: a device that held it for this drops it.
void Served(Controller& c, int bit) {
    c.irr &= (uint8_t)~(1 << bit);
    if (c.heldLines & (1 << bit)) {
        c.heldLines &= (uint8_t)~(1 << bit);
        c.lines &= (uint8_t)~(1 << bit);
    }
}

void LoadGlitches() {
    std::string spec = Setting("VPC_IRQ_GLITCHES", "");
    size_t at = 0;
    while (at < spec.size()) {
        size_t comma = spec.find(',', at);
        std::string item = spec.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? spec.size() : comma + 1;
        size_t sep = item.find('@');
        char* end = nullptr;
        long line = sep == std::string::npos ? -1 : strtol(item.c_str(), &end, 10);
        bool lineOk = sep != std::string::npos && end == item.c_str() + sep && line >= 0 && line <= 15 && line != 2;
        std::string time = lineOk ? item.substr(sep + 1) : std::string();
        double seconds = lineOk ? strtod(time.c_str(), &end) : -1;
        if (!lineOk || time.empty() || *end || seconds < 0)
            MachineError("VPC_IRQ_GLITCHES must be LINE@SECONDS,... (lines 0-15 but 2): " + spec);
        int l = (int)line;
        Schedule((Nanos)(seconds * 1e9), [l] {
            Controller& c = pic.c[l >= 8];
            if (c.lines & (1 << (l & 7))) return;  // the line is up already: no edge
            pic.glitches++;
            PicSetLine(l, true);
            PicSetLine(l, false);
        });
    }
}

}  // namespace

void PicInstall() {
    pic = PicState();
    InterruptStateChanged();
    pic.c[0].vectorBase = 0x08;
    pic.c[1].vectorBase = 0x70;
    // As the BIOS leaves them: timer, keyboard, cascade, RTC/FPU/disk open;
    // the sound card's lines start masked.
    pic.c[0].imr = 0xB8;  // lines 3, 4, 5, 7 masked
    pic.c[1].imr = 0x9D;  // lines 8, 10, 11, 12, 15 masked
    for (int idx = 0; idx < 2; idx++) {
        uint16_t base = idx ? 0xA0 : 0x20;
        MapPorts(
            base, base + 1,
            [idx, base](uint16_t port) -> uint8_t {
                Controller& c = pic.c[idx];
                if (port == base) return c.readIsr ? c.isr : c.irr;
                return c.imr;
            },
            [idx, base](uint16_t port, uint8_t v) {
                if (port == base)
                    WriteCommand(idx, v);
                else
                    WriteData(idx, v);
            });
    }
    LoadGlitches();
}

void PicSetLine(int line, bool high) {
    Controller& c = pic.c[line >= 8];
    uint8_t bit = (uint8_t)(1 << (line & 7));
    bool was = (c.lines & bit) != 0;
    if (high == was) return;
    InterruptStateChanged();
    if (high) {
        c.lines |= bit;
        c.irr |= bit;  // rising edge
        Evaluate();
    } else {
        // The request must be held until the acknowledge: dropped before
        // it, it is gone (an INT already raised stays up).
        c.lines &= (uint8_t)~bit;
        c.heldLines &= (uint8_t)~bit;
        c.irr &= (uint8_t)~bit;
    }
}

void PicPulseLine(int line) {
    Controller& c = pic.c[line >= 8];
    uint8_t bit = (uint8_t)(1 << (line & 7));
    if (c.lines & bit) return;
    PicSetLine(line, true);
    c.heldLines |= bit;
}

void PicRequestNow(int line) {
    Controller& c = pic.c[line >= 8];
    uint8_t bit = (uint8_t)(1 << (line & 7));
    if (!(c.lines & bit)) return PicPulseLine(line);
    PicSetLine(line, false);
    PicSetLine(line, true);
}

int PicAcknowledge() {
    Controller& mc = pic.c[0];
    if (!mc.intr) return -1;
    InterruptStateChanged();
    int req = Presentable(0);
    mc.intr = false;
    int vector;
    if (req < 0) {
        pic.spurious[0]++;
        vector = mc.vectorBase + 7;
    } else if (req != 2) {
        mc.isr |= (uint8_t)(1 << req);
        Served(mc, req);
        pic.delivered[req]++;
        vector = mc.vectorBase + req;
    } else {
        mc.isr |= 0x04;
        Controller& s = pic.c[1];
        int sreq = Presentable(1);
        s.intr = false;
        if (sreq < 0) {
            pic.spurious[1]++;
            vector = s.vectorBase + 7;
        } else {
            s.isr |= (uint8_t)(1 << sreq);
            Served(s, sreq);
            pic.delivered[8 + sreq]++;
            vector = s.vectorBase + sreq;
        }
    }
    Evaluate();
    return vector;
}

uint8_t PicMask(int controller) { return pic.c[controller].imr; }
uint8_t PicInService(int controller) { return pic.c[controller].isr; }
uint8_t PicRequests(int controller) { return pic.c[controller].irr; }
uint64_t PicInterruptsDelivered(int line) { return pic.delivered[line]; }
uint64_t PicSpuriousInterrupts(int controller) { return pic.spurious[controller]; }
uint64_t PicGlitches() { return pic.glitches; }

}  // namespace vpc

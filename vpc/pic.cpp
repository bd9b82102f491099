// 8259A pair as initialised by the BIOS: vectors 08h-0Fh and 70h-77h, fully
// nested priority, edge-triggered, slave on master line 2.
#include "pic.h"

#include <string>

#include "machine.h"

namespace vpc {

namespace {

struct Controller {
    uint8_t imr = 0;
    uint8_t irr = 0;
    uint8_t isr = 0;
    uint8_t lines = 0;      // current input levels
    uint8_t vectorBase = 0;
    bool readIsr = false;   // OCW3: the command port reads the ISR instead of the IRR
    int icwStep = 0;        // initialisation sequence in progress (ICW2..ICW4)
    bool expectIcw4 = false;
};

struct PicState {
    Controller c[2];
    uint64_t delivered[16] = {};
};

PicState pic;

// Highest-priority set bit of a mask, lowest line number first.
int Highest(uint8_t bits) {
    for (int i = 0; i < 8; i++)
        if (bits & (1 << i)) return i;
    return -1;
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
}

// Does the slave have a request that it would present on master line 2?
int SlavePending() {
    Controller& s = pic.c[1];
    int req = Highest((uint8_t)(s.irr & ~s.imr));
    if (req < 0) return -1;
    int serving = Highest(s.isr);
    if (serving >= 0 && serving <= req) return -1;
    return req;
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
}

void PicSetLine(int line, bool high) {
    Controller& c = pic.c[line >= 8];
    uint8_t bit = (uint8_t)(1 << (line & 7));
    bool was = (c.lines & bit) != 0;
    if (high && !was) {  // rising edge
        c.irr |= bit;
        InterruptStateChanged();
    }
    if (high)
        c.lines |= bit;
    else
        c.lines &= (uint8_t)~bit;
}

int PicAcknowledge() {
    Controller& mc = pic.c[0];
    uint8_t masterReq = (uint8_t)(mc.irr & ~mc.imr);
    if (!(mc.imr & 0x04) && SlavePending() >= 0) masterReq |= 0x04;
    int req = Highest(masterReq);
    if (req < 0) return -1;
    int serving = Highest(mc.isr);
    if (serving >= 0 && serving <= req) return -1;
    mc.isr |= (uint8_t)(1 << req);
    InterruptStateChanged();
    if (req != 2) {
        mc.irr &= (uint8_t)~(1 << req);
        pic.delivered[req]++;
        return mc.vectorBase + req;
    }
    mc.irr &= (uint8_t)~0x04;
    Controller& s = pic.c[1];
    int sreq = SlavePending();
    s.isr |= (uint8_t)(1 << sreq);
    s.irr &= (uint8_t)~(1 << sreq);
    pic.delivered[8 + sreq]++;
    return s.vectorBase + sreq;
}

uint8_t PicMask(int controller) { return pic.c[controller].imr; }
uint8_t PicInService(int controller) { return pic.c[controller].isr; }
uint8_t PicRequests(int controller) { return pic.c[controller].irr; }
uint64_t PicInterruptsDelivered(int line) { return pic.delivered[line]; }

}  // namespace vpc

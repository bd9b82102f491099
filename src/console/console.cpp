/*
 * Keyboard and screen access goes through BIOS interrupts with a freshly cleared register set; the
 * string writers send their characters one at a time through PutChar.
 */
#include "console.h"

#include "../platform/platform.h"

bool KeyPressed() {
    Regs r = {};
    r.ax = 0x1100;
    Interrupt(0x16, r);
    return (r.flags & FlagZero) == 0;
}

uint16_t PeekKey() {
    Regs r = {};
    r.ax = 0x1100;
    Interrupt(0x16, r);
    if (r.flags & FlagZero) return 0;
    return r.ax;
}

// With an empty keyboard buffer this blocks until a key is pressed.
void ReadKey() {
    Regs r = {};
    r.ax = 0x1000;
    Interrupt(0x16, r);
}

void PutChar(char c) {
    Regs r = {};
    r.ax = MakeWord(0x0E, (uint8_t)c);
    r.bx = 0x000F;
    Interrupt(0x10, r);
}

void PutString(const Text& t) {
    for (uint8_t i = 0; i < t.len; i++) PutChar(t.ch[i]);
}

void PutChars(const char* s) {
    while (*s) PutChar(*s++);
}

// The keyboard controller (8042) at ports 60h (data) and 64h (status and
// commands), and the keyboard on its cable.
//
// The keyboard sends each byte serially, about a millisecond a byte; the
// controller holds one byte in its output buffer (status bit 0) and, with
// bit 0 of its command byte set, holds IRQ 1 up while it is full. Reading
// port 60h empties it: the line drops, and only then does the next byte come
// down the cable. A byte written to port 60h or 64h sits in the input buffer
// (status bit 1) until the controller takes it; a second write before that
// replaces it, and the first is lost. Codes come translated (set 1), as the
// AT BIOS sets the controller up: a key sends its make code when it goes
// down and the same code with bit 7 set when it comes up. The keys typed are
// those a US keyboard needs for a key word (Shift, Ctrl or Alt held around
// the key), and for a character it lacks (scan code 0), Alt held while its
// code is typed on the keypad; a typist presses the next key once the last
// one is sent.
#include <stdio.h>

#include <deque>
#include <string>

#include "devices.h"
#include "machine.h"

namespace vpc {

namespace {

constexpr Nanos kByteTime = 1 * kMilli;    // one byte on the cable (11 bits at about 11 kHz)
constexpr Nanos kTakeTime = 20 * kMicro;   // the controller takes a byte written to it
constexpr Nanos kStaleOutput = kSecond;    // an output byte nobody reads for so long stays unread
constexpr uint8_t kCommandIrq = 0x01, kCommandSystem = 0x04, kCommandDisabled = 0x10, kCommandTranslate = 0x40;

struct KeyboardState {
    std::deque<uint16_t> typed;      // key words still to be typed
    std::deque<uint8_t> keyboard;    // bytes the keyboard has yet to send
    std::deque<uint8_t> controller;  // the controller's own answers, ahead of the keyboard's bytes
    bool onCable = false;            // a byte is on its way
    uint8_t cableByte = 0;
    EventId cableEvent = 0;
    bool scanning = true;            // the keyboard reports keys (F5h stops it, F4h starts it)
    uint8_t lastSent = 0;            // for a resend request
    uint8_t output = 0;
    bool outputFull = false;
    Nanos outputSince = 0;
    bool irq = false;
    uint8_t commandByte = kCommandIrq | kCommandSystem | kCommandTranslate;
    uint8_t input = 0;
    bool inputFull = false, inputIsCommand = false, lastWasCommand = false;
    EventId inputEvent = 0;
    uint8_t awaitingData = 0;        // a controller command waiting for its data byte
    uint8_t keyboardAwaits = 0;      // a keyboard command waiting for its argument
    uint64_t bytes = 0, writesLost = 0, keysLost = 0;
};

KeyboardState kbd;

void UpdateIrq() {
    bool want = kbd.outputFull && (kbd.commandByte & kCommandIrq);
    if (want == kbd.irq) return;
    kbd.irq = want;
    SetIrqLine(1, want);
}

void Fill(uint8_t b) {
    kbd.output = b;
    kbd.outputFull = true;
    kbd.outputSince = Now();
    UpdateIrq();
}

// A character that no key gives (scan code 0): its decimal code on the keypad.
bool ComposedKey(uint16_t word, std::string& digits) {
    if ((word >> 8) != 0 || (word & 0xFF) == 0) return false;
    digits = std::to_string(word & 0xFF);
    return true;
}

// The keyboard's part: the bytes of the next key typed.
void PressNextKey() {
    while (kbd.keyboard.empty() && !kbd.typed.empty()) {
        uint16_t word = kbd.typed.front();
        kbd.typed.pop_front();
        uint8_t scan;
        int modifier;
        std::string digits;
        if (ComposedKey(word, digits)) {
            if (!kbd.scanning) {
                kbd.keysLost++;
                continue;
            }
            kbd.keyboard.push_back(0x38);  // Alt down, the code, Alt up
            for (char d : digits) {
                kbd.keyboard.push_back(kKeypadDigitScans[d - '0']);
                kbd.keyboard.push_back((uint8_t)(kKeypadDigitScans[d - '0'] | 0x80));
            }
            kbd.keyboard.push_back(0xB8);
            continue;
        }
        if (!KeyStroke(word, scan, modifier)) {
            char buf[64];
            snprintf(buf, sizeof buf, "no key of the keyboard gives the key word %04X", word);
            MachineError(buf);
        }
        if (!kbd.scanning) {
            kbd.keysLost++;
            continue;
        }
        const uint8_t modifierScan[] = {0, 0x2A, 0x1D, 0x38};
        if (modifier) kbd.keyboard.push_back(modifierScan[modifier]);
        kbd.keyboard.push_back(scan);
        kbd.keyboard.push_back((uint8_t)(scan | 0x80));
        if (modifier) kbd.keyboard.push_back((uint8_t)(modifierScan[modifier] | 0x80));
    }
}

void Pump();

void CableArrived() {
    kbd.onCable = false;
    // The interface was inhibited meanwhile, or the controller's own answer
    // took the buffer: the keyboard sends the byte again later.
    if ((kbd.commandByte & kCommandDisabled) || kbd.outputFull) {
        kbd.keyboard.push_front(kbd.cableByte);
        return;
    }
    kbd.bytes++;
    Fill(kbd.cableByte);
}

// Moves the next byte towards the output buffer, if it is empty.
void Pump() {
    if (kbd.outputFull) return;
    if (!kbd.controller.empty()) {
        Fill(kbd.controller.front());
        kbd.controller.pop_front();
        return;
    }
    if (kbd.onCable || (kbd.commandByte & kCommandDisabled)) return;
    PressNextKey();
    if (kbd.keyboard.empty()) return;
    kbd.onCable = true;
    kbd.cableByte = kbd.lastSent = kbd.keyboard.front();
    kbd.keyboard.pop_front();
    kbd.cableEvent = Schedule(Now() + kByteTime, [] {
        CableArrived();
        Pump();
    });
}

[[noreturn]] void Reset() { MachineError("the program reset the machine through the keyboard controller"); }

void SetCommandByte(uint8_t v) {
    if (!(v & kCommandTranslate)) {
        char buf[96];
        snprintf(buf, sizeof buf, "keyboard controller command byte %02X: only translated scan codes are modelled", v);
        MachineError(buf);
    }
    kbd.commandByte = v;
    UpdateIrq();
}

// A byte that reached the keyboard: its commands and their answers, which
// come before any key bytes it still holds.
void KeyboardReceives(uint8_t b) {
    std::deque<uint8_t> answer;
    if (kbd.keyboardAwaits) {
        kbd.keyboardAwaits = 0;  // LED state or typematic rate
        answer = {0xFA};
    } else {
        switch (b) {
            case 0xED:
            case 0xF3:
                kbd.keyboardAwaits = b;
                answer = {0xFA};
                break;
            case 0xEE:
                answer = {0xEE};
                break;
            case 0xF2:
                answer = {0xFA, 0xAB, 0x41};  // a 101-key keyboard, its ID translated
                break;
            case 0xF4:
                kbd.scanning = true;
                answer = {0xFA};
                break;
            case 0xF5:
            case 0xF6:
                kbd.keyboard.clear();
                kbd.scanning = b == 0xF6;
                answer = {0xFA};
                break;
            case 0xFE:
                answer = {kbd.lastSent};
                break;
            case 0xFF:
                kbd.keyboard.clear();
                kbd.scanning = true;
                answer = {0xFA, 0xAA};
                break;
            default:
                answer = {0xFE};
                break;
        }
    }
    kbd.keyboard.insert(kbd.keyboard.begin(), answer.begin(), answer.end());
    Pump();
}

void ControllerCommand(uint8_t c) {
    switch (c) {
        case 0x20:
            kbd.controller.push_back(kbd.commandByte);
            break;
        case 0x60:  // write the command byte
        case 0xD1:  // write the output port
        case 0xD2:  // put a byte in the output buffer as if the keyboard sent it
            kbd.awaitingData = c;
            break;
        case 0xAA:
            kbd.controller.push_back(0x55);
            break;
        case 0xAB:
            kbd.controller.push_back(0x00);
            break;
        case 0xAD:
            kbd.commandByte |= kCommandDisabled;
            break;
        case 0xAE:
            kbd.commandByte &= (uint8_t)~kCommandDisabled;
            break;
        case 0xFE:
            Reset();
        default:
            break;  // commands of other controllers, and the mouse's: nothing here
    }
}

void ControllerData(uint8_t d) {
    uint8_t command = kbd.awaitingData;
    kbd.awaitingData = 0;
    switch (command) {
        case 0x60:
            SetCommandByte(d);
            return;
        case 0xD1:
            if (!(d & 0x01)) Reset();
            return;
        case 0xD2:
            kbd.controller.push_back(d);
            return;
        default:
            // To the keyboard, a byte's time down the cable.
            Schedule(Now() + kByteTime, [d] { KeyboardReceives(d); });
            return;
    }
}

void TakeInput() {
    kbd.inputFull = false;
    if (kbd.inputIsCommand)
        ControllerCommand(kbd.input);
    else
        ControllerData(kbd.input);
    Pump();
}

void Write(uint16_t port, uint8_t v) {
    if (kbd.inputFull) {  // the byte not yet taken is overwritten
        kbd.writesLost++;
        Cancel(kbd.inputEvent);
    }
    kbd.input = v;
    kbd.inputFull = true;
    kbd.inputIsCommand = kbd.lastWasCommand = port == 0x64;
    kbd.inputEvent = Schedule(Now() + kTakeTime, TakeInput);
}

uint8_t Read(uint16_t port) {
    if (port == 0x64) {
        return (uint8_t)((kbd.outputFull ? 0x01 : 0) | (kbd.inputFull ? 0x02 : 0) | (kbd.commandByte & kCommandSystem) |
                         (kbd.lastWasCommand ? 0x08 : 0) | 0x10);  // 10h: the key lock is open
    }
    uint8_t v = kbd.output;  // read again, the last byte comes once more
    if (kbd.outputFull) {
        kbd.outputFull = false;
        UpdateIrq();
        Pump();
    }
    return v;
}

}  // namespace

void KeyboardInstall() {
    kbd = KeyboardState();
    MapPorts(0x60, 0x60, Read, Write);
    MapPorts(0x64, 0x64, Read, Write);
}

void KeyboardShutdown() {
    ReportCounter("keyboard_bytes", kbd.bytes);
    if (kbd.writesLost) ReportCounter("keyboard_controller_writes_lost", kbd.writesLost);
    if (kbd.keysLost) ReportCounter("keyboard_keys_lost", kbd.keysLost);
}

void TypeKey(uint16_t word) {
    kbd.typed.push_back(word);
    Pump();
}

uint64_t KeyboardLead(uint16_t word) {
    uint8_t scan;
    int modifier;
    std::string digits;
    if (ComposedKey(word, digits)) return (1 + 2 * digits.size()) * kByteTime;  // the key is Alt's release
    if (!KeyStroke(word, scan, modifier)) return 0;
    return (modifier ? 2 : 1) * kByteTime;
}

bool KeyboardHasInput() {
    if (kbd.outputFull && Now() - kbd.outputSince >= kStaleOutput) return false;
    return kbd.outputFull || kbd.onCable || !kbd.keyboard.empty() || !kbd.typed.empty() || !kbd.controller.empty();
}

}  // namespace vpc

// The BIOS: data area, the timer tick handler (INT 08h), the text screen and
// teletype output (INT 10h), the keyboard interrupt (INT 09h: scan codes from
// the keyboard controller into key words in the keyboard buffer), the
// keyboard services (INT 16h) and the timed key script of VPC_KEYS. Scripted
// keys and the terminal's (terminal.cpp) are typed on the keyboard
// (keyboard.cpp) and reach the buffer only through IRQ 1 and INT 09h.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "clock.h"
#include "devices.h"
#include "hostfiles.h"
#include "idle.h"
#include "machine.h"
#include "terminal.h"

namespace vpc {

namespace {

constexpr uint32_t kMidnight = 0x470;    // 0040:0070 rollover flag
constexpr uint32_t kShiftFlags = 0x417;  // 0 RShift, 1 LShift, 2 Ctrl, 3 Alt, 4-6 Scroll/Num/Caps on, 7 Insert on
constexpr uint32_t kShiftFlags2 = 0x418; // 0 LCtrl, 1 LAlt, 2 SysReq, 3 Pause, 4-7 Scroll/Num/Caps/Insert held
constexpr uint32_t kAltKeypad = 0x419;   // the code typed so far with Alt on the keypad
constexpr uint32_t kKbdStatus3 = 0x496;  // 0 E1 seen, 1 E0 seen, 2 RCtrl, 3 RAlt, 4 101/102-key keyboard
constexpr uint32_t kKbdStatus4 = 0x497;  // 4 acknowledge seen, 5 resend seen
constexpr uint32_t kKbdHead = 0x41A;
constexpr uint32_t kKbdTail = 0x41C;
constexpr uint16_t kKbdStart = 0x1E;     // offsets within segment 40h
constexpr uint16_t kKbdEnd = 0x3E;
constexpr uint32_t kCursor = 0x450;      // page 0 column, row
constexpr uint32_t kScreen = 0xB8000;
constexpr int kCols = 80, kRows = 25;
constexpr uint32_t kTicksPerDay = 0x1800B0;

struct BiosState {
    std::string console;
    std::string dosOut;
    Output* screenDump = nullptr;  // VPC_SCREEN
    uint64_t keysPushed = 0;
    uint64_t keysLost = 0;  // typed into a full buffer
};

BiosState bios;

int Row() { return Read8(kCursor + 1); }
int Col() { return Read8(kCursor); }
// A store of the word as Write16 makes it, told to the write watcher as Write16 tells it.
inline void StoreCursor(uint8_t* mem, int row, int col) {
    uint16_t word = MakeWord((uint8_t)row, (uint8_t)col);
    memcpy(mem + kCursor, &word, 2);
    NoteMemoryWrite(kCursor, 2);
}
void SetCursor(int row, int col) { StoreCursor(Memory(), row, col); }

[[gnu::noinline]] void Scroll() {
    uint8_t* mem = Memory();
    for (int r = 1; r < kRows; r++)
        for (int c = 0; c < kCols * 2; c++) mem[kScreen + (r - 1) * kCols * 2 + c] = mem[kScreen + r * kCols * 2 + c];
    for (int c = 0; c < kCols; c++) {
        mem[kScreen + (kRows - 1) * kCols * 2 + c * 2] = ' ';
        mem[kScreen + (kRows - 1) * kCols * 2 + c * 2 + 1] = 0x07;
    }
}

void TimerTick(Regs&) {
    uint32_t t = Read32(kBiosTickCount) + 1;
    if (t >= kTicksPerDay) {
        t = 0;
        Write8(kMidnight, 1);
    }
    Write32(kBiosTickCount, t);
    Spend(costs.port);
    PortOut(0x20, 0x20);  // non-specific EOI
}

[[gnu::noinline]] void KeepInTranscript(char c) { bios.console.push_back(c); }

// Teletype output of one character at the cursor (INT 10h AH=0Eh and DOS's
// console output).
inline void PutChar(char c) {
    if (KeepsConsoleTranscript()) KeepInTranscript(c);
    if (screenEchoOn) ScreenEchoChar(c);
    if (nowPlayingOn) NowPlayingChar(c);
    uint8_t* mem = Memory();
    int row = mem[kCursor + 1], col = mem[kCursor];
    bool control = (uint8_t)c <= '\r' && (c == '\r' || c == '\n' || c == '\b' || c == '\a');
    if (!control) {
        uint16_t cell = MakeWord(0x07, (uint8_t)c);  // the character and its attribute
        uint8_t* at = mem + kScreen + (row * kCols + col) * 2;
        if (idlePass.recording && memcmp(at, &cell, 2) != 0) idlePass.screenChanged = true;
        memcpy(at, &cell, 2);
        if (++col >= kCols) {
            col = 0;
            row++;
        }
    } else if (c == '\r') {
        col = 0;
    } else if (c == '\n') {
        row++;
    } else if (c == '\b') {
        if (col > 0) col--;
    }
    if (row >= kRows) {
        Scroll();
        idlePass.screenChanged = true;
        row = kRows - 1;
    }
    StoreCursor(mem, row, col);
}

void VideoService(Regs& r) {
    Spend(costs.interrupt);
    switch (HighByte(r.ax)) {
        case 0x0E:  // leaves every register as it was (idle passes record it so)
            PutChar((char)LowByte(r.ax));
            break;
        case 0x02:
            SetCursor(HighByte(r.dx) % kRows, LowByte(r.dx) % kCols);
            break;
        case 0x03:
            r.dx = MakeWord((uint8_t)Row(), (uint8_t)Col());
            r.cx = 0x0607;
            break;
        case 0x0F:
            r.ax = MakeWord(kCols, 0x03);
            r.bx = (uint16_t)(r.bx & 0x00FF);
            break;
        default:
            break;
    }
}

bool BufferEmpty() { return Read16(kKbdHead) == Read16(kKbdTail); }

uint16_t NextKey() { return Read16(0x400 + Read16(kKbdHead)); }

void RemoveKey() {
    uint16_t head = (uint16_t)(Read16(kKbdHead) + 2);
    if (head >= kKbdEnd) head = kKbdStart;
    Write16(kKbdHead, head);
}

// The standard services (AH=00h, 01h) give the keys of an 84-key keyboard:
// the keypad's Enter and / of the extended keyboard as the main ones, its
// grey cursor keys without their E0h mark; keys the old keyboard does not
// have (F11, F12, Ctrl+Tab, Alt+grey keys, ...) are thrown away.
bool StandardKey(uint16_t& key) {
    uint8_t scan = HighByte(key), ascii = LowByte(key);
    if (scan == 0xE0) {
        key = MakeWord(ascii == 0x2F ? 0x35 : 0x1C, ascii);
        return true;
    }
    if (scan > 0x84) return false;
    if (ascii == 0xE0 && scan != 0) key = MakeWord(scan, 0);
    return true;
}

// ---- INT 09h: the keyboard interrupt ----

// Key words of the scan codes 01h-58h (set 1, as the controller gives them)
// with no modifier, Shift, Ctrl and Alt held; 0 where that key gives none
// (and for the modifier and lock keys). Letters, F1-F10: see KeyWord.
struct ScanKeys {
    uint16_t normal, shift, ctrl, alt;
};
const ScanKeys kScanKeys[0x59] = {
    {0, 0, 0, 0},
    {0x011B, 0x011B, 0x011B, 0x0100},  // 01 Esc
    {0x0231, 0x0221, 0, 0x7800},       // 02 1 !
    {0x0332, 0x0340, 0x0300, 0x7900},  // 03 2 @
    {0x0433, 0x0423, 0, 0x7A00},       // 04 3 #
    {0x0534, 0x0524, 0, 0x7B00},       // 05 4 $
    {0x0635, 0x0625, 0, 0x7C00},       // 06 5 %
    {0x0736, 0x075E, 0x071E, 0x7D00},  // 07 6 ^
    {0x0837, 0x0826, 0, 0x7E00},       // 08 7 &
    {0x0938, 0x092A, 0, 0x7F00},       // 09 8 *
    {0x0A39, 0x0A28, 0, 0x8000},       // 0A 9 (
    {0x0B30, 0x0B29, 0, 0x8100},       // 0B 0 )
    {0x0C2D, 0x0C5F, 0x0C1F, 0x8200},  // 0C - _
    {0x0D3D, 0x0D2B, 0, 0x8300},       // 0D = +
    {0x0E08, 0x0E08, 0x0E7F, 0x0E00},  // 0E Backspace
    {0x0F09, 0x0F00, 0x9400, 0xA500},  // 0F Tab
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {},  // 10-19 q-p
    {0x1A5B, 0x1A7B, 0x1A1B, 0x1A00},  // 1A [ {
    {0x1B5D, 0x1B7D, 0x1B1D, 0x1B00},  // 1B ] }
    {0x1C0D, 0x1C0D, 0x1C0A, 0x1C00},  // 1C Enter
    {},                                // 1D Ctrl
    {}, {}, {}, {}, {}, {}, {}, {}, {},  // 1E-26 a-l
    {0x273B, 0x273A, 0, 0x2700},       // 27 ; :
    {0x2827, 0x2822, 0, 0x2800},       // 28 ' "
    {0x2960, 0x297E, 0, 0x2900},       // 29 ` ~
    {},                                // 2A left Shift
    {0x2B5C, 0x2B7C, 0x2B1C, 0x2B00},  // 2B \ |
    {}, {}, {}, {}, {}, {}, {},        // 2C-32 z-m
    {0x332C, 0x333C, 0, 0x3300},       // 33 , <
    {0x342E, 0x343E, 0, 0x3400},       // 34 . >
    {0x352F, 0x353F, 0, 0x3500},       // 35 / ?
    {},                                // 36 right Shift
    {0x372A, 0x372A, 0x9600, 0x3700},  // 37 keypad *
    {},                                // 38 Alt
    {0x3920, 0x3920, 0x3920, 0x3920},  // 39 Space
    {},                                // 3A Caps Lock
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {},  // 3B-44 F1-F10
    {}, {},                            // 45 Num Lock, 46 Scroll Lock
    {0x4700, 0x4737, 0x7700, 0},       // 47 keypad 7 Home
    {0x4800, 0x4838, 0x8D00, 0},       // 48 keypad 8 Up
    {0x4900, 0x4939, 0x8400, 0},       // 49 keypad 9 PgUp
    {0x4A2D, 0x4A2D, 0x8E00, 0x4A00},  // 4A keypad -
    {0x4B00, 0x4B34, 0x7300, 0},       // 4B keypad 4 Left
    {0x4C00, 0x4C35, 0x8F00, 0},       // 4C keypad 5
    {0x4D00, 0x4D36, 0x7400, 0},       // 4D keypad 6 Right
    {0x4E2B, 0x4E2B, 0x9000, 0x4E00},  // 4E keypad +
    {0x4F00, 0x4F31, 0x7500, 0},       // 4F keypad 1 End
    {0x5000, 0x5032, 0x9100, 0},       // 50 keypad 2 Down
    {0x5100, 0x5133, 0x7600, 0},       // 51 keypad 3 PgDn
    {0x5200, 0x5230, 0x9200, 0},       // 52 keypad 0 Ins
    {0x5300, 0x532E, 0x9300, 0},       // 53 keypad . Del
    {}, {}, {},                        // 54 SysReq, 55, 56
    {0x8500, 0x8700, 0x8900, 0x8B00},  // 57 F11
    {0x8600, 0x8800, 0x8A00, 0x8C00},  // 58 F12
};

const char kLetters[] = "qwertyuiop\0\0\0\0asdfghjkl\0\0\0\0\0zxcvbnm";  // scan codes 10h-32h

char LetterOf(uint8_t scan) { return scan >= 0x10 && scan <= 0x32 ? kLetters[scan - 0x10] : 0; }

// The key word a scan code gives with the modifier (0 none, 1 Shift, 2 Ctrl,
// 3 Alt); Shift here is already Shift against Caps Lock or Num Lock.
uint16_t KeyWord(uint8_t scan, int modifier) {
    if (scan == 0 || scan > 0x58) return 0;
    if (char letter = LetterOf(scan)) {
        const uint16_t words[] = {MakeWord(scan, (uint8_t)letter), MakeWord(scan, (uint8_t)(letter - 32)),
                                  MakeWord(scan, (uint8_t)(letter - 0x60)), MakeWord(scan, 0)};
        return words[modifier];
    }
    if (scan >= 0x3B && scan <= 0x44) {
        const uint8_t base[] = {0x3B, 0x54, 0x5E, 0x68};
        return MakeWord((uint8_t)(base[modifier] + scan - 0x3B), 0);
    }
    const ScanKeys& k = kScanKeys[scan];
    const uint16_t words[] = {k.normal, k.shift, k.ctrl, k.alt};
    return words[modifier];
}

// A key of the grey block (E0h before its code) with the modifier.
uint16_t GreyKeyWord(uint8_t scan, int modifier) {
    if (scan == 0x1C) {
        const uint16_t words[] = {0xE00D, 0xE00D, 0xE00A, 0xA600};
        return words[modifier];
    }
    if (scan == 0x35) {
        const uint16_t words[] = {0xE02F, 0xE02F, 0x9500, 0xA400};
        return words[modifier];
    }
    if (scan < 0x47 || scan > 0x53 || scan == 0x4A || scan == 0x4C || scan == 0x4E) return 0;
    if (modifier == 3) return MakeWord((uint8_t)(scan + 0x50), 0);
    if (modifier == 2) return MakeWord(HighByte(kScanKeys[scan].ctrl), 0xE0);
    return MakeWord(scan, 0xE0);
}

void SetBits(uint32_t at, uint8_t bits, bool on) {
    uint8_t v = Read8(at);
    Write8(at, on ? (uint8_t)(v | bits) : (uint8_t)(v & ~bits));
}

// The AT BIOS's handler of IRQ 1: takes the byte the controller holds,
// follows the modifier and lock keys, puts the key word of a key pressed
// into the buffer (a full buffer drops it), and ends the interrupt.
void KeyboardInterrupt(Regs&) {
    Spend(costs.port);
    uint8_t code = PortIn(0x60);
    Spend(costs.port);
    uint8_t status3 = Read8(kKbdStatus3);
    bool grey = (status3 & 0x02) != 0;
    bool pause = (status3 & 0x01) != 0;
    SetBits(kKbdStatus3, 0x03, false);  // an E0h or E1h mark is for the next code only
    bool make = (code & 0x80) == 0;
    uint8_t scan = (uint8_t)(code & 0x7F);
    switch (code) {
        case 0xFA:
            SetBits(kKbdStatus4, 0x10, true);
            break;
        case 0xFE:
            SetBits(kKbdStatus4, 0x20, true);
            break;
        case 0x00:
        case 0xFF:  // the keyboard's buffer overran
            break;
        case 0xE0:
            SetBits(kKbdStatus3, 0x02, true);
            break;
        case 0xE1:
            SetBits(kKbdStatus3, 0x01, true);
            break;
        default:
            if (pause) {  // E1h 1Dh 45h: Pause, which this BIOS does not hold the machine for
                if (scan == 0x1D) SetBits(kKbdStatus3, 0x01, true);
                break;
            }
            if (scan == 0x2A || scan == 0x36) {
                if (grey) break;  // the extended keyboard's own shifts around grey keys
                SetBits(kShiftFlags, scan == 0x2A ? 0x02 : 0x01, make);
                break;
            }
            if (scan == 0x1D || scan == 0x38) {
                uint8_t anyBit = scan == 0x1D ? 0x04 : 0x08;
                bool altWasHeld = (Read8(kShiftFlags) & 0x08) != 0;
                if (grey)
                    SetBits(kKbdStatus3, anyBit, make);  // right Ctrl 04h, right Alt 08h
                else
                    SetBits(kShiftFlags2, scan == 0x1D ? 0x01 : 0x02, make);
                bool held = (Read8(kShiftFlags2) & (anyBit >> 2)) || (Read8(kKbdStatus3) & anyBit);
                SetBits(kShiftFlags, anyBit, held);
                // Alt released after a code typed on the keypad: the
                // character of that code, with scan code 0.
                if (scan == 0x38 && altWasHeld && !held) {
                    uint8_t code = Read8(kAltKeypad);
                    Write8(kAltKeypad, 0);
                    if (code && !PushKey(code)) bios.keysLost++;
                } else if (scan == 0x38 && make && !altWasHeld) {
                    Write8(kAltKeypad, 0);
                }
                break;
            }
            if (!grey && (scan == 0x3A || scan == 0x45 || scan == 0x46)) {
                uint8_t bit = scan == 0x3A ? 0x40 : scan == 0x45 ? 0x20 : 0x10;
                if (make && !(Read8(kShiftFlags2) & bit)) Write8(kShiftFlags, (uint8_t)(Read8(kShiftFlags) ^ bit));
                SetBits(kShiftFlags2, bit, make);
                break;
            }
            if (!make) {
                if (scan == 0x52) SetBits(kShiftFlags2, 0x80, false);
                break;
            }
            {
                uint8_t flags = Read8(kShiftFlags);
                int modifier = (flags & 0x08) ? 3 : (flags & 0x04) ? 2 : 0;
                if (modifier == 0) {
                    bool shift = (flags & 0x03) != 0;
                    if (!grey && LetterOf(scan)) shift = shift != ((flags & 0x40) != 0);
                    bool keypad = scan >= 0x47 && scan <= 0x53 && scan != 0x4A && scan != 0x4E;
                    if (!grey && keypad) shift = shift != ((flags & 0x20) != 0);
                    modifier = shift ? 1 : 0;
                }
                int digit = -1;
                for (int d = 0; d < 10; d++)
                    if (kKeypadDigitScans[d] == scan) digit = d;
                if (modifier == 3 && !grey && digit >= 0) {  // Alt and a keypad digit: part of a code
                    Write8(kAltKeypad, (uint8_t)(Read8(kAltKeypad) * 10 + digit));
                    break;
                }
                uint16_t word = grey ? GreyKeyWord(scan, modifier) : KeyWord(scan, modifier);
                if (scan == 0x52 && (grey || modifier == 0)) {  // Insert toggles insert mode once per press
                    if (!(Read8(kShiftFlags2) & 0x80)) Write8(kShiftFlags, (uint8_t)(Read8(kShiftFlags) ^ 0x80));
                    SetBits(kShiftFlags2, 0x80, true);
                }
                if (word && !PushKey(word)) bios.keysLost++;
            }
            break;
    }
    Spend(costs.port);
    PortOut(0x20, 0x20);  // non-specific EOI
}

long scriptKeysPending = 0;  // keys of the script not yet delivered

void KeyboardService(Regs& r) {
    Spend(costs.interrupt);
    TerminalPoll(false);
    uint8_t ah = HighByte(r.ax);
    switch (ah) {
        case 0x00:
        case 0x10: {
            // Waits for a key as the BIOS does, with interrupts on (the key
            // comes through IRQ 1); time runs on to the next event: a byte
            // from the keyboard, a key of the script, a look at the terminal.
            bool wasEnabled = InterruptsEnabled();
            SetInterruptsEnabled(true);
            for (;;) {
                while (BufferEmpty()) {
                    TerminalPoll(true);
                    if (!BufferEmpty()) break;
                    Nanos next = NextEventTime();
                    // With the script used up, no terminal and nothing left
                    // on its way from the keyboard, only the timer would keep
                    // time going: no key can ever come.
                    if (next == UINT64_MAX ||
                        (scriptKeysPending == 0 && !TerminalKeyboardActive() && !KeyboardHasInput()))
                        MachineError("the program waits for a key that never comes");
                    Spend(next > Now() ? next - Now() : costs.port);
                }
                uint16_t key = NextKey();
                RemoveKey();
                if (ah == 0x10 || StandardKey(key)) {
                    r.ax = key;
                    break;
                }
            }
            SetInterruptsEnabled(wasEnabled);
            break;
        }
        case 0x01:
        case 0x11: {
            uint16_t key = 0;
            while (!BufferEmpty()) {
                key = NextKey();
                if (ah == 0x11 || StandardKey(key)) break;
                RemoveKey();
            }
            if (BufferEmpty()) {
                r.flags |= FlagZero;
            } else {
                r.flags &= (uint16_t)~FlagZero;
                r.ax = key;
            }
            break;
        }
        case 0x05:
            r.ax = (uint16_t)(r.ax & 0xFF00) | (PushKey(r.cx) ? 0 : 1);
            break;
        case 0x02:
            r.ax = (uint16_t)((r.ax & 0xFF00) | Read8(kShiftFlags));
            break;
        case 0x12: {
            // AH: left Ctrl and Alt, right Ctrl and Alt, SysReq, the lock
            // keys held.
            uint8_t held = Read8(kShiftFlags2), right = Read8(kKbdStatus3);
            uint8_t high = (uint8_t)((held & 0x03) | (right & 0x0C) | (held & 0x70) | ((held & 0x04) << 5));
            r.ax = MakeWord(high, Read8(kShiftFlags));
            break;
        }
        default:
            break;
    }
}

struct NamedKey {
    const char* name;
    uint16_t code;
};

const NamedKey kKeys[] = {
    {"ESC", 0x011B},   {"ENTER", 0x1C0D}, {"SPACE", 0x3920}, {"TAB", 0x0F09}, {"BACKSPACE", 0x0E08},
    {"F1", 0x3B00},    {"F2", 0x3C00},    {"F3", 0x3D00},    {"F4", 0x3E00},  {"F5", 0x3F00},
    {"F6", 0x4000},    {"F7", 0x4100},    {"F8", 0x4200},    {"F9", 0x4300},  {"F10", 0x4400},
    {"F11", 0x8500},   {"F12", 0x8600},
};

// Scan codes of the letter and digit keys, US layout.
const char kScanRow1[] = "1234567890";
const char kScanRowQ[] = "qwertyuiop";
const char kScanRowA[] = "asdfghjkl";
const char kScanRowZ[] = "zxcvbnm";

uint16_t CharKey(char ch) {
    char lower = (char)((ch >= 'A' && ch <= 'Z') ? ch + 32 : ch);
    struct Row {
        const char* keys;
        uint8_t firstScan;
    } rows[] = {{kScanRow1, 0x02}, {kScanRowQ, 0x10}, {kScanRowA, 0x1E}, {kScanRowZ, 0x2C}};
    for (auto& row : rows)
        for (int i = 0; row.keys[i]; i++)
            if (row.keys[i] == lower) return MakeWord((uint8_t)(row.firstScan + i), (uint8_t)ch);
    return 0;
}

std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 32);
    return s;
}

void LoadKeyScript() {
    scriptKeysPending = 0;
    std::string script = Setting("VPC_KEYS", "");
    size_t pos = 0;
    while (pos < script.size()) {
        size_t comma = script.find(',', pos);
        if (comma == std::string::npos) comma = script.size();
        std::string item = script.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) MachineError("VPC_KEYS item without '=': " + item);
        char* end = nullptr;
        std::string time = item.substr(0, eq);  // kept alive: end points into it
        double seconds = strtod(time.c_str(), &end);
        // A key a virtual day after the start at the latest (NaN fails the test).
        if (time.empty() || !end || *end || !(seconds >= 0 && seconds <= 86400))
            MachineError("VPC_KEYS bad time (seconds from 0 to 86400): " + item);
        uint16_t key = KeyCode(item.substr(eq + 1));
        if (!key) MachineError("VPC_KEYS unknown key: " + item.substr(eq + 1));
        scriptKeysPending++;
        // The key goes down so that its code reaches the controller at the
        // script's time (its modifier's a byte earlier).
        Nanos at = (Nanos)(seconds * 1e9), lead = KeyboardLead(key);
        Schedule(at > lead ? at - lead : 0, [key] {
            scriptKeysPending--;
            TypeKey(key);
        });
    }
}

}  // namespace

uint16_t KeyCode(const std::string& raw) {
    if (raw.size() == 1) return CharKey(raw[0]);
    std::string name = Upper(raw);
    int modifier = 0;  // 1 shift, 2 ctrl, 3 alt
    const char* prefixes[] = {"SHIFT+", "CTRL+", "ALT+"};
    for (int i = 0; i < 3; i++) {
        std::string p = prefixes[i];
        if (name.compare(0, p.size(), p) == 0) {
            modifier = i + 1;
            name = name.substr(p.size());
            break;
        }
    }
    for (auto& k : kKeys) {
        if (name != k.name) continue;
        uint8_t scan = HighByte(k.code);
        bool fkey = name[0] == 'F' && name.size() > 1;
        if (modifier == 0) return k.code;
        if (!fkey) return 0;
        int n = atoi(name.c_str() + 1);
        if (n <= 10) {
            uint8_t base[] = {0, 0x54, 0x5E, 0x68};  // Shift, Ctrl, Alt + F1
            return MakeWord((uint8_t)(base[modifier] + n - 1), 0);
        }
        uint8_t high[] = {0, 0x87, 0x89, 0x8B};  // Shift, Ctrl, Alt + F11
        (void)scan;
        return MakeWord((uint8_t)(high[modifier] + n - 11), 0);
    }
    if (modifier == 0 && name.size() == 1) return CharKey(raw[raw.size() - 1]);
    return 0;
}

bool KeyStroke(uint16_t word, uint8_t& scan, int& modifier) {
    for (modifier = 0; modifier < 4; modifier++)
        for (scan = 1; scan <= 0x58; scan++)
            if (KeyWord(scan, modifier) == word) return true;
    return false;
}

bool PushKey(uint16_t key) {
    uint16_t tail = Read16(kKbdTail);
    uint16_t next = (uint16_t)(tail + 2);
    if (next >= kKbdEnd) next = kKbdStart;
    if (next == Read16(kKbdHead)) return false;  // buffer full
    Write16(0x400 + tail, key);
    Write16(kKbdTail, next);
    bios.keysPushed++;
    return true;
}

void ConsoleFromDos(const char* data, size_t n) {
    bios.dosOut.append(data, n);
    for (size_t i = 0; i < n; i++) PutChar(data[i]);
}

std::string ScreenDump() {
    std::string out;
    for (int r = 0; r < kRows; r++) {
        std::string line;
        for (int c = 0; c < kCols; c++) {
            uint8_t ch = Read8(kScreen + (r * kCols + c) * 2);
            line.push_back(ch ? (char)ch : ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

int CursorRow() { return Row(); }
int CursorColumn() { return Col(); }

size_t ConsoleTranscriptSize() { return bios.console.size(); }
// The transcript's tail from `from` on, again `times` times (idle passes skipped).
void ConsoleRepeat(size_t from, uint64_t times) {
    std::string tail = bios.console.substr(from);
    for (uint64_t i = 0; i < times; i++) bios.console += tail;
}
uint16_t CursorWord() { return Read16(kCursor); }

void ConsoleTake(std::string& console, std::string& dosOut) {
    console = bios.console;
    dosOut = bios.dosOut;
}

void BiosInstall() {
    bios = BiosState();
    std::string screenPath = Setting("VPC_SCREEN", "");
    if (!screenPath.empty()) bios.screenDump = OpenOutput(screenPath, "the screen dump", "VPC_SCREEN=" + screenPath);
    for (int i = 0; i < kCols * kRows; i++) {
        Write8(kScreen + i * 2, ' ');
        Write8(kScreen + i * 2 + 1, 0x07);
    }
    Write16(kKbdHead, kKbdStart);
    Write16(kKbdTail, kKbdStart);
    Write16(0x480, kKbdStart);  // buffer start and end offsets
    Write16(0x482, kKbdEnd);
    Write8(kKbdStatus3, 0x10);  // a 101-key keyboard
    Write16(0x413, 640);        // KB of conventional memory
    Write8(0x449, 0x03);        // video mode 3
    Write16(0x44A, kCols);
    // The tick count starts from the time of day of the virtual clock.
    long startSeconds = ClockStartSecondsOfDay();
    Write32(kBiosTickCount, (uint32_t)((double)startSeconds * kTicksPerDay / 86400.0));
    NativeVector(0x08, TimerTick, "BIOS timer tick");
    NativeVector(0x10, VideoService, "BIOS video");
    NativeVector(0x09, KeyboardInterrupt, "BIOS keyboard interrupt");
    NativeVector(0x16, KeyboardService, "BIOS keyboard");
    LoadKeyScript();
}

void BiosShutdown() {
    ReportCounter("keys_pushed", bios.keysPushed);
    if (bios.keysLost) ReportCounter("keys_lost_buffer_full", bios.keysLost);
    if (bios.screenDump) {
        std::string dump = ScreenDump();
        if (!OutputAppend(bios.screenDump, dump.data(), dump.size())) OutputFailed(bios.screenDump, errno);
    }
}

}  // namespace vpc

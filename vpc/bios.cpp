// The BIOS: data area, the timer tick handler (INT 08h), the text screen and
// teletype output (INT 10h), the keyboard buffer and its services (INT 16h),
// the timed key script of VPC_KEYS and the terminal keyboard (terminal.cpp).
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "clock.h"
#include "devices.h"
#include "machine.h"
#include "terminal.h"

namespace vpc {

namespace {

constexpr uint32_t kTick = 0x46C;        // 0040:006C dword
constexpr uint32_t kMidnight = 0x470;    // 0040:0070 rollover flag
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
    uint64_t keysPushed = 0;
};

BiosState bios;

int Row() { return Read8(kCursor + 1); }
int Col() { return Read8(kCursor); }
void SetCursor(int row, int col) { Write16(kCursor, MakeWord((uint8_t)row, (uint8_t)col)); }

void Scroll() {
    uint8_t* mem = Memory();
    for (int r = 1; r < kRows; r++)
        for (int c = 0; c < kCols * 2; c++) mem[kScreen + (r - 1) * kCols * 2 + c] = mem[kScreen + r * kCols * 2 + c];
    for (int c = 0; c < kCols; c++) {
        mem[kScreen + (kRows - 1) * kCols * 2 + c * 2] = ' ';
        mem[kScreen + (kRows - 1) * kCols * 2 + c * 2 + 1] = 0x07;
    }
}

void TimerTick(Regs&) {
    uint32_t t = Read32(kTick) + 1;
    if (t >= kTicksPerDay) {
        t = 0;
        Write8(kMidnight, 1);
    }
    Write32(kTick, t);
    Spend(costs.port);
    PortOut(0x20, 0x20);  // non-specific EOI
}

void VideoService(Regs& r) {
    Spend(costs.interrupt);
    switch (HighByte(r.ax)) {
        case 0x0E:
            ScreenPutChar((char)LowByte(r.ax));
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

// Keys as the extended services give them; the standard ones hide the
// extended-only keys (F11, F12 and their shifts) and zero E0h prefixes.
bool ExtendedOnly(uint16_t key) {
    uint8_t scan = HighByte(key);
    return scan >= 0x85 && scan <= 0x8C;
}

long scriptKeysPending = 0;  // keys of the script not yet delivered

void KeyboardService(Regs& r) {
    Spend(costs.interrupt);
    TerminalPoll(false);
    uint8_t ah = HighByte(r.ax);
    switch (ah) {
        case 0x00:
        case 0x10:
            // Waits for a key as the BIOS does; time runs on to the next key
            // of the script, or the next look at the terminal.
            while (BufferEmpty()) {
                TerminalPoll(true);
                if (!BufferEmpty()) break;
                Nanos next = NextEventTime();
                // With the script used up and no terminal, only the timer
                // would keep time going: no key can ever come.
                if (next == UINT64_MAX || (scriptKeysPending == 0 && !TerminalKeyboardActive()))
                    MachineError("the program waits for a key that never comes");
                Spend(next > Now() ? next - Now() : costs.port);
            }
            r.ax = NextKey();
            RemoveKey();
            break;
        case 0x01:
        case 0x11:
            while (!BufferEmpty() && ah == 0x01 && ExtendedOnly(NextKey())) RemoveKey();
            if (BufferEmpty()) {
                r.flags |= FlagZero;
            } else {
                r.flags &= (uint16_t)~FlagZero;
                r.ax = NextKey();
            }
            break;
        case 0x05:
            r.ax = (uint16_t)(r.ax & 0xFF00) | (PushKey(r.cx) ? 0 : 1);
            break;
        case 0x02:
        case 0x12:
            r.ax = (uint16_t)(r.ax & 0xFF00);
            break;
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
        Schedule((Nanos)(seconds * 1e9), [key] {
            scriptKeysPending--;
            PushKey(key);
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

void ScreenPutChar(char c) {
    if (KeepsConsoleTranscript()) bios.console.push_back(c);
    ScreenEchoChar(c);
    int row = Row(), col = Col();
    uint8_t* mem = Memory();
    switch (c) {
        case '\r':
            col = 0;
            break;
        case '\n':
            row++;
            break;
        case '\b':
            if (col > 0) col--;
            break;
        case '\a':
            break;
        default:
            mem[kScreen + (row * kCols + col) * 2] = (uint8_t)c;
            mem[kScreen + (row * kCols + col) * 2 + 1] = 0x07;
            col++;
            if (col >= kCols) {
                col = 0;
                row++;
            }
            break;
    }
    if (row >= kRows) {
        Scroll();
        row = kRows - 1;
    }
    SetCursor(row, col);
}

void ConsoleFromDos(const char* data, size_t n) {
    bios.dosOut.append(data, n);
    for (size_t i = 0; i < n; i++) ScreenPutChar(data[i]);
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

void ConsoleTake(std::string& console, std::string& dosOut) {
    console = bios.console;
    dosOut = bios.dosOut;
}

void BiosInstall() {
    bios = BiosState();
    for (int i = 0; i < kCols * kRows; i++) {
        Write8(kScreen + i * 2, ' ');
        Write8(kScreen + i * 2 + 1, 0x07);
    }
    Write16(kKbdHead, kKbdStart);
    Write16(kKbdTail, kKbdStart);
    Write16(0x480, kKbdStart);  // buffer start and end offsets
    Write16(0x482, kKbdEnd);
    Write16(0x413, 640);        // KB of conventional memory
    Write8(0x449, 0x03);        // video mode 3
    Write16(0x44A, kCols);
    // The tick count starts from the time of day of the virtual clock.
    long startSeconds = ClockStartSecondsOfDay();
    Write32(kTick, (uint32_t)((double)startSeconds * kTicksPerDay / 86400.0));
    NativeVector(0x08, TimerTick, "BIOS timer tick");
    NativeVector(0x10, VideoService, "BIOS video");
    NativeVector(0x16, KeyboardService, "BIOS keyboard");
    LoadKeyScript();
}

void BiosShutdown() {
    ReportCounter("keys_pushed", bios.keysPushed);
    std::string screenPath = Setting("VPC_SCREEN", "");
    if (!screenPath.empty()) {
        FILE* f = fopen(screenPath.c_str(), "w");
        if (!f) MachineError("cannot write the screen dump " + screenPath);
        fputs(ScreenDump().c_str(), f);
        fclose(f);
    }
}

}  // namespace vpc

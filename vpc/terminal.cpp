// The terminal keyboard. While it is active and standard input is a
// terminal, the terminal is in non-canonical, no-echo mode (signals stay on,
// so Ctrl+C still ends the machine); its modes come back at every exit: the
// end of the run, exit() (a machine error), and the signals that end or stop
// the process. While the program runs in the background (started with &, or
// stopped and continued with bg) the terminal belongs to the shell: the
// keyboard is off, standard error says so once, and it comes back on when
// the program is in the foreground again.
#include "terminal.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "devices.h"
#include "host_signals.h"
#include "machine.h"

namespace vpc {

namespace {

// ---- decoding ----

// US layout: the scan code of each printable character's key.
struct ScanRow {
    const char* chars;
    uint8_t firstScan;
};
const ScanRow kRows[] = {
    {"1234567890-=", 0x02}, {"!@#$%^&*()_+", 0x02}, {"qwertyuiop[]", 0x10}, {"QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", 0x1E}, {"ASDFGHJKL:\"~", 0x1E}, {"\\zxcvbnm,./", 0x2B}, {"|ZXCVBNM<>?", 0x2B},
    {" ", 0x39},
};

uint8_t ScanOf(uint8_t ch) {
    for (auto& row : kRows)
        for (int i = 0; row.chars[i]; i++)
            if ((uint8_t)row.chars[i] == ch) return (uint8_t)(row.firstScan + i);
    return 0;
}

uint16_t Word(uint8_t scan, uint8_t ascii) { return (uint16_t)(scan << 8 | ascii); }

enum Modifier { kPlain = 0, kShift = 1, kCtrl = 2, kAlt = 3 };

// xterm's modifier parameter is 1 + a bit set (1 Shift, 2 Alt, 4 Ctrl,
// 8 Meta); the BIOS knows one modifier per key, the strongest wins.
Modifier ModifierOf(int param) {
    if (param < 2) return kPlain;
    int bits = param - 1;
    if (bits & 4) return kCtrl;
    if (bits & 10) return kAlt;
    return (bits & 1) ? kShift : kPlain;
}

uint16_t FunctionKey(int n, Modifier mod) {
    if (n < 1 || n > 12) return 0;
    if (n <= 10) {
        const uint8_t base[] = {0x3B, 0x54, 0x5E, 0x68};
        return Word((uint8_t)(base[mod] + n - 1), 0);
    }
    const uint8_t base[] = {0x85, 0x87, 0x89, 0x8B};
    return Word((uint8_t)(base[mod] + n - 11), 0);
}

// The cursor and editing keys (modifiers on them are dropped).
uint16_t CursorKey(uint8_t final) {
    switch (final) {
        case 'A': return 0x4800;
        case 'B': return 0x5000;
        case 'C': return 0x4D00;
        case 'D': return 0x4B00;
        case 'H': return 0x4700;
        case 'F': return 0x4F00;
        default: return 0;
    }
}

// ESC [ n ~ : the vt220 key numbers.
uint16_t TildeKey(int n, Modifier mod) {
    switch (n) {
        case 1: case 7: return 0x4700;
        case 2: return 0x5200;
        case 3: return 0x5300;
        case 4: case 8: return 0x4F00;
        case 5: return 0x4900;
        case 6: return 0x5100;
        case 11: case 12: case 13: case 14: case 15: return FunctionKey(n - 10, mod);
        case 17: case 18: case 19: case 20: case 21: return FunctionKey(n - 11, mod);
        case 23: case 24: return FunctionKey(n - 12, mod);
        // The Linux console's Shift+F1..F8 (its F13..F20; its keymap gives
        // Shift+F9..F12, F21..F24, no sequence).
        case 25: case 26: return FunctionKey(n - 24, kShift);
        case 28: case 29: return FunctionKey(n - 25, kShift);
        case 31: case 32: case 33: case 34: return FunctionKey(n - 26, kShift);
        default: return 0;
    }
}

// Code page 437, the DOS machine's, from 80h: the Unicode character of each.
const uint16_t kCodePage437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// A character beyond ASCII, as a DOS keyboard gives one its layout has (or
// Alt and its code on the keypad): its code page 437 byte with scan code 0.
// One the code page lacks arrives as '?', as DOS shows it.
uint16_t CharacterKey(uint32_t code) {
    for (int i = 0; i < 128; i++)
        if (kCodePage437[i] == code) return (uint16_t)(0x80 + i);
    return 0x003F;
}

// The bytes of a character beyond ASCII: UTF-8, or, where they are none
// (a Latin-1 terminal), the one byte as its own character. Returns the
// bytes used, 0 while a UTF-8 sequence may still be coming.
size_t DecodeCharacter(const uint8_t* p, size_t n, bool pauseOver, uint32_t& code) {
    uint8_t b = p[0];
    size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
    code = b;
    if (length == 1) return 1;
    uint32_t c = b & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        if (i >= n) return pauseOver ? 1 : 0;
        if ((p[i] & 0xC0) != 0x80) return 1;
        c = c << 6 | (p[i] & 0x3F);
    }
    code = c;
    return length;
}

uint16_t ControlKey(uint8_t b) {
    switch (b) {
        case 0x00: return 0x0300;             // Ctrl+2 / Ctrl+@
        case 0x08: case 0x7F: return 0x0E08;  // Backspace (either convention)
        case 0x09: return 0x0F09;
        case 0x0A: case 0x0D: return 0x1C0D;  // Enter
        case 0x1C: return 0x2B1C;
        case 0x1D: return 0x1B1D;
        case 0x1E: return 0x071E;
        case 0x1F: return 0x0C1F;
        default: break;
    }
    if (b >= 0x01 && b <= 0x1A) return Word(ScanOf((uint8_t)(b + 0x60)), b);  // Ctrl+letter
    return 0;
}

// ESC [ ... or ESC O ...: parameters (digits and ';') up to a final byte.
// Returns the length of the sequence from the ESC, 0 when it is not whole.
size_t DecodeSequence(const uint8_t* p, size_t n, uint16_t& key) {
    bool ss3 = p[1] == 'O';
    size_t i = 2;
    // The Linux console's F1..F5: ESC [ [ A..E
    if (!ss3 && n >= 3 && p[2] == '[') {
        if (n < 4) return 0;
        key = (p[3] >= 'A' && p[3] <= 'E') ? FunctionKey(p[3] - 'A' + 1, kPlain) : 0;
        return 4;
    }
    int params[4] = {0, 0, 0, 0};
    int count = 0;
    for (; i < n; i++) {
        uint8_t b = p[i];
        if (b >= '0' && b <= '9') {
            if (count == 0) count = 1;
            if (count <= 4 && params[count - 1] < 1000) params[count - 1] = params[count - 1] * 10 + (b - '0');
        } else if (b == ';') {
            count = count == 0 ? 2 : count + 1;
        } else if (b >= 0x20 && b <= 0x3F) {
            // other parameter and intermediate bytes: a sequence we do not know
        } else {
            break;
        }
    }
    if (i >= n) return i > 24 ? i : 0;  // a runaway sequence is dropped whole
    uint8_t final = p[i];
    size_t length = i + 1;
    if (final < 0x40 || final > 0x7E) {  // a control byte cut the sequence off
        key = 0;
        return i;
    }
    // The modifier is the second parameter (ESC [ 1;5P), or in the older
    // form the only one (ESC O 2P).
    Modifier mod = ModifierOf(count >= 2 ? params[1] : (ss3 ? params[0] : 1));
    if (final >= 'P' && final <= 'S') {
        key = FunctionKey(final - 'P' + 1, mod);
    } else if (final == '~') {
        key = TildeKey(params[0], mod);
    } else if (final == 'Z' && !ss3) {
        key = 0x0F00;  // Shift+Tab
    } else if (final == 'M' && ss3) {
        key = 0x1C0D;  // keypad Enter
    } else {
        key = CursorKey(final);
    }
    return length;
}

}  // namespace

size_t DecodeTerminalKey(const uint8_t* p, size_t n, bool pauseOver, uint16_t& key) {
    key = 0;
    if (n == 0) return 0;
    uint8_t b = p[0];
    if (b != 0x1B) {
        if (b >= 0x80) {
            uint32_t code;
            size_t used = DecodeCharacter(p, n, pauseOver, code);
            if (used) key = CharacterKey(code);
            return used;
        }
        uint8_t scan = ScanOf(b);
        key = scan ? Word(scan, b) : ControlKey(b);
        return 1;
    }
    if (n == 1) {
        if (!pauseOver) return 0;
        key = 0x011B;
        return 1;
    }
    if (p[1] == '[' || p[1] == 'O') {
        size_t used = DecodeSequence(p, n, key);
        if (used) return used;
        if (!pauseOver) return 0;
        key = 0x011B;  // Esc typed, then '[' or 'O'
        return 1;
    }
    // ESC before a key is how terminals send Alt+key.
    uint8_t next = p[1];
    uint8_t lower = (uint8_t)((next >= 'A' && next <= 'Z') ? next + 32 : next);
    if (lower >= 'a' && lower <= 'z') {
        key = Word(ScanOf(lower), 0);
        return 2;
    }
    if (next >= '1' && next <= '9') {
        key = Word((uint8_t)(0x78 + next - '1'), 0);
        return 2;
    }
    if (next == '0') {
        key = 0x8100;
        return 2;
    }
    key = 0x011B;  // Esc, the next byte is a key of its own
    return 1;
}

namespace {

// ---- the terminal device ----

constexpr Nanos kPollEvery = 10 * kMilli;  // of virtual time
constexpr int kEscPauseMs = 40;             // for the rest of an escape sequence
constexpr int kWaitMs = 10;                 // while the program waits for a key

struct TerminalState {
    bool background = false;  // the keyboard is off while another process group has the terminal
    bool atEnd = false;  // standard input is closed
    std::string pending;  // bytes of a key not yet whole
    uint64_t keys = 0;
};

TerminalState term;

// Kept outside the machine's state: the signal handlers and the exit
// handler read them.
struct termios savedModes;
struct termios runModes;
volatile sig_atomic_t modesSet = 0;
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];
bool handlersSet = false;
bool toldBackground = false;  // once a process
bool modesRead = false;        // savedModes and runModes hold the terminal's

bool Foreground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// Sets the terminal's modes, also from the background (where the terminal
// would otherwise stop the process for it).
int SetTerminalModes(int when, const struct termios* modes) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &old);
    int result = tcsetattr(STDIN_FILENO, when, modes);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return result;
}

void RestoreModes(int when) {
    if (modesSet) {
        SetTerminalModes(when, &savedModes);
        modesSet = 0;
    }
}

void RestoreAtExit() { RestoreModes(TCSADRAIN); }

void OnSignal(int sig) {
    bool had = modesSet;
    RestoreModes(TCSANOW);  // not held up by output the terminal has stopped
    const struct sigaction* below = nullptr;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++)
        if (kSignals[i] == sig) below = &previous[i];
    if (below && below->sa_handler != SIG_DFL && below->sa_handler != SIG_IGN) {
        // The machine's handler, which ends the run in order (or the process
        // at once).
        below->sa_handler(sig);
    } else {
        RaiseUnhandled(sig);
        signal(sig, OnSignal);
    }
    // Still running (the machine ends soon, or the process was continued
    // after a stop): back to the run's modes, unless in the background (the
    // keyboard waits for the foreground then).
    if (had && Foreground() && tcsetattr(STDIN_FILENO, TCSANOW, &runModes) == 0) modesSet = 1;
}

void SetHandlers() {
    TakeSignals(kSignals, sizeof kSignals / sizeof kSignals[0], previous, OnSignal);
    handlersSet = true;
}

void ClearHandlers() {
    if (!handlersSet) return;
    GiveSignalsBack(kSignals, sizeof kSignals / sizeof kSignals[0], previous, OnSignal);
    handlersSet = false;
}

void SetModes() {
    modesRead = false;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedModes) != 0) return;
    modesRead = true;
    runModes = savedModes;
    runModes.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
    runModes.c_cc[VMIN] = 0;
    runModes.c_cc[VTIME] = 0;
    static bool exitHandler = false;
    if (!exitHandler) {
        atexit(RestoreAtExit);  // MachineError and other exits
        exitHandler = true;
    }
    SetHandlers();
    if (Foreground() && tcsetattr(STDIN_FILENO, TCSANOW, &runModes) == 0) modesSet = 1;
}

// Whether the keyboard may read the terminal now: not from the background,
// where reading would stop the process. Going to the background gives the
// terminal its modes back; coming to the foreground takes the run's again.
bool KeyboardInForeground() {
    if (!modesRead) return true;
    if (!Foreground()) {
        if (!term.background) {
            term.background = true;
            RestoreModes(TCSANOW);
            if (!toldBackground) {
                fflush(stdout);
                fprintf(stderr, "vpc: the terminal keyboard is off while the program runs in the background\n");
                toldBackground = true;
            }
        }
        return false;
    }
    if (term.background || !modesSet) {
        term.background = false;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &runModes) == 0) modesSet = 1;
    }
    return true;
}

// Reads what standard input holds, waiting up to ms for it.
bool ReadInput(int ms) {
    if (term.atEnd) return false;
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, ms) <= 0) return false;
    char buf[256];
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) {
        // A terminal in this mode reads 0 bytes when it has none; anything
        // else at end of input is closed for good.
        if (got == 0 && !isatty(STDIN_FILENO)) term.atEnd = true;
        if (got < 0) term.atEnd = true;
        if (got == 0 && (pfd.revents & POLLHUP)) term.atEnd = true;
        return false;
    }
    term.pending.append(buf, (size_t)got);
    return true;
}

void DecodePending() {
    while (!term.pending.empty()) {
        uint16_t key = 0;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(term.pending.data());
        size_t used = DecodeTerminalKey(p, term.pending.size(), term.atEnd, key);
        if (used == 0) {
            // The start of an escape sequence: the rest comes at once or the
            // ESC was the Esc key.
            if (ReadInput(kEscPauseMs)) continue;
            p = reinterpret_cast<const uint8_t*>(term.pending.data());
            used = DecodeTerminalKey(p, term.pending.size(), true, key);
        }
        term.pending.erase(0, used);
        if (key) {
            TypeKey(key);
            term.keys++;
        }
    }
}

void PollEvent() {
    TerminalPoll(false);
    if (terminalActive && !term.atEnd) Schedule(Now() + kPollEvery, PollEvent);
}

void Install() {
    term = TerminalState();
    terminalActive = false;
    std::string setting = Setting("VPC_TERMINAL", "");
    if (setting.empty())
        terminalActive = isatty(STDIN_FILENO) && Setting("VPC_KEYS", "").empty();
    else if (setting == "1")
        terminalActive = true;
    else if (setting != "0")
        MachineError("VPC_TERMINAL must be 0 or 1: " + setting);
    if (!terminalActive) return;
    SetModes();
    KeyboardInForeground();
    Schedule(Now() + kPollEvery, PollEvent);
}

void Shutdown() {
    if (!terminalActive) return;
    fflush(stdout);
    RestoreAtExit();
    ClearHandlers();
    ReportCounter("terminal_keys", term.keys);
    terminalActive = false;
}

const bool registered = (RegisterDevice({"terminal", Install, Shutdown}), true);

}  // namespace

void TerminalPollActive(bool wait) {
    fflush(stdout);  // the status line is redrawn with CR only
    if (!KeyboardInForeground()) return;
    while (ReadInput(0)) {
    }
    if (wait && term.pending.empty()) ReadInput(kWaitMs);
    DecodePending();
}

bool terminalActive = false;

bool TerminalKeyboardActive() { return terminalActive && !term.atEnd; }

}  // namespace vpc

// The screen echo (VPC_ECHO): what the program writes to the screen, shown
// on the host's standard output. The echo follows the rows of the screen: a
// carriage return goes back to the start of the row, a backspace one column
// back, a line feed or the 80th column ends the row.
//
// To a file or a pipe each row is written once, with its final content, when
// it ends (or when the machine ends): a status line redrawn in place a
// thousand times is one line of the log. On a terminal the row is shown as
// it changes, but characters that are already there are not written again,
// so a redraw with the same text writes nothing. After the program was
// stopped and continued (Ctrl+Z, fg) the terminal shows the shell's lines:
// the next redraw writes the whole row again.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "devices.h"
#include "machine.h"

namespace vpc {

namespace {

constexpr size_t kColumns = 80;

struct EchoState {
    bool terminal = false;
    std::string row;     // the row as the screen shows it
    size_t col = 0;      // the machine's cursor in the row
    size_t shownCol = 0;  // the terminal's cursor in the row
    bool unflushed = false;
};

EchoState echo;

// Set by SIGCONT: the terminal's row is no longer the echo's.
volatile sig_atomic_t continued = 0;
struct sigaction previousContinue;
bool continueHandlerSet = false;

void OnContinue(int) { continued = 1; }

void Put(const char* s, size_t n) {
    if (n == 0) return;
    fwrite(s, 1, n, stdout);
    echo.unflushed = true;
}

// Brings the terminal's cursor to the machine's, writing only what the row
// already holds.
void MoveShownCursor() {
    if (echo.shownCol > echo.col) {
        Put("\r", 1);
        echo.shownCol = 0;
    }
    if (echo.shownCol < echo.col) {
        Put(echo.row.data() + echo.shownCol, echo.col - echo.shownCol);
        echo.shownCol = echo.col;
    }
}

void EndRow() {
    if (echo.terminal) {
        Put("\r\n", 2);  // the row is on the terminal already, wherever its cursor is
    } else {
        echo.row.push_back('\n');
        Put(echo.row.data(), echo.row.size());
    }
    fflush(stdout);
    echo.unflushed = false;
    echo.row.clear();
    echo.col = echo.shownCol = 0;
}

void Install() {
    echo = EchoState();
    screenEchoOn = Setting("VPC_ECHO", "1") != "0";
    echo.terminal = isatty(STDOUT_FILENO);
    continued = 0;
    if (screenEchoOn && echo.terminal) {
        struct sigaction sa = {};
        sa.sa_handler = OnContinue;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        continueHandlerSet = sigaction(SIGCONT, &sa, &previousContinue) == 0;
    }
}

void Shutdown() {
    ScreenEchoEnd();
    if (continueHandlerSet) sigaction(SIGCONT, &previousContinue, nullptr);
    continueHandlerSet = false;
}

// Writes the row as the screen holds it from its start, the terminal's
// cursor left behind it.
void Repaint() {
    continued = 0;
    Put("\r", 1);
    Put(echo.row.data(), echo.row.size());
    echo.shownCol = echo.row.size();
}

const bool registered = (RegisterDevice({"screen echo", Install, Shutdown}), true);

}  // namespace

bool screenEchoOn = false;

namespace {

[[gnu::noinline]] void EchoChar(char c) {
    if (continued && echo.terminal) Repaint();
    switch (c) {
        case '\r':
            echo.col = 0;
            if (echo.terminal && echo.unflushed) {
                fflush(stdout);
                echo.unflushed = false;
            }
            return;
        case '\n':
            EndRow();
            return;
        case '\b':
            if (echo.col > 0) echo.col--;
            return;
        case '\a':
            return;
        default:
            break;
    }
    if (echo.col < echo.row.size()) {
        if (echo.row[echo.col] == c) {
            echo.col++;  // already there
        } else {
            echo.row[echo.col] = c;
            if (echo.terminal) {
                MoveShownCursor();
                Put(&c, 1);
                echo.shownCol++;
            }
            echo.col++;
        }
    } else {
        echo.row.push_back(c);
        if (echo.terminal) {
            MoveShownCursor();
            Put(&c, 1);
            echo.shownCol++;
        }
        echo.col++;
    }
    if (echo.col >= kColumns) EndRow();  // the screen goes on in the next row
}

}  // namespace

void ScreenEchoChar(char c) {
    if (!screenEchoOn) return;
    // The usual case, a character within the row that a file or a pipe gets
    // only with the row or that the terminal shows already, is a store.
    size_t col = echo.col;
    if ((uint8_t)c > '\r' && col + 1 < kColumns && col < echo.row.size() && (!echo.terminal || echo.row[col] == c)) {
        echo.row[col] = c;
        echo.col = col + 1;
        return;
    }
    EchoChar(c);
}

void ScreenEchoEnd() {
    if (!screenEchoOn) return;
    if (!echo.row.empty()) {
        EndRow();
    } else if (echo.unflushed) {
        fflush(stdout);
        echo.unflushed = false;
    }
}

}  // namespace vpc

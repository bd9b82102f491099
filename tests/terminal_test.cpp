// The terminal keyboard: the decoding of what terminals send, keys from
// standard input through INT 16h, and the whole program on a pseudo-terminal.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "src/platform/platform.h"
#include "vpc/disc.h"
#include "vpc/machine.h"
#include "vpc/terminal.h"

namespace {

using harness::Count;
using harness::Hex;

// Decodes every key of the bytes, as the device does once input has paused.
std::string DecodeAll(const std::string& bytes) {
    std::string out;
    size_t at = 0;
    while (at < bytes.size()) {
        uint16_t key = 0;
        size_t used = vpc::DecodeTerminalKey(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at,
                                             true, key);
        if (used == 0) return out + "stuck";
        at += used;
        if (!out.empty()) out += " ";
        out += key ? Hex(key, 4) : "-";
    }
    return out;
}

}  // namespace

TEST(TerminalKeys, DecodesBytesAndEscapeSequencesIntoBiosKeyWords) {
    struct Case {
        const char* bytes;
        const char* keys;
    } cases[] = {
        {"q", "1071"}, {"Q", "1051"}, {"a1!", "1E61 0231 0221"}, {" /?`~", "3920 352F 353F 2960 297E"},
        {"\r", "1C0D"}, {"\n", "1C0D"}, {"\t", "0F09"}, {"\x7f", "0E08"}, {"\x08", "0E08"},
        {"\x01", "1E01"}, {"\x1a", "2C1A"},  // Ctrl+A, Ctrl+Z
        {"\x1b", "011B"},                     // Esc alone
        {"\x1bOP", "3B00"}, {"\x1bOS", "3E00"},                       // xterm F1, F4
        {"\x1b[11~", "3B00"}, {"\x1b[15~", "3F00"}, {"\x1b[17~", "4000"}, {"\x1b[21~", "4400"},
        {"\x1b[23~", "8500"}, {"\x1b[24~", "8600"},                   // F11, F12
        {"\x1b[[A", "3B00"}, {"\x1b[[E", "3F00"},                     // Linux console F1, F5
        {"\x1b[1;2P", "5400"}, {"\x1b[1;2S", "5700"}, {"\x1b[15;2~", "5800"}, {"\x1b[21;2~", "5D00"},
        {"\x1b[23;2~", "8700"}, {"\x1b[24;2~", "8800"},               // Shift+F11, Shift+F12
        {"\x1b[1;5P", "5E00"}, {"\x1b[21;5~", "6700"}, {"\x1b[24;5~", "8A00"},
        {"\x1b[1;3P", "6800"}, {"\x1b[1;6P", "5E00"},                 // Alt+F1; Ctrl+Shift+F1 as Ctrl
        {"\x1bO2P", "5400"},                                          // older xterm Shift+F1
        {"\x1b[A", "4800"}, {"\x1b[B", "5000"}, {"\x1b[C", "4D00"}, {"\x1b[D", "4B00"}, {"\x1bOA", "4800"},
        {"\x1b[1;5C", "4D00"}, {"\x1b[H", "4700"}, {"\x1b[4~", "4F00"}, {"\x1b[3~", "5300"}, {"\x1b[6~", "5100"},
        {"\x1bx", "2D00"}, {"\x1b" "1", "7800"},                      // Alt+X, Alt+1
        {"\x1b\x1b", "011B 011B"},
        {"\x1b[99~q", "- 1071"}, {"\x1b[1;2Xq", "- 1071"},            // unknown sequences are dropped whole
        {"\x1b[1\rq", "- 1C0D 1071"},                                 // a control byte cuts a sequence off
        // The Linux console's Shift+F1..F8
        {"\x1b[25~", "5400"}, {"\x1b[26~", "5500"}, {"\x1b[28~", "5600"}, {"\x1b[29~", "5700"},
        {"\x1b[31~", "5800"}, {"\x1b[32~", "5900"}, {"\x1b[33~", "5A00"}, {"\x1b[34~", "5B00"},
        // beyond ASCII: UTF-8 or a Latin-1 byte, as code page 437 with scan
        // code 0; '?' where the code page lacks the character
        {"\xc3\xa9q", "0082 1071"}, {"\xe9", "0082"}, {"\xc3\x9f", "00E1"}, {"\xe2\x82\xac", "003F"},
        {"\xc3", "003F"}, {"\xc3q", "003F 1071"}, {"\xf0\x9f\x8e\xb5", "003F"}, {"\xe2\x96\x91", "00B0"},
        {"\x1bOPq\x1b[24;2~\x1b", "3B00 1071 8800 011B"},
    };
    for (auto& c : cases) EXPECT_EQ(DecodeAll(c.bytes), c.keys) << "bytes: " << c.bytes + (c.bytes[0] == 0x1b);
}

TEST(TerminalKeys, WaitsForTheRestOfASequenceUntilThePauseIsOver) {
    for (std::string start : {"\x1b", "\x1b[", "\x1bO", "\x1b[1;", "\x1b[2", "\x1b[["}) {
        uint16_t key = 1;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(start.data());
        EXPECT_EQ(vpc::DecodeTerminalKey(p, start.size(), false, key), 0u) << start.substr(1);
        // no more came: the ESC was the Esc key, the rest are keys of their own
        EXPECT_EQ(vpc::DecodeTerminalKey(p, start.size(), true, key), 1u) << start.substr(1);
        EXPECT_EQ(key, 0x011B);
    }
    // The first bytes of a UTF-8 character wait for the rest in the same way.
    for (std::string start : {"\xc3", "\xe2\x82", "\xf0\x9f\x8e"}) {
        uint16_t key = 1;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(start.data());
        EXPECT_EQ(vpc::DecodeTerminalKey(p, start.size(), false, key), 0u) << start.size();
        EXPECT_EQ(vpc::DecodeTerminalKey(p, start.size(), true, key), 1u) << start.size();
    }
}

namespace {

// Runs body on a machine whose standard input is a pipe holding input.
harness::Outcome WithStdin(const std::string& input, const std::function<void()>& body, const harness::Env& env) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    if (write(fds[1], input.data(), input.size()) != (ssize_t)input.size()) abort();
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    harness::Outcome o = harness::RunOnMachine(body, env);
    dup2(saved, 0);
    close(saved);
    return o;
}

std::string ReadKeys(int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        Regs r = {};
        r.ax = 0x1000;
        Interrupt(0x16, r);
        out += Hex(r.ax, 4) + ";";
    }
    return out;
}

}  // namespace

TEST(TerminalKeys, StandardInputReachesTheKeyboardBuffer) {
    // é reaches the program as Alt and 130 on the keypad type it.
    harness::Outcome o = WithStdin("\x1bOPq\x1b[24;2~\xc3\xa9\x1b[28~\x1b", [] { harness::Note(ReadKeys(6)); },
                                   {{"VPC_TERMINAL", "1"}});
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.notes, "3B00;1071;8800;0082;5600;011B;");
    EXPECT_EQ(harness::ReportNumber(o.report, "terminal_keys"), 6);
    // Off: standard input is not read.
    o = WithStdin("q", [] { harness::Note(ReadKeys(1)); }, {{"VPC_TERMINAL", "0"}, {"VPC_KEYS", "1=x"}});
    EXPECT_EQ(o.notes, "2D78;");
    o = WithStdin("", [] {}, {{"VPC_TERMINAL", "yes"}});
    EXPECT_EQ(o.exitCode, 2003);
    EXPECT_NE(o.errors.find("VPC_TERMINAL must be 0 or 1"), std::string::npos) << o.errors;
}

namespace {

// Reads what reaches the master side of a pseudo-terminal into output until
// it holds text (true), for up to seconds. ended is asked each time nothing
// came for a tenth of a second: true there ends the wait at once.
bool ReadUntil(int master, std::string& output, const std::string& text, int seconds,
               const std::function<bool()>& ended) {
    for (int i = 0; i < seconds * 10; i++) {
        if (output.find(text) != std::string::npos) return true;
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) output.append(buf, (size_t)n);
        } else if (ended()) {
            break;
        }
    }
    return output.find(text) != std::string::npos;
}

// The whole program on a pseudo-terminal, as a user runs it.
struct PtyRun {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;  // kept open to read the terminal's modes
    std::string output;

    // stdoutFile: standard output goes there instead of the terminal.
    explicit PtyRun(const std::string& args, const harness::Env& env = {}, const std::string& stdoutFile = "") {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) abort();
        // Made here, not in the child, so that the test process removes it.
        std::string dir = harness::TempDir();
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            close(master);
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (!stdoutFile.empty()) dup2(open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            if (slave > 2) close(slave);
            unsetenv("VPC_KEYS");
            unsetenv("VPC_TERMINAL");
            unsetenv("VPC_REPORT");
            unsetenv("VPC_SCREEN");
            unsetenv("VPC_ECHO");
            setenv("VPC_CD", "demo", 1);
            setenv("VPC_AUDIO", "null", 1);
            setenv("VPC_SPEED", "realtime", 1);
            setenv("VPC_PATH", "", 1);
            for (auto& kv : env) {
                if (kv.second.empty())
                    unsetenv(kv.first.c_str());  // as the harness: an empty value unsets
                else
                    setenv(kv.first.c_str(), kv.second.c_str(), 1);
            }
            if (chdir(dir.c_str()) != 0) _exit(120);
            execl(VESSIKO_BINARY, VESSIKO_BINARY, args.c_str(), (char*)nullptr);
            _exit(121);
        }
    }
    ~PtyRun() {
        if (pid > 0 && !exited && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
        close(slave);
    }
    int status = 0;
    bool exited = false;

    // Reads the program's output until it holds text (true) or the program
    // has ended.
    bool WaitFor(const std::string& text, int seconds = 60) {
        return ReadUntil(master, output, text, seconds, [this] {
            exited = exited || waitpid(pid, &status, WNOHANG) == pid;
            return exited;
        });
    }
    int Wait() {
        WaitFor("\x01 never printed", 60);
        if (!exited) return -1;
        pid = -1;
        return status;
    }
    tcflag_t LocalModes() {
        struct termios t;
        if (tcgetattr(slave, &t) != 0) return 0;
        return t.c_lflag;
    }
};

}  // namespace

TEST(TerminalKeyboard, AKeyTypedOnTheTerminalStopsTheRunAndTheModesComeBack) {
    PtyRun run("2");
    tcflag_t before = ICANON | ECHO;
    ASSERT_EQ(run.LocalModes() & before, before);
    ASSERT_TRUE(run.WaitFor("Buf Lag")) << run.output;
    EXPECT_EQ(run.LocalModes() & (ICANON | ECHO), 0u);
    EXPECT_NE(run.LocalModes() & ISIG, 0u);  // Ctrl+C still ends the machine
    // Shift+F3 works the mixer (the panel selects F3) and does not stop the
    // run; then Esc alone (no sequence follows it) does.
    ASSERT_EQ(write(run.master, "\x1b[1;2R", 6), 6);
    ASSERT_TRUE(run.WaitFor("F3(Master)")) << run.output;
    ASSERT_EQ(write(run.master, "\x1b", 1), 1);
    ASSERT_TRUE(run.WaitFor(" done")) << run.output;
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
    EXPECT_EQ(run.LocalModes() & before, before);
    EXPECT_EQ(run.output.find("^["), std::string::npos) << "the key was echoed: " << run.output;
    EXPECT_EQ(run.output.find("[1;2R"), std::string::npos) << "the key was echoed: " << run.output;
}

TEST(TerminalKeyboard, ACharacterBeyondAsciiStopsTheRunLikeAnyKey) {
    PtyRun run("2");
    ASSERT_TRUE(run.WaitFor("Buf Lag")) << run.output;
    ASSERT_EQ(write(run.master, "\xc3\xa9", 2), 2);  // é
    ASSERT_TRUE(run.WaitFor(" done", 10)) << run.output;
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
}

TEST(TerminalKeyboard, CtrlCAndOtherEndingSignalsGiveTheTerminalBack) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // The machine ends in order: what the card played is in the WAV file.
        std::string wav = harness::TempDir() + "/out.wav";
        PtyRun run("2", {{"VPC_AUDIO", "wav:" + wav}});
        ASSERT_TRUE(run.WaitFor("Buf Lag")) << run.output;
        ASSERT_EQ(run.LocalModes() & ICANON, 0u);
        usleep(300000);  // the card plays a little
        if (sig == SIGINT)
            ASSERT_EQ(write(run.master, "\x03", 1), 1);  // Ctrl+C: the line discipline sends SIGINT
        else
            kill(run.pid, sig);
        int status = run.Wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << status << run.output;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(run.LocalModes() & (ICANON | ECHO), (tcflag_t)(ICANON | ECHO)) << sig;
        std::string file = harness::ReadFile(wav);
        ASSERT_GT(file.size(), 44u) << sig;
        uint32_t data;
        memcpy(&data, file.data() + 40, 4);
        EXPECT_EQ(data + 44, file.size()) << sig;
        EXPECT_EQ(data % 4, 0u) << sig;
    }
}

TEST(TerminalKeyboard, MachineErrorGivesTheTerminalBack) {
    // The audio file fails once the card has played a little.
    PtyRun run("2", {{"VPC_AUDIO", "wav:/dev/full"}});
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status << run.output;
    EXPECT_EQ(WEXITSTATUS(status), 3) << run.output;
    EXPECT_NE(run.output.find("vpc: "), std::string::npos) << run.output;
    EXPECT_EQ(run.LocalModes() & (ICANON | ECHO), (tcflag_t)(ICANON | ECHO));
}

namespace {

// The rows a terminal shows for what was written to it (carriage return,
// line feed and plain characters), without trailing blanks.
std::vector<std::string> TerminalRows(const std::string& written) {
    std::vector<std::string> rows(1);
    size_t col = 0;
    for (char c : written) {
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            rows.emplace_back();
        } else {
            std::string& row = rows.back();
            if (row.size() <= col) row.resize(col + 1, ' ');
            row[col++] = c;
        }
    }
    for (auto& r : rows)
        while (!r.empty() && r.back() == ' ') r.pop_back();
    return rows;
}

}  // namespace

TEST(TerminalScreen, ARedrawWithTheSameTextWritesNothingAndTheTerminalShowsTheScreen) {
    std::string screen = harness::TempDir() + "/screen.txt";
    PtyRun run("3", {{"VPC_SPEED", "fast"}, {"VPC_SCREEN", screen}});
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << run.output;
    // The status line is drawn thousands of times, its text once.
    size_t drawn = 0;
    for (size_t at = run.output.find("F1(DAC)"); at != std::string::npos; at = run.output.find("F1(DAC)", at + 1))
        drawn++;
    EXPECT_EQ(drawn, 1u);
    EXPECT_LT(run.output.size(), 16384u);
    // The line that names the run's tracks is on standard error, not on the screen.
    std::vector<std::string> shown = TerminalRows(run.output);
    shown.erase(std::remove_if(shown.begin(), shown.end(),
                               [](const std::string& row) { return row.compare(0, 13, "vpc: playing ") == 0; }),
                shown.end());
    std::string dump = harness::ReadFile(screen);
    std::vector<std::string> rows;
    for (size_t at = 0; at < dump.size();) {
        size_t end = dump.find('\n', at);
        rows.push_back(dump.substr(at, end - at));
        at = end + 1;
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    ASSERT_GE(shown.size(), rows.size());
    size_t first = shown.size() - rows.size() - 1;  // the cursor's row, empty, is last
    for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(shown[first + i], rows[i]) << "row " << i;
}

namespace {

// A small shell on a pseudo-terminal that runs the program as a job of its
// own process group: started in the background (&), or in the foreground
// and, when the test says so, stopped and continued in the background
// (Ctrl+Z, then bg: 'z' on the control pipe) or in the foreground (Ctrl+Z,
// the shell's line kStoppedLine, then fg: 'f').
const char kStoppedLine[] = "\n[1]+  Stopped\n";  // the terminal shows it as ...\r\n

struct JobRun {
    pid_t shell = -1;
    int master = -1, slave = -1;
    int control[2] = {-1, -1};
    std::string output;

    JobRun(bool foreground, const harness::Env& env) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) abort();
        if (pipe(control) != 0) abort();
        std::string dir = harness::TempDir();  // in the test process, which removes it
        fflush(stdout);
        fflush(stderr);
        shell = fork();
        if (shell != 0) return;
        close(master);
        close(control[1]);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal around
        int go[2];
        if (pipe(go) != 0) _exit(122);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            char b;
            if (read(go[0], &b, 1) != 1) _exit(123);
            signal(SIGTTOU, SIG_DFL);
            for (const char* name : {"VPC_KEYS", "VPC_TERMINAL", "VPC_SCREEN", "VPC_ECHO"}) unsetenv(name);
            setenv("VPC_CD", "demo", 1);
            setenv("VPC_AUDIO", "null", 1);
            setenv("VPC_PATH", "", 1);
            for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            if (chdir(dir.c_str()) != 0) _exit(120);
            execl(VESSIKO_BINARY, VESSIKO_BINARY, "2-2", (char*)nullptr);
            _exit(121);
        }
        setpgid(job, job);
        if (foreground) tcsetpgrp(0, job);
        if (write(go[1], "x", 1) != 1) _exit(124);
        int status = 0;
        if (foreground) {
            char b;
            if (read(control[0], &b, 1) == 1) {
                kill(-job, SIGTSTP);
                waitpid(job, &status, WUNTRACED);
                tcsetpgrp(0, getpgrp());
                if (b == 'f') {
                    if (write(1, kStoppedLine, strlen(kStoppedLine)) < 0) _exit(125);
                    tcsetpgrp(0, job);
                }
                kill(-job, SIGCONT);
            }
        }
        waitpid(job, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
    }
    ~JobRun() {
        if (shell > 0) {
            kill(shell, SIGKILL);
            waitpid(shell, nullptr, 0);
        }
        close(master);
        close(slave);
        close(control[0]);
        close(control[1]);
    }
    bool WaitFor(const std::string& text, int seconds = 60) {
        return ReadUntil(master, output, text, seconds, [] { return false; });
    }
    int Wait() {
        int status = -1;
        for (int i = 0; i < 600 && waitpid(shell, &status, WNOHANG) != shell; i++) WaitFor("\x01", 0), usleep(100000);
        shell = -1;
        WaitFor("\x01", 0);
        return status;
    }
    tcflag_t LocalModes() {
        struct termios t;
        return tcgetattr(slave, &t) == 0 ? t.c_lflag : 0;
    }
};

const char kBackgroundNote[] = "vpc: the terminal keyboard is off while the program runs in the background";


}  // namespace

TEST(TerminalKeyboard, InTheBackgroundTheKeyboardIsOffAndStandardErrorSaysSoOnce) {
    for (bool startedInForeground : {false, true}) {
        std::string report = harness::TempDir() + "/report.json";
        JobRun run(startedInForeground, {{"VPC_SPEED", "8"}, {"VPC_REPORT", report}});
        ASSERT_TRUE(run.WaitFor("Buf Lag")) << run.output;
        if (startedInForeground) {
            EXPECT_EQ(run.LocalModes() & ICANON, 0u);
            ASSERT_EQ(write(run.control[1], "z", 1), 1);  // Ctrl+Z, bg
        }
        ASSERT_TRUE(run.WaitFor(kBackgroundNote)) << startedInForeground << run.output;
        // The shell has its terminal back, and what is typed now is its.
        EXPECT_EQ(run.LocalModes() & (ICANON | ECHO), (tcflag_t)(ICANON | ECHO));
        ASSERT_EQ(write(run.master, "q", 1), 1);
        ASSERT_TRUE(run.WaitFor(" done")) << run.output;
        int status = run.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
        EXPECT_EQ(Count(run.output, kBackgroundNote), 1u) << run.output;
        EXPECT_EQ(harness::ReportNumber(harness::ReadFile(report), "terminal_keys"), 0) << startedInForeground;
    }
}

// After Ctrl+Z and fg the terminal shows the shell's lines where the status
// line was: the next redraw writes the whole status line again.
TEST(TerminalScreen, TheStatusLineIsRepaintedWhenTheProgramIsContinued) {
    JobRun run(true, {{"VPC_SPEED", "2"}});
    ASSERT_TRUE(run.WaitFor("F1(DAC)")) << run.output;
    usleep(300000);
    ASSERT_EQ(write(run.control[1], "f", 1), 1);  // Ctrl+Z, fg
    ASSERT_TRUE(run.WaitFor("[1]+  Stopped\r\n")) << run.output;
    size_t stopped = run.output.find("[1]+  Stopped\r\n");
    for (int i = 0; i < 10 && run.output.find("F1(DAC)", stopped) == std::string::npos; i++) run.WaitFor("\x01", 1);
    std::string after = run.output.substr(stopped);
    EXPECT_NE(after.find("\r  "), std::string::npos) << after;
    EXPECT_NE(after.find("F1(DAC)   15x15"), std::string::npos) << after;
    EXPECT_EQ(after.find("Buf Lag"), std::string::npos) << "only the status line is repainted: " << after;
    // The keyboard is the program's again.
    ASSERT_EQ(write(run.master, "q", 1), 1);
    ASSERT_TRUE(run.WaitFor(" done")) << run.output;
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
}

TEST(TerminalPlayer, WithoutVpcAudioItPlaysLiveAtRealTimeOrSaysOnceThatNoDeviceIsThere) {
    // No usable sound device here: the library cannot be loaded.
    std::string report = harness::TempDir() + "/report.json";
    PtyRun run("2-2", {{"VPC_AUDIO", ""}, {"VPC_SPEED", ""}, {"VPC_AUDIO_LIBRARY", "/nonexistent/libasound.so.2"},
                       {"VPC_REPORT", report}});
    ASSERT_TRUE(run.WaitFor("Buf Lag")) << run.output;
    usleep(1000000);
    ASSERT_EQ(write(run.master, "\x1b", 1), 1);
    ASSERT_TRUE(run.WaitFor(" done")) << run.output;
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
    const std::string note = "vpc: no sound device (no ALSA library); playing silently, see VPC_AUDIO\r\n";
    EXPECT_EQ(Count(run.output, note), 1u) << run.output;
    // At real time the key came after about a second of the 25-second track;
    // as fast as the host allows, the whole track would have played by then.
    long long played = harness::ReportNumber(harness::ReadFile(report), "audio_bytes");
    EXPECT_GT(played, 0);
    EXPECT_LT(played, 8 * 176400) << "not at real time";
}

// As make play runs it: an explicit VPC_AUDIO at a terminal is kept, the
// sound device is left alone and, without VPC_SPEED, the machine runs as fast
// as the host allows; an explicit VPC_SPEED is kept too.
TEST(TerminalPlayer, ExplicitSettingsAreKeptAtATerminal) {
    struct Case {
        const char* speed;  // "" unsets
        bool fast;
    } cases[] = {{"", true}, {"realtime", false}};
    for (const Case& c : cases) {
        std::string dir = harness::TempDir(), wav = dir + "/play.wav", report = dir + "/report.json";
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        PtyRun run("2-2", {{"VPC_AUDIO", "wav:" + wav}, {"VPC_SPEED", c.speed},
                           {"VPC_AUDIO_LIBRARY", "/nonexistent/libasound.so.2"}, {"VPC_REPORT", report}});
        ASSERT_TRUE(run.WaitFor("Buf Lag")) << run.output;
        if (!c.fast) {
            usleep(1000000);
            ASSERT_EQ(write(run.master, "\x1b", 1), 1);
        }
        ASSERT_TRUE(run.WaitFor(" done")) << run.output;
        int status = run.Wait();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
        EXPECT_EQ(Count(run.output, "vpc: "), Count(run.output, "vpc: playing ")) << c.speed << run.output;
        std::string r = harness::ReadFile(report);
        EXPECT_EQ(harness::ReportNumber(r, "audio_device_bytes"), -1) << "no device opened: " << r;
        long long played = harness::ReportNumber(r, "audio_bytes");
        EXPECT_EQ((long long)harness::ReadFile(wav).size(), 44 + played) << c.speed;
        // Track 2 of the demo disc is 25 seconds long.
        if (c.fast) {
            EXPECT_EQ(played, 25 * 75 * 2352) << "the whole track";
            EXPECT_LT((double)(t1.tv_sec - t0.tv_sec), 12.0) << "not as fast as the host allows";
        } else {
            EXPECT_GT(played, 0);
            EXPECT_LT(played, 8 * 176400) << "not at real time";
        }
    }
}

TEST(TerminalPlayer, WithoutVpcAudioItPlaysOnTheDefaultSoundDevice) {
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!alsa) GTEST_SKIP() << "no ALSA library";
    dlclose(alsa);
    // ALSA's null device as the default one, as on a machine without sound.
    std::string home = harness::TempDir(), report = harness::TempDir() + "/report.json";
    FILE* f = fopen((home + "/.asoundrc").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("pcm.!default {\n  type null\n}\n", f);
    fclose(f);
    PtyRun run("2-2", {{"VPC_AUDIO", ""}, {"VPC_SPEED", ""}, {"HOME", home}, {"ALSA_CONFIG_PATH", ""},
                       {"VPC_REPORT", report}});
    ASSERT_TRUE(run.WaitFor(" done")) << run.output;
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
    EXPECT_EQ(Count(run.output, "vpc: "), Count(run.output, "vpc: playing ")) << run.output;
    std::string r = harness::ReadFile(report);
    EXPECT_EQ(harness::ReportNumber(r, "audio_device_bytes"), harness::ReportNumber(r, "audio_bytes")) << r;
    EXPECT_GT(harness::ReportNumber(r, "audio_device_bytes"), 0) << r;
}

// A player run with its output sent to a file (a log) still plays: the sound
// device and real time go with the keyboard, not with standard output.
TEST(TerminalPlayer, WithStandardOutputRedirectedItStillPlaysLiveAtRealTime) {
    std::string dir = harness::TempDir(), log = dir + "/log", report = dir + "/report.json";
    PtyRun run("2-2", {{"VPC_AUDIO", ""}, {"VPC_SPEED", ""}, {"VPC_AUDIO_LIBRARY", "/nonexistent/libasound.so.2"},
                       {"VPC_REPORT", report}},
               log);
    ASSERT_TRUE(run.WaitFor("vpc: no sound device (no ALSA library)")) << run.output;
    usleep(1000000);
    ASSERT_EQ(write(run.master, "q", 1), 1);
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
    long long played = harness::ReportNumber(harness::ReadFile(report), "audio_bytes");
    EXPECT_GT(played, 0);
    EXPECT_LT(played, 8 * 176400) << "not at real time";
    EXPECT_NE(harness::ReadFile(log).find(" done\n"), std::string::npos) << harness::ReadFile(log);
    EXPECT_EQ(run.output.find("Buf Lag"), std::string::npos) << "the screen went to the terminal";
}

// Without a disc named, at a terminal, one line says that the demo disc plays
// and how to play one's own; a disc named, or no terminal, says nothing.
TEST(TerminalPlayer, TheBuiltInDemoDiscIsAnnouncedAtATerminal) {
    const std::string note =
        "vessiko: playing the built-in demo disc; to play your own: vessiko ALBUM.cue [TRACKS...]\r\n";
    for (const char* cd : {"", "demo"}) {
        PtyRun run("2-2", {{"VPC_CD", cd}, {"VPC_SPEED", "fast"}});
        int status = run.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
        EXPECT_EQ(Count(run.output, note), *cd ? 0u : 1u) << cd << run.output;
        if (!*cd) EXPECT_EQ(run.output.compare(0, note.size(), note), 0) << "the line comes first: " << run.output;
    }
}

// At a terminal each play run starts with one line naming its tracks, their
// CD-TEXT and their length, as the program narrows the range (the data track
// skipped, a track past the last one lowered to it, 0-0 the whole disc).
TEST(TerminalPlayer, EachPlayRunSaysWhatItPlays) {
    std::string dir = harness::TempDir();
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{true, 30}, {false, 75}, {false, 150}, {false, 40}});
    fixtures::WriteFile(dir + "/text.cue",
                        "TITLE \"The Album\"\nPERFORMER \"The Band\"\nFILE disc.bin BINARY\n"
                        "TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
                        "TRACK 02 AUDIO\n  TITLE \"Two\"\n  INDEX 01 " + vpc::MsfText(30) + "\n"
                        "TRACK 03 AUDIO\n  TITLE \"Three\"\n  PERFORMER \"A Guest\"\n  INDEX 01 " + vpc::MsfText(105) + "\n"
                        "TRACK 04 AUDIO\n  INDEX 01 " + vpc::MsfText(255) + "\n");
    for (const std::string& program : {std::string(), harness::ExePath()}) {  // both builds
        PtyRun run("1-3 4 -CCM=0 $A", {{"VPC_CD", dir + "/text.cue"}, {"VPC_SPEED", "fast"}, {"VPC_PROGRAM", program}});
        int status = run.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << run.output;
        const char* lines[] = {
            "tracks 1-3\r", "vpc: playing tracks 2-3, 0:03: 2 Two, 3 Three (A Guest) - The Album by The Band\r\n",
            "tracks 4-end\r", "vpc: playing track 4, 0:01 - The Album by The Band\r\n",
            "tracks 0-0\r", "vpc: playing tracks 2-4, 0:04: 2 Two, 3 Three (A Guest), 4 - The Album by The Band\r\n",
            "tracks 10-end\r", "vpc: playing track 4, 0:01 - The Album by The Band\r\n",
        };
        size_t at = 0;
        for (const char* line : lines) {
            at = run.output.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << run.output;
        }
        EXPECT_EQ(Count(run.output, "vpc: playing "), 4u) << run.output;
    }
}

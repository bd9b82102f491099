// The terminal keyboard: the decoding of what terminals send, keys from
// standard input through INT 16h, and the whole program on a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "src/platform/platform.h"
#include "vpc/machine.h"
#include "vpc/terminal.h"

namespace {

std::string Hex(uint16_t v) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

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
        out += key ? Hex(key) : "-";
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
        {"\xc3\xa9q", "- - 1071"},                                    // beyond ASCII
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
        out += Hex(r.ax) + ";";
    }
    return out;
}

}  // namespace

TEST(TerminalKeys, StandardInputReachesTheKeyboardBuffer) {
    harness::Outcome o = WithStdin("\x1bOPq\x1b[24;2~\x1b", [] { harness::Note(ReadKeys(4)); }, {{"VPC_TERMINAL", "1"}});
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.notes, "3B00;1071;8800;011B;");
    EXPECT_EQ(harness::ReportNumber(o.report, "terminal_keys"), 4);
    // Off: standard input is not read.
    o = WithStdin("q", [] { harness::Note(ReadKeys(1)); }, {{"VPC_TERMINAL", "0"}, {"VPC_KEYS", "1=x"}});
    EXPECT_EQ(o.notes, "2D78;");
    o = WithStdin("", [] {}, {{"VPC_TERMINAL", "yes"}});
    EXPECT_EQ(o.exitCode, 2003);
    EXPECT_NE(o.errors.find("VPC_TERMINAL must be 0 or 1"), std::string::npos) << o.errors;
}

namespace {

// The whole program on a pseudo-terminal, as a user runs it.
struct PtyRun {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;  // kept open to read the terminal's modes
    std::string output;

    explicit PtyRun(const std::string& args, const harness::Env& env = {}) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) abort();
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
            for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::string dir = harness::TempDir();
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
        for (int i = 0; i < seconds * 10; i++) {
            if (output.find(text) != std::string::npos) return true;
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) output.append(buf, (size_t)n);
            } else if (exited || waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return output.find(text) != std::string::npos;
            }
        }
        return output.find(text) != std::string::npos;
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

TEST(TerminalKeyboard, CtrlCAndOtherEndingSignalsGiveTheTerminalBack) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        PtyRun run("2");
        ASSERT_TRUE(run.WaitFor("Buf Lag")) << run.output;
        ASSERT_EQ(run.LocalModes() & ICANON, 0u);
        if (sig == SIGINT)
            ASSERT_EQ(write(run.master, "\x03", 1), 1);  // Ctrl+C: the line discipline sends SIGINT
        else
            kill(run.pid, sig);
        int status = run.Wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << status << run.output;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(run.LocalModes() & (ICANON | ECHO), (tcflag_t)(ICANON | ECHO)) << sig;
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

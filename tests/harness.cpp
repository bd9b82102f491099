/*
 * Runs a program on the virtual machine in a forked child and brings the results back to the test.
 * The child applies the environment, runs the entry function and sends exit code, console, DOS
 * output and notes through a pipe; the report, screen and stderr come back as files in a scratch
 * folder. The parent drains the pipe, reaps the child and folds the way it ended into one exit
 * code. Small helpers pick numbers and columns out of the collected text.
 */
#include "harness.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "fixtures.h"
#include "src/platform/platform.h"
#include "vpc/machine.h"

namespace harness {

namespace {

// The machine takes a plain function pointer, which cannot carry a closure, so BodyEntry finds the
// body here. Set only in the child.
const std::function<void()>* currentBody = nullptr;
// Null in the test's own process, where Note() therefore does nothing.
std::string* currentNotes = nullptr;

void BodyEntry() {
    HeapInit();
    (*currentBody)();
}

// Sends an 8-byte length and then the bytes, looping because a pipe may take only part of a write.
// A failure exits with 90 or 91, which the parent reports as 2090 or 2091.
void WriteAll(int fd, const std::string& s) {
    uint64_t n = s.size();
    if (write(fd, &n, sizeof n) != (ssize_t)sizeof n) _exit(90);
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w <= 0) _exit(91);
        done += (size_t)w;
    }
}

// False when the pipe ends early, as it does when the child dies before it has sent everything.
bool ReadAll(int fd, std::string& s) {
    uint64_t n;
    size_t got = 0;
    while (got < sizeof n) {
        ssize_t r = read(fd, reinterpret_cast<char*>(&n) + got, sizeof n - got);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    s.resize(n);
    got = 0;
    while (got < n) {
        ssize_t r = read(fd, &s[got], n - got);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

Outcome Run(void (*entry)(), const std::function<void()>* body, const Env& env, const std::string& tail) {
    std::string dir = TempDir();
    std::string reportPath = dir + "/report.json", screenPath = dir + "/screen.txt", errPath = dir + "/stderr.txt";
    int fds[2];
    if (pipe(fds) != 0) abort();
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        setenv("VPC_ECHO", "0", 1);
        setenv("VPC_TERMINAL", "0", 1);  // the test runner's terminal stays its own
        setenv("VPC_REPORT", reportPath.c_str(), 1);
        setenv("VPC_SCREEN", screenPath.c_str(), 1);
        unsetenv("VPC_PROGRAM");  // the native system unless the case asks for the program
        // Applied after the defaults above, so a case can override them; of two entries with the
        // same name the later wins.
        for (auto& kv : env) {
            if (kv.second.empty())
                unsetenv(kv.first.c_str());
            else
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        std::string notes;
        currentNotes = &notes;
        currentBody = body;
        vpc::RunResult r = vpc::RunProgram(entry, tail);
        WriteAll(fds[1], std::to_string(r.exitCode));
        WriteAll(fds[1], r.console);
        WriteAll(fds[1], r.dosOut);
        WriteAll(fds[1], notes);
        close(fds[1]);
        // Skips the exit handlers and static destructors inherited from the test process.
        _exit(0);
    }
    // While the parent held this end open, a dead child would never show as end of file.
    close(fds[1]);
    Outcome o;
    std::string code;
    // Same order as the child's writes. This must come before waitpid: a child with more output
    // than the pipe holds blocks until it is read.
    bool complete = ReadAll(fds[0], code) && ReadAll(fds[0], o.console) && ReadAll(fds[0], o.dosOut) &&
                    ReadAll(fds[0], o.notes);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal 11 gives 1011, an early exit with status 1 gives 2001.
    if (complete)
        o.exitCode = atoi(code.c_str());
    else if (WIFSIGNALED(status))
        o.exitCode = 1000 + WTERMSIG(status);
    else
        o.exitCode = WIFEXITED(status) ? 2000 + WEXITSTATUS(status) : -1;
    o.report = ReadFile(reportPath);
    o.screen = ReadFile(screenPath);
    o.errors = ReadFile(errPath);
    bool finding = o.errors.find("Sanitizer") != std::string::npos || o.errors.find("runtime error") != std::string::npos;
    if (!complete && (WIFSIGNALED(status) || finding))  // a crash or a sanitizer's finding: show it
        fprintf(stderr, "the machine's process ended early:\n%s", o.errors.c_str());
    return o;
}

}  // namespace

// The body runs in the child, so changes it makes to captured variables never reach the test;
// results go back through Note() or the outcome.
Outcome RunOnMachine(const std::function<void()>& body, const Env& env, const std::string& tail) {
    return Run(BodyEntry, &body, env, tail);
}

const char* TargetName(Target target) { return target == Target::Exe ? "Exe" : "Native"; }

void PrintTo(Target target, std::ostream* os) { *os << TargetName(target); }

std::string ExePath() { return std::string(VESSIKO_BUILD_DIR) + "/dos/VESSIKO.EXE"; }

Outcome RunVessiko(const std::string& tail, const Env& env, Target target) {
    // A DOS command tail starts with the blank after the program's name: "/CCM=0" becomes "
    // /CCM=0".
    std::string t = tail.empty() ? "" : " " + tail;
    if (target == Target::Native) return Run(ProgramMain, nullptr, env, t);
    Env withProgram = env;
    withProgram.push_back({"VPC_PROGRAM", ExePath()});
    return Run(ProgramMain, nullptr, withProgram, t);
}

void Note(const std::string& text) {
    if (currentNotes) *currentNotes += text;
}

// The quotes keep a key from matching the end of a longer one. The first match counts, and a value
// that is not a number reads as 0.
long long ReportNumber(const std::string& report, const std::string& key) {
    std::string pattern = "\"" + key + "\": ";
    size_t at = report.find(pattern);
    if (at == std::string::npos) return -1;
    return atoll(report.c_str() + at + pattern.size());
}

long long InterruptsOnLine(const std::string& report, int line) {
    size_t at = report.find("\"interrupts_per_line\": {");
    if (at == std::string::npos) return -1;
    // 24 is the length of the text searched for, so the line number is looked up only after the
    // opening brace.
    return ReportNumber(report.substr(at + 24), std::to_string(line));
}

std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

namespace {
// The test's scratch folders go when the test process ends, not when a
// machine forked from it does. VESSIKO_KEEP_TEMP=1 keeps them to look at.
struct ScratchFolders {
    // A forked machine inherits this object with the parent's id in it, and so removes nothing.
    pid_t owner = getpid();
    std::vector<std::string> made;
    ~ScratchFolders() {
        if (getpid() != owner || getenv("VESSIKO_KEEP_TEMP")) return;
        std::error_code ignored;
        for (const std::string& d : made) std::filesystem::remove_all(d, ignored);
    }
};
ScratchFolders& Scratch() {
    static ScratchFolders folders;
    return folders;
}
}  // namespace

Played Play(const std::string& cd, const std::string& tail, Env env, Target target) {
    std::string wav = TempDir() + "/out.wav";
    if (!cd.empty()) env.push_back({"VPC_CD", cd});
    // Added last, so it replaces any VPC_AUDIO in env.
    env.push_back({"VPC_AUDIO", "wav:" + wav});
    Played p;
    p.outcome = RunVessiko(tail, env, target);
    p.audio = fixtures::WavData(wav);
    return p;
}

std::string TempDir() {
    char tmpl[] = "/tmp/vessiko-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) abort();
    Scratch().made.push_back(d);
    return d;
}

std::string Hex(uint32_t v, int width) {
    char buf[16];
    snprintf(buf, sizeof buf, "%0*X", width, v);
    return buf;
}

size_t Count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
    return n;
}

// The header puts Errors in columns 15 to 20, so the row below is cut to 21 characters and
// searched from the blank at column 14.
std::string ErrorsColumn(const std::string& screen) {
    const std::string header = "Buf Lag PosErr Errors F1..F12   Mixer\n";
    size_t at = screen.find(header);
    if (at == std::string::npos) return "?";
    std::string line = screen.substr(at + header.size(), 21);
    size_t first = line.find_first_not_of(' ', 14);
    return first == std::string::npos ? "?" : line.substr(first);
}

}  // namespace harness
